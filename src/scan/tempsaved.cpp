#include "scan/tempsaved.h"

#include <cstring>

#include "console/console.h"
#include "console/messages.h"
#include "files/file_layer.h"
#include "files/file_set.h"
#include "files/format.h"
#include "files/header.h"
#include "run/run.h"
#include "run/state.h"
#include "scan/pass1.h"
#include "text/text.h"
#include "write/pass3.h"
#include "write/repair.h"

namespace vuk {

namespace {

// The scan stops a run at this many files of one kind.
constexpr size_t kMaxTempsavedFiles = 512;
// A tempsaved text is read up to this many bytes.
constexpr size_t kMaxTempsavedRead = 32767;
// The highest number with a two-character base-36 form.
constexpr uint16_t kHighestTempsavedNumber = 36 * 36 - 1;

std::string directory_part(const std::string& pattern) {
  size_t cut = pattern.find_last_of("\\:/");
  return cut == std::string::npos ? std::string() : pattern.substr(0, cut + 1);
}

// The files of one kind, in the order the directory search finds them. The
// found name is used as found, so that a host whose names differ from the
// pattern only in case still opens the file that matched.
std::vector<std::string> enumerate_kind(RunState& r, const std::string& pattern, bool capped) {
  std::vector<std::string> names;
  const std::string dir = directory_part(pattern);
  FindEntry entry;
  if (!find_file(r, pattern.c_str(), entry)) return names;
  do {
    names.push_back(dir + std::string(entry.name, strnlen(entry.name, sizeof entry.name)));
    if (capped && names.size() >= kMaxTempsavedFiles) fatal_error(r, msg::kTooManyTempsaved);
  } while (find_file(r, nullptr, entry));
  return names;
}

bool holds_bad_byte(const uint8_t* data, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (data[i] == kOpener || data[i] == kCloser) return true;
  return false;
}

// The keyword list between the 0x1F at code and its closing 0xFF at close is
// damaged when a keyword is empty, the list is empty, or the last keyword has
// no terminator.
bool keywords_faulty(const uint8_t* data, size_t code, size_t close) {
  for (size_t i = code + 1; i < close; ++i) {
    if (data[i] != 0x00) continue;
    if (data[i - 1] == kCodeKeywords || (i + 1 < close && data[i + 1] == 0x00)) return true;
  }
  return data[close - 1] != 0x00;
}

// Hands out the next file number; false when the two-character numbers are
// used up (a later text would overwrite an earlier file).
bool take_number(RunState& r, std::array<char, 2>& out) {
  if (r.tempsaved_number >= kHighestTempsavedNumber) return false;
  out = next_tempsaved_number(r);
  return true;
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
    if (!e.complete || holds_bad_byte(data, pos, e.next)) return head;
    if (code == kCodeDate) head.stamp = pack_date_time(data + pos + 1);
    if (code == kCodeTool) head.tool = true;
    if (code == kCodeCurrent) head.id = get_u16(data + pos + 1);
    pos = e.next;
  }
  return head;  // the head runs past the data
}

uint16_t judge_tempsaved_text(const uint8_t* data, size_t& n) {
  constexpr uint16_t kDamaged = kFlagDamaged;
  int depth = 0;
  for (size_t pos = 0; pos < n; ++pos) {
    uint8_t b = data[pos];
    if (b == 0x00) {
      n = pos;
      break;
    }
    if (b == kBracketOpen) {
      ++depth;
    } else if (b == kBracketClose) {
      if (--depth < 0) return kDamaged;
    } else if (b == kCloser) {
      return kDamaged;
    } else if (b == kOpener) {
      const bool in_head = pos == 0;
      size_t q = pos + 1;
      for (;;) {
        if (q >= n) return kDamaged;  // the head or group is not closed
        uint8_t code = data[q];
        if (code == kCloser) break;
        if (code == kOpener) return kDamaged;
        // An id or keyword element never stands inside a group of the body.
        if (!in_head && (code == kCodeKeywords || is_id_code(code))) return kDamaged;
        ElementEnd e = next_element(data, q, n);
        if (!e.complete || holds_bad_byte(data, q, e.next)) return kDamaged;
        if (code == kCodeKeywords && keywords_faulty(data, q, e.next)) return kDamaged | kFlagKeywordsDamaged;
        q = e.next;
      }
      pos = q;
    }
  }
  return depth != 0 ? kDamaged : 0;
}

void restore_tempsaved_text(RunState& r, size_t n, RestoreTable& table) {
  uint8_t* data = r.buffer();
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

  const uint16_t damage = judge_tempsaved_text(data, n);
  if (damage != 0 && (head.tool || r.params.repair_damaged == 0)) return;

  TextDescriptor d;
  d.offset = -1;
  d.length = static_cast<uint16_t>(n);
  d.flags = static_cast<uint16_t>(kFlagHasLinks | damage);
  data[n] = 0x00;
  std::optional<std::vector<uint8_t>> rebuilt = rebuild_text(r, d, 0, 0);
  if (!rebuilt) return;

  const std::vector<uint8_t>& h = *rebuilt;
  size_t head_length = 0;
  while (head_length < h.size() && h[head_length] != kCloser) ++head_length;
  if (head_length == h.size() || head_length + 1 > kMaxWrittenText) return;
  ++head_length;
  size_t body_length = d.length;
  if (head_length + body_length > kMaxWrittenText) {
    body_length = cut_point(r, static_cast<uint16_t>(kMaxWrittenText - head_length));
  }

  // The source file goes at the finish, so a text that cannot be written
  // back here would be lost: a file that cannot be created ends the run
  // while the input textbase is still whole.
  int out = r.files.open(name, OpenMode::create);
  if (out < 0) fail_disk_write(r);
  write_header(r, out, kFileSetTable[kRowUnderscore].header_type);
  write_all(r, out, h.data(), head_length);
  if (body_length > 0) write_all(r, out, r.buffer(), body_length);
  r.files.close(out);
}

void restore_tempsaved_kind(RunState& r, const std::string& pattern, RestoreTable& table) {
  std::vector<std::string> names = enumerate_kind(r, pattern, false);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    int h = r.files.open(*it, OpenMode::read_only);
    if (h < 0) {
      // Not read again, so not written back: the finish must leave it.
      std::string host = host_path(*it);
      std::erase(r.scanned_tempsaved, host);
      continue;
    }
    size_t n = 0;
    if (r.files.seek(h, kFileHeaderSize, kSeekSet) == static_cast<int64_t>(kFileHeaderSize)) {
      n = r.files.read(h, r.buffer(), kMaxTempsavedRead);
    }
    r.files.close(h);
    r.buffer()[n] = 0x00;
    if (n > 0) restore_tempsaved_text(r, n, table);
  }
}

void restore_tempsaved(RunState& r) {
  if (!alloc_allowed(r, AllocSite::tempsaved_table)) fail_no_memory(r);
  RestoreTable table;
  restore_tempsaved_kind(r, r.dollar_pattern, table);
  restore_tempsaved_kind(r, r.underscore_pattern, table);
}

void scan_tempsaved_kind(RunState& r, const std::string& pattern, uint16_t kind_flag) {
  std::vector<std::string> names = enumerate_kind(r, pattern, true);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    int h = r.files.open(*it, OpenMode::read_only);
    if (h < 0) continue;
    int64_t start = check_input_file(r, h);
    scan_texts(r, h, start, kind_flag);
    r.files.close(h);
    r.scanned_tempsaved.push_back(host_path(*it));
  }
}

}  // namespace vuk
