// vuk as a careful tool, driven through its binary: command lines it cannot
// read, keys checked and kept out of sight, targets it does not replace
// unasked, answers it feeds, signals it passes on, the private directory it
// cleans up, and the exit statuses of check and dump.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "files/access_key.h"
#include "support/fixtures.h"

namespace vuk::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// VUK_BINARY_DIR must be a string literal that the build defines. execv takes this path as it
// stands and does not search PATH.
const std::string kVuk = std::string(VUK_BINARY_DIR) + "/vuk";

// How one run ended and what it printed. A normal exit fills status and leaves signal 0; a death
// by signal leaves status at -1 and fills signal. Standard output and standard error are kept
// apart, because many tests demand exactly one line on the latter.
struct Outcome {
  int status = -1;  // the exit status, or -1 when a signal ended vuk
  int signal = 0;   // the signal that ended vuk
  std::string out;
  std::string err;
};

// One run to be made. The program's own name is not part of args, since run() puts it in front.
struct Call {
  std::vector<std::string> args;
  // Laid over the environment that the test process passes on, so variables not named here reach
  // vuk as they are.
  std::map<std::string, std::string> env;  // set for vuk (VUK_OLD_KEY and VUK_NEW_KEY are unset unless given)
  std::string input;                       // standard input, then its end
  // Sees every line of standard output and standard error as it comes,
  // with vuk's process id; false closes standard output, as a reader that
  // has seen enough does.
  std::function<bool(pid_t, const std::string&)> on_line;
  // Standard input is given only once on_line has seen the first line.
  bool hold_input = false;
};

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }
// Counts line ends, so a last line without a newline is not counted: "a\nb" gives 1. An expected 1
// therefore means one finished line, not merely some text.
size_t lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// Forks, puts pipes on the child's three standard streams and starts vuk in it, then reads both
// outputs in one poll loop until each has ended, and at last reaps the child. Reading both
// together matters: vuk would block on a full pipe if one stream were read to its end before the
// other.
Outcome run(const Call& c) {
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must not keep the original ends. With in[1] still open here, vuk would itself hold
    // a writer of its own standard input and would wait for an end that cannot come.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    // Keys set in the environment of whoever runs the tests must not reach vuk. The unsetting
    // comes before the loop over c.env, so that a test can still give them.
    unsetenv("VUK_OLD_KEY");
    unsetenv("VUK_NEW_KEY");
    for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(kVuk.c_str())};
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kVuk.c_str(), argv.data());
    // Reached only when execv failed. _exit skips the exit handlers and the buffered output copied
    // from the test process; the test then sees status 127.
    _exit(127);
  }
  // The parent gives up the child's ends. While it held out[1] or err[1] itself, the reads below
  // would see no end of file even after vuk had exited.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // vuk may end without reading its input; the write in give_input then fails with an error
  // instead of killing the test process. The setting stays for the whole process, and children
  // forked by later runs inherit it, across exec too.
  signal(SIGPIPE, SIG_IGN);
  // Gives the input and then its end, once: in[1] becomes -1, so later calls return at the top.
  // The input goes out in a single write before any more output is read, so it has to be small
  // enough for the pipe to take at once.
  auto give_input = [&] {
    if (in[1] < 0) return;
    if (!c.input.empty()) (void)!write(in[1], c.input.data(), c.input.size());
    close(in[1]);
    in[1] = -1;
  };
  if (!c.hold_input) give_input();
  Outcome o;
  // Index 0 is standard output and index 1 standard error, here as in pending and in the poll set.
  // A descriptor of -1 marks a stream that is finished; poll skips negative descriptors, so the
  // other one is still served.
  int fds[2] = {out[0], err[0]};
  std::string pending[2];
  char buf[8192];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    // The 60 seconds run anew with each wait, so they limit silence and not the length of the run.
    if (poll(p, 2, 60000) <= 0) break;
    for (int k = 0; k < 2; ++k) {
      // POLLHUP must count as readable: when the writer has gone and the pipe is empty, it may be
      // the only event reported. Without it the end of file would not be read and the loop would
      // spin.
      if (fds[k] < 0 || !(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[k], buf, sizeof buf);
      if (n <= 0) {
        close(fds[k]);
        fds[k] = -1;
        continue;
      }
      (k == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
      if (!c.on_line) continue;
      // A read can end in the middle of a line, so the rest is kept per stream. "Pass 1\nPa" gives
      // on_line "Pass 1" and leaves "Pa" until its newline comes. A last line without a newline is
      // in the outcome but is not shown to on_line.
      pending[k].append(buf, static_cast<size_t>(n));
      size_t nl;
      // The descriptor is tested again for each line, because on_line may have closed standard
      // output; the complete lines still waiting from that stream are then dropped.
      while (fds[k] >= 0 && (nl = pending[k].find('\n')) != std::string::npos) {
        std::string line = pending[k].substr(0, nl);
        pending[k].erase(0, nl + 1);
        // The answer counts for standard output even when the line came from standard error. Once
        // the reading end is closed, a further write by vuk meets a broken pipe.
        if (!c.on_line(pid, line) && fds[0] >= 0) {
          close(fds[0]);
          fds[0] = -1;
        }
        // Releases held input after on_line has returned, so whatever on_line looks at is seen
        // before vuk can have its answer.
        give_input();
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
  // With hold_input and no line seen, the input is still open here. It has to be given and closed
  // before waitpid, or a vuk waiting for input and a test waiting for vuk would hold each other
  // up.
  give_input();
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st)) o.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) o.signal = WTERMSIG(st);
  return o;
}

// A test's textbases and its own runtime directory, where vuk makes its
// private directories.
struct Rig {
  TempDir dir;
  // Kept apart from dir, so that a test can compare the textbase files byte for byte and
  // separately ask whether a private directory was left behind.
  TempDir runtime;

