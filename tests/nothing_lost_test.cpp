// Nothing of a textbase is lost, through the binaries: runs at the same
// time, planted links, a finish that fails or is killed, odd input files,
// damaged append targets. After each case the textbase checks consistent or
// the input is byte for byte what it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "console/memory_platform.h"
#include "host/file_layer.h"
#include "messages/messages.h"
#include "run/run.h"
#include "support/fixtures.h"
#include "support/whole_run.h"

namespace vuk::test {
namespace {

namespace fs = std::filesystem;

const std::string kBin = VUK_BINARY_DIR;


// Runs build/vuk with the arguments (shell words), standard input empty.
Result vuk(const std::string& args) { return run_shell(kBin + "/vuk " + args); }

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

void write_text(const fs::path& p, const std::string& s) { write_file(p, std::vector<uint8_t>(s.begin(), s.end())); }

// ---- the fault seams of the file layer ---------------------------------------------

TEST(FileLayerFaults, EachOperationMadeToFailFailsAndChangesNothing) {
  TempDir d;
  const std::vector<uint8_t> bytes = {'a', 'b', 'c', 'd'};
  const std::string a = (d / "A.X").string(), b = (d / "B.X").string();
  struct Case {
    FileOp op;
    std::function<bool(FileLayer&)> fails;  // true when the call reported its failure
  } cases[] = {
      {FileOp::rename, [&](FileLayer& f) { return f.rename(a, b) == -1; }},
      {FileOp::rename, [&](FileLayer& f) { return f.rename_new(a, b) == -1; }},
      {FileOp::rename, [&](FileLayer& f) { return f.exchange(a, a) == -1; }},
      {FileOp::link, [&](FileLayer& f) { return f.link(a, b) == -1; }},
      {FileOp::remove, [&](FileLayer& f) { return f.remove(a) == -1; }},
      {FileOp::truncate, [&](FileLayer& f) { return !f.truncate(a, 1); }},
      {FileOp::list, [&](FileLayer& f) {
         std::vector<ListedName> names;
         return !f.list_directory(d.str(), names) && names.empty();
       }},
      {FileOp::read, [&](FileLayer& f) {
         int h = f.open(a, OpenMode::read_only);
         uint8_t buf[4];
         bool failed = f.read(h, buf, 4) == 0 && f.last_read_failed && f.read_at(h, buf, 4, 0) == 0;
         f.close(h);
         return failed;
       }},
      {FileOp::seek, [&](FileLayer& f) {
         int h = f.open(a, OpenMode::read_only);
         bool failed = f.seek(h, 2, kSeekSet) == -1;
         f.close(h);
         return failed;
       }},
  };
  for (const Case& c : cases) {
    write_file(a, bytes);
    fs::remove(b);
    FileLayer files;
    files.faults.fail_if = [&](FileOp op, const std::string&) { return op == c.op; };
    EXPECT_TRUE(c.fails(files)) << static_cast<int>(c.op);
    EXPECT_EQ(read_file(a), bytes) << static_cast<int>(c.op);
    EXPECT_FALSE(fs::exists(b)) << static_cast<int>(c.op);
  }
}

// A new file is made only where nothing bears its name: a file, a hard
// link's second name, a symbolic link (dangling or not) keep their bytes and
// the call fails with EEXIST; a free name gets a file of the permissions
// asked for, and the layer's open faults reach it.
TEST(FileLayerCreateNew, MakesAFileOnlyWhereNothingBearsTheName) {
  TempDir d;
  const std::vector<uint8_t> kept = {'k', 'e', 'p', 't'};
  write_file(d / "OUTSIDE", kept);
  write_file(d / "FILE.VUK", kept);
  fs::create_hard_link(d / "OUTSIDE", d / "HARD.VUK");
  fs::create_symlink(d / "OUTSIDE", d / "SOFT.VUK");
  fs::create_symlink(d / "NOWHERE", d / "DANGLE.VUK");
  for (const char* name : {"FILE.VUK", "HARD.VUK", "SOFT.VUK", "DANGLE.VUK"}) {
    FileLayer files;
    EXPECT_EQ(files.create_new((d / name).string(), 0644), -1) << name;
    EXPECT_EQ(files.last_failure().error, EEXIST) << name;
    EXPECT_EQ(read_file(d / "OUTSIDE"), kept) << name;
    EXPECT_FALSE(fs::exists(d / "NOWHERE")) << name;
  }
  EXPECT_EQ(read_file(d / "FILE.VUK"), kept);

  FileLayer files;
  const mode_t was = ::umask(022);
  const int h = files.create_new((d / "NEW.VUK").string(), 0640);
  ::umask(was);
  ASSERT_GE(h, 0);
  EXPECT_EQ(files.write(h, kept.data(), kept.size()), kept.size());
  files.close(h);
  EXPECT_EQ(read_file(d / "NEW.VUK"), kept);
  EXPECT_EQ(fs::status(d / "NEW.VUK").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  FileLayer faulted;
  faulted.faults.fail_open_at = 1;
  EXPECT_EQ(faulted.create_new((d / "NOT.VUK").string()), -1);
  EXPECT_FALSE(fs::exists(d / "NOT.VUK"));
}

// ---- a slot whose only copy is a previous version ----------------------------

TEST(PreviousOnly, ARegeneratedPreviousVersionIsIndexedAsTheCurrentTextItBecomes) {
  TempDir d;
  write_text(d / "s.json", R"({"name":"LAW","texts":[
      {"id":1,"date":"1995-01-01","keywords":["alpha"],"body":"one"},
      {"kind":"previous","id":2,"date":"1990-01-01","keywords":["beta"],"body":"orphan"}]})");
  std::string tb = (d / "LAW").string();
  ASSERT_EQ(vuk("build " + (d / "s.json").string() + " " + tb).status, 0);
  Result r = vuk("regen " + tb);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Result c = vuk("check " + tb);
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_TRUE(contains(vuk("dump --keyword Beta " + tb).out, "orphan"));
}

// ---- two runs at once ----------------------------------------------------------

// Starts `command` (shell words) with its output into out; returns the pid.
pid_t start(const std::string& command, const fs::path& out) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string cmd = command + " </dev/null >" + out.string() + " 2>&1";
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

int wait_status(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(TwoRuns, OneRegenerationHoldsTheTextbaseAndTheOtherIsRefusedChangingNothing) {
  TempDir base;
  ASSERT_EQ(vuk("synth " + (base / "LAW").string() + " --texts 3000 --avg-bytes 2000 --seed 4").status, 0);
  const std::vector<uint8_t> input = read_file(base / "LAW.VUK");
  int refused = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir d;
    copy_dir(base.path(), d.path());
    const std::string tb = (d / "LAW").string();
    pid_t a = start(kBin + "/vuk regen " + tb, d / "a.out");
    pid_t b = start(kBin + "/vuk regen " + tb, d / "b.out");
    int sa = wait_status(a), sb = wait_status(b);
    std::string oa = read_text(d / "a.out"), ob = read_text(d / "b.out");
    fs::remove(d / "a.out");
    fs::remove(d / "b.out");
    ASSERT_TRUE(sa == 0 || sb == 0) << oa << ob;
    for (auto [st, out] : {std::pair{sa, oa}, std::pair{sb, ob}}) {
      if (st == 0) continue;
      EXPECT_EQ(st, 4) << out;
      EXPECT_TRUE(contains(out, "refused: Textbase in use by another regeneration.")) << out;
      ++refused;
    }
    Result c = vuk("check " + tb);
    EXPECT_EQ(c.status, 0) << c.out;
    // One run completed alone: its backup is the input; both completing means
    // one after the other, the second over the first's result.
    if (sa != 0 || sb != 0) {
      EXPECT_EQ(read_file(d / "LAW.BAK"), input);
    }
  }
  std::printf("[ lock ] %d of 20 rounds met a run holding the textbase\n", refused);
  EXPECT_GT(refused, 0);
}

// Two textbases of one directory that share the temporary name
// ("REPORT01" and "REPORT02" both write "REPORT0$") regenerated at once:
// one holds the directory, the other is refused, and both stay whole.
TEST(TwoRuns, TextbasesSharingATemporaryNameAreNeverWrittenOverEachOther) {
  TempDir base;
  ASSERT_EQ(vuk("synth " + (base / "REPORT01").string() + " --texts 1500 --avg-bytes 2000 --seed 4").status, 0);
  ASSERT_EQ(vuk("synth " + (base / "REPORT02").string() + " --texts 1500 --avg-bytes 2000 --seed 5").status, 0);
  int refused = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir d;
    copy_dir(base.path(), d.path());
    pid_t a = start(kBin + "/vuk regen " + (d / "REPORT01").string(), d / "a.out");
    pid_t b = start(kBin + "/vuk regen " + (d / "REPORT02").string(), d / "b.out");
    int sa = wait_status(a), sb = wait_status(b);
    std::string oa = read_text(d / "a.out"), ob = read_text(d / "b.out");
    fs::remove(d / "a.out");
    fs::remove(d / "b.out");
    for (auto [st, out] : {std::pair{sa, oa}, std::pair{sb, ob}}) {
      if (st == 0) continue;
      EXPECT_EQ(st, 4) << out;
      EXPECT_TRUE(contains(out, "refused: Textbase in use by another regeneration.")) << out;
      ++refused;
    }
    // The one that ran is whole; the one refused is as it was.
    for (auto [tb, st] : {std::pair{"REPORT01", sa}, std::pair{"REPORT02", sb}}) {
      if (st == 0) {
        Result c = vuk("check " + (d / tb).string());
        EXPECT_EQ(c.status, 0) << tb << "\n" << c.out;
      } else {
        EXPECT_EQ(read_file(d / (std::string(tb) + ".VUK")), read_file(base / (std::string(tb) + ".VUK"))) << tb;
      }
    }
    EXPECT_TRUE(sa == 0 || sb == 0) << oa << ob;
  }
  std::printf("[ lock ] %d of 10 rounds met the other textbase's run\n", refused);
}

