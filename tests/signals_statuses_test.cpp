// Signals, core files and what a run's statuses and messages say: a stop
// signal at a question stops the run as a signal, no process that holds a
// key leaves a core file, every message means to vuk what the problem table
// says, a report that cannot be written is said to be missing, a tempsaved
// file without a text has its reason, and the backup is deleted only where
// that makes the room the run then uses.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/memory_platform.h"
#include "context/state.h"
#include "host/host.h"
#include "messages/messages.h"
#include "report/report_writer.h"
#include "run/run.h"
#include "run/space.h"
#include "scan/pass1.h"
#include "support/fixtures.h"
#include "support/report_lines.h"
#include "workfile/slot_records.h"

namespace vuk {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using test::read_file;
using test::read_report;
using test::TempDir;
using test::write_file;

const std::string kVuk = std::string(VUK_BINARY_DIR) + "/vuk";
// How long a test waits for what it expects, in milliseconds (a sanitizer
// build on a loaded machine is slow); a wait ends as soon as it is there.
constexpr int kPatience = 60000;

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Lets the core file size limit go as high as it may, so that a core the
// process dumped would be seen in its working directory.
void allow_cores() {
  struct rlimit l;
  if (getrlimit(RLIMIT_CORE, &l) != 0) return;
  l.rlim_cur = l.rlim_max;
  setrlimit(RLIMIT_CORE, &l);
}

// A program started with its standard streams on pipes (its input held open
// until wait), in a process group of its own, in the given working directory
// and with cores allowed.
class Started {
 public:
  Started(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& cwd) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      allow_cores();
      for (const char* v : {"VUKREGEN_REPORT", "VUK_OLD_KEY", "VUK_NEW_KEY"}) unsetenv(v);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    fds_[0] = out[0];
    fds_[1] = err[0];
  }
  ~Started() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, fds_[0], fds_[1]})
      if (fd >= 0) close(fd);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  pid_t pid() const { return pid_; }

  // Reads standard output and error until `what` stands in either.
  bool wait_for(const std::string& what) {
    const auto until = Clock::now() + std::chrono::milliseconds(kPatience);
    while (!contains(out, what) && !contains(err, what)) {
      if (!read_some(until)) return contains(out, what) || contains(err, what);
    }
    return true;
  }

  // Closes the input, reads both outputs to their end and waits: the wait
  // status, or -1 when the program did not end in time.
  int wait() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    const auto until = Clock::now() + std::chrono::milliseconds(kPatience);
    while (read_some(until)) {
    }
    while (Clock::now() < until) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return st;
      }
      usleep(10000);
    }
    return -1;
  }

  std::string out, err;

 private:
  // False at the end of both outputs or at the time limit.
  bool read_some(Clock::time_point until) {
    if (fds_[0] < 0 && fds_[1] < 0) return false;
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (left <= 0) return false;
    pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (poll(p, 2, left) <= 0) return false;
    for (int k = 0; k < 2; ++k) {
      if (fds_[k] < 0 || !(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds_[k], buf, sizeof buf);
      if (n <= 0) {
        close(fds_[k]);
        fds_[k] = -1;
        continue;
      }
      (k == 0 ? out : err).append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int fds_[2] = {-1, -1};
};

// The "Max core file size" limits of a running process, as /proc shows them
// ("0 0" when both are 0).
std::string core_limits_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max core file size", 0) != 0) continue;
    std::istringstream fields(line.substr(std::strlen("Max core file size")));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "(no limits for " + std::to_string(pid) + ")";
}

// The child of a process, from the parent ids in /proc; -1 for none.
pid_t child_of(pid_t parent) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == parent) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// A textbase whose text file header is damaged, so that vukregen asks
// whether to go on before it writes anything; its parameter block carries a
// new key, as the runs that the keys must not leak from.
void write_asking_textbase(const fs::path& dir) {
  test::TextBuilder t("LAW");
  t.record(0x72, 1, "first text").record(0x72, 2, "second text");
  std::memcpy(t.bytes.data(), "XYZ", 3);
  write_file(dir / "LAW.VUK", t.bytes);
  ParamBlock p = test::make_params(dir.string(), "LAW");
  std::memcpy(p.new_key.data(), "Opensesame", 10);
  test::write_param_file(dir, p);
}

// The lines of a report with the event given.
std::vector<json> events(const std::vector<json>& report, const std::string& event) {
  std::vector<json> out;
  for (const json& j : report)
    if (j.value("event", "") == event) out.push_back(j);
  return out;
}

