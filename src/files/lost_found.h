// The lost-and-found of a textbase, NAME.LOF in its text directory (the
// target's): a text file that every run adds to and none rewrites. A text a
// run leaves out for what it is (damaged and not repaired, without a usable
// id, an older copy set aside, a tempsaved text not written back) and every
// stretch of the input text file outside the texts go there, their bytes
// unchanged, so that the next run's backup cannot take them away. Texts the
// cut-off dates prune do not: the user asked for them to go.
//
// The run notes what it leaves out where it decides so (note_lost); the
// notes are copied into the file in batches, the last before the finish
// (settle_lost_found). A run that ends before its result is committed cuts
// the file back to its length before the run (end_run does). For one that
// dies, that length is on the disk before the first byte goes in: an
// append keeps it with its own marks (NAME.APM), which the next run takes
// back; a regeneration in NAME.LOM beside the file, with its copy stamp.
// The next regeneration cuts the file back to it (undo_stopped_lost_found)
// unless the new set of that run is in place or is being completed; the
// marks go where the result is committed (commit_lost_found): once the
// backup is made, from which a stopped finish is completed, or once the new
// set bears its names.
#pragma once

#include <cstdint>
#include <string>

#include "observer/observer.h"

namespace vuk {

struct Io;
struct RunState;

// The index of a file notes come from, for note_lost.
uint16_t lost_source(Io& r, const std::string& dos_name);

// Notes `length` bytes at `at` of source (length -1: up to its end) as left
// out. When many notes are held, they go to the file at once.
void note_lost(RunState& r, LostWhy why, uint16_t source, int64_t at, int64_t length, uint16_t old_id);
// A stretch of the input text file between texts, [from, to); one that
// follows a text noted head_unreadable is that text's body and joins it.
void note_outside(RunState& r, uint16_t source, int64_t from, int64_t to);

// Copies the notes still held into the file, flushes it (and its directory
// when this run made it) to the disk, and tells the observer what was added.
// Ends the run with the disk notice when it cannot, or with the read notice
// when the bytes cannot be read; the input is still whole then.
void settle_lost_found(RunState& r);

// The marks of a regeneration (RunConfig::lost_found_marks_path): their removal where the run's
// result is committed (a failure leaves them, and the next run, finding the
// new set in place, removes them), and what the next run does with marks a
// regeneration that died left: the file cut back to the length they hold,
// then the marks removed. A failure ends the run with the disk notice (the
// read notice for marks that cannot be read), nothing cut.
void commit_lost_found(RunState& r);
void undo_stopped_lost_found(RunState& r);

// The size of the marks file: 8 bytes "VUKLOM" 0x01 0x00, the copy stamp (4),
// the length (8, signed; -1: the run made the file) and the FNV-1a 64 hash of
// the 20 bytes before it, cut to 4 bytes; little-endian.
inline constexpr size_t kLostMarksSize = 24;

}  // namespace vuk