  Outcome vuk(std::vector<std::string> args, std::string input = "", std::map<std::string, std::string> env = {}) {
    Call c;
    c.args = std::move(args);
    c.input = std::move(input);
    c.env = std::move(env);
    // emplace does not replace an entry that is there already, so a test that names its own
    // XDG_RUNTIME_DIR keeps it.
    c.env.emplace("XDG_RUNTIME_DIR", runtime.str());
    return run(c);
  }
  Outcome vuk(Call c) {
    c.env.emplace("XDG_RUNTIME_DIR", runtime.str());
    return run(c);
  }
  // The path of a textbase without an extension, as the command line takes it. The files beside it
  // add .VUK, .TPT or .BAK to this name.
  std::string tb(const std::string& name = "LAW") const { return (dir / name).string(); }
  // Builds dir/NAME from a JSON description.
  void build(const std::string& name, const std::string& source, std::vector<std::string> extra = {}) {
    fs::path src = dir / (name + ".json");
    write_file(src, std::vector<uint8_t>(source.begin(), source.end()));
    std::vector<std::string> args{"build", src.string(), tb(name)};
    // Lets a test build the same name twice. The option is given only when the text file is there,
    // so a first build runs without it.
    if (fs::exists(dir / (name + ".VUK"))) args.push_back("--replace");
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome o = vuk(args);
    // A failed ASSERT leaves this method but not the calling test, which goes on with whatever
    // files there are.
    ASSERT_EQ(o.status, 0) << o.err;
    // The description can hold a key in plain text and lies in the directory that tests snapshot
    // and search for keys, so it must not outlive the build.
    fs::remove(src);
  }
  // True when no private directory is left. Tests call it after vuk has ended, for during a run
  // the directory is in use.
  bool runtime_empty() const { return fs::is_empty(runtime.path()); }
};

std::string text_of(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Every byte under dir, file by file, as one string.
std::string everything_under(const fs::path& dir) {
  // The path goes in with the content, so a key that turned up in a file name would be found as
  // well.
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) all += e.path().string() + "\n" + text_of(read_file(e.path())) + "\n";
  return all;
}

// ---- command lines ------------------------------------------------------------

TEST(VukCareful, EveryArgumentThatCannotBeReadExitsTwoWithOneLine) {
  Rig r;
  ASSERT_EQ(r.vuk({"sample", r.tb()}).status, 0);
  // Taken once before the cases and compared once after them: no refused command line may have
  // touched the text file.
  auto before = read_file(r.dir / "LAW.VUK");
  const std::string tb = r.tb();
  // Each case pairs a command line with a part of its message. Among the dates, 1997 is no leap
  // year, while 1979-12-31 is a real calendar day that must be refused all the same. The long key
  // has 17 characters, one above the limit, and the stamp 0x1FFFFFFFF needs 33 bits.
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"bogus"}, "unknown command \"bogus\""},
      {{"regen", tb, "--purged-cutoff", "1995-02-30"}, "1995-02-30 is not a day"},
      {{"regen", tb, "--purged-cutoff", "1995-13-01"}, "1995-13-01 is not a day"},
      {{"regen", tb, "--alt-cutoff", "1997-02-29"}, "1997-02-29 is not a day"},
      {{"regen", tb, "--alt-cutoff", "1979-12-31"}, "is not a day"},
      {{"regen", tb, "--alt-cutoff", "95-01-01"}, "is not a day"},
      {{"regen", tb, "--colours", "99=1"}, "--colours"},
      {{"regen", tb, "--old-key", "12345678901234567"}, "more than 16 characters"},
      {{"regen", tb, "--yes", "--no"}, "not both"},
      {{"regen", tb, "--old-key"}, "--old-key needs a value"},
      {{"regen", tb, "--old-key", "x", "--old-key-file", "/dev/null"}, "not both"},
      {{"regen", tb, "--old-key-file", (r.dir / "nothere").string()}, "cannot read"},
      {{"regen", (r.dir / "NAMETOOLONG").string()}, "1 to 8 characters"},
      {{"append", tb}, "TARGET"},
      {{"dump", tb, "--old-key", "x"}, "belong to regen and append"},
      {{"dump", tb, "--id", "many"}, "--id"},
      {{"check"}, "TEXTBASE"},
      {{"synth", tb, "--texts", "abc"}, "--texts"},
      {{"sample"}, "give the TEXTBASE"},
      {{"build", (r.dir / "nothere.json").string(), tb, "--stamp", "0x1FFFFFFFF"}, "--stamp"},
  };
  for (const auto& c : cases) {
    // Names the command and, where there is one, the third argument, which is often the option at
    // fault, since the cases share a single check.
    SCOPED_TRACE(c.args[0] + (c.args.size() > 2 ? " " + c.args[2] : ""));
    Outcome o = r.vuk(c.args);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_TRUE(contains(o.err, c.says)) << o.err;
    EXPECT_EQ(lines(o.err), 1u) << o.err;
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(read_file(r.dir / "LAW.VUK"), before);
  EXPECT_FALSE(fs::exists(r.dir / "LAW.BAK"));
  EXPECT_TRUE(r.runtime_empty());
}

TEST(VukCareful, ALeapDayIsADate) {
  Rig r;
  ASSERT_EQ(r.vuk({"sample", r.tb()}).status, 0);
  // 1996 is divisible by 4, and 2000 is a leap year although it ends a century, because 400
  // divides it. Both options are tried in one run.
  Outcome o = r.vuk({"regen", r.tb(), "--purged-cutoff", "1996-02-29", "--alt-cutoff", "2000-02-29"});
  EXPECT_EQ(o.status, 0) << o.err;
}

// ---- check and dump -----------------------------------------------------------

