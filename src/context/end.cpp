#include "context/end.h"

#include "console/console.h"
#include "console/messages.h"

namespace vuk {

namespace {

// An append that ends early gives the target textbase back as it was: every
// file it appends to is cut back to its length at the start of the run. At a
// normal end they are flushed to the disk.
void settle_append_targets(RunState& r, bool completed) {
  for (const auto& m : r.append_marks) {
    if (m.length < 0) continue;
    if (completed) {
      r.files.sync_file(m.path);
    } else {
      r.files.truncate(m.path, m.length);
    }
  }
  r.append_marks.clear();
}

}  // namespace

void end_run(RunState& r, RunOutcome why) {
  if (r.outcome == RunOutcome::none) r.outcome = why;
  if (r.workfile_handle >= 0) {
    r.files.close(r.workfile_handle);
    r.workfile_handle = -1;
  }
  // A run that never made the workfile leaves a file of that name alone: it
  // may be another run's.
  if (r.workfile_created) r.files.remove(r.workfile_path);
  r.files.close_all();
  settle_append_targets(r, r.outcome == RunOutcome::completed);
  r.files.release_locks();
  restore_progress_area(r);
  throw RunEnded{};
}

void fatal_error(RunState& r, const char* message) {
  if (r.end_message.empty()) r.end_message = message;
  if (r.observer) r.observer->fatal(r, message);
  show_notice(r, message);
  end_run(r, RunOutcome::fatal);
}

void fail_disk_write(RunState& r) { end_with(r, Problem::kDiskFull); }
void fail_no_memory(RunState& r) { end_with(r, Problem::kNoMemory); }

void end_with(RunState& r, ProblemOf<ProblemKind::ends_run> problem) { fatal_error(r, problem.text()); }
void end_with(RunState& r, ProblemOf<ProblemKind::ends_run> problem, const std::string& detail) {
  const std::string message = std::string(problem.text()) + "  " + detail;
  fatal_error(r, message.c_str());
}
bool ask(RunState& r, ProblemOf<ProblemKind::question> problem) { return ask_yes_no(r, problem.text()); }
void notice(RunState& r, ProblemOf<ProblemKind::notice> problem) { show_notice(r, problem.text()); }

int open_source_text(RunState& r) {
  int h = r.files.open(r.input_text_path, OpenMode::read_only);
  if (h < 0) end_with(r, Problem::kCantOpenInput);
  return h;
}

}  // namespace vuk
