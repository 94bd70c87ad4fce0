// Nothing of a textbase is lost, through the binaries: runs at the same
// time, planted links, a finish that fails or is killed, odd input files,
// damaged append targets. After each case the textbase checks consistent or
// the input is byte for byte what it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "support/fixtures.h"

namespace vuk::test {
namespace {

namespace fs = std::filesystem;

const std::string kBin = VUK_BINARY_DIR;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs build/vuk with the arguments (shell words), standard input empty.
Result vuk(const std::string& args) {
  TempDir io;
  std::string cmd = kBin + "/vuk " + args + " </dev/null >" + (io / "out").string() + " 2>" + (io / "err").string();
  int st = std::system(cmd.c_str());
  Result r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = slurp(io / "out");
  r.err = slurp(io / "err");
  return r;
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

void write_text(const fs::path& p, const std::string& s) { write_file(p, std::vector<uint8_t>(s.begin(), s.end())); }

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
    std::string oa = slurp(d / "a.out"), ob = slurp(d / "b.out");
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
    if (sa != 0 || sb != 0) EXPECT_EQ(read_file(d / "LAW.BAK"), input);
  }
  std::printf("[ lock ] %d of 20 rounds met a run holding the textbase\n", refused);
  EXPECT_GT(refused, 0);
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
    std::string oa = slurp(d / "a.out"), ob = slurp(d / "b.out");
    fs::remove(d / "a.out");
    fs::remove(d / "b.out");
    const int here = contains(oa, "Textbase in use by another regeneration.") +
                     contains(ob, "Textbase in use by another regeneration.");
    refused += here;
    EXPECT_LE(here, 1);
    EXPECT_FALSE(fs::exists(d / "VUK.rg$"));
    Result c = vuk("check " + (d / "LAW").string());
    EXPECT_EQ(c.status, 0) << c.out << oa << ob;
    if (here == 1) EXPECT_EQ(read_file(d / "LAW.BAK"), input);
  }
  EXPECT_GT(refused, 0);
}

// ---- base names ------------------------------------------------------------------

int run_vukregen(const fs::path& dir, std::string* output = nullptr) {
  TempDir io;
  pid_t pid = start(std::string(VUKREGEN_BINARY) + " " + dir.string(), io / "out");
  int st = wait_status(pid);
  if (output) *output = slurp(io / "out");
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
      if (file.rfind("LAW.", 0) == 0) EXPECT_EQ(after[file], bytes) << file;
    EXPECT_FALSE(fs::exists(d / "LAW.BAK"));
    EXPECT_TRUE(contains(out, "Error")) << out;
  }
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

}  // namespace
}  // namespace vuk::test