// A regeneration holds its directories for its whole run, swap and clean-up
// included (the text file's name then leads to the new file, whose lock it
// does not hold): an append into a textbase there, or from one, is refused
// meanwhile, changing nothing. Appends share the directories among
// themselves.
TEST(TwoRuns, AnAppendWaitsForNoRegenerationOfItsDirectories) {
  TempDir target, source;
  ASSERT_EQ(vuk("sample " + (target / "LAW").string()).status, 0);
  ASSERT_EQ(vuk("regen " + (target / "LAW").string() + " --yes").status, 0);
  TextBuilder t("NEW");
  t.record(0x72, 1, "an appended text");
  write_file(source / "NEW.VUK", t.bytes);
  ParamBlock p = make_params(source.str(), "NEW", 'a');
  set_location(p.target_locations.text_location, target.str());
  set_location(p.target_locations.index_location, target.str());
  set_base_name(p.target_locations, "LAW");
  struct Case {
    const char* what;
    fs::path held;
    int how;
    bool refused;
  } cases[] = {
      {"the target's directory, by a regeneration", target.path(), LOCK_EX, true},
      {"the input's directory, by a regeneration", source.path(), LOCK_EX, true},
      {"the target's directory, by another append", target.path(), LOCK_SH, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Snapshot before = snapshot(target.path());
    const int fd = ::open(c.held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, c.how | LOCK_NB), 0);
    const WholeRun run = run_whole(source.path(), p, [](MemoryPlatform& platform, RunState&) { answer_yes(platform); });
    ::close(fd);
    if (c.refused) {
      EXPECT_EQ(run.outcome, RunOutcome::fatal);
      EXPECT_EQ(run.message, msg::kTextbaseInUse);
      EXPECT_EQ(snapshot(target.path()), before);
    } else {
      EXPECT_EQ(run.outcome, RunOutcome::completed) << run.message;
    }
  }
}

