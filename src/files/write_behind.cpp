#include "files/write_behind.h"

#include <cstring>

#include "context/state.h"
#include "files/file_set.h"

namespace vuk {

WriteBehind::WriteBehind(RunState& r, int handle, int64_t position, size_t capacity)
    : r_(r), handle_(handle), position_(position), capacity_(capacity) {
  held_.reserve(capacity_);
}

void WriteBehind::append(const void* data, size_t count) {
  position_ += static_cast<int64_t>(count);
  if (held_.size() + count <= capacity_) {
    const auto* p = static_cast<const uint8_t*>(data);
    held_.insert(held_.end(), p, p + count);
    return;
  }
  flush();
  if (count >= capacity_) {
    write_all(r_, handle_, data, count);
    wrote(count);
    return;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  held_.insert(held_.end(), p, p + count);
}

void WriteBehind::flush() {
  if (held_.empty()) return;
  // Emptied first: a short write ends the run, and nothing is written twice.
  std::vector<uint8_t> out;
  out.swap(held_);
  write_all(r_, handle_, out.data(), out.size());
  wrote(out.size());
  out.clear();
  held_.swap(out);
}

void WriteBehind::wrote(size_t count) {
  if (writeback_every_ <= 0) return;
  unsynced_ += static_cast<int64_t>(count);
  if (unsynced_ < writeback_every_) return;
  unsynced_ = 0;
  r_.files.start_writeback(handle_);
}

void start_writeback_of(RunState& r, std::initializer_list<int> handles) {
  for (int handle : handles) r.files.start_writeback(handle);
}

}  // namespace vuk
