// The report as vuk uses it, through the binaries: the account after a run,
// statuses taken from the report, the dry run, and the rescue of left-out
// texts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "format/format.h"
#include "support/fixtures.h"
#include "support/report_lines.h"

namespace vuk::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const std::string kBin = VUK_BINARY_DIR;


// Runs a command line of build/ (vuk or vukregen with its arguments), standard
// input empty, with env in front.
Result run(const std::string& command, const std::string& env = "") {
  return run_shell(env + " " + kBin + "/" + command);
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

void synth(const fs::path& base, const std::string& options) {
  Result r = run("vuk synth " + base.string() + " " + options);
  ASSERT_EQ(r.status, 0) << r.err;
}

// Line mode prints the same with and without a report.
TEST(ReportVuk, LineModeOutputIsTheSameWithAReport) {
  TempDir a, b, out;
  synth(a / "LAW", "--texts 500 --avg-bytes 1200 --damaged-fraction 0.2 --seed 7");
  copy_dir(a.path(), b.path());
  for (const TempDir* d : {&a, &b}) {
    ParamBlock p = make_params(d->str(), "LAW", 'r');
    write_param_file(d->path(), p);
  }
  Result plain = run("vukregen " + a.str());
  Result reported = run("vukregen " + b.str(), "VUKREGEN_REPORT=" + (out / "r.jsonl").string());
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(reported.status, 0);
  EXPECT_EQ(plain.out, reported.out);
  EXPECT_EQ(plain.err, reported.err);
  EXPECT_TRUE(fs::exists(out / "r.jsonl"));
  // The files too, but for the copy stamp each run draws.
  Snapshot sa = snapshot(a.path()), sb = snapshot(b.path());
  ASSERT_EQ(sa.size(), sb.size());
  for (auto& [name, bytes] : sa) {
    ASSERT_TRUE(sb.count(name)) << name;
    std::vector<uint8_t> x = bytes, y = sb[name];
    if (x.size() >= kFileHeaderSize && y.size() >= kFileHeaderSize && name != "LAW.BAK")
      std::fill(x.begin() + 14, x.begin() + 18, 0), std::fill(y.begin() + 14, y.begin() + 18, 0);
    EXPECT_EQ(x, y) << name;
  }
}

// "text N  current  id X  offset O  length L" lines of vuk dump.
std::set<std::tuple<unsigned, std::string, int64_t, unsigned>> dumped_texts(const std::string& dump) {
  std::set<std::tuple<unsigned, std::string, int64_t, unsigned>> out;
  std::regex line(R"(^text \d+  (current|previous)  id (\d+)  offset (\d+)  length (\d+))");
  std::istringstream in(dump);
  std::string l;
  std::smatch m;
  while (std::getline(in, l))
    if (std::regex_search(l, m, line))
      out.emplace(std::stoul(m[2]), m[1], std::stoll(m[3]), static_cast<unsigned>(std::stoul(m[4])));
  return out;
}

// The report of every run agrees with the files it wrote: each version it
// says it wrote is in the textbase where it says, and nothing else is.
TEST(ReportVuk, TheReportAgreesWithTheDumpOfWhatWasWritten) {
  const char* options[] = {"--texts 1500 --avg-bytes 2000 --damaged-fraction 0.1 --seed 11",
                           "--texts 800 --avg-bytes 900 --links-per-text 6 --damaged-fraction 0.3 --seed 12"};
  for (const char* o : options) {
    for (const char* repair : {"", "--drop-damaged"}) {
      SCOPED_TRACE(std::string(o) + " " + repair);
      TempDir d;
      synth(d / "LAW", o);
      Result r = run("vuk regen " + (d / "LAW").string() + " --purged-cutoff 1995-01-01 --alt-cutoff 1994-01-01 " +
                     repair + " --report " + (d / "r.jsonl").string());
      ASSERT_EQ(r.status, 0) << r.err;
      std::set<std::tuple<unsigned, std::string, int64_t, unsigned>> reported;
      size_t left_out = 0, texts = 0, written = 0;
      for (const json& l : read_report(d / "r.jsonl")) {
        if (l["event"] == "written") {
          ++written;
          reported.emplace(l["new_id"].get<unsigned>(), l["half"].get<std::string>(), l["out_at"].get<int64_t>(),
                           l["out_length"].get<unsigned>());
        }
        if (l["event"] == "text" && !l.value("tempsaved", false)) {
          ++texts;
          // Older copies set aside are not written either, and the account names them too.
          left_out += l["left_out"].get<bool>() || l["fate"] == "older_copy";
        }
        if (l["event"] == "set_aside") ++left_out;
      }
      EXPECT_EQ(reported.size(), written);
      EXPECT_EQ(reported, dumped_texts(run("vuk dump " + (d / "LAW").string()).out));
      EXPECT_GT(texts, written);
      // The account names every text left out.
      size_t listed = 0;
      std::istringstream in(r.out);
      for (std::string l; std::getline(in, l);)
        listed += l.rfind("  ", 0) == 0 && (contains(l, "LAW.BAK offset ") || contains(l, "LAW.LOF offset "));
      EXPECT_EQ(listed, left_out);
      if (*repair) {
        EXPECT_GT(left_out, 0u);
      }
    }
  }
}

// The report of an earlier run names offsets in a backup that has been
// replaced since: the rescue knows the texts by their digests, passes over
// every one whose bytes differ, naming it, and says so in its status.
TEST(ReportVuk, ARescueTakesOnlyTheBytesTheReportLeftOut) {
  TempDir d;
  ASSERT_EQ(run("vuk sample " + (d / "LAW").string()).status, 0);
  const std::string first = (d / "first.jsonl").string();
  ASSERT_EQ(run("vuk regen " + (d / "LAW").string() + " --drop-damaged --report " + first).status, 0);
  size_t digests = 0;
  for (const json& l : read_report(first))
    if (l["event"] == "digest") ++digests;
  EXPECT_GT(digests, 0u);

  fs::create_directories(d / "now");
  Result at_once = run("vuk rescue " + first + " " + (d / "now" / "OUT").string());
  EXPECT_EQ(at_once.status, 0) << at_once.err;
  EXPECT_FALSE(contains(at_once.err, "not the text")) << at_once.err;

  // A second run replaces the backup: what stands at the first report's
  // offsets there is now the first run's result. The texts it left out for
  // their damage are in the lost-and-found, which no run rewrites; read from
  // the backup (--from), the rescue passes over what is no longer theirs.
  ASSERT_EQ(run("vuk regen " + (d / "LAW").string() + " --yes").status, 0);
  fs::create_directories(d / "later");
  Result kept = run("vuk rescue " + first + " " + (d / "later" / "KEPT").string());
  EXPECT_EQ(kept.status, 0) << kept.out << kept.err;
  EXPECT_TRUE(contains(kept.out, (d / "LAW.LOF").string() + " offset ")) << kept.out;
  Result later = run("vuk rescue " + first + " " + (d / "later" / "OUT").string() + " --from " + (d / "LAW.BAK").string());
  EXPECT_EQ(later.status, 4) << later.out << later.err;
  EXPECT_TRUE(contains(later.err, "not the text id")) << later.err;
  EXPECT_TRUE(contains(later.err, (d / "LAW.BAK").string() + " offset ")) << later.err;
  EXPECT_FALSE(contains(later.out, "LAW.BAK offset")) << "no text of the replaced backup is taken\n" << later.out;
}

// A place where the report cannot be kept (a directory, a directory that is
// not there) is a mistake of the command line, said before anything runs.
TEST(ReportVuk, AReportPlaceThatCannotHoldItIsRefusedBeforeTheRun) {
  TempDir d;
  ASSERT_EQ(run("vuk sample " + (d / "LAW").string()).status, 0);
  const std::vector<uint8_t> text = test::read_file(d / "LAW.VUK");
  const struct {
    std::string place;
    std::string said;
  } cases[] = {
      {d.str(), "--report: " + d.str() + " is a directory"},
      {(d / "no" / "r.jsonl").string(), "--report: no directory " + (d / "no").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    Result r = run("vuk regen " + (d / "LAW").string() + " --yes --report " + c.place);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, c.said)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(test::read_file(d / "LAW.VUK"), text);
    EXPECT_FALSE(fs::exists(d / "LAW.BAK"));
  }
}

// A text left out is rescued from the backup, unchanged, and an append with
// repair on brings it back.
TEST(ReportVuk, RescuedTextsAreAppendedBackAndFound) {
  TempDir d;
  ASSERT_EQ(run("vuk sample " + (d / "LAW").string()).status, 0);
  Result r = run("vuk regen " + (d / "LAW").string() + " --drop-damaged --report " + (d / "r.jsonl").string());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Left out:")) << r.out;
  EXPECT_TRUE(contains(r.out, "damaged, and repair was off")) << r.out;

  std::vector<std::pair<int64_t, unsigned>> damaged;  // offset and length in the backup
  for (const json& l : read_report(d / "r.jsonl"))
    if (l["event"] == "text" && l["fate"] == "damaged_repair_off" && !l.value("tempsaved", false))
      damaged.emplace_back(l["at"].get<int64_t>(), l["length"].get<unsigned>());
  ASSERT_FALSE(damaged.empty());

  fs::create_directories(d / "rescue");
  Result rescued = run("vuk rescue " + (d / "r.jsonl").string() + " " + (d / "rescue" / "OUT").string());
  ASSERT_EQ(rescued.status, 0) << rescued.err;
  std::vector<uint8_t> out = read_file(d / "rescue" / "OUT.VUK");
  std::vector<uint8_t> backup = read_file(d / "LAW.BAK");
  // The start of the text file as the backup has it, then each text unchanged.
  ASSERT_GE(out.size(), kRecordsOffsetV2);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + kRecordsOffsetV2, backup.begin()));
  std::string o(out.begin(), out.end()), b(backup.begin(), backup.end());
  for (auto [at, length] : damaged) EXPECT_TRUE(contains(o, b.substr(static_cast<size_t>(at), length)));

  Result raw = run("vuk dump --raw " + (d / "rescue" / "OUT").string());
  EXPECT_EQ(raw.status, 0) << raw.err;
  const std::string before = run("vuk dump " + (d / "LAW").string()).out;
  const std::string marked_before = run("vuk dump " + (d / "LAW").string() + " --keyword rgn_damaged").out;
  Result appended = run("vuk append " + (d / "rescue" / "OUT").string() + " " + (d / "LAW").string());
  ASSERT_EQ(appended.status, 0) << appended.out << appended.err;
  // Every rescued damaged text is back; those whose damage travelled with
  // their bytes are repaired and marked.
  const std::string after = run("vuk dump " + (d / "LAW").string()).out;
  EXPECT_EQ(dumped_texts(after).size(), dumped_texts(before).size() + damaged.size()) << after;
  const std::string marked = run("vuk dump " + (d / "LAW").string() + " --keyword rgn_damaged").out;
  EXPECT_GT(dumped_texts(marked).size(), dumped_texts(marked_before).size()) << marked;
  const std::vector<uint8_t> now = read_file(d / "LAW.VUK");
  const std::string text_file(now.begin(), now.end());
  for (auto [at, length] : damaged) {
    std::string body = b.substr(static_cast<size_t>(at), length);
    body = body.substr(body.find('\xFF') + 1, 8);  // the first bytes of its body
    EXPECT_TRUE(contains(text_file, body));
  }

  // A damaged tempsaved text left out is rescued from the file kept for it.
  {
    TempDir k;
    ASSERT_EQ(run("vuk sample " + (k / "LAW").string()).status, 0);
    std::vector<uint8_t> file = read_file(k / "LAW._01");
    file.resize(kFileHeaderSize);
    for (int c : {0xFE, 0x72, 0x09, 0x00, 0xFF, 0x61, 0xFD, 0x62}) file.push_back(static_cast<uint8_t>(c));
    write_file(k / "LAW._05", file);
    Result kept = run("vuk regen " + (k / "LAW").string() + " --drop-damaged --report " + (k / "r.jsonl").string());
    ASSERT_EQ(kept.status, 0) << kept.err;
    std::smatch m;
    // Its text is in the lost-and-found, and its file kept as well.
    ASSERT_TRUE(std::regex_search(
        kept.out, m,
        std::regex(R"(LAW\._05, id 9: not written back, damaged, and repair was off; (its text kept in \S+ offset \d+ \()?kept as ([^ )]+))")))
        << kept.out;
    const std::string kept_as = m[2];
    EXPECT_TRUE(fs::exists(kept_as)) << kept_as;
    fs::create_directories(k / "x");
    Result r2 = run("vuk rescue " + (k / "r.jsonl").string() + " " + (k / "x" / "OUT").string());
    ASSERT_EQ(r2.status, 0) << r2.err;
    EXPECT_TRUE(contains(r2.out, ": tempsaved text, id 9")) << r2.out;
    std::vector<uint8_t> out_file = read_file(k / "x" / "OUT.VUK");
    std::string o(out_file.begin(), out_file.end());
    EXPECT_TRUE(contains(o, std::string("\xFE\x72\x09\x00\xFF" "a\xFD" "b", 8))) << o.size();
  }

  // A backup named with its extension is walked like a text file.
  Result bak = run("vuk dump " + (d / "LAW.BAK").string());
  EXPECT_EQ(bak.status, 0) << bak.err;
  EXPECT_TRUE(contains(bak.out, "walked from its records"));
}

