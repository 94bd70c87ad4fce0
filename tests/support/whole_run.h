// One whole run in this process, as the main application starts one: the
// parameter block written into a directory and the run started on it. Every
// test that runs the whole program goes through here.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "console/memory_platform.h"
#include "context/state.h"
#include "format/format.h"
#include "run/run.h"
#include "support/fixtures.h"

namespace vuk::test {

// How a whole run ended, and what it did on the way.
struct WholeRun {
  int status = -1;  // main_entry's exit status
  RunOutcome outcome = RunOutcome::none;
  std::string message;             // the notice that ended it
  std::vector<std::string> shown;  // every notice and question, in order
  long writes = 0;
  long opens = 0;
  long opens_before_finish = -1;
  long polls = 0;
  ScanCounts after_pass1;
  IndexCounts after_pass2;
  bool workfile_left = false;  // VUK.rg$ still in the directory
};

// Writes p as dir/VUK.RGD and runs the program on dir. setup sees the fresh
// platform and run state first (keys to answer with, a copy stamp, faults).
inline WholeRun run_whole(const std::filesystem::path& dir, const ParamBlock& p,
                          const std::function<void(MemoryPlatform&, RunState&)>& setup = {}) {
  write_param_file(dir, p);
  MemoryPlatform platform;
  RunState r(platform);
  if (setup) setup(platform, r);
  WholeRun out;
  out.status = main_entry(r, {dir.string()});
  out.outcome = r.outcome;
  out.message = r.end_message;
  out.shown = r.shown;
  out.writes = r.files.writes;
  out.opens = r.files.opens;
  out.opens_before_finish = r.opens_before_finish;
  out.polls = platform.polls;
  out.after_pass1 = r.scan_shown;
  out.after_pass2 = r.index_shown;
  out.workfile_left = std::filesystem::exists(dir / "VUK.rg$");
  return out;
}

// The notices and questions of a run in one line, each in brackets.
inline std::string shown_line(const WholeRun& run) {
  std::string out;
  for (const auto& m : run.shown) out += "[" + m + "]";
  return out;
}

// Answers every question yes (count of them waiting).
inline void answer_yes(MemoryPlatform& platform, int count = 32) {
  for (int i = 0; i < count; ++i) platform.keys.push_back('y');
}

}  // namespace vuk::test
