#include "scan/tempsaved.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "console/console.h"
#include "console/messages.h"
#include "context/end.h"
#include "context/state.h"
#include "files/file_set.h"
#include "files/header.h"
#include "format/format.h"
#include "host/file_layer.h"
#include "scan/pass1.h"
#include "text/judge.h"
#include "text/text.h"

namespace vuk {

namespace {

// The scan stops a run at this many files of one kind.
constexpr size_t kMaxTempsavedFiles = 512;

std::string directory_part(const std::string& pattern) {
  size_t cut = pattern.find_last_of("\\:/");
  return cut == std::string::npos ? std::string() : pattern.substr(0, cut + 1);
}

}  // namespace

std::vector<std::string> enumerate_tempsaved(RunState& r, const std::string& pattern, bool capped) {
  std::vector<std::string> names;
  const std::string dir = directory_part(pattern);
  FindEntry entry;
  entry.files = &r.files;
  if (!find_file(pattern.c_str(), entry)) {
    // Files not found are not read, and the finish would remove them unread.
    if (entry.failed) end_with(r, Problem::kReadFailed);
    return names;
  }
  do {
    names.push_back(dir + std::string(entry.name, strnlen(entry.name, sizeof entry.name)));
    if (capped && names.size() >= kMaxTempsavedFiles) end_with(r, Problem::kTooManyTempsaved);
  } while (find_file(nullptr, entry));
  return names;
}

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

int tempsaved_number_of(const std::string& name) {
  if (name.size() < 2) return -1;
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return -1;
  };
  int hi = digit(name[name.size() - 2]), lo = digit(name[name.size() - 1]);
  return hi < 0 || lo < 0 ? -1 : hi * 36 + lo;
}

void scan_tempsaved_kind(RunState& r, const std::string& pattern, uint16_t kind_flag) {
  std::vector<std::string> names = enumerate_tempsaved(r, pattern, true);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    int h = r.files.open(*it, OpenMode::read_only);
    if (h < 0) {
      // Its text stays in it: the restore takes no number it bears.
      int number = kind_flag == kFlagFromUnderscoreFile ? tempsaved_number_of(*it) : -1;
      if (number > 0) r.unread_tempsaved_numbers.push_back(static_cast<uint16_t>(number));
      if (r.observer) r.observer->tempsaved_not_scanned(host_path(*it), "cannot be opened");
      continue;
    }
    if (r.observer) r.observer->begin_file(host_path(*it), kind_flag == kFlagFromDollarFile ? '$' : '_');
    int64_t start = check_input_file(r, h);
    scan_texts(r, h, start, kind_flag);
    // Nothing after the header: no text to carry over, which the report
    // says rather than leave the file without a fate.
    if (r.observer) {
      const int64_t bytes = r.files.length(h);
      if (bytes >= 0 && bytes <= static_cast<int64_t>(kFileHeaderSize))
        r.observer->tempsaved_no_text(host_path(*it), bytes);
    }
    r.files.close(h);
    r.scanned_tempsaved.push_back(host_path(*it));
  }
}

}  // namespace vuk
