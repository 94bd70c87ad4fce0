// The account of a run, read from the report vukregen wrote: what became of
// every text, how the run ended, and the exit status that belongs to it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "textjson.h"

namespace vuk::tool {

// Bytes a run added to the lost-and-found NAME.LOF: a text it left out for
// what it is, or a stretch of the input outside every text.
struct LostEntry {
  std::string file;     // the lost-and-found, as the report names it
  int64_t at = -1;      // their offset in it
  uint32_t length = 0;
  std::string from;     // the file they came from, as the report names it
  int64_t from_at = -1;
  std::string why;      // the report's word: older_copy, damaged_repair_off, outside, ...
  unsigned old_id = 0;
  std::string digest;   // FNV-1a 64 of the bytes, 16 hex digits
};

// One text record as the run met it, and its fate.
struct TextFate {
  std::string path;  // the file it was met in (a text file or a tempsaved file)
  bool tempsaved = false;
  int64_t at = 0;        // its opener's offset in that file
  uint32_t length = 0;   // bytes from its opener up to the byte that ended it
  unsigned old_id = 0;
  std::string kind;      // current, purged, previous
  bool tool = false;
  std::string date;      // YYYY-MM-DD, empty when undated
  std::vector<std::string> damage;  // "kind at offset"
  std::string placement;  // what Pass 1 did with it
  bool left_out = false;
  std::string reason;     // why it was left out
  bool set_aside = false;  // an older copy: its id's held versions are better
  bool demoted = false;    // a newer copy came later: it is the previous version
  unsigned slot = 0;
  bool written = false;
  unsigned new_id = 0;
  std::string half;  // current or previous
  int64_t out_at = 0;
  uint32_t out_length = 0;
  bool repaired = false;
  bool restored = false;
  json repairs;  // what the repair did, by kind; empty when nothing
  unsigned links = 0, links_zeroed = 0;
  std::string digest;  // of its bytes, when left out: FNV-1a 64 in 16 hex digits; empty when the report gives none
  int lost = -1;       // its entry in Account::lost, when the run added it to the lost-and-found
};

// A tempsaved file's text at the end of Pass 3.
struct TempsavedFate {
  std::string path;
  unsigned old_id = 0;
  bool restored = false;
  std::string written_as;  // the file it was written back as
  std::string reason;      // why it was not written back
  bool left_out = false;   // not written back, and no newer version was
  std::string kept_as;     // its file, kept for its damage
  bool removed = false;    // its file removed at the finish
  // A file that held no text (no more than a header): its length. -1 for a
  // file with a text.
  int64_t no_text_bytes = -1;
  bool no_text() const { return no_text_bytes >= 0; }
  int lost = -1;  // its text's entry in Account::lost, when the run added it to the lost-and-found
};

// The files a stopped regeneration left under its temporary base name, as
// vuk found them after the run (a line of vuk's own in the report).
struct PartialSet {
  std::string name;  // dir/TEMP, the temporary base name in the target's text directory
  std::vector<std::pair<std::string, int64_t>> files;  // path, bytes
  int64_t bytes = 0;
  bool removed = false;      // vuk removed every one of them
  std::string not_removed;   // else the first it could not remove, with the system's error
};

struct Account {
  json run;  // the run line
  json end;  // the end line; null when the report has none
  json fatal;
  std::vector<std::string> summary_lines;
  std::vector<std::pair<std::string, std::string>> questions;  // message, answer (yes, no, signal)
  std::vector<std::string> notices;
  std::vector<std::string> notice_problems;  // the problem each notice is, by its name in the report
  std::vector<TextFate> texts;  // in the order met
  std::vector<json> outside_damage;
  std::vector<json> not_scanned;
  std::vector<TempsavedFate> tempsaved;
  std::map<unsigned, unsigned> ids;  // old id to new id
  std::string backup;                // the input text file's backup, once made
  bool finish_begun = false;         // the finish got as far as the backup
  bool passes_begun = false;         // the run held its locks and began Pass 1 (a "pass" line)
  std::vector<LostEntry> lost;       // in the order added
  json lost_found;                   // the lost_found line; null when the run added nothing there
  std::vector<json> outside;         // stretches of the input outside every text the report names
  std::optional<PartialSet> partial;  // what a stopped regeneration left, from vuk's line
  std::string answers;               // "yes" or "no" when vuk gave every answer (--yes, --no); else empty
  bool dry_run = false;              // the run went over a copy, which is gone
  // Directory prefixes to show under another name, applied in order: the
  // links vuk made for directories a Location cannot hold (from the
  // report's "paths" line), then a dry run's scratch directory as the
  // textbase's own.
  std::vector<std::pair<std::string, std::string>> path_map;
  bool appended() const { return run.value("mode", "") != "r"; }
};

// Reads a report; ToolError when it cannot be read or is not one.
Account read_account(const std::filesystem::path& report);

// Exit statuses of regen and append other than 0 (completed).
constexpr int kStopped = 3;
constexpr int kRefused = 4;
constexpr int kOutOfRoom = 5;
constexpr int kFailed = 6;

// The exit status of the run (0 completed; 3 stopped; 4 refused; 5 out of
// room; 6 failed) and a one-line reason for any other than 0.
int account_status(const Account& a, std::string& why);

// The short account: the summary lines, then written, renumbered, repaired,
// restored, merged and left-out texts and the tempsaved ones. verbose: one
// line per text as well.
void print_account(const Account& a, bool verbose, std::FILE* out);

// A path the report names, as the user knows it: relative ones taken from
// vukregen's working directory, then through path_map.
std::string resolved(const Account& a, const std::string& p);

// Where a left-out text of the input text file lies now: the backup after a
// completed regeneration, else the file it was met in.
std::string text_now_in(const Account& a, const TextFate& t);

// A place that holds bytes: a file as the user knows it, and an offset in it.
struct Place {
  std::string path;
  int64_t at = -1;
  uint32_t length = 0;
  bool lost_and_found = false;
};
// Where a text the run did not write lies now: its entry in the
// lost-and-found when the run added it there (and the lost-and-found is
// not a dry run's), else the input as it lies now.
Place place_now(const Account& a, const TextFate& t);

// The line vuk adds to a run's report after the run: how the questions were
// answered, whether it was a dry run, and the partial set it found and removed.
json vuk_line(const std::string& answers, bool dry_run, const std::optional<PartialSet>& partial);

}  // namespace vuk::tool