TEST(VukCareful, CheckTellsConsistentInconsistentAndUnreadableApartWithFullPaths) {
  Rig r;
  ASSERT_EQ(r.vuk({"sample", r.tb()}).status, 0);
  // The regeneration has to leave a complete set of files. The check that follows passes, so the
  // finding after LAW.TPT is removed can come from that removal alone.
  ASSERT_EQ(r.vuk({"regen", r.tb(), "--purged-cutoff", "1995-01-01"}).status, 0);
  Outcome ok = r.vuk({"check", r.tb()});
  EXPECT_EQ(ok.status, 0) << ok.out;

  // The check prints absolute paths without "." or ".." parts, so the expected path is brought to
  // the same form.
  const std::string full = fs::absolute(r.dir.path()).lexically_normal().string();
  fs::remove(r.dir / "LAW.TPT");
  Outcome bad = r.vuk({"check", r.tb()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(contains(bad.out, full + "/LAW.TPT: missing")) << bad.out;

  // Named relative to the working directory, the paths still come out whole.
  Call c;
  // The child inherits the working directory of the test, so fs::current_path() here is the
  // directory vuk resolves this name against.
  c.args = {"check", "nothere/LAW"};
  Outcome gone = r.vuk(c);
  EXPECT_EQ(gone.status, 2);
  EXPECT_TRUE(contains(gone.err, fs::current_path().string() + "/nothere/LAW.VUK")) << gone.err;
  EXPECT_EQ(lines(gone.err), 1u);
  EXPECT_EQ(gone.out, "");

  // D.VUK exists but is a directory and cannot be read as a text file. That must give 2, as for a
  // missing file, and not 1, which stands for a textbase that was read and found inconsistent.
  fs::create_directory(r.dir / "D.VUK");
  Outcome dir = r.vuk({"check", r.tb("D")});
  EXPECT_EQ(dir.status, 2) << dir.err;
}

TEST(VukCareful, CheckReportsTextsDamagedInTheTextFileAsTheirOwnFinding) {
  Rig r;
  // Indexed as they stand, the damaged text and the stray bytes are in no
  // index: only the text file shows them.
  r.build("LAW", R"({"texts": [
      {"id": 1, "keywords": ["fine"], "body": "A sound text."},
      {"hex": "41 42 43"},
      {"id": 2, "body": ["A stray ", {"hex": "ff"}, " byte."]},
      {"id": 3, "body": "Sound again."}]})",
          {"--index"});
  Outcome o = r.vuk({"check", r.tb()});
  EXPECT_EQ(o.status, 1) << o.out;
  const std::string vuk_file = fs::absolute(r.dir / "LAW.VUK").lexically_normal().string();
  // The 3 bytes are the hex entry 41 42 43 between the texts 1 and 2. They are reported apart from
  // the damaged text, which is the one with the byte ff inside.
  EXPECT_TRUE(contains(o.out, vuk_file + ": damaged in the text file: 3 bytes at ")) << o.out;
  EXPECT_TRUE(contains(o.out, "belong to no text")) << o.out;
  EXPECT_TRUE(contains(o.out, vuk_file + ": damaged in the text file: the text at ")) << o.out;
  EXPECT_TRUE(contains(o.out, "(current id 2)")) << o.out;
  // The closing bracket ties the pattern to the form "(current id 1)", so this and the next line
  // show that the sound texts on either side of the damage are not blamed.
  EXPECT_FALSE(contains(o.out, "id 1)")) << o.out;
  EXPECT_FALSE(contains(o.out, "id 3)")) << o.out;

  // The regeneration repairs it; nothing damaged is left.
  ASSERT_EQ(r.vuk({"regen", r.tb()}).status, 0);
  Outcome again = r.vuk({"check", r.tb()});
  EXPECT_EQ(again.status, 0) << again.out;
}