// A tmpfs of `size` mounted at dir for the life of the object (needs root).
class TmpfsMount {
 public:
  TmpfsMount(const fs::path& dir, const char* size) : dir_(dir) {
    fs::create_directories(dir_);
    const std::string options = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount(dir_.c_str());
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

// ---- keys stay out of core files ----------------------------------------------------

TEST(CoreFiles, TheGuardMakesTheProcessUndumpableWithNoCoreLimitToRaise) {
  TempDir cwd;
  pid_t pid = fork();
  if (pid == 0) {
    allow_cores();
    if (chdir(cwd.path().c_str()) != 0) _exit(10);
    if (!keep_out_of_core_files()) _exit(11);
    if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) _exit(12);
    struct rlimit l;
    if (getrlimit(RLIMIT_CORE, &l) != 0 || l.rlim_cur != 0 || l.rlim_max != 0) _exit(13);
    // The hard limit is 0 too: nothing the process runs later can raise it.
    l.rlim_cur = l.rlim_max = 1 << 20;
    if (geteuid() != 0 && setrlimit(RLIMIT_CORE, &l) == 0) _exit(14);
    signal(SIGABRT, SIG_DFL);
    abort();
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(st)) << "exit " << WEXITSTATUS(st);
  EXPECT_EQ(WTERMSIG(st), SIGABRT);
  EXPECT_FALSE(WCOREDUMP(st));
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

// vukregen waits at a question with the keys of VUK.RGD in memory: the
// kernel holds it to no core at all, and a crash there dumps none.
TEST(CoreFiles, AVukregenHoldingKeysLeavesNoCoreWhenItCrashes) {
  TempDir tb, cwd;
  write_asking_textbase(tb.path());
  Started v({VUKREGEN_BINARY, tb.str()}, {}, cwd.path());
  ASSERT_TRUE(v.wait_for(msg::kInputDamaged)) << v.out << v.err;
  EXPECT_EQ(core_limits_of(v.pid()), "0 0");
  kill(v.pid(), SIGABRT);
  const int st = v.wait();
  ASSERT_NE(st, -1);
  EXPECT_FALSE(WIFSIGNALED(st) && WCOREDUMP(st));
  EXPECT_TRUE(fs::is_empty(cwd.path())) << fs::directory_iterator(cwd.path())->path();
}

// Ctrl-\ at vuk's own prompt for a key: vuk stops (exit 3), with the
// terminal's echo given back and no core holding what was typed.
TEST(CoreFiles, CtrlBackslashAtTheKeyPromptGivesTheTerminalBackAndLeavesNoCore) {
  TempDir dir, runtime, cwd;
  const std::string tb = (dir / "LAW").string();
  test::Result built = test::run_shell(kVuk + " build - " + tb,
                                       R"({"name": "LAW", "key": "Opensesame", "texts": [{"id": 1, "body": "x"}]})");
  ASSERT_EQ(built.status, 0) << built.err;
  const auto before = read_file(dir / "LAW.VUK");
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave_name = ptsname(master);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int slave = open(slave_name.c_str(), O_RDWR);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    close(slave);
    close(master);
    if (chdir(cwd.path().c_str()) != 0) _exit(126);
    allow_cores();
    unsetenv("VUK_OLD_KEY");
    unsetenv("VUK_NEW_KEY");
    setenv("XDG_RUNTIME_DIR", runtime.str().c_str(), 1);
    execl(kVuk.c_str(), kVuk.c_str(), "regen", tb.c_str(), "--yes", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  auto read_until = [&](const std::string& what) {
    char buf[4096];
    while (!contains(seen, what)) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, kPatience) <= 0) return false;
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(read_until("Access key of ")) << seen;
  ASSERT_TRUE(read_until(": ")) << seen;
  ASSERT_EQ(write(master, "Opens", 5), 5);
  ASSERT_EQ(write(master, "\x1c", 1), 1);  // Ctrl-\: SIGQUIT to the foreground
  read_until("\x04never");                 // to its end
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  struct termios modes {};
  ASSERT_EQ(tcgetattr(master, &modes), 0);
  close(master);
  // A stop at the prompt is a stopped run, as a stop signal during the run is.
  ASSERT_TRUE(WIFEXITED(st)) << seen;
  EXPECT_EQ(WEXITSTATUS(st), 3) << seen;
  EXPECT_TRUE(contains(seen, "vuk regen: stopped: SIGQUIT at the prompt for a key; nothing was changed")) << seen;
  EXPECT_TRUE(fs::is_empty(cwd.path()));
  EXPECT_TRUE(modes.c_lflag & ECHO) << "echo left off";
  EXPECT_FALSE(contains(seen, "Opens")) << seen;
  EXPECT_TRUE(fs::is_empty(runtime.path()));
  EXPECT_EQ(read_file(dir / "LAW.VUK"), before);
}

// ---- a stop signal at a question ---------------------------------------------------------

// Each stop signal at a question, SIGQUIT (Ctrl-\) among them, in line mode
// through the binary: the run says it was stopped, writes nothing, leaves no
// core, and its report records a signal, not the answer no.
TEST(StopSignals, AtAQuestionStopTheRunAsASignalWithTheInputWhole) {
  for (int sig : {SIGQUIT, SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir tb, out, cwd;
    write_asking_textbase(tb.path());
    const test::Snapshot before = test::snapshot(tb.path());
    Started v({VUKREGEN_BINARY, tb.str()}, {{"VUKREGEN_REPORT", (out / "r.jsonl").string()}}, cwd.path());
    ASSERT_TRUE(v.wait_for(msg::kInputDamaged)) << v.out << v.err;
    kill(v.pid(), sig);
    const int st = v.wait();
    ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(contains(v.out, msg::kStoppedBySignal)) << v.out;
    EXPECT_EQ(test::snapshot(tb.path()), before);  // no workfile, backup or new set
    EXPECT_TRUE(fs::is_empty(cwd.path()));

    const std::vector<json> report = read_report(out / "r.jsonl");
    const std::vector<json> questions = events(report, "question");
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0]["message"], msg::kInputDamaged);
    EXPECT_EQ(questions[0]["answer"], "signal");
    const std::vector<json> end = events(report, "end");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0]["outcome"], "escaped");
    EXPECT_EQ(end[0]["signal"], true);
  }
}