TEST(TwoRuns, OneParameterDirectoryUsedTwiceKeepsTheFirstRunsWorkfile) {
  TempDir base;
  ASSERT_EQ(vuk("synth " + (base / "LAW").string() + " --texts 3000 --avg-bytes 2000 --seed 5").status, 0);
  const std::vector<uint8_t> input = read_file(base / "LAW.VUK");
  int refused = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir d;
    copy_dir(base.path(), d.path());
    write_param_file(d.path(), make_params(d.str(), "LAW", 'r'));
    pid_t a = start(std::string(VUKREGEN_BINARY) + " " + d.str(), d / "a.out");
    pid_t b = start(std::string(VUKREGEN_BINARY) + " " + d.str(), d / "b.out");
    wait_status(a);
    wait_status(b);
    std::string oa = read_text(d / "a.out"), ob = read_text(d / "b.out");
    fs::remove(d / "a.out");
    fs::remove(d / "b.out");
    const int here = contains(oa, "Textbase in use by another regeneration.") +
                     contains(ob, "Textbase in use by another regeneration.");
    refused += here;
    EXPECT_LE(here, 1);
    EXPECT_FALSE(fs::exists(d / "VUK.rg$"));
    Result c = vuk("check " + (d / "LAW").string());
    EXPECT_EQ(c.status, 0) << c.out << oa << ob;
    if (here == 1) {
      EXPECT_EQ(read_file(d / "LAW.BAK"), input);
    }
  }
  EXPECT_GT(refused, 0);
}

// ---- base names ------------------------------------------------------------------

int run_vukregen(const fs::path& dir, std::string* output = nullptr) {
  TempDir io;
  pid_t pid = start(std::string(VUKREGEN_BINARY) + " " + dir.string(), io / "out");
  int st = wait_status(pid);
  if (output) *output = read_text(io / "out");
  return st;
}

TEST(BaseNames, ABaseNameThatIsNotAPlainNameEndsTheRunBeforeAnythingIsWritten) {
  const std::string bad[] = {std::string(), "../LAW", "A.B", "C:LAW", "A/B", "A\\B", std::string("\x01LAW"), "LA*", "L?W"};
  for (bool on_target : {true, false}) {
    for (const std::string& name : bad) {
      SCOPED_TRACE((on_target ? "target " : "source ") + name);
      TempDir d;
      ASSERT_EQ(vuk("sample " + (d / "LAW").string()).status, 0);
      ParamBlock p = make_params(d.str(), "LAW", 'r');
      LocationSet& s = on_target ? p.target_locations : p.source_locations;
      s.base_name.fill(0);
      std::memcpy(s.base_name.data(), name.data(), std::min(name.size(), size_t{8}));
      write_param_file(d.path(), p);
      Snapshot before = snapshot(d.path());
      std::string out;
      EXPECT_EQ(run_vukregen(d.path(), &out), 0);
      EXPECT_TRUE(contains(out, "Error: invalid textbase name.")) << out;
      EXPECT_EQ(snapshot(d.path()), before);
    }
  }
}

// ---- planted links --------------------------------------------------------------

TEST(PlantedLinks, ALinkAtANameTheRunCreatesIsNeverWrittenThrough) {
  for (const char* name : {"LAW$.VUK", "LAW$.TIX", "LAW$.TPT", "LAW$.KEY", "LAW$.TKY", "LAW$.FTX", "LAW$.FKY",
                           "LAW$._01", "VUK.rg$"}) {
    SCOPED_TRACE(name);
    TempDir d, outside;
    ASSERT_EQ(vuk("sample " + (d / "LAW").string()).status, 0);
    write_param_file(d.path(), make_params(d.str(), "LAW", 'r'));
    const std::vector<uint8_t> precious = {'k', 'e', 'e', 'p'};
    write_file(outside / "precious", precious);
    fs::create_symlink(outside / "precious", d / name);
    Snapshot before = snapshot(d.path());
    std::string out;
    EXPECT_EQ(run_vukregen(d.path(), &out), 0);
    EXPECT_EQ(read_file(outside / "precious"), precious);
    EXPECT_TRUE(fs::is_symlink(d / name));
    // The run ended before its finish: the input textbase is as it was.
    Snapshot after = snapshot(d.path());
    for (const auto& [file, bytes] : before)
      if (file.rfind("LAW.", 0) == 0) {
        EXPECT_EQ(after[file], bytes) << file;
      }
    EXPECT_FALSE(fs::exists(d / "LAW.BAK"));
    EXPECT_TRUE(contains(out, "Error")) << out;
  }
}