TEST(VukCareful, DumpFindsAKeywordInEveryCaseAndSaysWhenNothingMatches) {
  Rig r;
  ASSERT_EQ(r.vuk({"sample", r.tb()}).status, 0);
  ASSERT_EQ(r.vuk({"regen", r.tb(), "--purged-cutoff", "1995-01-01"}).status, 0);
  Outcome reference = r.vuk({"dump", r.tb(), "--keyword", "Rgn_damaged"});
  ASSERT_EQ(reference.status, 0) << reference.err;
  // The stored spelling comes out in lower case although the search was in mixed case. Without
  // this check the comparison below could pass on four equal but useless outputs.
  ASSERT_TRUE(contains(reference.out, "\"rgn_damaged\""));
  for (const char* k : {"RGN_DAMAGED", "rgn_damaged", "Rgn_damaged", "rGN_dAMAGED"}) {
    SCOPED_TRACE(k);
    Outcome o = r.vuk({"dump", r.tb(), "--keyword", k});
    EXPECT_EQ(o.status, 0);
    // The whole output must be the same, not just the matching text, so the spelling that was
    // searched for may not show in it.
    EXPECT_EQ(o.out, reference.out);
  }
  // The raw walk folds the stored keywords the same way.
  Outcome raw = r.vuk({"dump", "--raw", r.tb(), "--keyword", "RGN_PURGED"});
  EXPECT_EQ(raw.status, 0);
  EXPECT_TRUE(contains(raw.out, "\"rgn_purged\"")) << raw.out;

  // Normal, raw and JSON dumps must all tell an empty result by status 1 and one line on standard
  // error. An unreadable command line gives 2 instead.
  struct Case {
    std::vector<std::string> args;
  } none[] = {{{"dump", r.tb(), "--id", "999"}},
              {{"dump", r.tb(), "--keyword", "nosuchword"}},
              {{"dump", "--raw", r.tb(), "--id", "999"}},
              {{"dump", "--json", r.tb(), "--keyword", "nosuchword"}}};
  for (const auto& c : none) {
    SCOPED_TRACE(c.args.back());
    Outcome o = r.vuk(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(contains(o.err, "no text matches")) << o.err;
    EXPECT_EQ(lines(o.err), 1u);
  }
  // The counterpart to id 999 above: an id that exists gives 0, so the 1 comes from the missing
  // match.
  EXPECT_EQ(r.vuk({"dump", r.tb(), "--id", "1"}).status, 0);
}

// ---- replacing a target --------------------------------------------------------

TEST(VukCareful, ARegenerationIntoAnExistingTextbaseNeedsReplace) {
  Rig r;
  // Source and target get a directory each, so that one snapshot shows what happened to the source
  // and the other what happened to the target.
  fs::create_directories(r.dir / "t1");
  fs::create_directories(r.dir / "t2");
  const std::string law = r.tb("t1/LAW"), dest = r.tb("t2/DEST");
  ASSERT_EQ(r.vuk({"sample", law}).status, 0);
  ASSERT_EQ(r.vuk({"sample", dest}).status, 0);
  // Only the target is regenerated, so its snapshot covers all the files that a regeneration
  // makes, not just the sample's.
  ASSERT_EQ(r.vuk({"regen", dest}).status, 0);
  Snapshot t1 = snapshot(r.dir / "t1"), t2 = snapshot(r.dir / "t2");

  Outcome refused = r.vuk({"regen", law, "--to", dest});
  EXPECT_EQ(refused.status, 4);
  EXPECT_EQ(lines(refused.err), 1u) << refused.err;
  EXPECT_TRUE(contains(refused.err, "refused: the textbase " + dest + " exists")) << refused.err;
  EXPECT_TRUE(contains(refused.err, dest + ".VUK")) << refused.err;
  EXPECT_TRUE(contains(refused.err, "--replace")) << refused.err;
  // A refusal has to come before any work: source and target are both compared whole, so an extra
  // file counts as a change too.
  EXPECT_EQ(snapshot(r.dir / "t1"), t1);
  EXPECT_EQ(snapshot(r.dir / "t2"), t2);
  EXPECT_TRUE(r.runtime_empty());

  // The same textbase named another way is no other target.
  EXPECT_EQ(r.vuk({"regen", dest, "--to", r.tb("t2/./DEST")}).status, 0);

  Outcome replaced = r.vuk({"regen", law, "--to", dest, "--replace"});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  // What the source directory keeps: its text file as the backup, nothing else.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(r.dir / "t1")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"LAW.BAK"});
  // The snapshot was taken before the first, refused run, so this also shows that the text went
  // into the backup byte for byte.
  EXPECT_EQ(read_file(r.dir / "t1" / "LAW.BAK"), t1["LAW.VUK"]);
  EXPECT_EQ(r.vuk({"check", dest}).status, 0);

  // A target that does not exist yet needs nothing.
  ASSERT_EQ(r.vuk({"sample", law}).status, 0);
  // The target lies in a directory that already holds another textbase. Only files of the target's
  // own name call for --replace.
  EXPECT_EQ(r.vuk({"regen", law, "--to", r.tb("t2/NEW")}).status, 0);
}

// ---- keys -----------------------------------------------------------------------

// The scrambled key that a text file of the current format holds.
std::vector<uint8_t> stored_key(const fs::path& text_file) {
  // Cuts kKeySize bytes out at a fixed offset without checking the length, so the file must reach
  // at least to kTextKeyOffset + kKeySize.
  auto b = read_file(text_file);
  return std::vector<uint8_t>(b.begin() + kTextKeyOffset, b.begin() + kTextKeyOffset + kKeySize);
}
// Builds the expected stored form by the program's own scramble_key: the key is padded with zero
// bytes to kKeySize and then scrambled in place. The key must not be longer than kKeySize, as the
// copy has no check of its own.
std::vector<uint8_t> scrambled(const std::string& key) {
  std::vector<uint8_t> k(kKeySize, 0);
  std::copy(key.begin(), key.end(), k.begin());
  scramble_key(k.data(), k.size());
  return k;
}

constexpr const char* kKeyed = R"({"name": "LAW", "key": "Opensesame", "texts": [
    {"id": 1, "keywords": ["cave"], "body": "Forty thieves."}]})";

TEST(VukCareful, TheOldKeyMustMatchTheTextbase) {
  Rig r;
  r.build("LAW", kKeyed);
  auto before = read_file(r.dir / "LAW.VUK");
  write_file(r.dir / "wrong", {'s', 'e', 's', 'a', 'm', 'e', '\n'});
  // The same refusal has to come by every way of giving a key. The last case uses the
  // --option=value form and differs from Opensesame in case only, so keys are compared exactly.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"none", {}, {}},
      {"wrong_on_the_command_line", {"--old-key", "sesame", "--new-key", "x"}, {}},
      {"wrong_in_a_file", {"--old-key-file", (r.dir / "wrong").string(), "--new-key", "x"}, {}},
      {"wrong_in_the_environment", {}, {{"VUK_OLD_KEY", "sesame"}, {"VUK_NEW_KEY", "x"}}},
      {"the_case_differs", {"--old-key=OPENSESAME", "--new-key="}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"regen", r.tb()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = r.vuk(args, "", c.env);
    EXPECT_EQ(o.status, 4) << o.err;
    // Without any key given, the refusal says that the textbase has one and
    // how to give it.
    if (std::string(c.name) == "none") {
      EXPECT_TRUE(contains(o.err, "refused: the textbase " + r.tb() + " has an access key, and none was given; give it "
                                  "with --old-key-file FILE"))
          << o.err;
      EXPECT_FALSE(contains(o.err, "does not match")) << o.err;
    } else {
      EXPECT_TRUE(contains(o.err, "refused: the old key does not match this textbase")) << o.err;
    }
    // Nothing may be written before the key is accepted: the text file is unchanged, there is no
    // backup, and the private directory is gone. Every case relies on this, as all of them use the
    // one textbase.
    EXPECT_EQ(read_file(r.dir / "LAW.VUK"), before);
    EXPECT_FALSE(fs::exists(r.dir / "LAW.BAK"));
    EXPECT_TRUE(r.runtime_empty());
  }
}

TEST(VukCareful, DamagedKeyBytesDoNotBarTheRepair) {
  Rig r;
  r.build("LAW", kKeyed);
  auto bytes = read_file(r.dir / "LAW.VUK");
  // Clears bytes 4 to 7 of the stored key, which lie inside the scramble, and leaves the bytes
  // before them as they were.
  std::fill(bytes.begin() + kTextKeyOffset + 4, bytes.begin() + kTextKeyOffset + 8, 0);  // no scramble holds a 0
  write_file(r.dir / "LAW.VUK", bytes);
  Outcome o = r.vuk({"regen", r.tb()});
  EXPECT_EQ(o.status, 0) << o.err;
  // No new key was named either, so the repaired text file holds the stored form of an empty key,
  // not Opensesame.
  EXPECT_EQ(stored_key(r.dir / "LAW.VUK"), scrambled(""));
}

