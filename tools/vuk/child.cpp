/*
 * Runs vukregen as a child process while vuk itself stays alive to clean up afterwards. A
 * RunSignals object comes first: its handler notes a stop signal and forwards it to the process id
 * in g_child. run_vukregen then makes the pipes, forks, feeds prepared answers, copies the child's
 * output through while collecting its lines, and reaps the child. The handler and the run meet in
 * g_stop_signal and g_child, which are shared by the whole process, so one run at a time is the
 * limit.
 */
#include "child.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "commands.h"

namespace vuk::tool {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kStopSignalCount = std::size(kStopSignals);

// How many answer lines vuk feeds: more than any run asks.
constexpr int kFedAnswers = 256;

volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_child = 0;

// The first signal stays noted, but later ones are forwarded too: SIGINT followed by SIGTERM
// leaves SIGINT in g_stop_signal and sends both. The test for child > 0 matters because kill with
// id 0 would signal vuk's own process group.
extern "C" void pass_stop_on(int sig) {
  if (g_stop_signal == 0) g_stop_signal = sig;
  pid_t child = static_cast<pid_t>(g_child);
  if (child > 0) kill(child, sig);
}

struct sigaction g_old[kStopSignalCount], g_old_pipe;

// Writes all of data to fd; false when the reader went away or the write failed.
bool write_all_fd(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Storing -1 makes a second call do nothing, so close_all can run after single ends were already
// closed or were never opened.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

RunSignals::RunSignals() {
  g_stop_signal = 0;
  g_child = 0;
  struct sigaction pass {}, ignore {};
  pass.sa_handler = pass_stop_on;
  sigemptyset(&pass.sa_mask);
  // All four stop signals are blocked while the handler runs, so a second one cannot cut in
  // between its test of g_stop_signal and the assignment.
  for (int s : kStopSignals) sigaddset(&pass.sa_mask, s);
  ignore.sa_handler = SIG_IGN;
  for (size_t i = 0; i < kStopSignalCount; ++i) sigaction(kStopSignals[i], &pass, &g_old[i]);
  sigaction(SIGPIPE, &ignore, &g_old_pipe);
}

RunSignals::~RunSignals() {
  g_child = 0;
  for (size_t i = 0; i < kStopSignalCount; ++i) sigaction(kStopSignals[i], &g_old[i], nullptr);
  sigaction(SIGPIPE, &g_old_pipe, nullptr);
}

int RunSignals::stop_signal() const { return g_stop_signal; }

std::string signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    case SIGPIPE: return "SIGPIPE";
    default: return "signal " + std::to_string(sig);
  }
}

// The flush comes before the default action is restored, because raise then ends the process
// without running exit handlers. SIGPIPE is unblocked since a blocked signal would only stay
// pending. The _exit is reached only if raise returns.
void end_by_sigpipe() {
  std::fflush(nullptr);
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);
}

std::string shown_paths(std::string s, const std::vector<std::pair<std::string, std::string>>& shown) {
  for (const auto& [from, to] : shown) {
    if (from.empty()) continue;
    // The search resumes behind the inserted text, so a replacement that contains from is not
    // replaced again: "/a" to "/a/b" turns "/a/x" into "/a/b/x" and stops.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
  }
  return s;
}