// A hard link planted at a name the run creates (or a second name that a
// stopped finish left there) is a name of another file: the run takes the
// name from it and makes a new file, and the other file keeps its bytes.
TEST(PlantedLinks, AHardLinkAtANameTheRunCreatesLeavesTheOtherFileAsItWas) {
  for (const char* name : {"LAW$.VUK", "LAW$.TIX", "LAW$.TPT", "LAW$.KEY", "LAW$.TKY", "LAW$.FTX", "LAW$.FKY",
                           "LAW$._01", "VUK.rg$", "LAW.BAK", "report.jsonl.part"}) {
    SCOPED_TRACE(name);
    TempDir d, outside;
    ASSERT_EQ(vuk("sample " + (d / "LAW").string()).status, 0);
    write_param_file(d.path(), make_params(d.str(), "LAW", 'r'));
    // It looks like a leftover of this textbase (the old text file's name
    // beside its backup, after a finish was killed): a header naming LAW.
    std::vector<uint8_t> precious = header_bytes(0x0200, "LAW", 0x11111111);
    precious.insert(precious.end(), {'k', 'e', 'e', 'p'});
    write_file(outside / "precious", precious);
    fs::create_hard_link(outside / "precious", d / name);
    TempDir io;
    pid_t pid = start("VUKREGEN_REPORT=" + (d / "report.jsonl").string() + " " + std::string(VUKREGEN_BINARY) + " " +
                          d.str(),
                      io / "out");
    EXPECT_EQ(wait_status(pid), 0);
    EXPECT_EQ(read_file(outside / "precious"), precious);
    EXPECT_EQ(fs::hard_link_count(outside / "precious"), 1u);
    Result check = vuk("check " + (d / "LAW").string());
    EXPECT_EQ(check.status, 0) << read_text(io / "out") << check.out;
    EXPECT_TRUE(fs::exists(d / "report.jsonl"));
  }
}

// The lost-and-found is added to where it stands, so a link planted at its
// name would have the run add the texts it leaves out to a file outside the
// textbase, where no vuk rescue --lost finds them: the run ends with the
// disk notice before its finish, the link's file and the input as they were.
TEST(PlantedLinks, ALinkAtTheLostAndFoundsNameIsNeverAddedTo) {
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    TempDir d, outside;
    ASSERT_EQ(vuk("sample " + (d / "LAW").string()).status, 0);  // its run leaves texts out
    write_param_file(d.path(), make_params(d.str(), "LAW", 'r'));
    const std::vector<uint8_t> precious = {'k', 'e', 'e', 'p'};
    write_file(outside / "precious", precious);
    if (hard)
      fs::create_hard_link(outside / "precious", d / "LAW.LOF");
    else
      fs::create_symlink(outside / "precious", d / "LAW.LOF");
    Snapshot before = snapshot(d.path());
    std::string out;
    EXPECT_EQ(run_vukregen(d.path(), &out), 0);
    EXPECT_TRUE(contains(out, "Error writing to disk: disk may be full.")) << out;
    EXPECT_EQ(read_file(outside / "precious"), precious);
    Snapshot after = snapshot(d.path());
    for (const auto& [file, bytes] : before)
      if (file.rfind("LAW.", 0) == 0) {
        EXPECT_EQ(after[file], bytes) << file;
      }
    EXPECT_FALSE(fs::exists(d / "LAW.BAK"));
  }
}

TEST(PlantedLinks, AFifoAtANameTheRunCreatesEndsTheRunWithTheDiskNotice) {
  TempDir d;
  ASSERT_EQ(vuk("sample " + (d / "LAW").string()).status, 0);
  write_param_file(d.path(), make_params(d.str(), "LAW", 'r'));
  ASSERT_EQ(mkfifo((d / "LAW$.TIX").c_str(), 0600), 0);
  Snapshot before = snapshot(d.path());
  std::string out;
  EXPECT_EQ(run_vukregen(d.path(), &out), 0);
  EXPECT_TRUE(contains(out, "Error writing to disk: disk may be full.")) << out;
  Snapshot after = snapshot(d.path());
  for (const auto& [file, bytes] : before)
    if (file.rfind("LAW.", 0) == 0) {
      EXPECT_EQ(after[file], bytes) << file;
    }
  EXPECT_FALSE(fs::exists(d / "LAW.BAK"));
}

TEST(PlantedLinks, TheFinishRenamesNoLinkIntoATextbaseName) {
  TempDir d;
  ASSERT_EQ(vuk("sample " + (d / "LAW").string()).status, 0);
  write_param_file(d.path(), make_params(d.str(), "LAW", 'r'));
  // A link under the temporary name to a file of the new set: its header
  // would match this run's copy.
  fs::create_symlink("LAW$.TIX", d / "LAW$.LOP");
  ASSERT_EQ(run_vukregen(d.path()), 0);
  EXPECT_FALSE(fs::exists(d / "LAW.LOP"));
  EXPECT_FALSE(fs::is_symlink(d / "LAW.LOP"));
  EXPECT_EQ(vuk("check " + (d / "LAW").string()).status, 0);
}

// ---- the temporary name --------------------------------------------------------