// A flipped bit in the stored scramble matches no key: every run is refused
// until --old-key-unchecked lets the regeneration repair the textbase, with
// a warning.
TEST(VukCareful, AFlippedBitInTheStoredKeyIsRepairedWithOldKeyUnchecked) {
  for (const char* key : {"", "Opensesame"}) {
    SCOPED_TRACE(key);
    Rig r;
    r.build("LAW", *key ? kKeyed : R"({"texts": [{"id": 1, "body": "no key"}]})");
    auto bytes = read_file(r.dir / "LAW.VUK");
    bytes[kTextKeyOffset + 3] ^= 0x10;
    // The flip may give 0: a byte of 0x10 becomes 0x00. A zero byte is the other kind of damage,
    // which the test above expects to be repaired without a key, so 0x01 takes its place. That
    // still differs from the byte before the flip, which was 0x10.
    if (bytes[kTextKeyOffset + 3] == 0) bytes[kTextKeyOffset + 3] = 0x01;
    write_file(r.dir / "LAW.VUK", bytes);
    // Old and new are the same key, so the repair is meant to keep it; the check of the stored key
    // below depends on that.
    const std::map<std::string, std::string> keys = {{"VUK_OLD_KEY", key}, {"VUK_NEW_KEY", key}};
    Outcome refused = r.vuk({"regen", r.tb()}, "", keys);
    EXPECT_EQ(refused.status, 4) << refused.err;
    EXPECT_TRUE(contains(refused.err, "--old-key-unchecked lets a regeneration repair it")) << refused.err;
    if (!*key) {
      // For the textbase built without a key, damage in the stored form looks like a key that
      // nobody gave. The message must still show the way to a repair.
      Outcome unkeyed = r.vuk({"regen", r.tb()});
      EXPECT_EQ(unkeyed.status, 4) << unkeyed.err;
      EXPECT_TRUE(contains(unkeyed.err, "has an access key, and none was given")) << unkeyed.err;
      EXPECT_TRUE(contains(unkeyed.err, "--old-key-unchecked lets a regeneration repair it")) << unkeyed.err;
    }
    // Compared with the damaged bytes, not the built ones: the refused runs must leave even the
    // damage as it is.
    EXPECT_EQ(read_file(r.dir / "LAW.VUK"), bytes);

    Outcome o = r.vuk({"regen", r.tb(), "--old-key-unchecked"}, "", keys);
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_TRUE(contains(o.err, "vuk regen: warning: --old-key-unchecked: the old key is not checked")) << o.err;
    EXPECT_TRUE(contains(o.err, "which does not match it")) << o.err;
    EXPECT_EQ(stored_key(r.dir / "LAW.VUK"), scrambled(key));
    EXPECT_EQ(r.vuk({"check", r.tb()}).status, 0);
    // Repaired, the textbase takes its key as before, unchecked no more.
    EXPECT_EQ(r.vuk({"regen", r.tb()}, "", keys).status, 0);
  }
}

TEST(VukCareful, AKeyChangesOnlyWhenTheNewKeyIsNamed) {
  Rig r;
  r.build("LAW", kKeyed);
  // The right old key alone would leave the textbase without its key.
  Outcome o = r.vuk({"regen", r.tb()}, "", {{"VUK_OLD_KEY", "Opensesame"}});
  // The old key is right, so this refusal is about the missing new key. Leaving it out does not
  // count as asking for the key to be removed.
  EXPECT_EQ(o.status, 4);
  EXPECT_TRUE(contains(o.err, "would remove the access key")) << o.err;
  EXPECT_FALSE(fs::exists(r.dir / "LAW.BAK"));

  // Keys from files (the first line; CR LF is a line end too) and from the environment.
  write_file(r.dir / "old", {'O', 'p', 'e', 'n', 's', 'e', 's', 'a', 'm', 'e', '\r', '\n', 'x', '\n'});
  // The key file holds "Opensesame", CR LF and then a line with "x". The run succeeds only if
  // neither the CR nor the second line becomes part of the key.
  o = r.vuk({"regen", r.tb(), "--old-key-file", (r.dir / "old").string()}, "", {{"VUK_NEW_KEY", "Abracadabra"}});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(contains(o.err, "warning")) << o.err;
  EXPECT_EQ(stored_key(r.dir / "LAW.VUK"), scrambled("Abracadabra"));

  // The key kept: the same key named as new.
  o = r.vuk({"regen", r.tb()}, "", {{"VUK_OLD_KEY", "Abracadabra"}, {"VUK_NEW_KEY", "Abracadabra"}});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(stored_key(r.dir / "LAW.VUK"), scrambled("Abracadabra"));

  // An explicit empty key removes it; given on the command line, with a warning.
  o = r.vuk({"regen", r.tb(), "--old-key", "Abracadabra", "--new-key", ""});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(contains(o.err, "warning: a key on the command line can be seen by other users")) << o.err;
  EXPECT_EQ(stored_key(r.dir / "LAW.VUK"), scrambled(""));
  // Without a key, nothing is asked and nothing warned.
  o = r.vuk({"regen", r.tb()});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(contains(o.err, "warning")) << o.err;
}

TEST(VukCareful, AnAppendEnciphersWithTheKeyOfItsTarget) {
  Rig r;
  r.build("LAW", kKeyed);
  // Old and new key are equal, so the regenerated target is still keyed when the append comes to
  // it.
  ASSERT_EQ(r.vuk({"regen", r.tb()}, "", {{"VUK_OLD_KEY", "Opensesame"}, {"VUK_NEW_KEY", "Opensesame"}}).status, 0);
  r.build("NEW", R"({"texts": [{"id": 1, "body": "An open text."}]})");
  auto before = snapshot(r.dir.path());
  Outcome o = r.vuk({"append", r.tb("NEW"), r.tb()});
  EXPECT_EQ(o.status, 4);
  EXPECT_TRUE(contains(o.err, "the new key does not match the target textbase")) << o.err;
  // The snapshot covers both textbases, so the refused append may change neither its source nor
  // its target.
  EXPECT_EQ(snapshot(r.dir.path()), before);
  o = r.vuk({"append", r.tb("NEW"), r.tb()}, "", {{"VUK_NEW_KEY", "Opensesame"}});
  EXPECT_EQ(o.status, 0) << o.err;
  // Both textbases number their single text 1. The appended one is found as id 2, in the clear,
  // which shows that it was enciphered with the key by which the target is read.
  EXPECT_TRUE(contains(r.vuk({"dump", r.tb(), "--id", "2"}).out, "An open text."));
}

