#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>

#include "commands.h"
#include "cp437.h"
#include "files/file_set.h"
#include "format/format.h"
#include "indexfiles.h"
#include "messages/messages.h"
#include "dos_names.h"
#include "record.h"
#include "text/judge.h"
#include "text/text.h"

namespace vuk::tool {

namespace {

std::string hex16(unsigned v) {
  char b[16];
  // Pads to four digits, so 0x12 prints as 0x0012; a wider value prints in full, and the buffer
  // has room for eight digits.
  std::snprintf(b, sizeof b, "0x%04x", v);
  return b;
}

std::string q(const std::vector<uint8_t>& s) { return "\"" + cp437_readable(s) + "\""; }

// A file as check names it: its whole path.
std::string full(const std::filesystem::path& p) {
  // The error code keeps a failure from throwing, and the path is then shown as given.
  // lexically_normal works on the name alone, so symbolic links are not resolved.
  std::error_code ec;
  std::filesystem::path a = std::filesystem::absolute(p, ec);
  return (ec ? p : a.lexically_normal()).string();
}

struct Checker {
  explicit Checker(const Textbase& textbase) : tb(textbase) {}

  const Textbase& tb;
  std::vector<std::string> problems;
  // The measure for the other headers: load_files sets it before the first call of header().
  FileHeader text_header;
  // Where the records that .TPT points at and that were found damaged begin.
  std::set<size_t> damaged_at;
  // Stays empty when the text file is missing or shorter than its header, which check_textbase
  // uses to decide whether there is anything to walk.
  std::vector<uint8_t> text_bytes;  // the text file, once it has been read whole

  // The text file's name and where its records begin.
  std::string tname;
  size_t records = 0;
  // The index files as read, their names, and their entries.
  std::vector<uint8_t> tpt_b, tix_b, tky_b, key_b;
  std::string tpt_n, tix_n, tky_n, key_n;
  // Both tables are indexed by id, with the entry of id 0 first, and are empty until
  // check_entry_counts fills them.
  std::vector<TextPointerEntry> tpt;
  std::vector<TextIndexEntry> tix;
  KeyFile key;
  // Ids of the current texts of the tempsaved files.
  std::set<uint16_t> tempsaved_ids;

  void add(const std::string& p) { problems.push_back(p); }
  void walk_text_file(const std::vector<uint8_t>& file);

  // Compares a file's header with the text file's; false when it has none.
  bool header(const std::string& label, const std::vector<uint8_t>& b, uint16_t type_word) {
    if (b.size() < kFileHeaderSize) {
      add(label + ": shorter than its 18-byte header");
      return false;
    }
    FileHeader h = decode_file_header(b.data());
    FileHeader expected = text_header;
    expected.magic = FileHeader{}.magic;
    expected.type_word = type_word;
    const HeaderDifference d = compare_headers(h, expected);
    if (d.magic) add(label + ": the header does not begin with VUK");
    if (d.type_word) add(label + ": type word " + hex16(h.type_word) + ", expected " + hex16(type_word));
    if (d.name) add(label + ": the header names another textbase than the text file");
    if (d.copy_stamp)
      add(label + ": copy stamp " + hex16(h.copy_stamp >> 16) + hex16(h.copy_stamp & 0xFFFF).substr(2) +
          " differs from the text file's");
    return true;
  }

  // An empty result means the file could not be had. One with a bad or short header is reported
  // but still returned, so the later steps must do their own length tests.
  std::optional<std::vector<uint8_t>> load(int row, bool required) {
    auto b = read_bytes_if(tb.file(row));
    if (!b) {
      if (required) add(full(tb.file(row)) + ": missing");
      return std::nullopt;
    }
    std::string label = full(tb.file(row));
    // The text file is left out because text_header, which header() compares against, is decoded
    // from it only after this returns.
    if (row != kRowText) header(label, *b, kFileSetTable[row].header_type);
    return b;
  }