// Files of another textbase at the names the new set is created under end
// the run before anything is written; this textbase's own leftovers do not.
TEST(TemporaryName, AnotherTextbasesFilesThereEndTheRunBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    bool refused;
  };
  const Case cases[] = {
      {"the textbase LAW$ beside LAW",
       [](const fs::path& d) { ASSERT_EQ(vuk("synth '" + (d / "LAW$").string() + "' --texts 20").status, 0); }, true},
      {"what a run of another textbase left under LAW$",
       [](const fs::path& d) {
         std::vector<uint8_t> tix = header_bytes(0x0101, "LAWYER", 0x01020304);
         tix.resize(tix.size() + 64, 0);
         write_file(d / "LAW$.TIX", tix);
       },
       true},
      {"a file without a header at a name of the new set",
       [](const fs::path& d) { write_text(d / "LAW$.KEY", "notes"); }, true},
      {"this textbase's own leftovers",
       [](const fs::path& d) {
         fs::copy_file(d / "LAW.VUK", d / "LAW$.VUK");
         write_text(d / "LAW$.TKY", "");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    ASSERT_EQ(vuk("sample " + (d / "LAW").string()).status, 0);
    c.plant(d.path());
    write_param_file(d.path(), make_params(d.str(), "LAW", 'r'));
    const Snapshot before = snapshot(d.path());
    std::string out;
    EXPECT_EQ(run_vukregen(d.path(), &out), 0);
    if (c.refused) {
      EXPECT_TRUE(contains(out, msg::kTemporaryNameTaken)) << out;
      EXPECT_EQ(snapshot(d.path()), before);
    } else {
      EXPECT_FALSE(contains(out, "Error")) << out;
      EXPECT_EQ(vuk("check " + (d / "LAW").string()).status, 0);
    }
  }
}

// ---- a finish that fails or is killed --------------------------------------------

// Not the sample's own copy stamp.
constexpr uint32_t kStamp = 0x05060708;

using InProcess = test::WholeRun;

// One regeneration of dir/LAW in this process; fault may fail an operation
// of the finish (it is called with the operation's number within the finish).
InProcess regenerate(const fs::path& dir, uint32_t stamp,
                     const std::function<bool(long step, FileOp op, const std::string& host)>& fault = {}) {
  long step = 0;
  return test::run_whole(dir, make_params(dir.string(), "LAW", 'r'), [&](MemoryPlatform& platform, RunState& r) {
    test::answer_yes(platform, 8);
    r.copy_stamp_override = stamp;
    if (fault) {
      r.files.faults.fail_if = [&step, &fault, &r](FileOp op, const std::string& host) {
        if (r.opens_before_finish < 0 || (op != FileOp::rename && op != FileOp::link && op != FileOp::remove))
          return false;
        return fault(++step, op, host);
      };
    }
  });
}

// Every file but the parameter file, with the copy stamps blanked.
Snapshot unstamped(const fs::path& dir) {
  Snapshot s = snapshot(dir);
  for (auto& [name, bytes] : s)
    if (bytes.size() >= kFileHeaderSize)
      for (size_t i = header_offsets::copy_stamp; i < kFileHeaderSize; ++i) bytes[i] = 0;
  return s;
}

// The names whose bytes differ between two snapshots, for a readable failure.
std::string differing(const Snapshot& a, const Snapshot& b) {
  std::string out;
  for (const auto& [name, bytes] : a)
    if (!b.count(name) || b.at(name) != bytes) out += " " + name;
  for (const auto& [name, bytes] : b)
    if (!a.count(name)) out += " +" + name;
  return out;
}

Snapshot with_prefix(const Snapshot& s, const std::string& prefix) {
  Snapshot out;
  for (const auto& [name, bytes] : s)
    if (name.rfind(prefix, 0) == 0) out[name] = bytes;
  return out;
}

const char* op_name(FileOp op) {
  switch (op) {
    case FileOp::rename: return "rename";
    case FileOp::link: return "link";
    case FileOp::remove: return "remove";
    default: return "other";
  }
}

struct FinishFixture {
  TempDir base;
  Snapshot input;     // the input textbase
  Snapshot expected;  // the result of a finish that went through, unstamped
  std::vector<std::pair<FileOp, std::string>> steps;

  FinishFixture() {
    EXPECT_EQ(vuk("sample " + (base / "LAW").string()).status, 0);
    input = snapshot(base.path());
    TempDir d;
    copy_dir(base.path(), d.path());
    InProcess clean = regenerate(d.path(), kStamp, [&](long, FileOp op, const std::string& host) {
      steps.emplace_back(op, fs::path(host).filename().string());
      return false;
    });
    EXPECT_EQ(clean.outcome, RunOutcome::completed) << clean.message;
    expected = unstamped(d.path());
  }
};

TEST(FinishFailure, EachStepThatFailsLeavesTheTextbaseWholeAndARerunCompletes) {
  FinishFixture f;
  ASSERT_GT(f.steps.size(), 5u);
  std::printf("[ finish ] step  operation  name      what it leaves\n");
  for (long k = 1; k <= static_cast<long>(f.steps.size()); ++k) {
    const auto& [op, name] = f.steps[static_cast<size_t>(k - 1)];
    SCOPED_TRACE("step " + std::to_string(k) + " " + op_name(op) + " " + name);
    TempDir d;
    copy_dir(f.base.path(), d.path());
    InProcess run = regenerate(d.path(), kStamp, [k](long step, FileOp, const std::string&) { return step == k; });
    std::string left;
    if (op == FileOp::rename) {
      // The renaming stops, what it moved goes back, and the run says so.
      EXPECT_EQ(run.outcome, RunOutcome::fatal);
      EXPECT_EQ(run.message, msg::kFinishFailed);
      Snapshot after = snapshot(d.path());
      for (const auto& [file, bytes] : f.input) EXPECT_EQ(after[file], bytes) << file;
      EXPECT_TRUE(after.count("LAW$.VUK"));
      left = "the input as it was, the new set under LAW$";
      // The next run completes the renaming.
      InProcess again = regenerate(d.path(), 0x01010101);
      EXPECT_EQ(again.outcome, RunOutcome::completed) << again.message;
      EXPECT_EQ(again.shown, std::vector<std::string>{msg::kCompletingFinish});
    } else {
      // A backup that cannot be linked is copied; a stale file that cannot be
      // removed stays, and a rerun removes it.
      EXPECT_EQ(run.outcome, RunOutcome::completed) << run.message;
      left = op == FileOp::link ? "the backup as a copy"
             : name == "LAW.BAK" ? "the backup copied over the old one"
                                 : "a stale file, until the next run";
      if (differing(unstamped(d.path()), f.expected) != "") {
        InProcess again = regenerate(d.path(), kStamp);
        EXPECT_EQ(again.outcome, RunOutcome::completed) << again.message;
      }
    }
    EXPECT_EQ(differing(unstamped(d.path()), f.expected), "");
    EXPECT_EQ(vuk("check " + (d / "LAW").string()).status, 0);
    std::printf("[ finish ] %4ld  %-9s  %-8s  %s\n", k, op_name(op), name.c_str(), left.c_str());
  }
}

TEST(FinishFailure, SigkillAtEachStepOfTheFinishThenARerunCompletes) {
  FinishFixture f;
  for (long k = 1; k <= static_cast<long>(f.steps.size()); ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k));
    TempDir d;
    copy_dir(f.base.path(), d.path());
    pid_t pid = fork();
    if (pid == 0) {
      regenerate(d.path(), kStamp, [k](long step, FileOp, const std::string&) {
        if (step == k) raise(SIGKILL);
        return false;
      });
      _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st));
    // At every moment the text file under its own name is whole: the old
    // one or the new one.
    std::vector<uint8_t> text = unstamped(d.path())["LAW.VUK"];
    Snapshot input_unstamped;
    {
      TempDir e;
      copy_dir(f.base.path(), e.path());
      input_unstamped = unstamped(e.path());
    }
    EXPECT_TRUE(text == input_unstamped["LAW.VUK"] || text == f.expected["LAW.VUK"]);
    InProcess again = regenerate(d.path(), 0x01010101);
    ASSERT_EQ(again.outcome, RunOutcome::completed) << again.message;
    EXPECT_EQ(differing(unstamped(d.path()), f.expected), "");
    EXPECT_EQ(vuk("check " + (d / "LAW").string()).status, 0);
  }
}