TEST(VukCareful, AKeyNeverAppearsInAnyOutputOrLeftoverFile) {
  Rig r;
  // Both have 12 characters, within the limit of 16, and are unlikely to occur in the files by
  // chance. Twice the old key makes 24 and gives the case of a key that is too long.
  const std::string old_key = "Qx7OldSecret", new_key = "Zq9NewSecret";
  r.build("LAW", std::string(R"({"name": "LAW", "key": ")") + old_key +
                     R"(", "texts": [{"id": 1, "keywords": ["k"], "body": "text"}]})");
  std::string all;
  // Gathers all output in one string, so that a single search at the end covers each run that was
  // passed to it.
  auto keep = [&](const Outcome& o) { all += o.out + o.err; };
  const std::string tb = r.tb();
  // Mistakes around a key: none repeats it.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"dump", tb, "--old-key", old_key},
           {"regen", tb, "--old-key", "--new-key", new_key},
           {"regen", tb, new_key, "--old-key", old_key},
           {"regen", tb, "--old-key=" + old_key, "--bogus", new_key},
           {"regen", tb, "--new-key", new_key, "--purged-cutoff", "1995-02-30"},
           {"regen", tb, "--old-key", old_key + old_key, "--new-key", new_key},
           {"regen", tb, "--old-key", "wrong", "--new-key", new_key},
           {"regen", tb, "--to", r.tb("LAW"), "--old-key", old_key, "--new-key", new_key, "extra"},
       }) {
    Outcome o = r.vuk(args);
    // Every mistake has to fail for another reason too: the first completed run below gives
    // old_key as the old key, so none of these may have changed it.
    EXPECT_NE(o.status, 0);
    keep(o);
  }
  // Runs that complete, with every way of giving the keys.
  Outcome o = r.vuk({"regen", tb, "--old-key", old_key, "--new-key", new_key});
  ASSERT_EQ(o.status, 0) << o.err;
  keep(o);
  // Written without a line end, so here the end of the file ends the key. The keys change places
  // from run to run, since each run must name as old the key that the run before it stored.
  write_file(r.dir / "k1", std::vector<uint8_t>(new_key.begin(), new_key.end()));
  o = r.vuk({"regen", tb, "--old-key-file", (r.dir / "k1").string()}, "", {{"VUK_NEW_KEY", old_key}});
  ASSERT_EQ(o.status, 0) << o.err;
  keep(o);
  o = r.vuk({"regen", tb, "--yes"}, "", {{"VUK_OLD_KEY", old_key}, {"VUK_NEW_KEY", new_key}});
  ASSERT_EQ(o.status, 0) << o.err;
  keep(o);
  // The test itself put the plain key into this file, and the search below would find it there.
  fs::remove(r.dir / "k1");
  EXPECT_FALSE(contains(all, old_key)) << all;
  EXPECT_FALSE(contains(all, new_key)) << all;
  // Takes in the backup and the text file as well as the runtime directory; a key may lie there in
  // its scrambled form only.
  std::string files = everything_under(r.dir.path()) + everything_under(r.runtime.path());
  EXPECT_FALSE(contains(files, old_key));
  EXPECT_FALSE(contains(files, new_key));
  EXPECT_TRUE(r.runtime_empty());
}

