// The one way out of a run, the problems shown and asked on the way, and
// the one open every pass makes of the input.
#pragma once

#include "context/state.h"
#include "messages/messages.h"

namespace vuk {

// Closes and deletes the workfile, gives an append that did not complete
// its target back (the files cut back to their first lengths and flushed,
// then its marks file removed), restores the screen under the progress box,
// and unwinds to main_entry (which exits with status 0).
[[noreturn]] void end_run(Io& r, RunOutcome why);
// Shows message in the notice box, then end_run.
[[noreturn]] void fatal_error(Io& r, const char* message);
[[noreturn]] void fail_disk_write(Io& r);
[[noreturn]] void fail_no_memory(Io& r);

// The problem's notice, then end_run.
[[noreturn]] void end_with(Io& r, ProblemOf<ProblemKind::ends_run> problem);
// The same, the notice followed by two spaces and detail: what it names.
[[noreturn]] void end_with(Io& r, ProblemOf<ProblemKind::ends_run> problem, const std::string& detail);
// The problem's question; true for yes. A stop signal during it ends the
// run (escaped) instead of answering.
bool ask(Io& r, ProblemOf<ProblemKind::question> problem);
// The problem's notice; the run goes on.
void notice(Io& r, ProblemOf<ProblemKind::notice> problem);

// Opens input_text_path read-only; fatal "Can't open input text file." on failure.
int open_source_text(RunState& r);

}  // namespace vuk
