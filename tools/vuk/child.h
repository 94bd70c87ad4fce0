// Running vukregen: its output passed through, the questions answered when
// vuk is asked to, and the stop signals that reach vuk passed on to it.
#pragma once

#include <string>
#include <vector>

namespace vuk::tool {

enum class Answers;

// For the life of a run: SIGINT, SIGTERM, SIGHUP and SIGQUIT are noted and
// passed on to the running vukregen instead of ending vuk, which must live
// to remove the keys; SIGPIPE is ignored, so that a
// standard output that goes away shows as a failed write. Make it before
// the private directory, so that no signal can end vuk while that holds a
// key. The dispositions are given back at its end.
class RunSignals {
 public:
  RunSignals();
  ~RunSignals();
  RunSignals(const RunSignals&) = delete;
  RunSignals& operator=(const RunSignals&) = delete;

  // The first stop signal that reached vuk, or 0.
  int stop_signal() const;
};

struct Ran {
  int status = 0;
  // What vukregen printed in line mode, standard output and standard error
  // as the lines came; empty when it ran in the terminal.
  std::vector<std::string> lines;
  // The first of SIGINT, SIGTERM, SIGHUP and SIGQUIT that reached vuk during the
  // run; it was passed on. 0 when none did.
  int stop_signal = 0;
  // vuk's standard output or error went away (a reader such as head ended):
  // the run was asked to stop with SIGTERM, and vuk should end by SIGPIPE
  // once it has cleaned up.
  bool output_closed = false;
};

// Starts exe on the parameter directory dir (from cwd when that is not
// empty) and waits for it. In the terminal it shares vuk's terminal; else it
// runs in line mode with its output passed through vuk. With Answers::yes or
// Answers::no vuk feeds that answer to every question (in line mode).
// Throws ToolError when it cannot be started or dies of an unexpected signal.
// shown: in line mode, directory prefixes to show under another name in
// what vukregen prints (a dry run's scratch copy as the textbase's own).
Ran run_vukregen(const std::string& exe, const std::string& dir, const std::string& cwd, bool in_terminal,
                 Answers answers, const std::vector<std::pair<std::string, std::string>>& shown = {});

// s with every occurrence of each first of `shown` replaced by its second.
std::string shown_paths(std::string s, const std::vector<std::pair<std::string, std::string>>& shown);

// Ends vuk by SIGPIPE, as a writer whose reader went away ends.
[[noreturn]] void end_by_sigpipe();

// "SIGTERM" and the like.
std::string signal_name(int sig);

}  // namespace vuk::tool