// A terminal for vuk's standard input: the prompt is read without echo.
TEST(VukCareful, AKeyIsAskedWithoutEchoOnATerminal) {
  Rig r;
  r.build("LAW", kKeyed);
  // Opens the master side of a pseudo-terminal. What the test writes here reaches vuk as typed
  // keys, and what vuk prints, along with any echo by the terminal, is read back here.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // Copied at once, because ptsname returns a buffer that a later call may overwrite.
  std::string slave_name = ptsname(master);
  pid_t pid = fork();
  if (pid == 0) {
    // Starts a session without a controlling terminal, so that vuk is cut off from the terminal
    // the tests were started on and has the pseudo-terminal in its place.
    setsid();
    int slave = open(slave_name.c_str(), O_RDWR);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    close(slave);
    close(master);
    unsetenv("VUK_OLD_KEY");
    unsetenv("VUK_NEW_KEY");
    setenv("XDG_RUNTIME_DIR", r.runtime.str().c_str(), 1);
    // --yes: vukregen runs in line mode, so that the test needs no screen.
    execl(kVuk.c_str(), kVuk.c_str(), "regen", r.tb().c_str(), "--yes", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  // Reads until the text has turned up anywhere in what was seen so far; a text that is already
  // there returns at once. It gives false after 20 seconds of silence or when the terminal has
  // ended.
  auto read_until = [&](const std::string& what) {
    char buf[4096];
    while (!contains(seen, what)) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return false;
      ssize_t n = read(master, buf, sizeof buf);
      // On Linux, reading the master fails with an error once the last slave descriptor is closed,
      // so a negative count is the usual end here and not a fault.
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  // The prompt has to be seen before anything is typed: keys that arrive while the echo is still
  // on would be shown by the terminal and fail the test.
  ASSERT_TRUE(read_until("Access key of " + r.tb() + ": ")) << seen;
  // The carriage return is what the Enter key sends, and the terminal turns it into a newline. 10
  // letters and the return make 11 bytes; Abracadabra makes 12.
  ASSERT_EQ(write(master, "Opensesame\r", 11), 11);
  ASSERT_TRUE(read_until("New access key of ")) << seen;
  ASSERT_EQ(write(master, "Abracadabra\r", 12), 12);
  ASSERT_TRUE(read_until("again: ")) << seen;
  ASSERT_EQ(write(master, "Abracadabra\r", 12), 12);
  // Waits for a text that is not expected to come, so the call reads on until the terminal ends
  // and its false result is ignored.
  read_until("\x04never");  // to its end
  close(master);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << seen;
  EXPECT_FALSE(contains(seen, "Opensesame")) << seen;
  EXPECT_FALSE(contains(seen, "Abracadabra")) << seen;
  // Shows that the run went on to write the textbase, so the missing keys in the output do not
  // come from a run that stopped early.
  EXPECT_TRUE(contains(seen, "Pass 3 - writing")) << seen;
  EXPECT_EQ(stored_key(r.dir / "LAW.VUK"), scrambled("Abracadabra"));
}

// A stop signal at the prompt for a key, or the end of the input there,
// stops vuk as a stopped run (exit 3), the echo given back and nothing changed.
TEST(VukCareful, AStopAtTheKeyPromptIsAStoppedRunWithTheEchoBack) {
  for (const char* stop : {"\x03", "\x04", "\x1c"}) {
    SCOPED_TRACE(static_cast<int>(stop[0]));
    Rig r;
    r.build("LAW", kKeyed);
    const auto before = read_file(r.dir / "LAW.VUK");
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave_name = ptsname(master);
    pid_t pid = fork();
    if (pid == 0) {
      setsid();
      int slave = open(slave_name.c_str(), O_RDWR);
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      close(slave);
      close(master);
      unsetenv("VUK_OLD_KEY");
      unsetenv("VUK_NEW_KEY");
      setenv("XDG_RUNTIME_DIR", r.runtime.str().c_str(), 1);
      execl(kVuk.c_str(), kVuk.c_str(), "regen", r.tb().c_str(), "--yes", static_cast<char*>(nullptr));
      _exit(127);
    }
    std::string seen;
    auto read_until = [&](const std::string& what) {
      char buf[4096];
      while (!contains(seen, what)) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) return false;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) return false;
        seen.append(buf, static_cast<size_t>(n));
      }
      return true;
    };
    ASSERT_TRUE(read_until("Access key of " + r.tb() + ": ")) << seen;
    // The test's own descriptor keeps the slave open when vuk closes its copies, so the terminal
    // settings can still be asked for. O_NOCTTY keeps it from becoming the terminal of the test
    // process.
    int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    ASSERT_EQ(write(master, stop, 1), 1);
    // The echo is looked at once the last message has arrived, since before that vuk may still
    // have it switched off.
    read_until("nothing was changed\r\n");
    // The echo is back on the terminal before vuk ends.
    struct termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    // Must come before reading to the end: while the test holds a slave descriptor, the master
    // sees no end and the read would run into its 20 seconds.
    close(slave);
    read_until("\x04never");
    close(master);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st)) << seen;
    EXPECT_EQ(WEXITSTATUS(st), 3) << seen;
    EXPECT_TRUE(t.c_lflag & ECHO) << seen;
    EXPECT_TRUE(contains(seen, "vuk regen: stopped: ")) << seen;
    EXPECT_EQ(read_file(r.dir / "LAW.VUK"), before);
    EXPECT_TRUE(r.runtime_empty());
  }
}

// ---- answers ----------------------------------------------------------------------

TEST(VukCareful, YesAndNoAnswerEveryQuestion) {
  Rig r;
  // An old format: the run asks whether to convert it.
  r.build("LAW", R"({"version": 1, "texts": [{"id": 1, "body": "old format"}]})");
  auto before = read_file(r.dir / "LAW.VUK");
  // Standard input says the opposite of the option, here and in the run with --yes below. The
  // outcome shows that the option answered and the input was not used.
  Outcome no = r.vuk({"regen", r.tb(), "--no"}, "y\n");
  EXPECT_EQ(no.status, 3) << no.err;
  EXPECT_TRUE(contains(no.err, "The input file must be converted")) << no.err;
  // The account says first that nothing changed, then the question and who answered it.
  EXPECT_EQ(no.out.find("Nothing of the textbase changed: the run ended before it replaced any file.\n"),
            no.out.find('\n') + 1)
      << no.out;
  EXPECT_TRUE(contains(no.out, "Question: \"The input file must be converted to a new file format")) << no.out;
  EXPECT_TRUE(contains(no.out, "Answer: no (given by vuk, --no).\n")) << no.out;
  EXPECT_FALSE(contains(no.out, "Texts written")) << no.out;
  EXPECT_EQ(read_file(r.dir / "LAW.VUK"), before);
  Outcome yes = r.vuk({"regen", r.tb(), "--yes"}, "n\n");
  EXPECT_EQ(yes.status, 0) << yes.err;
  // The backup shows that the conversion was carried out, not just that the question was passed.
  EXPECT_TRUE(fs::exists(r.dir / "LAW.BAK"));
  EXPECT_TRUE(r.runtime_empty());
}

// ---- the private directory ---------------------------------------------------------

unsigned long long start_time(pid_t pid) {
  // Field 2 of this file is the command name in brackets, which may itself hold spaces and
  // brackets, so counting starts after the last ")" with field 3. Field 22 is the start time in
  // clock ticks since boot. If the file cannot be read, the text is empty and the result is 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(s.substr(s.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) return std::stoull(field);
  return 0;
}

TEST(VukCareful, DirectoriesLeftByAKilledVukAreWipedAtTheNextStart) {
  Rig r;
  // The child ends at once and is reaped, which leaves an id that belonged to a process and no
  // longer does.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const pid_t self = getpid();
  auto leave = [&](const std::string& name) {
    fs::create_directory(r.runtime / name);
    write_file(r.runtime / name / "VUK.RGD", std::vector<uint8_t>(370, 'K'));
  };
  // The names have the form vuk-PID-START.SUFFIX. An owner counts as alive only when both its id
  // and its start time fit a running process.
  const std::string gone = "vuk-" + std::to_string(dead) + "-12345.abcdef";
  const std::string reused = "vuk-" + std::to_string(self) + "-1.abcdef";  // the id came back, the owner did not
  // The test process stands in for a running vuk: its id and its true start time are both in the
  // name, so this directory must stay.
  const std::string alive = "vuk-" + std::to_string(self) + "-" + std::to_string(start_time(self)) + ".abcdef";
  const std::string other = "other-" + std::to_string(dead) + "-1.abcdef";
  for (const auto& n : {gone, reused, alive, other}) leave(n);
  // The textbase does not exist, so the check itself fails with 2. The wiping has to happen at the
  // start, whatever becomes of the command.
  Outcome o = r.vuk({"check", r.tb("NONE")});
  EXPECT_EQ(o.status, 2);
  EXPECT_FALSE(fs::exists(r.runtime / gone));
  EXPECT_FALSE(fs::exists(r.runtime / reused));
  EXPECT_TRUE(fs::exists(r.runtime / alive));
  EXPECT_TRUE(fs::exists(r.runtime / other));
}

