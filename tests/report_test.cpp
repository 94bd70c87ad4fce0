// The run's report: what it says of each text and of the run, and that
// asking for one changes nothing else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/memory_platform.h"
#include "messages/messages.h"
#include "report/report_writer.h"
#include "run/run.h"
#include "support/fixtures.h"
#include "support/report_lines.h"

namespace vuk {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test::read_report;
using test::TempDir;

// One regeneration in-process; with report set, the report goes there.
struct InProcessRun {
  // The order matters: r is built from platform, and r points into writer, so platform comes first
  // and is destroyed last.
  MemoryPlatform platform;
  RunState r{platform};
  std::unique_ptr<ReportWriter> writer;

  // Does the whole run: when the constructor returns, main_entry has ended, and a test reads the
  // outcome from r and the screen from platform. Keys must therefore be handed in beforehand. An
  // empty report path gives a run without observer or tally.
  InProcessRun(const fs::path& dir, const fs::path& report, std::initializer_list<uint16_t> keys = {}) {
    for (uint16_t k : keys) platform.keys.push_back(k);
    r.copy_stamp_override = 0x11223344;
    if (!report.empty()) {
      std::string error;
      writer = ReportWriter::open(report.string(), error);
      EXPECT_TRUE(writer) << error;
      // Set ahead of main_entry, or the lines from the start of the run would be lost.
      r.observer = writer.get();
      r.tally = &writer->tally;
    }
    main_entry(r, {dir.string()});
  }
};

// Has the built binary write a textbase at base. ASSERT_EQ needs a function returning void and, on
// failure, leaves just this one; the calling test goes on.
void synth(const fs::path& base, const std::string& options) {
  std::string cmd = std::string(VUK_BINARY_DIR) + "/vuk synth " + base.string() + " " + options + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Files, screen and messages of a run are the same with and without a report.
TEST(Report, RunWithAReportWritesTheSameBytesAndScreen) {
  for (bool repair : {true, false}) {
    SCOPED_TRACE(repair);
    // The report gets a directory of its own, or the snapshots of the two run directories would
    // differ by that very file.
    TempDir plain, reported, out;
    synth(plain / "LAW", "--texts 600 --avg-bytes 1500 --damaged-fraction 0.2 --seed 5");
    test::copy_dir(plain.path(), reported.path());
    for (const TempDir* d : {&plain, &reported}) {
      ParamBlock p = test::make_params(d->str(), "LAW", 'r');
      p.repair_damaged = repair ? 1 : 0;
      // Packed as in dos_date below: 15 << 9 is 7680, and 32 for the month and 1 for the day make
      // 7713, 1 January 1995.
      p.purged_cutoff_date = static_cast<uint16_t>((1995 - 1980) << 9 | 1 << 5 | 1);
      test::write_param_file(d->path(), p);
    }
    InProcessRun a(plain.path(), {});
    InProcessRun b(reported.path(), out / "r.jsonl");
    // Two runs that failed alike could also compare equal, so completion is checked first.
    ASSERT_EQ(a.r.outcome, RunOutcome::completed) << a.r.end_message;
    EXPECT_EQ(b.r.outcome, RunOutcome::completed);
    EXPECT_EQ(test::snapshot(plain.path()), test::snapshot(reported.path()));
    EXPECT_EQ(a.r.shown, b.r.shown);
    for (int row = 0; row < kScreenRows; ++row) EXPECT_EQ(a.platform.row_text(row), b.platform.row_text(row));
    EXPECT_EQ(a.platform.cell_writes, b.platform.cell_writes);
    ASSERT_TRUE(fs::exists(out / "r.jsonl"));
    // b is still alive here, so the report got its final name during the run and not when the
    // writer was destroyed.
    EXPECT_FALSE(fs::exists(out / "r.jsonl.part"));
    std::vector<json> lines = read_report(out / "r.jsonl");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front()["event"], "run");
    EXPECT_EQ(lines.back()["event"], "end");
    EXPECT_EQ(lines.back()["outcome"], "completed");
  }
}

// True when some line holds every field of want (objects compared field by
// field, everything else as equal).
bool matches(const json& line, const json& want) {
  // An array is compared whole, so a damage list must have exactly the wanted entries, while an
  // object may hold more fields than wanted. An empty object thus matches whatever object stands
  // there; the first fate case uses that to rule out a written line with any repairs object.
  if (!want.is_object()) return line == want;
  if (!line.is_object()) return false;
  for (auto it = want.begin(); it != want.end(); ++it) {
    auto f = line.find(it.key());
    if (f == line.end() || !matches(*f, it.value())) return false;
  }
  return true;
}

bool has_line(const std::vector<json>& lines, const json& want) {
  for (const json& l : lines)
    if (matches(l, want)) return true;
  return false;
}

std::string dump_lines(const std::vector<json>& lines) {
  std::string s;
  for (const json& l : lines) s += l.dump() + "\n";
  return s;
}

// Seven bits of years since 1980, four of month, five of day: dos_date(1994, 1, 1) is 14 << 9 | 1
// << 5 | 1 = 7201. With the year on top, a later date is a larger number. Years before 1980 do not
// fit.
constexpr uint16_t dos_date(int year, int month, int day) {
  return static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
}

// Offsets in the cases count from here. A plain record has a head of 5 bytes, so in a, 0xFD, b the
// 0xFD lies at kFirst + 6.
constexpr int64_t kFirst = kRecordsOffsetV2;  // the first record's offset

// One small text file and what the report must say of it. The wanted lines may come in any order
// and carry further fields.
struct FateCase {
  const char* name;
  std::function<void(test::TextBuilder&)> build;  // records after the start of the text file
  uint8_t repair;
  std::vector<json> want;       // lines the report must hold
  std::vector<json> must_not = {};  // lines it must not hold
};

// A head with a date element: opener, id element, date, nothing closed yet.
void dated(test::TextBuilder& t, uint8_t code, uint16_t id, int year) { t.head(code, id).date(1, 1, year - 1980); }

// Lengths leave out the ending 0: the record with "abc" gives 5 + 3 = 8. A bracket left open is
// noticed at the end of the text, so for 0xFC, a, b the damage lies at kFirst + 8. Literals are
// split after \xFD because a hex escape would take in a following b as another digit.
const FateCase kFateCases[] = {
    {"written and renumbered",
     [](test::TextBuilder& t) { t.record(0x72, 7, "abc"); },
     1,
     {{{"event", "text"}, {"at", kFirst}, {"old_id", 7}, {"fate", "new"}, {"left_out", false}},
      {{"event", "written"}, {"at", kFirst}, {"new_id", 1}, {"half", "current"}, {"out_at", kFirst},
       {"out_length", 8}},
      {{"event", "ids"}, {"map", {{7, 1}}}}},
     {{{"event", "text"}, {"damage", json::array()}}, {{"event", "written"}, {"repairs", json::object()}}}},
    {"a stray 0xFF ends the text, which is repaired",
     [](test::TextBuilder& t) { t.head(0x72, 1).end_head().text("ab").raw({0xFF}).text("cd").raw({0}); },
     1,
     {{{"event", "text"}, {"at", kFirst}, {"damaged", true}, {"damage", {{{"kind", "stray_closer"}, {"at", kFirst + 7}}}}},
      {{"event", "written"}, {"at", kFirst}, {"damaged", true}, {"repairs", {{"markers_added", 1}}}}}},
    {"a bracket closer with no opener becomes neutral",
     [](test::TextBuilder& t) { t.record(0x72, 1, "a\xFD" "b"); },
     1,
     {{{"event", "text"}, {"damage", {{{"kind", "bracket_close"}, {"at", kFirst + 6}}}}},
      {{"event", "written"}, {"repairs", {{"bytes_replaced", 1}, {"markers_added", 1}}}}}},
    {"a bracket left open is mended",
     [](test::TextBuilder& t) { t.record(0x72, 1, "\xFC" "ab"); },
     1,
     {{{"event", "text"}, {"damage", {{{"kind", "brackets_open"}, {"at", kFirst + 8}}}}},
      {{"event", "written"}, {"repairs", {{"brackets_mended", 1}, {"markers_added", 1}}}}}},
    {"an empty keyword is cleaned",
     [](test::TextBuilder& t) { t.head(0x72, 1).raw({0x1F, 0x00, 'k', 0x00, 0xFF}).text("x").raw({0}); },
     1,
     {{{"event", "text"}, {"damage", {{{"kind", "keywords"}, {"at", kFirst + 5}}}}},
      {{"event", "written"}, {"repairs", {{"keywords_cleaned", 1}, {"markers_added", 1}}}}}},
    {"links renumbered, one to an id the textbase lacks",
     [](test::TextBuilder& t) {
       // Of the two links, 5 is this text's own id and becomes 1; no text has id 9, so that link
       // is zeroed. Hence links 2 and links_zeroed 1.
       t.head(0x72, 5).end_head().text("a").raw({0xFE, 0x22, 5, 0, 0xFF}).text("b").raw({0xFE, 0x22, 9, 0, 0xFF, 0});
     },
     1,
     {{{"event", "written"}, {"new_id", 1}, {"links", 2}, {"links_zeroed", 1}}}},
    {"a purged text after its cut-off is restored",
     [](test::TextBuilder& t) {
       dated(t, 0x82, 3, 1996);
       t.end_head().text("p").raw({0});
     },
     1,
     {{{"event", "text"}, {"kind", "purged"}, {"date", "1996-01-01"}, {"fate", "new"}},
      {{"event", "written"}, {"restored", true}, {"repairs", {{"markers_added", 1}}}}}},
    {"a purged text on or before its cut-off is left out",
     [](test::TextBuilder& t) {
       dated(t, 0x82, 3, 1990);
       t.end_head().text("p").raw({0});
     },
     1,
     {{{"event", "text"}, {"fate", "purged_cutoff"}, {"left_out", true}}},
     {{{"event", "written"}}}},
    {"a previous version on or before its cut-off is left out",
     [](test::TextBuilder& t) {
       // 1990 lies before both cut-offs the test sets; the fate tells that the one for previous
       // versions applied.
       dated(t, 0x92, 3, 1990);
       t.end_head().text("p").raw({0});
     },
     1,
     {{{"event", "text"}, {"kind", "previous"}, {"fate", "previous_cutoff"}, {"left_out", true}}}},
    {"copies: the newest is current, the one before it previous, an older one set aside",
     [](test::TextBuilder& t) {
       // Each record takes 14 bytes, 12 of head plus 'c' and 0, which gives the offsets 0, 14 and
       // 28. The 1990 text comes in as new, 1995 takes its place and demotes it, and 1985 is older
       // than both and is not written. The demoted copy is written even though 1990 lies before
       // alt_cutoff_date.
       for (int year : {1990, 1995, 1985}) {
         dated(t, 0x72, 4, year);
         t.end_head().text("c").raw({0});
       }
     },
     1,
     {{{"event", "text"}, {"at", kFirst}, {"fate", "new"}},
      {{"event", "text"}, {"at", kFirst + 14}, {"fate", "became_current"}},
      {{"event", "demoted"}, {"at", kFirst}},
      {{"event", "text"}, {"at", kFirst + 28}, {"fate", "older_copy"}, {"left_out", false}},
      {{"event", "written"}, {"at", kFirst + 14}, {"half", "current"}, {"new_id", 1}},
      {{"event", "written"}, {"at", kFirst}, {"half", "previous"}, {"new_id", 1}}},
     {{{"event", "written"}, {"at", kFirst + 28}}}},
    {"a damaged text with repair off is left out",
     [](test::TextBuilder& t) { t.record(0x72, 1, "a\xFD" "b"); },
     0,
     {{{"event", "text"}, {"fate", "damaged_repair_off"}, {"left_out", true}}},
     {{{"event", "written"}}}},
    {"a damaged tool is left out",
     [](test::TextBuilder& t) { t.head(0x72, 1).raw({0x51, 0x00}).end_head().text("a\xFD").raw({0}); },
     1,
     {{{"event", "text"}, {"tool", true}, {"fate", "damaged_tool"}, {"left_out", true}}}},
    {"a text with id 0 is left out",
     [](test::TextBuilder& t) { t.record(0x72, 0, "x"); },
     1,
     {{{"event", "text"}, {"old_id", 0}, {"fate", "no_id"}, {"left_out", true}}}},
    {"a head with a 0xFF inside an element is left out",
     [](test::TextBuilder& t) { t.raw({0xFE, 0x72, 1, 0, 0x06, 1, 0xFF, 10, 0, 0, 0}).record(0x72, 2, "y"); },
     1,
     {{{"event", "text"}, {"at", kFirst}, {"fate", "head_unreadable"}, {"left_out", true},
       {"damage", {{{"kind", "bad_head_byte"}, {"at", kFirst + 6}}}}},
      {{"event", "text"}, {"old_id", 2}, {"fate", "new"}}}},
    {"a stray 0xFF between texts is damage outside any text",
     [](test::TextBuilder& t) { t.record(0x72, 1, "x").raw({0xFF}).record(0x72, 2, "y"); },
     1,
     {{{"event", "damage"}, {"at", kFirst + 7}, {"kind", "stray_closer"}},
      {{"event", "written"}, {"new_id", 2}}}},
};

TEST(Report, EachFateHasItsLines) {
  for (const FateCase& c : kFateCases) {
    SCOPED_TRACE(c.name);
    TempDir dir, out;
    test::TextBuilder t;
    c.build(t);
    test::write_file(dir / "LAW.VUK", t.bytes);
    ParamBlock p = test::make_params(dir.str(), "LAW", 'r');
    p.repair_damaged = c.repair;
    p.purged_cutoff_date = dos_date(1995, 1, 1);
    p.alt_cutoff_date = dos_date(1994, 1, 1);
    test::write_param_file(dir.path(), p);
    InProcessRun run(dir.path(), out / "r.jsonl", {'y', 'y', 'y', 'y'});
    ASSERT_EQ(run.r.outcome, RunOutcome::completed) << run.r.end_message;
    std::vector<json> lines = read_report(out / "r.jsonl");
    for (const json& w : c.want) EXPECT_TRUE(has_line(lines, w)) << "wanted " << w.dump() << "\n" << dump_lines(lines);
    for (const json& w : c.must_not) EXPECT_FALSE(has_line(lines, w)) << "unwanted " << w.dump();
  }
}

// A file header and one record with no ending 0, so the text runs to the end of the file.
std::vector<uint8_t> tempsaved(const std::vector<uint8_t>& record) {
  std::vector<uint8_t> b = test::header_bytes(kIndexFileType, "LAW", 0x01020304);
  b.insert(b.end(), record.begin(), record.end());
  return b;
}

// The head has 12 bytes: opener, code, two id bytes low byte first, 7 for the date element, and
// the closer. Month and year are fixed, so between two records with the same id the higher day is
// the newer.
std::vector<uint8_t> dated_record(uint16_t id, int day, const std::string& body) {
  std::vector<uint8_t> b = {0xFE, 0x72, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0x06,
                            static_cast<uint8_t>(day), 1, 40, 12, 0, 0, 0xFF};
  for (char c : body) b.push_back(static_cast<uint8_t>(c));
  return b;
}

// Tempsaved texts: written back, set aside for a newer version, or kept for
// their damage; the kept file is met again, and repaired, by the next run.
TEST(Report, TempsavedOutcomesAndAKeptFileMetAgain) {
  TempDir dir, out;
  test::TextBuilder t;
  t.record(0x72, 1, "x");
  test::write_file(dir / "LAW.VUK", t.bytes);
  // $01 and _01 both hold id 2, with days 5 and 3, so the first is restored and the second set
  // aside. _02 has id 3 to itself and a 0xFD without opener, so damage and not age decides its
  // fate.
  test::write_file(dir / "LAW.$01", tempsaved(dated_record(2, 5, "newer")));
  test::write_file(dir / "LAW._01", tempsaved(dated_record(2, 3, "older")));
  const std::vector<uint8_t> damaged = dated_record(3, 4, "da\xFDmaged");
  test::write_file(dir / "LAW._02", tempsaved(damaged));
  ParamBlock p = test::make_params(dir.str(), "LAW", 'r');
  // With repair off the damaged text cannot be written back, and its file is kept for a later run.
  p.repair_damaged = 0;
  test::write_param_file(dir.path(), p);
  {
    InProcessRun run(dir.path(), out / "r.jsonl", {'y', 'y', 'y', 'y'});
    ASSERT_EQ(run.r.outcome, RunOutcome::completed) << run.r.end_message;
  }
  std::vector<json> lines = read_report(out / "r.jsonl");
  const std::string d = dir.str() + "/";
  // left_out tells the two refusals apart: the older copy gave way to a newer one that was
  // restored, while the damaged text is missing from the result.
  for (const json& w : std::vector<json>{
           {{"event", "scan"}, {"path", d + "LAW.$01"}, {"kind", "$"}},
           {{"event", "scan"}, {"path", d + "LAW._02"}, {"kind", "_"}},
           {{"event", "text"}, {"tempsaved", true}, {"fate", "damaged_repair_off"}},
           {{"event", "restored"}, {"path", d + "LAW.$01"}, {"old_id", 2}},
           {{"event", "not_restored"}, {"path", d + "LAW._01"}, {"reason", "newer_seen"}, {"left_out", false}},
           {{"event", "not_restored"}, {"path", d + "LAW._02"}, {"reason", "damaged_repair_off"}, {"left_out", true}},
           {{"event", "kept"}, {"path", d + "LAW._02"}},
           {{"event", "removed"}, {"path", d + "LAW._02"}, {"done", true}},
       })
    EXPECT_TRUE(has_line(lines, w)) << "wanted " << w.dump() << "\n" << dump_lines(lines);

  // The kept copy took a number of its own and holds the text unchanged.
  std::string kept;
  for (const json& l : lines)
    if (l["event"] == "kept") kept = fs::path(l["as"].get<std::string>()).filename().string();
  // Must come before substr(5): with no kept line the string is empty, and substr would throw.
  ASSERT_EQ(kept.substr(0, 5), "LAW$.");
  // The reported name has a $ after LAW that the finished file lacks, so LAW$.X is looked for as
  // LAW.X.
  const fs::path kept_now = dir / ("LAW." + kept.substr(5));
  ASSERT_TRUE(fs::exists(kept_now)) << kept_now;
  std::vector<uint8_t> held = test::read_file(kept_now);
  ASSERT_GT(held.size(), kFileHeaderSize);
  EXPECT_EQ(std::vector<uint8_t>(held.begin() + kFileHeaderSize, held.end()), damaged);
  // The original was removed, but the kept copy may have been given its number; in that case alone
  // may LAW._02 exist.
  EXPECT_FALSE(fs::exists(dir / "LAW._02") && kept_now != dir / "LAW._02");

  // The next run, with repair on, meets it and writes it back repaired.
  p.repair_damaged = 1;
  test::write_param_file(dir.path(), p);
  {
    InProcessRun again(dir.path(), out / "r2.jsonl", {'y', 'y', 'y', 'y'});
    ASSERT_EQ(again.r.outcome, RunOutcome::completed) << again.r.end_message;
  }
  std::vector<json> second = read_report(out / "r2.jsonl");
  // The counts follow from the single 0xFD: one byte replaced and one marker added.
  EXPECT_TRUE(has_line(second, {{"event", "restored"}, {"path", kept_now.string()}, {"old_id", 3},
                                {"repairs", {{"bytes_replaced", 1}, {"markers_added", 1}}}}))
      << dump_lines(second);
}

// The report says whether the key changed, and never what it is.
TEST(Report, NeverHoldsAKey) {
  TempDir dir, out;
  test::TextBuilder t;
  t.record(0x72, 1, "x", {"kw"});
  test::write_file(dir / "LAW.VUK", t.bytes);
  ParamBlock p = test::make_params(dir.str(), "LAW", 'r');
  const std::string old_key = "Secret0ld", new_key = "N3wSecret";
  std::copy(old_key.begin(), old_key.end(), p.old_key.begin());
  std::copy(new_key.begin(), new_key.end(), p.new_key.begin());
  test::write_param_file(dir.path(), p);
  InProcessRun run(dir.path(), out / "r.jsonl", {'y', 'y', 'y', 'y'});
  // Searched as raw bytes, so a key would be found in whatever field it stood. Both are letters
  // and digits, which JSON writes without escapes.
  std::vector<uint8_t> bytes = test::read_file(out / "r.jsonl");
  const std::string report(bytes.begin(), bytes.end());
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report.find(old_key), std::string::npos);
  EXPECT_EQ(report.find(new_key), std::string::npos);
  // Shows that the run did see two different keys; otherwise the searches above could pass because
  // no key had arrived.
  EXPECT_TRUE(has_line(read_report(out / "r.jsonl"), {{"event", "run"}, {"keys_change", true}}));
}

