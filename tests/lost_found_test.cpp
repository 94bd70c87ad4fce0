// The lost-and-found NAME.LOF: every text a run leaves out for what it is,
// and every stretch of the input outside the texts, added to it byte for
// byte; never what the cut-off dates prune; only ever added to; taken back
// with a run that does not go through.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "context/state.h"
#include "files/lost_found.h"
#include "messages/messages.h"
#include "report/report_writer.h"
#include "support/fixtures.h"
#include "support/report_lines.h"
#include "support/whole_run.h"

namespace vuk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kStamp = 0x11223344;

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One record, built byte by byte: head with id and date (day of January
// 2021), `head_rest` up to and with the head's 0xFF, the body, its 0x00.
Bytes rec(uint16_t id, int day, const std::string& body, Bytes head_rest = {0xFF}, uint8_t code = 0x72) {
  Bytes b = {0xFE, code, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0x06, static_cast<uint8_t>(day),
             1, 41, 12, 0, 0};
  b = cat(b, head_rest);
  b.insert(b.end(), body.begin(), body.end());
  b.push_back(0);
  return b;
}

// What the lost-and-found holds after one entry: its bytes, then four 0x00,
// with a 0xFF first when they may end inside a head.
Bytes entry(Bytes bytes, bool may_end_open = false) {
  if (bytes.back() == 0 && !may_end_open) bytes.pop_back();  // the record's own 0x00 is not the text's
  if (may_end_open) bytes.push_back(0xFF);
  return cat(bytes, {0, 0, 0, 0});
}

// The bytes after the text file's start, in hex, for a readable failure.
std::string tail_hex(const Bytes& b) {
  std::string out;
  char two[4];
  for (size_t i = std::min(b.size(), kRecordsOffsetV2); i < b.size(); ++i) {
    std::snprintf(two, sizeof two, "%02x ", b[i]);
    out += two;
  }
  return out;
}

Bytes tempsaved(const Bytes& record) { return cat(test::header_bytes(0x0101, "LAW", 0x01020304), record); }

struct LostCase {
  const char* what;
  std::vector<Bytes> records;        // the text file's records, in order
  std::vector<std::pair<std::string, Bytes>> tempsaved;  // tempsaved files by name
  bool repair = true;
  uint16_t purged_cutoff = 0;        // DOS date; 0: none
  std::vector<Bytes> lost;           // what the lost-and-found holds after the text file's start
};

Bytes text_file(const std::vector<Bytes>& records) {
  test::TextBuilder t("LAW", 0x01020304);
  for (const Bytes& r : records) t.raw(r);
  return t.bytes;
}

test::WholeRun regenerate(const fs::path& dir, const LostCase& c, const std::function<void(RunState&)>& setup = {}) {
  ParamBlock p = test::make_params(dir.string(), "LAW", 'r');
  p.repair_damaged = c.repair ? 1 : 0;
  p.purged_cutoff_date = c.purged_cutoff;
  return test::run_whole(dir, p, [&](MemoryPlatform& platform, RunState& r) {
    test::answer_yes(platform);
    r.copy_stamp_override = kStamp;
    if (setup) setup(r);
  });
}

const Bytes kSound = rec(1, 1, "sound");
const Bytes kNewer = rec(2, 3, "newest of id 2");
const Bytes kOlder = rec(2, 2, "older of id 2");
const Bytes kOldest = rec(2, 1, "oldest of id 2");
const Bytes kStrayBracket = rec(3, 1, "a stray \xFD bracket");
const Bytes kDamagedTool = rec(4, 1, "tool \xFD", {0x51, 0x00, 0xFF});
const Bytes kNoId = rec(0, 1, "no id");
const Bytes kUnreadable = {0xFE, 0x72, 0x05, 0x00, 0x06, 0xFE, 0xFF, 'b', 'o', 'd', 'y', 0x00};
const Bytes kPurgedOld = rec(6, 1, "purged long ago", {0xFF}, 0x82);

const LostCase kCases[] = {
    {"a sound textbase writes none", {kSound, kNewer}, {}, true, 0, {}},
    {"an older copy set aside", {kSound, kNewer, kOlder, kOldest}, {}, true, 0, {entry(kOldest)}},
    {"a held previous version pushed out", {kOldest, kOlder, kNewer}, {}, true, 0, {entry(kOldest)}},
    {"damaged with the repair off", {kSound, kStrayBracket}, {}, false, 0, {entry(kStrayBracket)}},
    {"a damaged tool", {kSound, kDamagedTool}, {}, true, 0, {entry(kDamagedTool)}},
    {"no usable id", {kSound, kNoId}, {}, true, 0, {entry(kNoId)}},
    // Its head up to the bad byte, and its body up to the next text, as one.
    {"a head with a bad byte, and its body", {kSound, kUnreadable, kNewer}, {}, true, 0,
     {entry(kUnreadable, true)}},
    {"bytes outside any text", {kSound, {0, 'j', 'u', 'n', 'k', 0xFF, 0}, kNewer}, {}, true, 0,
     {entry({'j', 'u', 'n', 'k', 0xFF}, true)}},
    {"the 0x00 bytes between texts are not lost", {kSound, {0, 0, 0, 0, 0, 0, 0, 0}, kNewer}, {}, true, 0, {}},
    {"what the purged cut-off prunes is not kept", {kSound, kPurgedOld}, {}, true, 0x2021, {}},
    {"a tempsaved text a newer version replaces",
     {kSound},
     {{"LAW.$01", rec(7, 5, "newer tempsaved")}, {"LAW._01", rec(7, 4, "older tempsaved")}},
     true,
     0,
     {cat(rec(7, 4, "older tempsaved"), {0, 0, 0, 0})}},
};

TEST(LostFound, EachKindOfTextLeftOutIsKeptByteForByte) {
  for (const LostCase& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const Bytes input = text_file(c.records);
    test::write_file(d / "LAW.VUK", input);
    for (const auto& [name, r] : c.tempsaved) test::write_file(d / name, tempsaved(r));
    const test::WholeRun run = regenerate(d.path(), c);
    ASSERT_EQ(run.outcome, RunOutcome::completed) << run.message;
    EXPECT_FALSE(fs::exists(d / "LAW.LOM"));
    if (c.lost.empty()) {
      EXPECT_FALSE(fs::exists(d / "LAW.LOF"));
      continue;
    }
    Bytes want(input.begin(), input.begin() + kRecordsOffsetV2);
    for (const Bytes& e : c.lost) want = cat(want, e);
    EXPECT_EQ(tail_hex(test::read_file(d / "LAW.LOF")), tail_hex(want));

    // The next run finds nothing of it left to lose and adds nothing; the
    // file outlives the backup that held the texts too.
    const test::WholeRun again = regenerate(d.path(), c);
    ASSERT_EQ(again.outcome, RunOutcome::completed) << again.message;
    EXPECT_EQ(tail_hex(test::read_file(d / "LAW.LOF")), tail_hex(want));
  }
}

// A second run that leaves out texts of its own adds them after the first
// run's, and the report names where each went.
TEST(LostFound, ALaterRunAddsAfterTheEarlierOnesAndTheReportNamesEachPlace) {
  TempDir d;
  test::write_file(d / "LAW.VUK", text_file({kSound, kNoId}));
  const LostCase c{"", {}, {}, true, 0, {}};
  ASSERT_EQ(regenerate(d.path(), c).outcome, RunOutcome::completed);
  const Bytes first = test::read_file(d / "LAW.LOF");
  ASSERT_EQ(first.size(), kRecordsOffsetV2 + entry(kNoId).size());

  // The regenerated text file gets a text of no usable id again.
  Bytes now = test::read_file(d / "LAW.VUK");
  const Bytes second_lost = rec(0, 2, "another without an id");
  test::write_file(d / "LAW.VUK", cat(now, second_lost));
  std::string error;
  std::unique_ptr<ReportWriter> report = ReportWriter::open((d / "report.jsonl").string(), error);
  ASSERT_TRUE(report) << error;
  ReportWriter* writer = report.get();
  const test::WholeRun run = regenerate(d.path(), c, [writer](RunState& r) { r.observer = writer; });
  ASSERT_EQ(run.outcome, RunOutcome::completed) << run.message;
  report.reset();
  EXPECT_EQ(test::read_file(d / "LAW.LOF"), cat(first, entry(second_lost)));

  const auto lines = test::read_report(d / "report.jsonl");
  auto find = [&](const char* event) -> const nlohmann::ordered_json* {
    for (const auto& l : lines)
      if (l["event"] == event) return &l;
    return nullptr;
  };
  const nlohmann::ordered_json* lost = find("lost");
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ((*lost)["at"], first.size());
  EXPECT_EQ((*lost)["length"], second_lost.size() - 1);
  EXPECT_EQ((*lost)["why"], "no_id");
  EXPECT_EQ((*lost)["from_at"], now.size());
  EXPECT_EQ((*lost)["file"], (d / "LAW.LOF").string());
  const nlohmann::ordered_json* done = find("lost_found");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ((*done)["texts"], 1);
  EXPECT_EQ((*done)["stretches"], 0);
}

// A run that cannot write the lost-and-found ends before the finish with the
// disk notice: the input whole, the file as it was (none, or its old length).
TEST(LostFound, ARunThatCannotAddToItEndsWithTheInputWholeAndTheFileAsItWas) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "a lost-and-found there before" : "none before");
    TempDir d;
    const Bytes input = text_file({kSound, kNoId});
    test::write_file(d / "LAW.VUK", input);
    const Bytes before = cat(Bytes(input.begin(), input.begin() + kRecordsOffsetV2), entry(rec(9, 9, "kept")));
    if (existing) test::write_file(d / "LAW.LOF", before);
    const test::Snapshot start = test::snapshot(d.path());
    const LostCase c{"", {}, {}, true, 0, {}};
    const test::WholeRun run = regenerate(d.path(), c, [](RunState& r) {
      r.files.faults.fail_open_if = [](const std::string& host, OpenMode mode) {
        return fs::path(host).filename() == "LAW.LOF" && mode != OpenMode::read_only;
      };
    });
    EXPECT_EQ(run.outcome, RunOutcome::fatal);
    EXPECT_EQ(run.message, "Error writing to disk: disk may be full.");
    test::Snapshot after = test::snapshot(d.path());
    for (auto it = after.begin(); it != after.end();) {
      it = it->first.rfind("LAW$", 0) == 0 ? after.erase(it) : std::next(it);
    }
    EXPECT_EQ(after, start);
  }
  // Short writes once the file is open: cut back to the length it had.
  TempDir d;
  const Bytes input = text_file({kSound, kNoId, rec(0, 3, std::string(3000, 'x'))});
  test::write_file(d / "LAW.VUK", input);
  const Bytes before = cat(Bytes(input.begin(), input.begin() + kRecordsOffsetV2), entry(rec(9, 9, "kept")));
  test::write_file(d / "LAW.LOF", before);
  long lof_writes = 0;
  const LostCase c{"", {}, {}, true, 0, {}};
  const test::WholeRun run = regenerate(d.path(), c, [&](RunState& r) {
    r.files.faults.fail_sync_if = [&](const std::string& host) {
      return fs::path(host).filename() == "LAW.LOF" && ++lof_writes > 0;
    };
  });
  EXPECT_EQ(run.outcome, RunOutcome::fatal);
  EXPECT_EQ(test::read_file(d / "LAW.LOF"), before);
  EXPECT_EQ(test::read_file(d / "LAW.VUK"), input);
  // The cut back could not be flushed either: the marks stay for the next
  // run, which cuts back again (nothing to cut) and adds the texts once.
  EXPECT_TRUE(fs::exists(d / "LAW.LOM"));
  ASSERT_EQ(regenerate(d.path(), c).outcome, RunOutcome::completed);
  EXPECT_FALSE(fs::exists(d / "LAW.LOM"));
  const Bytes now = test::read_file(d / "LAW.LOF");
  EXPECT_EQ(Bytes(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(before.size())), before);
  EXPECT_EQ(now.size(), before.size() + entry(kNoId).size() + entry(rec(0, 3, std::string(3000, 'x'))).size());
}