// vuk passes SIGQUIT on like the other stop signals; a Ctrl-\ reaches vuk
// and vukregen at once. Neither may dump a core while the run lasts.
TEST(StopSignals, VukPassesSigquitOnAndNeitherProcessMayDumpACore) {
  TempDir dir, runtime, cwd;
  const std::string tb = (dir / "LAW").string();
  // An old format: the run asks whether to convert it.
  test::Result built = test::run_shell(kVuk + " build - " + tb + " --version 1",
                                       R"({"texts": [{"id": 1, "body": "old format"}]})");
  ASSERT_EQ(built.status, 0) << built.err;
  write_file(dir / "key.txt", {'A', 'b', 'r', 'a', '\n'});
  const auto before = read_file(dir / "LAW.VUK");
  Started v({kVuk, "regen", tb, "--new-key-file", (dir / "key.txt").string()},
            {{"XDG_RUNTIME_DIR", runtime.str()}}, cwd.path());
  ASSERT_TRUE(v.wait_for(msg::kConvertFormat)) << v.out << v.err;
  EXPECT_EQ(core_limits_of(v.pid()), "0 0");
  const pid_t regen = child_of(v.pid());
  ASSERT_GT(regen, 0);
  EXPECT_EQ(core_limits_of(regen), "0 0");
  kill(-v.pid(), SIGQUIT);
  const int st = v.wait();
  ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  EXPECT_EQ(WEXITSTATUS(st), 3) << v.out << v.err;
  EXPECT_TRUE(contains(v.err, "vuk regen: stopped: SIGQUIT reached vuk and was passed on to vukregen")) << v.err;
  EXPECT_TRUE(contains(v.out, msg::kStoppedBySignal)) << v.out;
  EXPECT_EQ(read_file(dir / "LAW.VUK"), before);
  EXPECT_TRUE(fs::is_empty(runtime.path()));
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

// A platform whose every key wait is ended by a stop request, as the
// terminal's is by a signal: the wait returns Esc.
class StoppedAtTheKey : public MemoryPlatform {
 public:
  uint16_t read_key() override {
    request_stop();
    return kKeyEsc;
  }
};

// The backup question before Pass 2, stopped by a signal: a stop, never the
// "no room" that the answer no would lead to. In a child, as a stop request
// lasts for the rest of its process.
TEST(StopSignals, AtTheBackupQuestionIsAStopNotNoRoom) {
  TempDir dir;
  const fs::path report = dir / "r.jsonl";
  write_file(dir / "LAW.BAK", std::vector<uint8_t>(100000, 'b'));
  pid_t pid = fork();
  if (pid == 0) {
    StoppedAtTheKey p;
    p.default_free = 50000;
    RunState r(p);
    r.configure(test::make_config(dir.str(), "LAW", 'a'));
    std::string error;
    auto writer = ReportWriter::open(report.string(), error);
    if (!writer) _exit(20);
    r.observer = writer.get();
    try {
      check_space_before_pass2(r, 100, estimate_with_index(100, 49600));
    } catch (const RunEnded&) {
    }
    writer->run_ended(r);
    _exit(static_cast<int>(r.outcome));
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), static_cast<int>(RunOutcome::escaped));
  const std::vector<json> lines = read_report(report);
  const std::vector<json> questions = events(lines, "question");
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0]["message"], msg::kDeleteBackup);
  EXPECT_EQ(questions[0]["answer"], "signal");
  EXPECT_TRUE(events(lines, "fatal").empty());
  const std::vector<json> end = events(lines, "end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0]["outcome"], "escaped");
  EXPECT_EQ(end[0]["message"], "");
  EXPECT_EQ(end[0]["signal"], true);
  EXPECT_TRUE(fs::exists(dir / "LAW.BAK"));
}

// ---- what each message means to vuk -------------------------------------------------------