  void run();
  bool load_files();
  void check_entry_counts();
  void check_key_file();
  void check_keyword_list_spans();
  void gather_tempsaved_ids();
  // A previous version alone does not count: the id needs a current length in .TPT or a current
  // text in a tempsaved file. The size test guards ids beyond the table.
  bool has_text(uint16_t id) const {
    return (id < tpt.size() && tpt[id].current_length != 0) || tempsaved_ids.count(id) != 0;
  }
  void check_links(const std::string& who, const ParsedText& t);
  std::optional<ParsedText> check_versions(size_t k);
  void check_keyword_list(size_t k, const std::optional<ParsedText>& current);
  void check_tempsaved_files();
};

// The tables, the keyword file and the tempsaved ids must be ready before the loop, since
// check_links and check_keyword_list read them. The loop starts at 1 because check_entry_counts
// deals with id 0.
void Checker::run() {
  if (!load_files()) return;
  check_entry_counts();
  check_key_file();
  check_keyword_list_spans();
  gather_tempsaved_ids();
  for (size_t k = 1; k < tpt.size(); ++k) check_keyword_list(k, check_versions(k));
  check_tempsaved_files();
}

// The text file and the four index files; false when one is missing.
bool Checker::load_files() {
  auto text = load(kRowText, true);
  if (!text) return false;
  tname = full(tb.file(kRowText));
  if (text->size() < kFileHeaderSize) {
    add(tname + ": shorter than its 18-byte header");
    return false;
  }
  text_header = decode_file_header(text->data());
  // Here the header is compared with itself, so only the magic and the type word can be found
  // wrong.
  header(tname, *text, kTextFileType);
  // Stored before the index files are loaded, so that the text file can still be walked when one
  // of them is missing.
  text_bytes = std::move(*text);
  records = records_offset(text_bytes);

  auto tpt_f = load(kRowTpt, true);
  auto tix_f = load(kRowTix, true);
  auto tky_f = load(kRowTky, true);
  auto key_f = load(kRowKey, true);
  // These two may be absent. Their contents are dropped, and only their headers are checked, when
  // they exist.
  load(kRowFtx, false);
  load(kRowFky, false);
  // Tested only after the four loads, so that one run names each missing file.
  if (!tpt_f || !tix_f || !tky_f || !key_f) return false;
  tpt_b = std::move(*tpt_f);
  tix_b = std::move(*tix_f);
  tky_b = std::move(*tky_f);
  key_b = std::move(*key_f);
  tpt_n = full(tb.file(kRowTpt));
  tix_n = full(tb.file(kRowTix));
  tky_n = full(tb.file(kRowTky));
  key_n = full(tb.file(kRowKey));
  return true;
}

// Lengths against whole entries, and the entries of id 0.
void Checker::check_entry_counts() {
  // Three ids (0 to 2) make 18 + 3 * 16 = 66 bytes. The minimum is tested separately because a
  // bare 18-byte header would pass the remainder test while lacking the entry of id 0.
  if (tpt_b.size() < kFileHeaderSize + kTextPointerEntrySize ||
      (tpt_b.size() - kFileHeaderSize) % kTextPointerEntrySize != 0)
    add(tpt_n + ": length " + std::to_string(tpt_b.size()) + " is not 18 + 16 bytes per id from id 0");
  if (tix_b.size() < kFileHeaderSize + kTextIndexEntrySize ||
      (tix_b.size() - kFileHeaderSize) % kTextIndexEntrySize != 0)
    add(tix_n + ": length " + std::to_string(tix_b.size()) + " is not 18 + 6 bytes per id from id 0");
  tpt = tpt_entries(tpt_b);
  tix = tix_entries(tix_b);
  // A difference does not end the check; check_keyword_list treats an id beyond the end of .TIX as
  // having no list.
  if (tix.size() != tpt.size())
    add(tix_n + ": " + std::to_string(tix.size()) + " entries, " + tpt_n + " has " + std::to_string(tpt.size()));
  if (!tpt.empty() && !(tpt[0] == TextPointerEntry{})) add(tpt_n + ": the entry of id 0 is not zero");
  if (!tix.empty() && !(tix[0] == TextIndexEntry{})) add(tix_n + ": the entry of id 0 is not zero");
}

// The keyword file: its six zero bytes, whole entries, no keyword twice.
void Checker::check_key_file() {
  if (key_b.size() < kFileHeaderSize + kKeyInitial) {
    add(key_n + ": shorter than its header and six zero bytes");
  } else {
    for (size_t i = kFileHeaderSize; i < kFileHeaderSize + kKeyInitial; ++i)
      if (key_b[i] != 0) {
        add(key_n + ": the six bytes after the header are not zero");
        break;
      }
  }
  key = parse_key_file(key_b);
  // The first four characters of each problem give way to the file's full name. substr throws on a
  // shorter string, so a problem from parse_key_file must have at least four characters.
  for (const auto& p : key.problems) add(key_n + p.substr(4));
  // The header and the zero bytes take 18 + 6 = 24 bytes, itself a multiple of 4, so the whole
  // length can be tested. It is left out when the parser has already found a problem.
  if (key_b.size() % 4 != 0 && key.problems.empty())
    add(key_n + ": length " + std::to_string(key_b.size()) + " is not a whole number of 4-byte units");
  // Maps a keyword back to the id it was first met with. emplace keeps that first id, so a third
  // copy is reported against it as well.
  std::map<std::vector<uint8_t>, uint16_t> seen;
  for (const auto& [id, w] : key.entries) {
    auto [it, fresh] = seen.emplace(w, id);
    if (!fresh)
      add(key_n + ": " + q(w) + " stands twice (ids " + std::to_string(it->second) + " and " + std::to_string(id) +
          ")");
  }
}

// The keyword lists cover .TKY from byte 20 to its end, one after another.
void Checker::check_keyword_list_spans() {
  if (tky_b.size() < kFileHeaderSize + kTkyInitial) {
    add(tky_n + ": shorter than its header and two zero bytes");
  } else if (tky_b[18] != 0 || tky_b[19] != 0) {
    add(tky_n + ": the two bytes after the header are not zero");
  }
  // Held in 64 bits so that offset plus length cannot wrap. Entries that are wholly zero name no
  // list and are skipped.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (const auto& e : tix)
    if (e.tky_offset != 0 || e.tky_length != 0) spans.push_back({e.tky_offset, e.tky_length});
  std::sort(spans.begin(), spans.end());
  // The furthest byte covered so far. Lists of 6 bytes at 20 and 4 at 26 move it from 20 to 26 to
  // 30, and the file must then be 30 bytes long.
  uint64_t at = kFileHeaderSize + kTkyInitial;
  bool overlap = false;
  for (const auto& [off, len] : spans) {
    if (off < at) overlap = true;
    // The maximum keeps a list lying inside an earlier one from moving the end backwards.
    at = std::max(at, off + len);
  }
  // Start plus total length, which differs from the furthest end when there is a gap: with the
  // second list at 28, the end is 32 but the sum 30. A gap and an overlap of equal size cancel out
  // here, which is why overlap is tracked on its own.
  uint64_t sum = kFileHeaderSize + kTkyInitial;
  for (const auto& s : spans) sum += s.second;
  if (overlap) add(tky_n + ": keyword lists named by " + tix_n + " overlap");
  if (sum != tky_b.size() || at != tky_b.size())
    add(tky_n + ": length " + std::to_string(tky_b.size()) + ", the entries of " + tix_n + " imply " +
        std::to_string(sum));
}

// Tempsaved texts are texts of the textbase too.
void Checker::gather_tempsaved_ids() {
  for (const auto& f : list_tempsaved(tb)) {
    auto b = read_bytes_if(f.path);
    // Files without a text are passed over silently here; check_tempsaved_files reports them.
    if (!b || b->size() <= kFileHeaderSize) continue;
    ParsedText t = parse_text(b->data() + kFileHeaderSize, b->size() - kFileHeaderSize);
    if (t.id_code == kCodeCurrent) tempsaved_ids.insert(t.id);
  }
}

// A link with id 0 is not looked up. The tempsaved ids must have been gathered by now, or links to
// texts held only there would be reported.
void Checker::check_links(const std::string& who, const ParsedText& t) {
  for (const auto& l : t.links)
    if (l.id != 0 && !has_text(l.id))
      add(who + " links to id " + std::to_string(l.id) + ", which the textbase does not have");
}

// Both versions that the .TPT entry of id k points at, against the records
// there; returns the current text when it is the one the entry names.
std::optional<ParsedText> Checker::check_versions(size_t k) {
  const TextPointerEntry& e = tpt[k];
  const std::vector<uint8_t>& file = text_bytes;
  std::string who = "text " + std::to_string(k);
  // A wholly zero entry is the unused state, and the only one accepted for an invalid id.
  bool any = !(e == TextPointerEntry{});
  if (any && !is_valid_id(static_cast<uint16_t>(k)))
    add(tpt_n + ": entry of the invalid id " + std::to_string(k) + " is not zero");
  std::optional<ParsedText> current;
  for (int half = 0; half < 2; ++half) {
    uint32_t off = half ? e.previous_offset : e.current_offset;
    uint16_t len = half ? e.previous_length : e.current_length;
    std::string version = half ? who + " (previous version)" : who;
    // Length 0 means this version does not exist, so other fields left set for it contradict the
    // entry.
    if (len == 0) {
      if (half == 0 && (e.text_id != 0 || e.current_offset != 0 || e.current_date != 0))
        add(tpt_n + ": entry of id " + std::to_string(k) + " has current fields but no length");
      if (half == 1 && e.previous_offset != 0)
        add(tpt_n + ": entry of id " + std::to_string(k) + " has a previous offset but no length");
      continue;
    }
    if (half == 0 && e.text_id != k)
      add(tpt_n + ": entry of id " + std::to_string(k) + " carries the id " + std::to_string(e.text_id));
    // The byte after the text must exist too: 100 bytes at 500 need byte 600, hence a file of at
    // least 601 bytes. The sum is taken in 64 bits because a 32-bit one could wrap and pass.
    if (off < records || static_cast<uint64_t>(off) + len >= file.size()) {
      add(version + ": " + tpt_n + " points at " + std::to_string(off) + "+" + std::to_string(len) +
          ", outside the texts of " + tname);
      continue;
    }
    // One byte more than the length is handed over, so that the parser can meet the terminator; a
    // sound record then has its end exactly at len.
    ParsedText t = parse_text(file.data() + off, static_cast<size_t>(len) + 1);
    uint8_t want = half ? kCodePrevious : kCodeCurrent;
    // Only the first fault that applies is named: wrong identity, wrong end, then damage inside
    // the record.
    if (t.id_code != want || t.id != k) {
      add(version + ": the record at " + std::to_string(off) + " carries " +
          (t.id_code ? std::string(t.kind_name()) + " id " + std::to_string(t.id) : std::string("no id")));
    } else if (t.ended_by != TextEnd::terminator || t.end != len) {
      add(version + ": the record at " + std::to_string(off) + " does not end where its length " +
          std::to_string(len) + " says" + (t.problem.empty() ? "" : " (" + t.problem + ")"));
    } else if (!t.problem.empty()) {
      add(version + ": damaged (" + t.problem + ")");
      // Only this branch notes the offset, so records with the wrong identity or end can still be
      // named by walk_text_file.
      damaged_at.insert(off);
    }
    // The entry holds just the upper half of the text's stamp: 0x12345678 is compared as 0x1234.
    if (half == 0 && t.id_code == want && t.id == k && t.has_date &&
        e.current_date != static_cast<uint16_t>(t.stamp >> 16))
      add(who + ": " + tpt_n + " gives the date " + hex16(e.current_date) + ", the text " + hex16(t.stamp >> 16));
    check_links(version, t);
    // Returned even when damaged or ending in the wrong place, so callers must look at its
    // problem. The move comes last because check_links still needs t.
    if (half == 0 && t.id_code == want && t.id == k) current = std::move(t);
  }
  return current;
}

// The keyword list of id k against the keywords of its current text.
void Checker::check_keyword_list(size_t k, const std::optional<ParsedText>& current) {
  std::string who = "text " + std::to_string(k);
  TextIndexEntry ie = k < tix.size() ? tix[k] : TextIndexEntry{};
  bool listed = !(ie == TextIndexEntry{});
  // What the text calls for and what the index gives, compared in both directions below. The
  // text's keywords pass through indexed_keyword first so that they can match .KEY entries; as
  // sets, repeated keywords count once.
  std::set<std::vector<uint8_t>> expected, actual;
  if (current)
    for (const auto& w : current->keywords) expected.insert(indexed_keyword(w));
  if (listed) {
    KeywordList l = read_keyword_list(tky_b, ie);
    if (!l.problem.empty()) {
      add(tix_n + ": entry of id " + std::to_string(k) + " " + l.problem);
      return;
    }
    if (l.text_id != k)
      add(tky_n + ": the list that " + tix_n + " gives id " + std::to_string(k) + " is of id " +
          std::to_string(l.text_id));
    // An unknown id is left out of actual, so the keyword it should have stood for may be reported
    // as missing too.
    for (uint16_t id : l.ids) {
      auto it = key.entries.find(id);
      if (it == key.entries.end()) {
        add(who + ": keyword id " + std::to_string(id) + " is not the position of a " + key_n + " entry");
        continue;
      }
      actual.insert(it->second);
    }
  }
  if (!current) {
    // Without a current length the list has no owner. If there is a length but no current text,
    // check_versions has already reported why.
    if (listed && k < tpt.size() && tpt[k].current_length == 0)
      add(tix_n + ": id " + std::to_string(k) + " has a keyword list but no current text");
    return;
  }
  // Keywords read from a damaged text are no basis for comparison, and check_versions has already
  // named the damage.
  if (!current->problem.empty()) return;
  // A text whose keyword list was damaged is indexed by its markers alone in
  // the regeneration that repairs it; its cleaned keywords are indexed from
  // the next one on.
  const std::string damaged_marker = msg::kIndexedDamaged;
  // True only for a list that is not empty and holds nothing but the two markers.
  bool markers_only = !actual.empty();
  for (const auto& w : actual) {
    std::string s(w.begin(), w.end());
    if (s != msg::kIndexedDamaged && s != msg::kIndexedPurged) markers_only = false;
  }
  const bool repaired_list =
      markers_only && actual.count(std::vector<uint8_t>(damaged_marker.begin(), damaged_marker.end()));
  for (const auto& w : expected) {
    if (actual.count(w)) continue;
    std::string ws(w.begin(), w.end());
    // If the list holds only the damaged marker, ordinary keywords of the text are excused. With
    // one ordinary keyword in the list, markers_only is false and the missing ones are reported. A
    // missing marker is reported in either case.
    if (repaired_list && ws != msg::kIndexedDamaged && ws != msg::kIndexedPurged) continue;
    std::vector<uint8_t> lower = w;
    if (!lower.empty()) lower[0] = static_cast<uint8_t>(std::tolower(lower[0]));
    if (ws == msg::kIndexedDamaged || ws == msg::kIndexedPurged)
      add(who + ": carries " + q(lower) + " but its keyword list lacks " + q(w));
    else
      add(who + ": keyword " + q(w) + " is not in its keyword list");
  }
  for (const auto& w : actual)
    if (!expected.count(w)) add(who + ": its keyword list holds " + q(w) + ", which the text does not carry");
}

// Tempsaved files belong to the same copy; their links go to texts of the textbase.
void Checker::check_tempsaved_files() {
  for (const auto& f : list_tempsaved(tb)) {
    auto b = read_bytes_if(f.path);
    if (!b) continue;
    std::string label = full(f.path);
    if (!header(label, *b, kFileSetTable[kRowUnderscore].header_type)) continue;
    if (b->size() <= kFileHeaderSize) {
      add(label + ": holds no text");
      continue;
    }
    ParsedText t = parse_text(b->data() + kFileHeaderSize, b->size() - kFileHeaderSize);
    // Judged as the restore judges it, which repairs what it finds.
    if (!t.problem.empty()) {
      add(label + ": damaged (" + t.problem + ")");
    } else if (tempsaved_damage(t.verdict) != 0) {
      add(label + ": damaged (a keyword element in a group at byte " +
          std::to_string(t.verdict.group_keywords.front()) + ")");
    }
    check_links(label, t);
  }
}

// Damage in the text file itself, found by walking its records as
// dump --raw does: texts that .TPT does not point at, or that it points at
// without their damage having been named already.
void Checker::walk_text_file(const std::vector<uint8_t>& file) {
  const std::string name = full(tb.file(kRowText));
  size_t pos = std::min(records_offset(file), file.size());
  while (pos < file.size()) {
    size_t q = pos;
    while (q < file.size() && file[q] != kOpener) ++q;
    if (q > pos)
      add(name + ": damaged in the text file: " + std::to_string(q - pos) + " bytes at " + std::to_string(pos) +
          " belong to no text");
    if (q == file.size()) break;
    ParsedText t = parse_text(file.data() + q, file.size() - q);
    if (!t.sound() && !damaged_at.count(q)) {
      std::string what = !t.problem.empty() ? t.problem : "no zero byte ends it";
      std::string who = t.id_code ? std::string(t.kind_name()) + " id " + std::to_string(t.id) : "no id";
      add(name + ": damaged in the text file: the text at " + std::to_string(q) + " (" + who + "): " + what);
    }
    // On where the scanner goes on after the text.
    size_t next = q + t.resume;
    if (t.ended_by == TextEnd::terminator) {
      next = q + t.end + 1;
      while (next < file.size() && file[next] == 0) ++next;
    }
    pos = next > q ? next : q + 1;
  }
}

}  // namespace

std::vector<std::string> check_textbase(const Textbase& tb) {
  Checker c(tb);
  // An append that died left its marks: the files may hold what it had
  // added, which the next run on the textbase takes out again.
  if (tb.text_file.empty()) {
    const std::filesystem::path marks = find_ignoring_case(tb.text_dir, tb.base + "." + kAppendMarksExtension);
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is gone still counts. The
    // finding is added first and the check goes on regardless.
    if (std::filesystem::exists(std::filesystem::symlink_status(marks, ec)))
      c.add(full(marks) + ": a stopped append is waiting to be undone; the next run on this textbase takes out "
                          "what it had added");
  }
  c.run();
  // Runs even when run() stopped early over a missing index file, since it needs only the text
  // file's bytes.
  if (c.text_bytes.size() >= kFileHeaderSize) c.walk_text_file(c.text_bytes);
  return c.problems;
}

int run_check(const Textbase& tb, size_t* found) {
  const std::filesystem::path text = tb.file(kRowText);
  int fd = open(text.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    std::fprintf(stderr, "vuk check: cannot read %s: %s\n", full(text).c_str(), std::strerror(errno));
    return 2;
  }
  // A regeneration holds its input's text file locked while it rewrites the
  // file set: what check would read then is half of each. The lock is only
  // looked at, so that a check never keeps a run from starting.
  const bool in_use = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  if (in_use) {
    std::fprintf(stderr, "vuk check: cannot check %s: in use by another regeneration (its text file is locked)\n",
                 full(text).c_str());
    return 2;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(text, ec)) {
    std::fprintf(stderr, "vuk check: cannot read %s: not a file\n", full(text).c_str());
    return 2;
  }
  auto problems = check_textbase(tb);
  for (const auto& p : problems) std::printf("%s\n", p.c_str());
  if (found) *found = problems.size();
  return problems.empty() ? 0 : 1;
}

}  // namespace vuk::tool