// A file at NAME.LOF that is no lost-and-found is never added to: the run
// is refused, naming it, with the input and the file as they were. One
// begun from an input whose header was damaged (it starts as the input
// does) is still this textbase's own.
TEST(LostFound, AFileOfAnotherKindAtItsNameIsNeverAddedTo) {
  const Bytes input = text_file({kSound, kNoId});
  Bytes damaged_input = input;
  damaged_input[0] = 'X';  // the magic
  const struct {
    const char* what;
    Bytes input;
    Bytes lof;
    bool taken;
  } cases[] = {
      {"a note of the user's", input, {'m', 'y', ' ', 'n', 'o', 't', 'e', 's', '\n'}, false},
      {"a longer file that is no text file", input, Bytes(300, 'n'), false},
      {"an index file", input, cat(test::header_bytes(kIndexFileType, "LAW", 0x01020304), Bytes(40, 0)), false},
      {"a lost-and-found of this textbase", input,
       cat(Bytes(input.begin(), input.begin() + kRecordsOffsetV2), entry(rec(9, 9, "kept"))), true},
      {"one begun from a damaged input", damaged_input,
       cat(Bytes(damaged_input.begin(), damaged_input.begin() + kRecordsOffsetV2), entry(rec(9, 9, "kept"))), true},
      {"one of a textbase of the first version", input,
       cat(Bytes(input.begin(), input.begin() + kRecordsOffsetV1), entry(rec(9, 9, "kept"))), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    test::write_file(d / "LAW.VUK", c.input);
    test::write_file(d / "LAW.LOF", c.lof);
    const test::Snapshot start = test::snapshot(d.path());
    const test::WholeRun run = regenerate(d.path(), LostCase{"", {}, {}, true, 0, {}});
    if (c.taken) {
      EXPECT_EQ(run.outcome, RunOutcome::completed) << run.message;
      EXPECT_EQ(test::read_file(d / "LAW.LOF"), cat(c.lof, entry(kNoId)));
      continue;
    }
    EXPECT_EQ(run.outcome, RunOutcome::fatal);
    EXPECT_EQ(run.message, std::string(msg::kLostFoundForeign) + "  " + (d / "LAW.LOF").string());
    test::Snapshot after = test::snapshot(d.path());
    for (auto it = after.begin(); it != after.end();) {
      it = it->first.rfind("LAW$", 0) == 0 ? after.erase(it) : std::next(it);
    }
    EXPECT_EQ(after, start);
  }
  // Made from an input whose magic and kind were damaged, it is a text file
  // by both, and the next run, on the regenerated textbase, adds to it.
  TempDir d;
  Bytes bad_start = text_file({kSound, kNoId});
  bad_start[0] = 'X', bad_start[3] = 0x07;
  test::write_file(d / "LAW.VUK", bad_start);
  ASSERT_EQ(regenerate(d.path(), LostCase{"", {}, {}, true, 0, {}}).outcome, RunOutcome::completed);
  Bytes want(bad_start.begin(), bad_start.begin() + kRecordsOffsetV2);
  want[0] = 'V', want[3] = 0x00;
  EXPECT_EQ(test::read_file(d / "LAW.LOF"), cat(want, entry(kNoId)));
  const Bytes result = test::read_file(d / "LAW.VUK");
  test::write_file(d / "LAW.VUK", cat(result, rec(0, 2, "no id again")));
  ASSERT_EQ(regenerate(d.path(), LostCase{"", {}, {}, true, 0, {}}).outcome, RunOutcome::completed);
  EXPECT_EQ(test::read_file(d / "LAW.LOF"), cat(cat(want, entry(kNoId)), entry(rec(0, 2, "no id again"))));
}

// A regeneration that died after it had added to the lost-and-found, and
// before its finish began, leaves the marks: the next run cuts the file back
// to its length before and adds the same texts once.
TEST(LostFound, MarksOfARegenerationThatDiedCutTheFileBackOnce) {
  TempDir d;
  const Bytes input = text_file({kSound, kNoId});
  test::write_file(d / "LAW.VUK", input);
  const LostCase c{"", {}, {}, true, 0, {}};
  // The end of a run that died right after the copy: the marks and the
  // added bytes on the disk, nothing of the finish done.
  ASSERT_EQ(regenerate(d.path(), c, [](RunState& r) {
              r.files.faults.fail_if = [](FileOp op, const std::string& host) {
                return op == FileOp::remove && fs::path(host).filename() == "LAW.LOM";
              };
              r.files.faults.fail_sync_if = [](const std::string& host) {
                return fs::path(host).filename() == "LAW$.VUK";
              };
            }).outcome,
            RunOutcome::fatal);
  ASSERT_TRUE(fs::exists(d / "LAW.LOM"));
  ASSERT_FALSE(fs::exists(d / "LAW.LOF"));  // taken back at once...
  // ... and as a run that died leaves it: the file as the copy made it.
  const Bytes added = cat(Bytes(input.begin(), input.begin() + kRecordsOffsetV2), entry(kNoId));
  test::write_file(d / "LAW.LOF", added);
  const test::WholeRun run = regenerate(d.path(), c);
  ASSERT_EQ(run.outcome, RunOutcome::completed) << run.message;
  EXPECT_EQ(test::read_file(d / "LAW.LOF"), added);
  EXPECT_FALSE(fs::exists(d / "LAW.LOM"));
}

// An append keeps what it leaves out beside the target.
TEST(LostFound, AnAppendKeepsItBesideTheTarget) {
  TempDir target, source;
  test::write_file(target / "LAW.VUK", text_file({kSound}));
  const LostCase c{"", {}, {}, true, 0, {}};
  ASSERT_EQ(regenerate(target.path(), c).outcome, RunOutcome::completed);
  const Bytes input = text_file({rec(1, 5, "appended"), kNoId});
  test::write_file(source / "NEW.VUK", input);
  ParamBlock p = test::make_params(source.str(), "NEW", 'a');
  test::set_location(p.target_locations.text_location, target.str());
  test::set_location(p.target_locations.index_location, target.str());
  test::set_base_name(p.target_locations, "LAW");
  const test::WholeRun run = test::run_whole(source.path(), p, [](MemoryPlatform& platform, RunState&) {
    test::answer_yes(platform);
  });
  ASSERT_EQ(run.outcome, RunOutcome::completed) << run.message;
  EXPECT_EQ(test::read_file(target / "LAW.LOF"),
            cat(Bytes(input.begin(), input.begin() + kRecordsOffsetV2), entry(kNoId)));
  EXPECT_FALSE(fs::exists(source / "NEW.LOF"));
  EXPECT_FALSE(fs::exists(target / "LAW.APM"));
}

}  // namespace
}  // namespace vuk