// A report of a run that ended with `message`, the failure (when given)
// behind it.
// The report of a run that ended on message, the problem named as the
// writer names it: by the row the message is, or by `problem` when given.
// `named` false: as a report kept from before lines named their problem.
void write_ended_report(const fs::path& p, const std::string& message, const json& failure = nullptr,
                        const char* problem = nullptr, bool named = true) {
  const ProblemRow* row = find_problem(message);
  const std::string name = problem ? problem : row ? row->name : "";
  json run = {{"event", "run"}, {"format", 1}, {"mode", "r"}, {"regenerate", true}, {"param_bytes", 370}};
  json fatal = {{"event", "fatal"}, {"message", message}};
  if (named) fatal["problem"] = name;
  if (!failure.is_null()) fatal["failure"] = failure;
  json end = {{"event", "end"}, {"outcome", "fatal"}, {"message", message}, {"signal", false}};
  if (named) end["problem"] = name;
  std::ofstream out(p);
  out << run.dump() << "\n" << fatal.dump() << "\n" << end.dump() << "\n";
}

int status_of(ProblemOutcome o) {
  switch (o) {
    case ProblemOutcome::refused: return 4;
    case ProblemOutcome::out_of_room: return 5;
    case ProblemOutcome::other: return 6;
  }
  return -1;
}

const char* word_of(ProblemOutcome o) {
  switch (o) {
    case ProblemOutcome::refused: return "refused: ";
    case ProblemOutcome::out_of_room: return "out of room: ";
    case ProblemOutcome::other: return "failed: ";
  }
  return "";
}

// Every message that ends a run has the exit status its row of the problem
// table gives, alone or followed by what it names.
TEST(Statuses, EveryMessageThatEndsARunHasTheStatusOfItsTableRow) {
  TempDir dir;
  for (const ProblemRow& row : kProblems) {
    if (row.kind != ProblemKind::ends_run) continue;
    for (const std::string& message : {std::string(row.text), std::string(row.text) + "  /tb/LAW.VUK"}) {
      SCOPED_TRACE(message);
      write_ended_report(dir / "r.jsonl", message);
      test::Result r = test::run_shell(kVuk + " report " + (dir / "r.jsonl").string());
      EXPECT_EQ(r.status, status_of(row.outcome)) << r.out << r.err;
      EXPECT_TRUE(contains(r.err, std::string("vuk report: ") + word_of(row.outcome) + message)) << r.err;
    }
    // The status goes by the problem the report names, whatever the words.
    const std::string reworded = std::string("In other words: ") + row.text;
    SCOPED_TRACE(reworded);
    write_ended_report(dir / "r.jsonl", reworded, nullptr, row.name);
    test::Result r = test::run_shell(kVuk + " report " + (dir / "r.jsonl").string());
    EXPECT_EQ(r.status, status_of(row.outcome)) << r.out << r.err;
    // A report kept from before lines named their problem: by its message.
    write_ended_report(dir / "r.jsonl", row.text, nullptr, nullptr, false);
    r = test::run_shell(kVuk + " report " + (dir / "r.jsonl").string());
    EXPECT_EQ(r.status, status_of(row.outcome)) << r.out << r.err;
  }
}

// A report kept from before its lines named their problem (the same format
// 1, without "problem") is read by its messages, as it was then: the run
// that ended on one has its row's status, and the notice of too many texts
// still fails a run that completed.
TEST(Statuses, AReportWithoutProblemNamesIsReadByItsMessages) {
  TempDir dir;
  const json run = {{"event", "run"}, {"format", 1}, {"mode", "r"}, {"regenerate", true}, {"param_bytes", 370}};
  auto status_of_report = [&](const std::vector<json>& lines) {
    {
      std::ofstream out(dir / "r.jsonl");
      for (const json& l : lines) out << l.dump() << "\n";
    }
    return test::run_shell(kVuk + " report " + (dir / "r.jsonl").string());
  };
  for (const ProblemRow& row : kProblems) {
    if (row.kind != ProblemKind::ends_run) continue;
    for (const std::string& message : {std::string(row.text), std::string(row.text) + "  /tb/LAW.VUK"}) {
      SCOPED_TRACE(message);
      test::Result r = status_of_report(
          {run, {{"event", "fatal"}, {"message", message}},
           {{"event", "end"}, {"outcome", "fatal"}, {"message", message}, {"signal", false}}});
      EXPECT_EQ(r.status, status_of(row.outcome)) << r.out << r.err;
      EXPECT_TRUE(contains(r.err, std::string("vuk report: ") + word_of(row.outcome) + message)) << r.err;
    }
  }
  test::Result r = status_of_report({run, {{"event", "notice"}, {"message", msg::kTooManyTexts}},
                                     {{"event", "end"}, {"outcome", "completed"}, {"message", ""}, {"signal", false}}});
  EXPECT_EQ(r.status, 6) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, std::string("vuk report: failed: ") + msg::kTooManyTexts)) << r.err;
}