// A dry run leaves every file of the textbase as it was, and prints the account.
TEST(ReportVuk, DryRunLeavesTheTextbaseByteIdentical) {
  TempDir d, t, scratch;
  // The scratch copies go to a directory of this test's own, which the
  // dry runs of other processes cannot fill.
  const std::string tmpdir = "TMPDIR=" + scratch.str();
  ASSERT_EQ(run("vuk sample " + (d / "LAW").string()).status, 0);
  Snapshot before = snapshot(d.path());
  Result r = run("vuk regen " + (d / "LAW").string() + " --dry-run --purged-cutoff 1995-01-01", tmpdir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Dry run")) << r.out;
  EXPECT_TRUE(contains(r.out, "Texts written: ")) << r.out;
  // Left-out texts are named where they lie: the textbase's own text file.
  EXPECT_TRUE(contains(r.out, (d / "LAW.VUK").string() + " offset ")) << r.out;
  EXPECT_EQ(snapshot(d.path()), before);

  // An append's dry run leaves the target as it was.
  ASSERT_EQ(run("vuk regen " + (d / "LAW").string()).status, 0);
  ASSERT_EQ(run("vuk sample " + (t / "NEW").string()).status, 0);
  Snapshot target = snapshot(d.path());
  Result a = run("vuk append " + (t / "NEW").string() + " " + (d / "LAW").string() + " --dry-run", tmpdir);
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(snapshot(d.path()), target);
  EXPECT_TRUE(fs::is_empty(scratch.path()));
  // The scratch copies are made where TMPDIR says.
  Result nowhere = run("vuk regen " + (d / "LAW").string() + " --dry-run", "TMPDIR=" + (scratch / "none").string());
  EXPECT_NE(nowhere.status, 0);
  EXPECT_TRUE(contains(nowhere.err, (scratch / "none").string())) << nowhere.err;
}

// Statuses come from the report: a run that appended nothing because the
// target has no ids left does not exit 0, and a failure names its cause.
TEST(ReportVuk, StatusesAndCausesComeFromTheReport) {
  TempDir d;
  ASSERT_EQ(run("vuk sample " + (d / "LAW").string()).status, 0);
  ASSERT_EQ(run("vuk regen " + (d / "LAW").string()).status, 0);
  ASSERT_EQ(run("vuk sample " + (d / "NEW").string()).status, 0);
  // A target whose every id is taken: .TPT and .TIX entries (zero, no
  // text) up to the highest id.
  fs::resize_file(d / "LAW.TPT", kFileHeaderSize + 16 * 32767);
  fs::resize_file(d / "LAW.TIX", kFileHeaderSize + 6 * 32767);
  Result full = run("vuk append " + (d / "NEW").string() + " " + (d / "LAW").string());
  EXPECT_EQ(full.status, 6) << full.out << full.err;
  EXPECT_TRUE(contains(full.err, "too many texts in textbase")) << full.err;
  EXPECT_TRUE(contains(full.out, "no id left for it")) << full.out;

  // vukregen started by hand: a missing target directory, an append target
  // without its text file, and an empty parameter file, each by its cause.
  struct Cause {
    const char* name;
    std::function<void(const fs::path&)> set_up;
    int status;
    const char* says;
  };
  const Cause causes[] = {
      {"missing target directory",
       [](const fs::path& dir) {
         ParamBlock p = make_params(dir.string(), "LAW", 'r');
         set_location(p.target_locations.text_location, (dir / "gone").string());
         set_location(p.target_locations.index_location, (dir / "gone").string());
         write_param_file(dir, p);
       },
       4, "refused: Error: can't write in the directory of the new files.  "},
      {"append target without its text file",
       [](const fs::path& dir) {
         fs::create_directories(dir / "t");
         ParamBlock p = make_params(dir.string(), "LAW", 'a');
         set_location(p.target_locations.text_location, (dir / "t").string());
         set_location(p.target_locations.index_location, (dir / "t").string());
         write_param_file(dir, p);
       },
       6, "t/LAW.VUK: No such file or directory"},
      {"empty parameter file", [](const fs::path& dir) { write_file(dir / "VUK.RGD", {}); }, -1,
       "VUK.RGD holds 0 of its 370 bytes"},
  };
  for (const Cause& c : causes) {
    SCOPED_TRACE(c.name);
    TempDir w;
    ASSERT_EQ(run("vuk sample " + (w / "LAW").string()).status, 0);
    c.set_up(w.path());
    Result ran = run("vukregen " + w.str(), "VUKREGEN_REPORT=" + (w / "r.jsonl").string());
    EXPECT_EQ(ran.status, 0);
    Result account = run("vuk report " + (w / "r.jsonl").string());
    if (c.status >= 0) {
      EXPECT_EQ(account.status, c.status);
    }
    EXPECT_NE(account.status, 0);
    EXPECT_TRUE(contains(account.err, c.says)) << account.out << account.err;
    EXPECT_FALSE(contains(account.err, "out of room")) << account.err;
  }
}

// SIGINT to the process group during an append's Pass 3: the append is
// rolled back, and vuk does not call it a completed run.
TEST(ReportVuk, SigintDuringAnAppendsPass3IsAStoppedRun) {
  TempDir d;
  ASSERT_EQ(run("vuk sample " + (d / "LAW").string()).status, 0);
  ASSERT_EQ(run("vuk regen " + (d / "LAW").string()).status, 0);
  synth(d / "NEW", "--texts 20000 --avg-bytes 2000 --seed 5");
  Snapshot before = snapshot(d.path());

  const Interrupted run =
      run_interrupted_at({kBin + "/vuk", "append", (d / "NEW").string(), (d / "LAW").string()}, "Pass 3 - writing");
  const std::string& seen = run.out;
  ASSERT_TRUE(run.sent) << seen;
  EXPECT_EQ(run.status, 3) << seen;
  EXPECT_TRUE(contains(seen, "The run ended early")) << seen;
  Snapshot after = snapshot(d.path());
  for (const char* name : {"LAW.VUK", "LAW.TPT", "LAW.TIX", "LAW.TKY", "LAW.KEY"})
    EXPECT_TRUE(after[name] == before[name]) << name;
}

}  // namespace
}  // namespace vuk::test
