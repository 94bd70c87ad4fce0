#include "write/restore.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "context/end.h"
#include "context/state.h"
#include "files/file_set.h"
#include "files/header.h"
#include "files/lost_found.h"
#include "format/format.h"
#include "host/file_layer.h"
#include "text/codes.h"
#include "text/judge.h"
#include "text/text.h"
#include "write/pass3.h"
#include "write/repair.h"

namespace vuk {

namespace {

LostWhy lost_why(RestoreMiss m) {
  switch (m) {
    case RestoreMiss::unreadable_head: return LostWhy::unreadable_head;
    case RestoreMiss::newer_seen: return LostWhy::newer_seen;
    case RestoreMiss::no_number: return LostWhy::no_number;
    case RestoreMiss::damaged_repair_off: return LostWhy::damaged_repair_off;
    case RestoreMiss::damaged_tool: return LostWhy::damaged_tool;
    case RestoreMiss::head_beyond_repair: return LostWhy::head_beyond_repair;
    case RestoreMiss::head_too_long: return LostWhy::head_too_long;
  }
  return LostWhy::head_beyond_repair;
}

// A tempsaved text is read up to this many bytes.
constexpr size_t kMaxTempsavedRead = 32767;
// The highest number with a two-character base-36 form.
constexpr uint16_t kHighestTempsavedNumber = 36 * 36 - 1;

// Hands out the next file number that no unread file bears; false when the
// two-character numbers are used up (a later text would overwrite an
// earlier file).
bool take_number(RunState& r, const RestoreTable& table, std::array<char, 2>& out) {
  const std::vector<uint16_t>& unread = table.unread_numbers;
  do {
    if (r.tempsaved_number >= kHighestTempsavedNumber) return false;
    out = next_tempsaved_number(r);
  } while (std::find(unread.begin(), unread.end(), r.tempsaved_number) != unread.end());
  return true;
}

// A "_" file the run cannot read keeps its text: no file written back takes
// its number, so the finish never renames one over it. Pass 1 marked those
// it could not open; the others are tried now, in the order listed.
void reserve_unread_numbers(FileLayer& files, const TempsavedPlan& plan, RestoreTable& table) {
  auto reserve = [&](const TempsavedFile& f) {
    if (f.number > 0) table.unread_numbers.push_back(static_cast<uint16_t>(f.number));
  };
  for (const TempsavedFile& f : plan.files)
    if (f.kind == kFlagFromUnderscoreFile && f.unopened) reserve(f);
  for (auto it = plan.files.rbegin(); it != plan.files.rend(); ++it) {
    if (it->kind != kFlagFromUnderscoreFile) continue;
    int h = files.open(it->path, OpenMode::read_only);
    if (h >= 0) {
      files.close(h);
      continue;
    }
    reserve(*it);
  }
}

// The "_" file of the new set with the given number.
std::string tempsaved_name(RunState& r, const std::array<char, 2>& number) {
  std::string name = build_path(r.config().output_locations(), kRowUnderscore, 1);
  name = name.substr(0, name.find_last_of('.') + 2);
  name += number[0];
  name += number[1];
  return name;
}

// A tempsaved text left out for its damage is held by nothing else once the
// finish removes its file: the file is copied, its text unchanged, to a "_"
// file of the new set under a number no other file of this run takes, with
// the new set's header, so that the next regeneration meets it again.
void keep_tempsaved_file(RunState& r, const RestoreTable& table, const std::string& source) {
  std::array<char, 2> number{};
  if (!take_number(r, table, number)) return;
  const std::string name = tempsaved_name(r, number);
  // The finish removes the source: a copy that cannot be made whole ends
  // the run, with the source in place.
  int in = r.files.open(source, OpenMode::read_only);
  if (in < 0) end_with(r, Problem::kReadFailed);
  int out = r.files.open(name, OpenMode::create);
  if (out < 0) {
    r.files.close(in);
    fail_disk_write(r);
  }
  write_header(r, out, kFileSetTable[kRowUnderscore].header_type);
  std::span<uint8_t> buffer(r.record_buffer);
  const size_t chunk = std::min(buffer.size(), kRecordBufferSize);
  if (r.files.seek(in, kFileHeaderSize, kSeekSet) != static_cast<int64_t>(kFileHeaderSize)) {
    r.files.close(in);
    r.files.close(out);
    end_with(r, Problem::kReadFailed);
  }
  for (;;) {
    size_t got = r.files.read(in, buffer.data(), chunk);
    if (r.files.last_read_failed) {
      r.files.close(in);
      r.files.close(out);
      end_with(r, Problem::kReadFailed);
    }
    if (got == 0) break;
    write_all(r, out, buffer.data(), got);
  }
  r.files.close(in);
  r.files.close(out);
  if (r.observer) r.observer->tempsaved_kept(host_path(source), host_path(name));
}

}  // namespace

TempsavedHead read_tempsaved_head(const uint8_t* data, size_t n) {
  TempsavedHead head;
  if (n == 0 || data[0] != kOpener) return head;
  size_t pos = 1;
  while (pos < n) {
    uint8_t code = data[pos];
    if (code == kCloser) {
      head.readable = true;
      return head;
    }
    if (code == kOpener) return head;
    ElementEnd e = next_element(data, pos, n);
    if (!e.complete || holds_bad_byte(std::span(data + pos, e.next - pos))) return head;
    if (code == kCodeDate) head.stamp = pack_date_time(data + pos + 1);
    if (code == kCodeTool) head.tool = true;
    if (code == kCodeCurrent) head.id = get_u16(data + pos + 1);
    pos = e.next;
  }
  return head;  // the head runs past the data
}

uint16_t judge_tempsaved_text(const uint8_t* data, size_t& n) {
  const TextVerdict v = judge_text(std::span(data, n));
  // The text ends at its terminator when nothing before it is damaged;
  // brackets left open are found at the terminator itself. Otherwise the
  // repair takes the bytes read as they are.
  const bool sound_to_its_end =
      !v.dropped && v.group_keywords.empty() &&
      std::all_of(v.damage.begin(), v.damage.end(), [](const JudgedDamage& d) {
        return d.kind == DamageKind::brackets_open || d.kind == DamageKind::second_id;
      });
  if (v.ended_by == TextEnd::terminator && sound_to_its_end) n = v.length;
  return tempsaved_damage(v);
}

std::optional<TempsavedWrite> prepare_tempsaved_text(std::span<uint8_t> buffer, size_t n, bool tool,
                                                    bool repair_damaged, const RebuildSetting& how, RestoreMiss* why) {
  auto miss = [why](RestoreMiss m) -> std::optional<TempsavedWrite> {
    if (why) *why = m;
    return std::nullopt;
  };
  if (buffer.empty()) return miss(RestoreMiss::unreadable_head);
  n = std::min(n, buffer.size() - 1);
  uint8_t* data = buffer.data();
  const uint16_t damage = judge_tempsaved_text(data, n);
  if (damage != 0 && tool) return miss(RestoreMiss::damaged_tool);
  if (damage != 0 && !repair_damaged) return miss(RestoreMiss::damaged_repair_off);

  TextDescriptor d;
  d.offset = -1;
  d.length = static_cast<uint16_t>(n);
  d.flags = static_cast<uint16_t>(kFlagHasLinks | damage);
  data[n] = 0x00;
  if (how.tally) how.tally->clear();
  std::optional<std::vector<uint8_t>> rebuilt = rebuild_text(buffer, how, d, Half::current, 0);
  if (!rebuilt) return miss(RestoreMiss::head_beyond_repair);

  TempsavedWrite out;
  out.head = std::move(*rebuilt);
  const std::vector<uint8_t>& h = out.head;
  size_t head_length = 0;
  while (head_length < h.size() && h[head_length] != kCloser) ++head_length;
  if (head_length == h.size() || head_length + 1 > kMaxWrittenText) return miss(RestoreMiss::head_too_long);
  ++head_length;
  out.head.resize(head_length);
  out.body_length = d.length;
  if (head_length + out.body_length > kMaxWrittenText) {
    out.body_length = cut_point(buffer.first(out.body_length), static_cast<uint16_t>(kMaxWrittenText - head_length));
  }
  if (how.tally) how.tally->body_cut += static_cast<uint32_t>(d.length - out.body_length);
  return out;
}

bool restore_tempsaved_text(RunState& r, std::span<uint8_t> buffer, size_t n, RestoreTable& table,
                            std::optional<RestoreMiss>* missed_why) {
  if (buffer.empty()) return false;
  n = std::min(n, buffer.size() - 1);
  const uint8_t* data = buffer.data();
  const TempsavedHead head = read_tempsaved_head(data, n);
  auto missed = [&](RestoreMiss why) {
    if (missed_why) *missed_why = why;
    if (r.observer) r.observer->tempsaved_missed(head.id, why);
    return restore_miss_is_damage(why);
  };
  if (!head.readable) return missed(RestoreMiss::unreadable_head);

  // The table is updated before the judging: a text that is not written
  // still counts as the newest version of its id.
  std::array<char, 2> number{};
  if (head.id != 0) {
    RestoreEntry* found = nullptr;
    for (RestoreEntry& e : table.entries) {
      if (e.text_id == head.id) {
        found = &e;
        break;
      }
    }
    if (found) {
      if (found->stamp >= head.stamp) return missed(RestoreMiss::newer_seen);
      found->stamp = head.stamp;
      number = found->file_number;
    } else {
      if (!take_number(r, table, number)) return missed(RestoreMiss::no_number);
      table.entries.push_back(RestoreEntry{head.id, number, head.stamp});
    }
  } else if (!take_number(r, table, number)) {
    return missed(RestoreMiss::no_number);
  }

  const std::string name = tempsaved_name(r, number);

  RestoreMiss why = RestoreMiss::head_beyond_repair;
  const std::optional<TempsavedWrite> text =
      prepare_tempsaved_text(buffer, n, head.tool, r.config().params.repair_damaged != 0, rebuild_setting(r, table.renumber_map), &why);
  if (!text) return missed(why);

  // The source file goes at the finish, so a text that cannot be written
  // back here would be lost: a file that cannot be created ends the run
  // while the input textbase is still whole.
  int out = r.files.open(name, OpenMode::create);
  if (out < 0) fail_disk_write(r);
  write_header(r, out, kFileSetTable[kRowUnderscore].header_type);
  write_all(r, out, text->head.data(), text->head.size());
  if (text->body_length > 0) write_all(r, out, buffer.data(), text->body_length);
  r.files.close(out);
  if (r.observer) {
    RepairTally none;
    r.observer->tempsaved_restored(head.id, head.stamp, host_path(name),
                                   static_cast<uint32_t>(text->head.size() + text->body_length),
                                   r.tally ? *r.tally : none);
  }
  return false;
}

void restore_tempsaved_kind(RunState& r, TempsavedPlan& plan, uint16_t kind_flag, RestoreTable& table) {
  for (TempsavedFile& file : plan.files) {
    if (file.kind != kind_flag) continue;
    const std::string& path = file.path;
    int h = r.files.open(path, OpenMode::read_only);
    if (h < 0) {
      // Not read again, so not written back: the finish must leave it.
      file.left = true;
      if (r.observer) r.observer->tempsaved_kept(host_path(path), std::string());
      continue;
    }
    std::span<uint8_t> buffer(r.record_buffer);
    size_t n = 0;
    // The file goes at the finish: a text that could not be read would be
    // lost, whether the seek to it or the read failed.
    if (r.files.seek(h, kFileHeaderSize, kSeekSet) != static_cast<int64_t>(kFileHeaderSize))
      end_with(r, Problem::kReadFailed);
    n = r.files.read(h, buffer.data(), std::min(kMaxTempsavedRead, buffer.size() - 1));
    if (r.files.last_read_failed) end_with(r, Problem::kReadFailed);
    r.files.close(h);
    buffer[n] = 0x00;
    if (r.observer) r.observer->restore_file(host_path(path));
    if (n == 0) continue;
    std::optional<RestoreMiss> missed;
    const uint16_t id = read_tempsaved_head(buffer.data(), n).id;
    auto entry_of = [&]() -> RestoreEntry* {
      for (RestoreEntry& e : table.entries)
        if (id != 0 && e.text_id == id) return &e;
      return nullptr;
    };
    const RestoreEntry* before = entry_of();
    const int32_t displaced = before ? before->written_from : -1;
    if (restore_tempsaved_text(r, buffer, n, table, &missed)) keep_tempsaved_file(r, table, path);
    // A text not written back goes to the lost-and-found: the file's bytes
    // after its header; so does an older version of its id written back
    // before, which this one has just replaced.
    if (missed) {
      note_lost(r, lost_why(*missed), lost_source(r, path), kFileHeaderSize, -1, id);
    } else if (RestoreEntry* e = entry_of()) {
      if (displaced >= 0) note_lost(r, LostWhy::newer_seen, static_cast<uint16_t>(displaced), kFileHeaderSize, -1, id);
      e->written_from = lost_source(r, path);
    }
  }
}

void restore_tempsaved(RunState& r, TempsavedPlan& plan, std::span<const uint16_t> renumber_map) {
  if (!alloc_allowed(r, AllocSite::tempsaved_table)) fail_no_memory(r);
  RestoreTable table;
  table.renumber_map = renumber_map;
  reserve_unread_numbers(r.files, plan, table);
  restore_tempsaved_kind(r, plan, kFlagFromDollarFile, table);
  restore_tempsaved_kind(r, plan, kFlagFromUnderscoreFile, table);
}

}  // namespace vuk