// A failed write is out of room only when the disk was full (or its cause
// is not known); the report's failure says which.
TEST(Statuses, AFailedWriteIsOutOfRoomOnlyWhenTheDiskWasFull) {
  TempDir dir;
  const struct {
    int error;
    int status;
  } cases[] = {{ENOSPC, 5}, {EDQUOT, 5}, {0, 5}, {EACCES, 6}, {EROFS, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    write_ended_report(dir / "r.jsonl", msg::kDiskFull,
                       {{"call", "write"}, {"path", "/tb/LAW$.VUK"}, {"errno", c.error}, {"error", "e"}});
    test::Result r = test::run_shell(kVuk + " report " + (dir / "r.jsonl").string());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(contains(r.err, "(write /tb/LAW$.VUK: e)")) << r.err;
  }
}

// A report without its end line does not tell how the run ended.
TEST(Statuses, AReportWithoutItsEndIsIncompleteNotAnOutcome) {
  TempDir dir;
  {
    std::ofstream out(dir / "r.jsonl");
    out << R"({"event":"run","format":1,"mode":"r","regenerate":true})" << "\n"
        << R"({"event":"pass","pass":1})" << "\n";
  }
  test::Result r = test::run_shell(kVuk + " report " + (dir / "r.jsonl").string());
  EXPECT_EQ(r.status, 6);
  EXPECT_TRUE(contains(r.out, "The run's report is incomplete: it has no end, so how the run ended is not known"))
      << r.out;
  EXPECT_TRUE(contains(r.err, "vuk report: failed: the run's report is incomplete")) << r.err;
}

// The text file past the 2 GiB the offsets hold is refused, through vuk.
TEST(Statuses, ATextFileTooLargeToIndexIsARefusal) {
  TempDir dir, runtime;
  const std::string tb = (dir / "LAW").string();
  ASSERT_EQ(test::run_shell(kVuk + " sample " + tb).status, 0);
  fs::resize_file(dir / "LAW.VUK", (int64_t{1} << 31) + 100);  // sparse
  test::Result r = test::run_shell("XDG_RUNTIME_DIR=" + runtime.str() + " " + kVuk + " regen " + tb + " --yes");
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, std::string("vuk regen: refused: ") + msg::kTextFileTooLarge)) << r.err;
  EXPECT_FALSE(fs::exists(dir / "LAW.BAK"));
}

// ---- a report that cannot be written ------------------------------------------------------

TEST(Reports, ADirectoryAtTheReportsNameIsSaidAndTheRunGoesOn) {
  TempDir dir, out;
  const std::string tb = (dir / "LAW").string();
  ASSERT_EQ(test::run_shell(kVuk + " sample " + tb).status, 0);
  test::write_param_file(dir.path(), test::make_params(dir.str(), "LAW"));
  fs::create_directory(out / "r.jsonl");
  test::Result r =
      test::run_shell("VUKREGEN_REPORT=" + (out / "r.jsonl").string() + " " + VUKREGEN_BINARY + " " + dir.str());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.err, "vukregen: no report: " + (out / "r.jsonl").string() + ": " + std::strerror(EISDIR)))
      << r.err;
  EXPECT_TRUE(fs::is_empty(out / "r.jsonl"));
  EXPECT_FALSE(fs::exists(out / "r.jsonl.part"));
  EXPECT_TRUE(fs::exists(dir / "LAW.BAK")) << "the run went through";
}

TEST(Reports, AReportTheDiskHasNoRoomForIsSaidAndNoneIsLeft) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  TempDir dir, work;
  TmpfsMount full(work / "full", "4k");
  if (!full.mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here";
  const std::string tb = (dir / "LAW").string();
  ASSERT_EQ(test::run_shell(kVuk + " sample " + tb).status, 0);
  test::write_param_file(dir.path(), test::make_params(dir.str(), "LAW"));
  const fs::path report = work / "full" / "r.jsonl";
  test::Result r = test::run_shell("VUKREGEN_REPORT=" + report.string() + " " + VUKREGEN_BINARY + " " + dir.str());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.err, "vukregen: the report was not written: " + report.string() + ".part: " +
                                  std::strerror(ENOSPC)))
      << r.err;
  EXPECT_TRUE(fs::is_empty(work / "full"));
  EXPECT_TRUE(fs::exists(dir / "LAW.BAK")) << "the run went through";
}