namespace vuk {
namespace {

std::string vuk_bin() { return std::string(VUK_BINARY_DIR) + "/vuk"; }

test::Result vuk_run(const std::string& args) { return test::run_shell(vuk_bin() + " " + args); }

// Where `part` stands in `whole`, each place.
std::vector<size_t> places(const Bytes& whole, const Bytes& part) {
  std::vector<size_t> out;
  for (auto it = whole.begin(); (it = std::search(it, whole.end(), part.begin(), part.end())) != whole.end(); ++it)
    out.push_back(static_cast<size_t>(it - whole.begin()));
  return out;
}

// Through the binaries, as a user goes: a textbase with each kind of text
// left out, regenerated twice and then appended to, keeps every one of them
// in the lost-and-found once, byte for byte; vuk dump reads it; vuk rescue
// --lost and vuk append bring them back.
TEST(LostFoundThroughVuk, TwoRegenerationsAndAnAppendKeepEachTextOnceAndARescueBringsThemBack) {
  TempDir d, in, out;
  const Bytes junk = {'s', 't', 'r', 'a', 'y', 0xFF};
  test::write_file(d / "LAW.VUK", text_file({kSound, kNewer, kOlder, kOldest, kStrayBracket, kDamagedTool, kNoId,
                                             kUnreadable, cat(cat({0}, junk), {0}), kNewer, kPurgedOld}));
  test::write_file(d / "LAW.$01", tempsaved(rec(7, 5, "newer tempsaved")));
  const Bytes kOlderTempsaved = rec(7, 4, "older tempsaved");
  test::write_file(d / "LAW._01", tempsaved(kOlderTempsaved));
  const std::string tb = (d / "LAW").string();
  // Damaged texts dropped, purged ones up to 5 January 2021 pruned.
  test::Result r = vuk_run("regen " + tb + " --yes --drop-damaged --purged-cutoff 2021-01-05");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Lost-and-found: "), std::string::npos) << r.out;
  const Bytes first = test::read_file(d / "LAW.LOF");
  struct Kept {
    const char* what;
    Bytes bytes;
  };
  const Kept kept[] = {
      {"an older copy", Bytes(kOldest.begin(), kOldest.end() - 1)},
      {"damaged, repair off", Bytes(kStrayBracket.begin(), kStrayBracket.end() - 1)},
      {"a damaged tool", Bytes(kDamagedTool.begin(), kDamagedTool.end() - 1)},
      {"no usable id", Bytes(kNoId.begin(), kNoId.end() - 1)},
      {"an unreadable head and its body", kUnreadable},
      {"a stray stretch", junk},
      {"a tempsaved text set aside", Bytes(kOlderTempsaved.begin(), kOlderTempsaved.end() - 1)},
  };
  for (const Kept& k : kept) EXPECT_EQ(places(first, k.bytes).size(), 1u) << k.what;
  EXPECT_TRUE(places(first, Bytes(kPurgedOld.begin(), kPurgedOld.end() - 1)).empty()) << "pruned by the cut-off";

  r = vuk_run("regen " + tb + " --yes");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(test::read_file(d / "LAW.LOF"), first);

  const Bytes appended_no_id = rec(0, 9, "appended without an id");
  test::write_file(in / "NEW.VUK", text_file({rec(1, 9, "appended"), appended_no_id}));
  r = vuk_run("append " + (in / "NEW").string() + " " + tb + " --yes");
  ASSERT_EQ(r.status, 0) << r.out;
  const Bytes after = test::read_file(d / "LAW.LOF");
  ASSERT_GT(after.size(), first.size());
  EXPECT_EQ(Bytes(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(first.size())), first);
  EXPECT_EQ(places(after, Bytes(appended_no_id.begin(), appended_no_id.end() - 1)), std::vector<size_t>{first.size()});

  r = vuk_run("dump " + (d / "LAW.LOF").string() + " --raw");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("oldest of id 2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("older tempsaved"), std::string::npos) << r.out;

  // Out and back in: every text the lost-and-found holds that an append can
  // take (a text without a usable id, or a damaged tool, it leaves out
  // again, into the lost-and-found).
  r = vuk_run("rescue --lost " + tb + " " + (out / "BACK").string());
  ASSERT_EQ(r.status, 0) << r.out;
  r = vuk_run("append " + (out / "BACK").string() + " " + tb + " --yes");
  ASSERT_EQ(r.status, 0) << r.out;
  r = vuk_run("dump " + tb);
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* body : {"oldest of id 2", "older tempsaved", "a stray "})
    EXPECT_NE(r.out.find(body), std::string::npos) << body << "\n" << r.out;
  const Bytes last = test::read_file(d / "LAW.LOF");
  EXPECT_EQ(places(last, Bytes(kNoId.begin(), kNoId.end() - 1)).size(), 2u);
  EXPECT_EQ(vuk_run("check " + tb).status, 0);
}

}  // namespace
}  // namespace vuk
