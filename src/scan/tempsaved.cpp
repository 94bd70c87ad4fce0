#include "scan/tempsaved.h"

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
#include "text/keyword_list.h"
#include "text/text.h"

namespace vuk {

namespace {

// The scan stops a run at this many files of one kind.
constexpr size_t kMaxTempsavedFiles = 512;

std::string directory_part(const std::string& pattern) {
  size_t cut = pattern.find_last_of("\\:/");
  return cut == std::string::npos ? std::string() : pattern.substr(0, cut + 1);
}

bool holds_bad_byte(const uint8_t* data, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (data[i] == kOpener || data[i] == kCloser) return true;
  return false;
}

// The keyword list whose 0x1F stands at code, closed by the 0xFF at close,
// is damaged when a keyword is empty, the list is empty, or the last keyword
// has no terminator. A keyword whose last byte is 0x1F counts as empty, as
// Pass 1 reads a 0x00 after a byte 0x1F: a text judged sound here is judged
// sound when the written-back file is scanned again.
bool keywords_faulty(const uint8_t* data, size_t code, size_t close) {
  KeywordWalk walk(std::span(data, close + 1), code + 1);
  bool any = false;
  while (std::optional<StoredKeyword> k = walk.next()) {
    any = true;
    if (!k->terminated || k->size() == 0 || data[k->end - 1] == kCodeKeywords) return true;
  }
  return !any;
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
