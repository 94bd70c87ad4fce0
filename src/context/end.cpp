#include "context/end.h"

#include "console/console.h"
#include "host/host.h"
#include "messages/messages.h"

namespace vuk {

namespace {

// An append that ends early gives the target textbase back as it was: every
// file it appends to is cut back to its length at the start of the run (a
// file no longer than that is left as it is) and flushed to the disk; then
// the run's marks file goes. Where a file cannot be cut back or flushed, the
// marks file stays, and the next run on the target cuts it back. A
// completed append has settled its files and its marks in the run sequence.
void settle_append_targets(Io& r, bool completed) {
  bool settled = !completed;
  for (const auto& m : r.append_marks) {
    if (completed || m.length < 0) continue;
    const int h = r.files.open(m.path, OpenMode::read_only);
    const int64_t length = r.files.length(h);
    r.files.close(h);
    if (length < 0) {
      settled = false;
      continue;
    }
    if (length > m.length && !r.files.truncate(m.path, m.length)) settled = false;
    if (!r.files.sync_file(m.path)) settled = false;
  }
  if (settled && !r.append_marks_path.empty() && r.files.remove(r.append_marks_path) == 0) {
    r.files.sync_directory(r.append_marks_dir);
    r.append_marks_path.clear();
  }
  r.append_marks.clear();
}

// What a run added to the lost-and-found goes again when it ends before its
// result is committed: the file is cut back to its length before the run,
// or removed when the run made it.
void take_back_lost_found(Io& r) {
  LostFound& lf = r.lost;
  lf.notes.clear();
  if (lf.settled || lf.start_length < 0) return;
  bool cut = lf.created ? r.files.remove(lf.path) == 0 || r.files.kind(lf.path) == FileKind::none
                        : r.files.truncate(lf.path, lf.start_length) && r.files.sync_file(lf.path);
  // Where the file could not be cut back, its marks stay for the next run.
  if (cut && !lf.marks_path.empty() && r.files.remove(lf.marks_path) == 0) {
    r.files.sync_directory(directory_part(lf.marks_path));
    lf.marks_path.clear();
  }
  lf.start_length = -1;
}

}  // namespace

void end_run(Io& r, RunOutcome why) {
  if (r.outcome == RunOutcome::none) r.outcome = why;
  if (r.drop_workfile) r.drop_workfile();
  r.files.close_all();
  settle_append_targets(r, r.outcome == RunOutcome::completed);
  take_back_lost_found(r);
  r.files.release_locks();
  restore_progress_area(r);
  throw RunEnded{};
}

void fatal_error(Io& r, const char* message) {
  if (r.end_message.empty()) r.end_message = message;
  if (r.observer) r.observer->fatal(r, message);
  show_notice(r, message);
  end_run(r, RunOutcome::fatal);
}

void fail_disk_write(Io& r) { end_with(r, Problem::kDiskFull); }
void fail_no_memory(Io& r) { end_with(r, Problem::kNoMemory); }

void end_with(Io& r, ProblemOf<ProblemKind::ends_run> problem) { fatal_error(r, problem.text()); }
void end_with(Io& r, ProblemOf<ProblemKind::ends_run> problem, const std::string& detail) {
  const std::string message = std::string(problem.text()) + "  " + detail;
  fatal_error(r, message.c_str());
}
bool ask(Io& r, ProblemOf<ProblemKind::question> problem) {
  const bool yes = ask_yes_no(r, problem.text());
  // A stop signal during the question stops the run as it stops a pass,
  // never as the answer no (nor as what follows a no, such as no room).
  if (stop_requested()) end_run(r, RunOutcome::escaped);
  return yes;
}
void notice(Io& r, ProblemOf<ProblemKind::notice> problem) { show_notice(r, problem.text()); }

int open_source_text(RunState& r) {
  int h = r.files.open(r.config().input_text_path, OpenMode::read_only);
  if (h < 0) end_with(r, Problem::kCantOpenInput);
  return h;
}

}  // namespace vuk