TEST(VukCareful, WithoutARuntimeDirectoryTheKeysGoToSharedMemory) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  Rig r;
  ASSERT_EQ(r.vuk({"sample", r.tb()}).status, 0);
  // Seen while the run asks its question: the parameter file lies in /dev/shm.
  r.build("OLD", R"({"version": 1, "texts": [{"id": 1, "body": "old format"}]})");
  std::string where;
  Call c;
  c.args = {"regen", r.tb("OLD")};
  // Set to empty, not left out: a variable missing here would be inherited from the environment of
  // the tests.
  c.env = {{"XDG_RUNTIME_DIR", ""}};
  c.on_line = [&](pid_t pid, const std::string&) {
    for (const auto& e : fs::directory_iterator("/dev/shm"))
      if (e.path().filename().string().rfind("vuk-" + std::to_string(pid) + "-", 0) == 0 &&
          fs::exists(e.path() / "VUK.RGD"))
        where = e.path().string();
    return true;
  };
  c.input = "n\n";
  // The refusal is held back until on_line has looked into /dev/shm. Given at once, it could let
  // the run end and clean up before the directory was seen.
  c.hold_input = true;
  Outcome o = run(c);
  EXPECT_EQ(o.status, 3) << o.err;
  // Needed before the next check, which would also hold if no directory had ever been found.
  EXPECT_FALSE(where.empty()) << o.out;
  EXPECT_FALSE(fs::exists(where));
}

// ---- signals ---------------------------------------------------------------------

// A textbase large enough that a run is still in Pass 1 when a signal sent
// at its title arrives.
struct Large {
  Rig r;
  std::vector<uint8_t> text;
  Large() {
    // About 20000 times 2000 bytes, some 40 million in all. The fixed seed is there to give each
    // test the same textbase.
    Outcome s = r.vuk({"synth", r.tb(), "--texts", "20000", "--avg-bytes", "2000", "--seed", "5"});
    // EXPECT and not ASSERT, since a constructor cannot use the ASSERT macros.
    EXPECT_EQ(s.status, 0) << s.err;
    text = read_file(r.dir / "LAW.VUK");
  }
};

// The child of a process, from the parent ids in /proc.
pid_t child_of(pid_t parent) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // Only the entries whose names are all digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = s.rfind(')');
    // A process may end between the listing and the reading. Its text is then empty, no bracket is
    // found, and the search goes on.
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 1));
    std::string state;
    long ppid = 0;
    // After the bracketed name come the state and then the parent id, fields 3 and 4. The first
    // process with the right parent is returned.
    if (rest >> state >> ppid && ppid == parent) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

TEST(VukCareful, StopSignalsArePassedOnAndTheRunEndsCleanly) {
  Large big;
  struct Case {
    int sig;
    bool to_vukregen;  // else to vuk alone, not to its process group
    const char* says;
  } cases[] = {
      {SIGTERM, false, "stopped: SIGTERM reached vuk and was passed on to vukregen"},
      {SIGINT, false, "stopped: SIGINT reached vuk and was passed on to vukregen"},
      {SIGHUP, false, "stopped: SIGHUP reached vuk and was passed on to vukregen"},
      {SIGTERM, true, "stopped: a signal stopped vukregen"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.says);
    // One signal per case, sent at the title line of Pass 1. The flag also shows below that the
    // title came at all; otherwise the checks would judge a run that nobody had stopped.
    bool sent = false;
    Call c;
    c.args = {"regen", big.r.tb()};
    c.on_line = [&](pid_t pid, const std::string& line) {
      if (!sent && line.rfind("Pass 1 - scanning", 0) == 0) {
        // A positive id reaches that one process and not its group. A signal to vuk alone
        // therefore stops vukregen only if vuk passes it on.
        kill(k.to_vukregen ? child_of(pid) : pid, k.sig);
        sent = true;
      }
      return true;
    };
    Outcome o = big.r.vuk(c);
    ASSERT_TRUE(sent) << o.out;
    EXPECT_EQ(o.status, 3) << o.out << o.err;
    EXPECT_TRUE(contains(o.out, "Run stopped by a signal.")) << o.out;
    EXPECT_TRUE(contains(o.err, k.says)) << o.err;
    EXPECT_EQ(lines(o.err), 1u) << o.err;
    EXPECT_FALSE(contains(o.out, "Pass 3 - writing")) << o.out;
    EXPECT_TRUE(big.r.runtime_empty());
    EXPECT_FALSE(fs::exists(big.r.dir / "LAW.BAK"));
    // All four cases share one textbase, so each relies on the one before it having left the text
    // file untouched.
    EXPECT_TRUE(read_file(big.r.dir / "LAW.VUK") == big.text);
  }
}

TEST(VukCareful, AReaderThatGoesAwayStopsTheRunAndTheKeysGoWithIt) {
  Large big;
  Call c;
  c.args = {"regen", big.r.tb()};
  c.on_line = [](pid_t, const std::string&) { return false; };  // head -1
  Outcome o = big.r.vuk(c);
  // The runs before this one left SIGPIPE ignored in the test process, and vuk inherits that. It
  // can end by this signal only if it puts the default action back itself.
  EXPECT_EQ(o.signal, SIGPIPE) << o.status << o.err;
  EXPECT_TRUE(big.r.runtime_empty());
  EXPECT_FALSE(fs::exists(big.r.dir / "LAW.BAK"));
  EXPECT_TRUE(read_file(big.r.dir / "LAW.VUK") == big.text);
}

}  // namespace
}  // namespace vuk::test
