#include "files/write_behind.h"

#include <cstring>
#include <new>

#include "context/end.h"
#include "context/state.h"
#include "files/file_set.h"

namespace vuk {

namespace {

// Writes on their way at once, at most, beside the buffer that fills.
constexpr size_t kOverlappedWrites = 2;

}  // namespace

WriteBehind::WriteBehind(RunState& r, int handle, int64_t position, size_t capacity, bool overlapped)
    : r_(r), handle_(handle), position_(position), capacity_(capacity), held_at_(position) {
  held_.reserve(capacity_);
  if (overlapped && capacity_ != 0 && r_.files.overlaps()) {
    try {
      for (size_t k = 0; k < kOverlappedWrites; ++k) {
        spare_.emplace_back();
        spare_.back().reserve(capacity_);
      }
      overlapped_ = true;
    } catch (const std::bad_alloc&) {
      // Without the other buffers each write is waited for.
      spare_.clear();
    }
  }
}

WriteBehind::~WriteBehind() {
  for (const InFlight& f : in_flight_) r_.files.abandon(f.ticket);
}

void WriteBehind::append(const void* data, size_t count) {
  position_ += static_cast<int64_t>(count);
  if (held_.size() + count <= capacity_) {
    const auto* p = static_cast<const uint8_t*>(data);
    held_.insert(held_.end(), p, p + count);
    return;
  }
  send();
  if (count >= capacity_) {
    if (overlapped_) {
      settle();
      write_all_at(r_, handle_, data, count, held_at_);
      held_at_ += static_cast<int64_t>(count);
    } else {
      write_all(r_, handle_, data, count);
    }
    wrote(count);
    return;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  held_.insert(held_.end(), p, p + count);
}

void WriteBehind::settle_one() {
  InFlight f = std::move(in_flight_.front());
  in_flight_.pop_front();
  const size_t count = f.bytes.size();
  const size_t done = r_.files.finish(f.ticket);
  f.bytes.clear();
  spare_.push_back(std::move(f.bytes));
  if (done != count) fail_disk_write(r_);
  // Started on its way to the disk once written, not while the next write
  // is in the file.
  wrote(count);
}

void WriteBehind::settle() {
  while (!in_flight_.empty()) settle_one();
}

void WriteBehind::send() {
  if (!overlapped_) {
    flush();
    return;
  }
  if (held_.empty()) return;
  if (spare_.empty()) settle_one();
  // The full buffer goes on its way; a written one takes the next bytes.
  InFlight f;
  f.ticket = r_.files.start_write_at(handle_, held_.data(), held_.size(), held_at_);
  held_at_ += static_cast<int64_t>(held_.size());
  f.bytes.swap(held_);
  in_flight_.push_back(std::move(f));
  held_.swap(spare_.back());
  spare_.pop_back();
}

void WriteBehind::flush() {
  if (overlapped_) {
    send();
    settle();
    // Where writing each buffer at once would have left the handle.
    if (r_.files.seek(handle_, held_at_, kSeekSet) != held_at_) fail_disk_write(r_);
    return;
  }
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
  // Any surplus is dropped: at an interval of 1000, two writes of 600 start one writeback and the
  // count begins again at 0.
  unsynced_ = 0;
  r_.files.start_writeback(handle_);
}

void start_writeback_of(RunState& r, std::initializer_list<int> handles) {
  for (int handle : handles) r.files.start_writeback(handle);
}

}  // namespace vuk
