// The one way out of a run, and the one open every pass makes of the input.
#pragma once

#include "context/state.h"

namespace vuk {

// Closes and deletes the workfile, gives an append's target files their
// state (flushed when the run completed, cut back to their first lengths
// otherwise), restores the screen under the progress box, and unwinds to
// main_entry (which exits with status 0).
[[noreturn]] void end_run(RunState& r, RunOutcome why);
// Shows message in the notice box, then end_run.
[[noreturn]] void fatal_error(RunState& r, const char* message);
[[noreturn]] void fail_disk_write(RunState& r);
[[noreturn]] void fail_no_memory(RunState& r);

// Opens input_text_path read-only; fatal "Can't open input text file." on failure.
int open_source_text(RunState& r);

}  // namespace vuk