// vuk's private directory on a file system too full for the report: the
// account says the report is missing instead of guessing from the files.
TEST(Reports, VukSaysTheReportIsMissingRatherThanGuessAnOutcome) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  TempDir dir, work;
  // Room for VUK.RGD and the workfile, a page each, and no more.
  TmpfsMount runtime(work / "runtime", "8k");
  if (!runtime.mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here";
  const std::string tb = (dir / "LAW").string();
  ASSERT_EQ(test::run_shell(kVuk + " sample " + tb).status, 0);
  test::Result r =
      test::run_shell("XDG_RUNTIME_DIR=" + (work / "runtime").string() + " " + kVuk + " regen " + tb + " --yes");
  EXPECT_EQ(r.status, 6) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "The run's report is missing, so what the run did is not known (exit status 6).")) << r.out;
  EXPECT_TRUE(contains(r.err, "vukregen: the report was not written: ")) << r.err;
  EXPECT_TRUE(contains(r.err, "vuk regen: failed: the run's report is missing, so how the run ended is not known"))
      << r.err;
  EXPECT_TRUE(fs::is_empty(work / "runtime"));
  EXPECT_TRUE(fs::exists(dir / "LAW.BAK")) << "the run itself went through";
}

// A FIFO planted at the report's partial name is no file to write through:
// it loses the name, and the run neither waits for a reader nor fails.
TEST(Reports, AFifoAtThePartialNameDoesNotHoldTheRunUp) {
  TempDir dir, out, cwd;
  const std::string tb = (dir / "LAW").string();
  ASSERT_EQ(test::run_shell(kVuk + " sample " + tb).status, 0);
  test::write_param_file(dir.path(), test::make_params(dir.str(), "LAW"));
  const fs::path report = out / "r.jsonl";
  ASSERT_EQ(mkfifo((report.string() + ".part").c_str(), 0600), 0);
  Started v({VUKREGEN_BINARY, dir.str()}, {{"VUKREGEN_REPORT", report.string()}}, cwd.path());
  const int st = v.wait();
  ASSERT_NE(st, -1) << "the run hung";
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(v.err, "");
  EXPECT_TRUE(fs::is_regular_file(report));
  EXPECT_FALSE(fs::exists(report.string() + ".part"));
  const std::vector<json> end = events(read_report(report), "end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0]["outcome"], "completed");
}

// ---- a tempsaved file without a text -------------------------------------------------------

// A text file and two tempsaved files with no text: one empty, one only a header.
void write_textbase_with_empty_tempsaved(const fs::path& dir) {
  test::TextBuilder t("LAW");
  t.record(0x72, 1, "first text").record(0x72, 2, "second text");
  write_file(dir / "LAW.VUK", t.bytes);
  write_file(dir / "LAW._01", {});
  write_file(dir / "LAW._02", test::header_bytes(kIndexFileType, "LAW", 0x01020304));
}

TEST(EmptyTempsaved, TheReportGivesEachFileWithoutATextItsReason) {
  TempDir dir, out;
  write_textbase_with_empty_tempsaved(dir.path());
  test::write_param_file(dir.path(), test::make_params(dir.str(), "LAW"));
  MemoryPlatform platform;
  for (int i = 0; i < 8; ++i) platform.keys.push_back('y');  // the empty file's header is no header
  RunState r(platform);
  std::string error;
  auto writer = ReportWriter::open((out / "r.jsonl").string(), error);
  ASSERT_TRUE(writer) << error;
  r.observer = writer.get();
  r.tally = &writer->tally;
  main_entry(r, {dir.str()});
  ASSERT_EQ(r.outcome, RunOutcome::completed) << r.end_message;

  const std::vector<json> report = read_report(out / "r.jsonl");
  std::map<std::string, int64_t> no_text;
  for (const json& j : events(report, "tempsaved_no_text"))
    no_text[fs::path(j["path"].get<std::string>()).filename().string()] = j["bytes"].get<int64_t>();
  EXPECT_EQ(no_text, (std::map<std::string, int64_t>{{"LAW._01", 0}, {"LAW._02", 18}}));
  EXPECT_TRUE(events(report, "restored").empty());
  EXPECT_TRUE(events(report, "not_restored").empty());
  size_t removed = 0;
  for (const json& j : events(report, "removed")) removed += j["done"] == true;
  EXPECT_EQ(removed, 2u);
}

TEST(EmptyTempsaved, VuksAccountSaysTheFileHoldsNoText) {
  TempDir dir, runtime;
  write_textbase_with_empty_tempsaved(dir.path());
  test::Result r =
      test::run_shell("XDG_RUNTIME_DIR=" + runtime.str() + " " + kVuk + " regen " + (dir / "LAW").string() + " --yes");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Tempsaved files without a text: 2.\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "  " + (dir / "LAW._01").string() + ": the file is empty; its file removed\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "  " + (dir / "LAW._02").string() + ": the file holds only its header; its file removed\n"))
      << r.out;
  EXPECT_FALSE(contains(r.out, "Tempsaved texts carried over")) << r.out;
  EXPECT_FALSE(contains(r.out, "not written back")) << r.out;
}

// ---- the backup is deleted only where that makes the room --------------------------------

// Free space faked per drive (text_drive, by default "/T", and "/I");
// deleting the backup gives `freed` bytes back to the text drive.
class RoomPlatform : public MemoryPlatform {
 public:
  std::string text_drive = "/T";
  std::string backup_host;
  uint32_t freed = 0;
  uint32_t free_space(const std::string& dir) override {
    uint32_t v = MemoryPlatform::free_space(dir);
    if (dir.rfind(text_drive, 0) == 0 && !fs::exists(backup_host)) v += freed;
    return v;
  }
};

enum class Lies { text_drive, other_drive, input_link };
enum class Ends { goes_on, no_room };

struct RoomCase {
  const char* what;
  int pass;
  bool shared;         // the index files on the text drive
  uint32_t estimate;   // as the check finds it (before Pass 2: without the 4 bytes a text)
  uint32_t text_free;
  uint32_t index_free;  // when not shared
  int64_t backup;       // its length
  Lies lies;
  Ends ends;
  std::vector<const char*> asked;
  bool deleted;
};

void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.what; }