TEST(FinishFailure, ADirectoryWhereANewFileBelongsStopsTheFinishWithTheInputWhole) {
  TempDir d;
  ASSERT_EQ(vuk("sample " + (d / "LAW").string()).status, 0);
  fs::remove(d / "LAW.TKY");
  fs::create_directory(d / "LAW.TKY");
  write_param_file(d.path(), make_params(d.str(), "LAW", 'r'));
  Snapshot before = snapshot(d.path());
  std::string out;
  EXPECT_EQ(run_vukregen(d.path(), &out), 0);
  EXPECT_TRUE(contains(out, msg::kFinishFailed)) << out;
  Snapshot after = snapshot(d.path());
  for (const auto& [file, bytes] : with_prefix(before, "LAW.")) EXPECT_EQ(after[file], bytes) << file;
  EXPECT_TRUE(after.count("LAW$.VUK") && after.count("LAW$.TKY"));
  // Once the directory is gone, the next run completes the renaming.
  fs::remove(d / "LAW.TKY");
  EXPECT_EQ(run_vukregen(d.path(), &out), 0);
  EXPECT_TRUE(contains(out, msg::kCompletingFinish)) << out;
  EXPECT_FALSE(fs::exists(d / "LAW$.VUK"));
  EXPECT_EQ(vuk("check " + (d / "LAW").string()).status, 0);
}

// ---- the sweeps of failed calls ---------------------------------------------------

// One regeneration of dir/LAW in this process, every question answered yes,
// with kStamp. arm sets the fault on the run's file layer: it counts in
// calls each call it may fail and fails the fail_at-th (none when 0).
using ArmFault = std::function<void(RunState& r, long& calls, long fail_at)>;
struct Faulted {
  RunOutcome outcome;
  std::string message;
  long calls;
};
Faulted faulted_regeneration(const fs::path& dir, long fail_at, const ArmFault& arm) {
  write_param_file(dir, make_params(dir.string(), "LAW", 'r'));
  MemoryPlatform platform;
  for (int i = 0; i < 16; ++i) platform.keys.push_back('y');
  RunState r(platform);
  r.copy_stamp_override = kStamp;
  long calls = 0;
  arm(r, calls, fail_at);
  main_entry(r, {dir.string()});
  return {r.outcome, r.end_message, calls};
}

// ---- reads that fail --------------------------------------------------------------

TEST(FailedReads, EveryReadThatFailsEndsTheRunWithTheInputWholeOrLosesNothing) {
  TempDir base;
  ASSERT_EQ(vuk("sample " + (base / "LAW").string()).status, 0);
  Snapshot input = snapshot(base.path());
  auto run = [&](const fs::path& dir, long fail_at, long* reads) {
    Faulted f = faulted_regeneration(dir, fail_at, [](RunState& r, long& n, long at) {
      r.files.faults.fail_if = [&n, at](FileOp op, const std::string& host) {
        if (op != FileOp::read || fs::path(host).filename() == "VUK.RGD") return false;
        return ++n == at;
      };
    });
    if (reads) *reads = f.calls;
    return std::make_pair(f.outcome, f.message);
  };
  long reads = 0;
  Snapshot clean;
  {
    TempDir d;
    copy_dir(base.path(), d.path());
    ASSERT_EQ(run(d.path(), 0, &reads).first, RunOutcome::completed);
    clean = unstamped(d.path());
  }
  std::printf("[ faults ] %ld reads of a regeneration\n", reads);
  int ended = 0;
  for (long k = 1; k <= reads; ++k) {
    SCOPED_TRACE("failed read " + std::to_string(k));
    TempDir d;
    copy_dir(base.path(), d.path());
    auto [outcome, message] = run(d.path(), k, nullptr);
    if (outcome == RunOutcome::completed) {
      // A read that fails in a header is a damaged header, asked about and
      // answered yes; no text may be missing. What the run then took for
      // bytes outside any text (the key and prologue of a header read as
      // one of the first version) is in the lost-and-found besides.
      Snapshot after = unstamped(d.path());
      Snapshot want = clean;
      if (after.count("LAW.LOF") && want.count("LAW.LOF")) {
        EXPECT_GE(after["LAW.LOF"].size(), want["LAW.LOF"].size());
        after.erase("LAW.LOF");
        want.erase("LAW.LOF");
      }
      EXPECT_EQ(differing(after, want), "");
      continue;
    }
    ++ended;
    // A header of the new set that cannot be read stops the finish before
    // anything is moved; the next run completes it.
    EXPECT_TRUE(message == msg::kReadFailed || message == msg::kFinishFailed) << message;
    Snapshot after = snapshot(d.path());
    for (const auto& [file, bytes] : input) EXPECT_EQ(after[file], bytes) << file;
    EXPECT_FALSE(fs::exists(d / "VUK.rg$"));
    if (message == msg::kFinishFailed) {
      EXPECT_EQ(run(d.path(), 0, nullptr).first, RunOutcome::completed);
      EXPECT_EQ(differing(unstamped(d.path()), clean), "");
    }
  }
  EXPECT_GT(ended, 0);
}

