#include "write/restore.h"

#include <algorithm>
#include <cstring>

#include "context/end.h"
#include "context/state.h"
#include "files/file_set.h"
#include "files/header.h"
#include "format/format.h"
#include "host/file_layer.h"
#include "scan/tempsaved.h"
#include "text/codes.h"
#include "write/pass3.h"
#include "write/repair.h"

namespace vuk {

namespace {

// A tempsaved text is read up to this many bytes.
constexpr size_t kMaxTempsavedRead = 32767;
// The highest number with a two-character base-36 form.
constexpr uint16_t kHighestTempsavedNumber = 36 * 36 - 1;

// Hands out the next file number that no unread file bears; false when the
// two-character numbers are used up (a later text would overwrite an
// earlier file).
bool take_number(RunState& r, std::array<char, 2>& out) {
  do {
    if (r.tempsaved_number >= kHighestTempsavedNumber) return false;
    out = next_tempsaved_number(r);
  } while (std::find(r.unread_tempsaved_numbers.begin(), r.unread_tempsaved_numbers.end(), r.tempsaved_number) !=
           r.unread_tempsaved_numbers.end());
  return true;
}

// A "_" file the run cannot read keeps its text: no file written back takes
// its number, so the finish never renames one over it. Pass 1 noted those
// it could not open; these are the ones that cannot be opened now.
void reserve_unread_numbers(RunState& r) {
  for (const std::string& path : enumerate_tempsaved(r, r.underscore_pattern, false)) {
    int h = r.files.open(path, OpenMode::read_only);
    if (h >= 0) {
      r.files.close(h);
      continue;
    }
    int number = tempsaved_number_of(path);
    if (number > 0) r.unread_tempsaved_numbers.push_back(static_cast<uint16_t>(number));
  }
}

}  // namespace

std::optional<TempsavedWrite> prepare_tempsaved_text(std::span<uint8_t> buffer, size_t n, bool tool,
                                                    bool repair_damaged, const RebuildSetting& how) {
  if (buffer.empty()) return std::nullopt;
  n = std::min(n, buffer.size() - 1);
  uint8_t* data = buffer.data();
  const uint16_t damage = judge_tempsaved_text(data, n);
  if (damage != 0 && (tool || !repair_damaged)) return std::nullopt;

  TextDescriptor d;
  d.offset = -1;
  d.length = static_cast<uint16_t>(n);
  d.flags = static_cast<uint16_t>(kFlagHasLinks | damage);
  data[n] = 0x00;
  std::optional<std::vector<uint8_t>> rebuilt = rebuild_text(buffer, how, d, Half::current, 0);
  if (!rebuilt) return std::nullopt;

  TempsavedWrite out;
  out.head = std::move(*rebuilt);
  const std::vector<uint8_t>& h = out.head;
  size_t head_length = 0;
  while (head_length < h.size() && h[head_length] != kCloser) ++head_length;
  if (head_length == h.size() || head_length + 1 > kMaxWrittenText) return std::nullopt;
  ++head_length;
  out.head.resize(head_length);
  out.body_length = d.length;
  if (head_length + out.body_length > kMaxWrittenText) {
    out.body_length = cut_point(buffer.first(out.body_length), static_cast<uint16_t>(kMaxWrittenText - head_length));
  }
  return out;
}

void restore_tempsaved_text(RunState& r, std::span<uint8_t> buffer, size_t n, RestoreTable& table) {
  if (buffer.empty()) return;
  n = std::min(n, buffer.size() - 1);
  const uint8_t* data = buffer.data();
  const TempsavedHead head = read_tempsaved_head(data, n);
  if (!head.readable) return;

  // The table is updated before the judging: a text that is not written
  // still counts as the newest version of its id.
  std::array<char, 2> number{};
  if (head.id != 0) {
    RestoreEntry* found = nullptr;
    for (RestoreEntry& e : table) {
      if (e.text_id == head.id) {
        found = &e;
        break;
      }
    }
    if (found) {
      if (found->stamp >= head.stamp) return;
      found->stamp = head.stamp;
      number = found->file_number;
    } else {
      if (!take_number(r, number)) return;
      table.push_back(RestoreEntry{head.id, number, head.stamp});
    }
  } else if (!take_number(r, number)) {
    return;
  }

  std::string name = build_path(r, kRowUnderscore, 1);
  name = name.substr(0, name.find_last_of('.') + 2);
  name += number[0];
  name += number[1];

  const std::optional<TempsavedWrite> text =
      prepare_tempsaved_text(buffer, n, head.tool, r.params.repair_damaged != 0, rebuild_setting(r));
  if (!text) return;

  // The source file goes at the finish, so a text that cannot be written
  // back here would be lost: a file that cannot be created ends the run
  // while the input textbase is still whole.
  int out = r.files.open(name, OpenMode::create);
  if (out < 0) fail_disk_write(r);
  write_header(r, out, kFileSetTable[kRowUnderscore].header_type);
  write_all(r, out, text->head.data(), text->head.size());
  if (text->body_length > 0) write_all(r, out, buffer.data(), text->body_length);
  r.files.close(out);
}

void restore_tempsaved_kind(RunState& r, const std::string& pattern, RestoreTable& table) {
  std::vector<std::string> names = enumerate_tempsaved(r, pattern, false);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    int h = r.files.open(*it, OpenMode::read_only);
    if (h < 0) {
      // Not read again, so not written back: the finish must leave it.
      std::string host = host_path(*it);
      std::erase(r.scanned_tempsaved, host);
      continue;
    }
    std::span<uint8_t> buffer(r.record_buffer);
    size_t n = 0;
    if (r.files.seek(h, kFileHeaderSize, kSeekSet) == static_cast<int64_t>(kFileHeaderSize)) {
      n = r.files.read(h, buffer.data(), std::min(kMaxTempsavedRead, buffer.size() - 1));
    }
    // The file goes at the finish: a text that could not be read would be lost.
    if (r.files.last_read_failed) end_with(r, Problem::kReadFailed);
    r.files.close(h);
    buffer[n] = 0x00;
    if (n > 0) restore_tempsaved_text(r, buffer, n, table);
  }
}

void restore_tempsaved(RunState& r) {
  if (!alloc_allowed(r, AllocSite::tempsaved_table)) fail_no_memory(r);
  RestoreTable table;
  reserve_unread_numbers(r);
  restore_tempsaved_kind(r, r.dollar_pattern, table);
  restore_tempsaved_kind(r, r.underscore_pattern, table);
}

}  // namespace vuk