class BackupRoom : public ::testing::TestWithParam<RoomCase> {};

// n = 100 throughout: 22 bytes a text are 2,200, 16 are 1,600; before Pass 2
// an estimate of 49,600 is an E of 50,000. Every question is answered yes.
TEST_P(BackupRoom, IsMadeOnlyWhereTheRunThenUsesIt) {
  const RoomCase& c = GetParam();
  TempDir src;
  RoomPlatform p;
  p.free_bytes["/T"] = c.text_free;
  p.free_bytes["/I"] = c.index_free;
  if (!c.shared) p.other_drive.push_back("/I");
  if (c.lies == Lies::other_drive) p.other_drive.push_back(src.str());
  RunState r(p);
  r.configure(test::make_config(src.str(), "LAW", 'a', [&](ParamBlock& b) {
    test::set_location(b.target_locations.text_location, "/T/tb");
    test::set_location(b.target_locations.index_location, c.shared ? "/T/idx" : "/I/idx");
  }));
  const fs::path input = src / "LAW.VUK";
  p.backup_host = (src / "LAW.BAK").string();
  write_file(input, std::vector<uint8_t>(static_cast<size_t>(c.backup), 't'));
  if (c.lies == Lies::input_link) {
    fs::create_hard_link(input, p.backup_host);
  } else {
    write_file(p.backup_host, std::vector<uint8_t>(static_cast<size_t>(c.backup), 'b'));
  }
  if (c.lies == Lies::text_drive) p.freed = static_cast<uint32_t>(c.backup);
  for (int i = 0; i < 4; ++i) p.keys.push_back('Y');
  Ends ended = Ends::goes_on;
  try {
    if (c.pass == 2) {
      check_space_before_pass2(r, 100, estimate_with_index(100, c.estimate));
    } else {
      check_space_before_pass3(r, c.estimate, 100);
    }
  } catch (const RunEnded&) {
    EXPECT_EQ(r.outcome, RunOutcome::fatal);
    EXPECT_EQ(r.end_message, msg::kNoRoom);
    ended = Ends::no_room;
  }
  EXPECT_EQ(ended, c.ends);
  std::vector<std::string> asked(c.asked.begin(), c.asked.end());
  if (ended == Ends::no_room) asked.push_back(msg::kNoRoom);
  EXPECT_EQ(r.shown, asked);
  EXPECT_EQ(!fs::exists(p.backup_host), c.deleted);
}

const char* const kDel = msg::kDeleteBackup;
const char* const kWarn = msg::kMayNotBeEnoughRoom;