// ---- opens of the finish that fail ------------------------------------------------

// The finish decides from the headers it opens what moves and what goes: an
// open that fails there ends the run before anything is removed, or changes
// nothing in the result.
TEST(FailedCalls, EveryOpenOfTheFinishThatFailsEndsBeforeAnythingGoesOrChangesNoResult) {
  TempDir base;
  ASSERT_EQ(vuk("sample " + (base / "LAW").string()).status, 0);
  Snapshot input = snapshot(base.path());
  auto run = [&](const fs::path& dir, long fail_at, long* opens) {
    Faulted f = faulted_regeneration(dir, fail_at, [](RunState& r, long& n, long at) {
      r.files.faults.fail_open_if = [&r, &n, at](const std::string&, OpenMode) {
        return r.opens_before_finish >= 0 && ++n == at;
      };
    });
    if (opens) *opens = f.calls;
    return std::make_pair(f.outcome, f.message);
  };
  long opens = 0;
  Snapshot clean;
  {
    TempDir d;
    copy_dir(base.path(), d.path());
    ASSERT_EQ(run(d.path(), 0, &opens).first, RunOutcome::completed);
    clean = unstamped(d.path());
  }
  std::printf("[ faults ] %ld opens in the finish of a regeneration\n", opens);
  ASSERT_GT(opens, 0);
  for (long k = 1; k <= opens; ++k) {
    SCOPED_TRACE("failed open " + std::to_string(k));
    TempDir d;
    copy_dir(base.path(), d.path());
    auto [outcome, message] = run(d.path(), k, nullptr);
    if (outcome != RunOutcome::completed) {
      EXPECT_TRUE(message == msg::kReadFailed || message == msg::kDiskFull || message == msg::kFinishFailed) << message;
      Snapshot after = snapshot(d.path());
      for (const auto& [file, bytes] : input) EXPECT_EQ(after[file], bytes) << file << " " << message;
      EXPECT_EQ(run(d.path(), 0, nullptr).first, RunOutcome::completed);
    }
    // Completed at once or on the next run: the same files as a run without faults.
    EXPECT_EQ(differing(unstamped(d.path()), clean), "");
    EXPECT_EQ(differing(clean, unstamped(d.path())), "");
  }
}

// ---- seeks and directory listings that fail ---------------------------------------

TEST(FailedCalls, EverySeekOrListingThatFailsEndsCleanlyOrChangesNoResult) {
  TempDir base;
  ASSERT_EQ(vuk("sample " + (base / "LAW").string()).status, 0);
  Snapshot input = snapshot(base.path());
  for (FileOp kind : {FileOp::seek, FileOp::list}) {
    const char* kind_name = kind == FileOp::seek ? "seek" : "list";
    auto run = [&](const fs::path& dir, long fail_at, long* calls) {
      Faulted f = faulted_regeneration(dir, fail_at, [kind](RunState& r, long& n, long at) {
        r.files.faults.fail_if = [kind, &n, at](FileOp op, const std::string&) { return op == kind && ++n == at; };
      });
      if (calls) *calls = f.calls;
      return std::make_pair(f.outcome, f.message);
    };
    long calls = 0;
    Snapshot clean;
    {
      TempDir d;
      copy_dir(base.path(), d.path());
      ASSERT_EQ(run(d.path(), 0, &calls).first, RunOutcome::completed);
      clean = unstamped(d.path());
    }
    std::printf("[ faults ] %ld calls of %s in a regeneration\n", calls, kind_name);
    for (long k = 1; k <= calls; ++k) {
      SCOPED_TRACE(std::string(kind_name) + " " + std::to_string(k));
      TempDir d;
      copy_dir(base.path(), d.path());
      auto [outcome, message] = run(d.path(), k, nullptr);
      if (outcome == RunOutcome::completed) {
        Result c = vuk("check " + (d / "LAW").string());
        EXPECT_EQ(c.status, 0) << c.out;
        continue;
      }
      Snapshot after = snapshot(d.path());
      for (const auto& [file, bytes] : input) EXPECT_EQ(after[file], bytes) << file << " " << message;
      EXPECT_FALSE(fs::exists(d / "VUK.rg$"));
    }
  }
}

// ---- an unreadable tempsaved file ------------------------------------------------

TEST(UnreadableTempsaved, AFileTheRunCannotReadIsNeitherReplacedNorRemoved) {
  for (const char* unread : {"LAW._01", "LAW._02", "LAW.$01"}) {
    SCOPED_TRACE(unread);
    TempDir d;
    ASSERT_EQ(vuk("sample " + (d / "LAW").string()).status, 0);
    const std::vector<uint8_t> kept = read_file(d / unread);
    write_param_file(d.path(), make_params(d.str(), "LAW", 'r'));
    MemoryPlatform platform;
    RunState r(platform);
    r.copy_stamp_override = kStamp;
    const std::string name = unread;
    r.files.faults.fail_open_if = [&](const std::string& host, OpenMode mode) {
      return mode == OpenMode::read_only && fs::path(host).filename() == name;
    };
    main_entry(r, {d.str()});
    ASSERT_EQ(r.outcome, RunOutcome::completed) << r.end_message;
    EXPECT_EQ(read_file(d / unread), kept);
    // The texts of the other files are written back, under other numbers.
    int written = 0;
    for (const auto& e : fs::directory_iterator(d.path())) {
      const std::string f = e.path().filename().string();
      if (f.rfind("LAW._", 0) == 0 && f != name) ++written;
    }
    EXPECT_GE(written, 1);
    // The file kept is the old textbase's: the one thing check finds is its stamp.
    Result c = vuk("check " + (d / "LAW").string());
    std::istringstream lines(c.out);
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(contains(line, name + ": copy stamp")) << line;
  }
}