Ran run_vukregen(const std::string& exe, const std::string& dir, const std::string& cwd, bool in_terminal,
                 Answers answers, const std::vector<std::pair<std::string, std::string>>& shown) {
  const bool feed = answers != Answers::asked;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if ((feed && pipe(in_pipe) != 0) || (!in_terminal && (pipe(out_pipe) != 0 || pipe(err_pipe) != 0))) {
    close_all();
    throw ToolError("cannot make a pipe");
  }
  // Buffered text goes out before the fork. It thus precedes the child's output, which is passed
  // on with write and bypasses stdio.
  std::fflush(stdout);
  std::fflush(stderr);

  // A stop signal that arrives while the child is made waits until its
  // dispositions are the default ones (in the child) or until its id is
  // known (in vuk), so that it is never lost.
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int s : kStopSignals) sigaddset(&stops, s);
  sigprocmask(SIG_BLOCK, &stops, &before);
  pid_t pid = fork();
  if (pid == 0) {
    // exec resets caught signals to the default but keeps ignored ones, so without this vukregen
    // would inherit the ignored SIGPIPE.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(s, SIG_DFL);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (feed) dup2(in_pipe[0], STDIN_FILENO);
    if (!in_terminal) {
      dup2(out_pipe[1], STDOUT_FILENO);
      dup2(err_pipe[1], STDERR_FILENO);
    }
    // The copies made by dup2 stay open. If the child kept in_pipe[1], its own standard input
    // would never reach end of file.
    for (int* p : {in_pipe, out_pipe, err_pipe})
      for (int k = 0; k < 2; ++k)
        if (p[k] >= 0) close(p[k]);
    // 126 and 127 tell the parent that exec was not reached or failed. _exit leaves stdio buffers
    // and exit handlers inherited from vuk alone.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execl(exe.c_str(), exe.c_str(), dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid > 0) g_child = pid;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) {
    close_all();
    throw ToolError("cannot start vukregen");
  }
  // Catches a signal noted before g_child was set, which the handler could not forward.
  if (g_stop_signal != 0) kill(pid, g_stop_signal);

  Ran ran;
  if (feed) {
    close_fd(in_pipe[0]);
    std::string lines;
    for (int i = 0; i < kFedAnswers; ++i) lines += answers == Answers::yes ? "y\n" : "n\n";
    // Fits in the pipe; a child that ends without reading is no failure.
    write_all_fd(in_pipe[1], lines.data(), lines.size());
    close_fd(in_pipe[1]);
  }
  if (!in_terminal) {
    // While vuk held these write ends, read would never report end of file and the loop below
    // would not finish.
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    struct Stream {
      int from;
      int to;
      std::string pending;
      std::string unshown;  // with `shown`: what came and is not passed on yet
    } streams[2] = {{out_pipe[0], STDOUT_FILENO, {}, {}}, {err_pipe[0], STDERR_FILENO, {}, {}}};
    // With `shown`, output is passed on by the line, its paths shown; a
    // line that waits (a question) goes out once nothing more comes.
    auto pass_on = [&](auto& stream, bool all) {
      // Without all, only whole lines leave: for "a\nbc" rfind gives 1, cut becomes 2, "a\n" is
      // written and "bc" waits.
      size_t cut = all ? stream.unshown.size() : stream.unshown.rfind('\n');
      if (cut == std::string::npos) return;
      if (!all) ++cut;
      const std::string out = shown_paths(stream.unshown.substr(0, cut), shown);
      stream.unshown.erase(0, cut);
      if (!ran.output_closed && !write_all_fd(stream.to, out.data(), out.size())) {
        ran.output_closed = true;
        kill(pid, SIGTERM);
      }
    };
    out_pipe[0] = err_pipe[0] = -1;  // the streams close them
    char buf[4096];
    while (streams[0].from >= 0 || streams[1].from >= 0) {
      pollfd p[2];
      // poll skips a negative descriptor and sets its revents to 0, so a closed stream needs no
      // special entry.
      for (int k = 0; k < 2; ++k) p[k] = {streams[k].from, POLLIN, 0};
      const bool waiting = !streams[0].unshown.empty() || !streams[1].unshown.empty();
      // The 100 ms limit applies only while a partial line is held back; otherwise poll sleeps
      // until output or end of file.
      const int ready = poll(p, 2, waiting ? 100 : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (ready == 0) {
        for (auto& st : streams) pass_on(st, true);
        continue;
      }
      for (int k = 0; k < 2; ++k) {
        if (streams[k].from < 0 || !(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(streams[k].from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          close(streams[k].from);
          streams[k].from = -1;
          continue;
        }
        if (!shown.empty()) {
          streams[k].unshown.append(buf, static_cast<size_t>(n));
          pass_on(streams[k], false);
        } else if (!ran.output_closed && !write_all_fd(streams[k].to, buf, static_cast<size_t>(n))) {
          ran.output_closed = true;
          kill(pid, SIGTERM);
        }
        // Collected lines keep the paths as vukregen printed them, since shown affects only what
        // is passed on. Collecting goes on after output_closed, which also keeps the child from
        // blocking on a full pipe.
        std::string& pending = streams[k].pending;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          ran.lines.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
      }
    }
    for (auto& s : streams) {
      pass_on(s, true);
      if (!s.pending.empty()) ran.lines.push_back(s.pending);
    }
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Cleared because the reaped id may be given to another process, which a later stop signal must
  // not hit.
  g_child = 0;
  close_all();
  ran.stop_signal = g_stop_signal;
  if (WIFSIGNALED(st)) {
    // Passed on before vukregen could note it: it had not begun.
    if (WTERMSIG(st) == ran.stop_signal || (ran.output_closed && WTERMSIG(st) == SIGTERM)) {
      // Status 0 here does not mean completion: the caller has to look at stop_signal and
      // output_closed as well.
      ran.status = 0;
      return ran;
    }
    throw ToolError("vukregen was killed by " + signal_name(WTERMSIG(st)));
  }
  ran.status = WEXITSTATUS(st);
  if (ran.status == 126 || ran.status == 127) throw ToolError("cannot start " + exe);
  return ran;
}

}  // namespace vuk::tool