// However a run ends early, its report is complete, in place, and says how.
TEST(Report, AnEarlyEndLeavesACompleteReportThatSaysHow) {
  // Stands for the run's directory in an expected message.
  static constexpr const char* dir_placeholder = "<dir>";
  struct EarlyEnd {
    const char* name;
    int version;            // of the text file
    const char* target;     // target directory below the run's, "" for the run's own
    const char* blocker;    // a directory made in the target under this name, "" for none
    long escape_at_poll;
    std::initializer_list<uint16_t> keys;
    json end;               // fields of the end line
    json fatal;             // fields of the fatal line; null for none
  };
  // In the third case a directory named like the output file stands in its way, so create fails
  // with EISDIR; the notice still speaks of a full disk, and the failure field gives the call and
  // errno behind it. In the fourth the target directory does not exist, and the message carries
  // the system's reason.
  const EarlyEnd cases[] = {
      {"the answer no", 1, "", "", 0, {'n'}, {{"outcome", "declined"}}, nullptr},
      {"Esc", 2, "", "", 1, {}, {{"outcome", "escaped"}, {"signal", false}}, nullptr},
      {"a fatal notice with the failed call", 2, "out", "LAW$.VUK", 0, {' '},
       {{"outcome", "fatal"}, {"message", msg::kDiskFull}, {"problem", "DiskFull"}},
       {{"message", msg::kDiskFull}, {"problem", "DiskFull"}, {"failure", {{"call", "create"}, {"errno", EISDIR}}}}},
      {"a fatal notice that names its cause", 2, "missing", "", 0, {' '},
       {{"outcome", "fatal"}, {"problem", "CantWriteDirectory"}},
       {{"message", std::string(msg::kCantWriteDirectory) + "  " + dir_placeholder + "/missing: No such file or directory"},
        {"problem", "CantWriteDirectory"}}},
  };
  for (const EarlyEnd& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, out;
    // Version 1 makes the run ask whether to convert the file. The first case relies on that
    // question; the others use version 2.
    test::TextBuilder t("LAW", 0x01020304, c.version);
    t.record(0x72, 1, "x").record(0x72, 2, "y");
    test::write_file(dir / "LAW.VUK", t.bytes);
    ParamBlock p = test::make_params(dir.str(), "LAW", 'r');
    if (*c.target) {
      test::set_location(p.target_locations.text_location, (dir / c.target).string());
      test::set_location(p.target_locations.index_location, (dir / c.target).string());
    }
    // create_directories also makes the target itself, so "out" exists while "missing" does not.
    if (*c.blocker) fs::create_directories(dir / c.target / c.blocker);
    test::write_param_file(dir.path(), p);
    // Set up by hand, since InProcessRun would have finished its run before escape_at_poll could
    // be set.
    MemoryPlatform platform;
    platform.escape_at_poll = c.escape_at_poll;
    for (uint16_t k : c.keys) platform.keys.push_back(k);
    RunState r(platform);
    std::string error;
    auto writer = ReportWriter::open((out / "r.jsonl").string(), error);
    r.observer = writer.get();
    r.tally = &writer->tally;
    main_entry(r, {dir.str()});
    EXPECT_NE(r.outcome, RunOutcome::completed);
    ASSERT_TRUE(fs::exists(out / "r.jsonl"));
    EXPECT_FALSE(fs::exists(out / "r.jsonl.part"));
    std::vector<json> lines = read_report(out / "r.jsonl");
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(matches(lines.back(), {{"event", "end"}})) << dump_lines(lines);
    EXPECT_TRUE(matches(lines.back(), c.end)) << dump_lines(lines);
    if (!c.fatal.is_null()) {
      json want = c.fatal;
      want["event"] = "fatal";
      if (want.contains("message")) {
        std::string m = want["message"];
        // The temporary directory's name is known at run time, so it is filled in here; a message
        // without the placeholder stays as it is.
        if (size_t at = m.find(dir_placeholder); at != std::string::npos) m.replace(at, std::strlen(dir_placeholder), dir.str());
        want["message"] = m;
      }
      EXPECT_TRUE(has_line(lines, want)) << dump_lines(lines);
    }
    // Picks out the case with the answer no; the two fatal cases also queue a single key, a space.
    // The size test guards the read through begin().
    if (c.keys.size() == 1 && *c.keys.begin() == 'n') {
      EXPECT_TRUE(has_line(lines, {{"event", "question"}, {"message", msg::kConvertFormat}, {"problem", "ConvertFormat"},
                                   {"answer", "no"}}));
    }
  }
}

}  // namespace
}  // namespace vuk