INSTANTIATE_TEST_SUITE_P(
    Cases, BackupRoom,
    ::testing::Values(
        // Before Pass 2, the text drive short of E.
        RoomCase{"p2 backup on another drive", 2, true, 49600, 40000, 0, 20000, Lies::other_drive, Ends::no_room, {},
                 false},
        RoomCase{"p2 backup reaches E but not the index least", 2, true, 49600, 45000, 0, 7199, Lies::text_drive,
                 Ends::no_room, {}, false},
        RoomCase{"p2 backup reaches E and exactly the index least", 2, true, 49600, 45000, 0, 7200, Lies::text_drive,
                 Ends::goes_on, {kDel, kWarn}, true},
        RoomCase{"p2 index drive short whatever the backup", 2, false, 49600, 40000, 2199, 20000, Lies::text_drive,
                 Ends::no_room, {}, false},
        RoomCase{"p2 index drive holds its least", 2, false, 49600, 40000, 2200, 20000, Lies::text_drive,
                 Ends::goes_on, {kDel, kWarn}, true},
        RoomCase{"p2 backup is the input text file", 2, true, 49600, 40000, 0, 20000, Lies::input_link, Ends::no_room,
                 {}, false},
        // Before Pass 2, index room at most 62 bytes a text on a shared drive.
        RoomCase{"p2 tight, backup on another drive", 2, true, 49600, 54000, 0, 3000, Lies::other_drive,
                 Ends::goes_on, {kWarn}, false},
        RoomCase{"p2 tight, empty backup", 2, true, 49600, 54000, 0, 0, Lies::text_drive, Ends::goes_on, {kWarn},
                 false},
        RoomCase{"p2 tight, backup is the input text file", 2, true, 49600, 54000, 0, 3000, Lies::input_link,
                 Ends::goes_on, {kWarn}, false},
        RoomCase{"p2 tight, backup on the drive", 2, true, 49600, 54000, 0, 3000, Lies::text_drive, Ends::goes_on,
                 {kDel}, true},
        // Before Pass 3.
        RoomCase{"p3 backup reaches E but not the pointers", 3, true, 50000, 45000, 0, 6599, Lies::text_drive,
                 Ends::no_room, {}, false},
        RoomCase{"p3 backup reaches E and the pointers", 3, true, 50000, 45000, 0, 6600, Lies::text_drive,
                 Ends::goes_on, {kDel}, true},
        RoomCase{"p3 index drive short whatever the backup", 3, false, 50000, 40000, 1599, 20000, Lies::text_drive,
                 Ends::no_room, {}, false},
        RoomCase{"p3 pointers short, backup on another drive", 3, true, 50000, 51000, 0, 5000, Lies::other_drive,
                 Ends::no_room, {}, false},
        RoomCase{"p3 pointers short, backup on the drive", 3, true, 50000, 51000, 0, 5000, Lies::text_drive,
                 Ends::goes_on, {kDel}, true}),
    [](const ::testing::TestParamInfo<RoomCase>& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// A whole regeneration answered yes throughout, its text drive short of the
// estimate with a backup beside the input: a backup one byte short of the
// room the run needs is kept and the run ends without room; one that gives
// exactly that room is deleted and the run completes.
TEST(BackupRoomWholeRun, TheBackupGoesOnlyWhenTheRunThenCompletes) {
  TempDir sized;
  test::TextBuilder t("LAW");
  for (uint16_t id = 1; id <= 20; ++id) t.record(0x72, id, "text number " + std::to_string(id));
  // The estimate and the count of a run with ample room.
  write_file(sized / "LAW.VUK", t.bytes);
  test::write_param_file(sized.path(), test::make_params(sized.str(), "LAW"));
  int64_t estimate = 0, n = 0;
  {
    MemoryPlatform p;
    RunState r(p);
    main_entry(r, {sized.str()});
    ASSERT_EQ(r.outcome, RunOutcome::completed) << r.end_message;
    n = r.scan_shown.texts;
  }
  {
    // The estimate the checks reckon with: Pass 1's over the same input.
    MemoryPlatform p;
    RunState r(p);
    r.configure(test::make_config(sized.str(), "LAW"));
    SlotRecords w;
    w.handle = r.files.open(r.config().workfile_path, OpenMode::create);
    w.created = true;
    ScanResult found;
    run_pass1(r, w, found);
    drop_workfile(r.files, w, r.config().workfile_path);
    ASSERT_EQ(found.text_count, n);
    estimate = estimate_with_index(found.text_count, found.space_estimate);
  }
  ASSERT_GT(n, 0);
  for (int64_t spare : {int64_t{-1}, int64_t{0}}) {
    SCOPED_TRACE(spare);
    TempDir dir;
    write_file(dir / "LAW.VUK", t.bytes);
    const int64_t free_before = estimate - 10;
    const int64_t backup = 10 + 22 * n + spare;
    const std::vector<uint8_t> backup_bytes(static_cast<size_t>(backup), 'b');
    write_file(dir / "LAW.BAK", backup_bytes);
    test::write_param_file(dir.path(), test::make_params(dir.str(), "LAW"));
    // The text drive of a real run is the directory itself.
    RoomPlatform p;
    p.text_drive = dir.str();
    p.free_bytes["/"] = static_cast<uint32_t>(free_before);
    p.backup_host = (dir / "LAW.BAK").string();
    p.freed = static_cast<uint32_t>(backup);
    for (int i = 0; i < 8; ++i) p.keys.push_back('y');
    RunState r(p);
    main_entry(r, {dir.str()});
    if (spare < 0) {
      EXPECT_EQ(r.outcome, RunOutcome::fatal);
      EXPECT_EQ(r.end_message, msg::kNoRoom);
      EXPECT_EQ(r.shown, std::vector<std::string>{msg::kNoRoom});
      EXPECT_EQ(read_file(dir / "LAW.BAK"), backup_bytes);
      EXPECT_EQ(read_file(dir / "LAW.VUK"), t.bytes);
    } else {
      EXPECT_EQ(r.outcome, RunOutcome::completed) << r.end_message;
      EXPECT_EQ(r.shown, (std::vector<std::string>{msg::kDeleteBackup, msg::kMayNotBeEnoughRoom}));
      EXPECT_EQ(read_file(dir / "LAW.BAK"), t.bytes) << "the new backup is the old text file";
    }
  }
}

}  // namespace
}  // namespace vuk