// ---- damaged append targets -----------------------------------------------------

TEST(AppendTarget, ADamagedTargetIsRefusedAndLeftAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  auto cut = [](const char* ext, int64_t length) {
    return [=](const fs::path& tb) { fs::resize_file(tb.string() + ext, static_cast<uintmax_t>(length)); };
  };
  auto shorten = [](const char* ext, int64_t by) {
    return [=](const fs::path& tb) {
      fs::path p = tb.string() + ext;
      fs::resize_file(p, fs::file_size(p) - static_cast<uintmax_t>(by));
    };
  };
  auto poke = [](const char* ext, size_t at, uint8_t value) {
    return [=](const fs::path& tb) {
      fs::path p = tb.string() + ext;
      std::vector<uint8_t> b = read_file(p);
      b[at] = value;
      write_file(p, b);
    };
  };
  // A byte with one bit flipped: never the byte it was, whatever the stamp drawn.
  auto flip = [](const char* ext, size_t at, uint8_t bit) {
    return [=](const fs::path& tb) {
      fs::path p = tb.string() + ext;
      std::vector<uint8_t> b = read_file(p);
      b[at] ^= bit;
      write_file(p, b);
    };
  };
  const Case cases[] = {
      {".TPT cut inside an entry", cut(".TPT", 98)},
      {".TPT header only", cut(".TPT", 18)},
      {".TPT one entry short of .TIX", shorten(".TPT", 16)},
      {".TIX empty", cut(".TIX", 0)},
      {".TIX one entry short of .TPT", shorten(".TIX", 6)},
      {".TKY empty", cut(".TKY", 0)},
      {".TPT of another copy", flip(".TPT", 14, 0x01)},
      {".TIX of another type", poke(".TIX", 3, 0x02)},
      {".TKY of another textbase", poke(".TKY", 5, 'X')},
  };
  TempDir base;
  ASSERT_EQ(vuk("sample " + (base / "LAW").string()).status, 0);
  ASSERT_EQ(vuk("regen " + (base / "LAW").string()).status, 0);
  write_text(base / "s.json", R"({"texts": [{"id": 1, "keywords": ["appended"], "body": "An appended text."}]})");
  ASSERT_EQ(vuk("build " + (base / "s.json").string() + " " + (base / "NEW").string()).status, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    copy_dir(base.path(), d.path());
    c.damage(d / "LAW");
    Snapshot before = snapshot(d.path());
    Result r = vuk("append " + (d / "NEW").string() + " " + (d / "LAW").string());
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Regenerate this textbase before using it.")) << r.err;
    EXPECT_EQ(differing(snapshot(d.path()), before), "");
  }
  // The undamaged target takes the text.
  Result r = vuk("append " + (base / "NEW").string() + " " + (base / "LAW").string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vuk("check " + (base / "LAW").string()).status, 0);
}

// ---- odd input files ---------------------------------------------------------------

TEST(OddInput, AFifoOrADeviceAsTheTextFileIsRefusedWithoutWaiting) {
  for (const char* kind : {"fifo", "device"}) {
    SCOPED_TRACE(kind);
    TempDir d;
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(mkfifo((d / "LAW.VUK").c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", d / "LAW.VUK");
    }
    write_param_file(d.path(), make_params(d.str(), "LAW", 'r'));
    std::string out;
    EXPECT_EQ(run_vukregen(d.path(), &out), 0);
    EXPECT_TRUE(contains(out, "Can't open input text file.")) << out;
    EXPECT_FALSE(fs::exists(d / "VUK.rg$"));
    EXPECT_FALSE(fs::exists(d / "LAW$.VUK"));
  }
}

TEST(OddInput, ATextFilePastTheOffsetsTheIndexHoldsIsRefusedBeforeAnythingIsWritten) {
  TempDir d;
  ASSERT_EQ(vuk("sample " + (d / "LAW").string()).status, 0);
  // Sparse: 2 GiB of nothing after the sample's texts.
  fs::resize_file(d / "LAW.VUK", (int64_t{1} << 31) + 100);
  write_param_file(d.path(), make_params(d.str(), "LAW", 'r'));
  Snapshot before;
  for (const auto& e : fs::directory_iterator(d.path())) before[e.path().filename().string()] = {};
  std::string out;
  EXPECT_EQ(run_vukregen(d.path(), &out), 0);
  EXPECT_TRUE(contains(out, "Input text file is too large to be indexed.")) << out;
  Snapshot after;
  for (const auto& e : fs::directory_iterator(d.path())) after[e.path().filename().string()] = {};
  EXPECT_EQ(after, before);
}

TEST(OddInput, EscIsSeenInALongStretchWithoutTexts) {
  TempDir d;
  TextBuilder t("LAW", 7);
  t.record(0x72, 1, "one");
  t.bytes.resize(t.bytes.size() + (12 << 20), 'x');
  write_file(d / "LAW.VUK", t.bytes);
  write_param_file(d.path(), make_params(d.str(), "LAW", 'r'));
  // The one id element is the first poll; the stretch after it gives the second.
  MemoryPlatform platform;
  platform.escape_at_poll = 2;
  RunState r(platform);
  main_entry(r, {d.str()});
  EXPECT_EQ(r.outcome, RunOutcome::escaped);
  // Ended inside Pass 1: the new set was never made.
  EXPECT_FALSE(fs::exists(d / "LAW$.VUK"));
  EXPECT_FALSE(fs::exists(d / "LAW.BAK"));
}

}  // namespace
}  // namespace vuk::test
