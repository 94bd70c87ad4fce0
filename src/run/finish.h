// The finish of a regeneration: backup, renaming, removal of stale files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "format/format.h"
#include "host/file_layer.h"
#include "workfile/tempsaved_plan.h"

namespace vuk {

struct Io;
struct RunState;
struct TempsavedPlan;

// The new set flushed to the disk, the backup made, then complete_finish.
// input: the input text file's header as Pass 1 read it.
void finish_regeneration(RunState& r, const TempsavedPlan& tempsaved, const FileHeader& input);
// From the backup on: the new files take their names (the text file last),
// then what is stale goes, the tempsaved files of the plan whose texts were
// written back among it. It finds the rest of its work in the files alone,
// so it also completes the finish of a run that was stopped inside it (with
// an empty plan). input: the header of the input textbase's text file.
void complete_finish(RunState& r, const TempsavedPlan& tempsaved, const FileHeader& input);
// Removes the files of the input textbase (whose text file's header is
// input) matching pattern, but the backup, "VU%" files and the new files
// (keep: what they are on the disk).
void remove_stale_files(RunState& r, const std::string& pattern, const std::vector<FileLayer::FileId>& keep,
                        const FileHeader& input);
// True when a regeneration into these names was stopped inside its finish:
// the backup is a second name of the input text file (or of the old text
// file, swapped out under the temporary name), and a new text file of one
// copy bears the temporary or the target name. Takes that copy's stamp, and
// returns the input's header for complete_finish; nullopt when none was.
std::optional<FileHeader> find_interrupted_finish(RunState& r);

// One new file and the name it takes, and how it took it.
struct FinishMove {
  std::string from, to;
  enum How { none, moved, swapped, replaced } how = none;
};
// The files matching pattern with the reference header's copy stamp, each
// with its name under new_base.
std::vector<FinishMove> plan_moves(Io& r, const std::string& pattern, const std::string& new_base,
                                   const FileHeader& reference);

}  // namespace vuk
