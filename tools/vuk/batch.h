// Many textbases at once: vuk check, vuk regen and vuk dump --summary over
// the textbases, text files and directories named on the command line, one
// after the other or several at a time, ending with one table row per
// textbase.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands.h"

namespace vuk::tool {

enum class BatchCommand { check, regen, dump_summary };

struct BatchOptions {
  BatchCommand command = BatchCommand::check;
  // Textbases (dir/LAW, dir/LAW.VUK, DOS form) and directories, in order.
  std::vector<std::string> names;
  bool recurse = true;  // a directory: every text file below it, else only those in it
  unsigned jobs = 1;    // runs at a time
  bool json = false;    // JSON Lines instead of the verdicts and the table
  // regen: what every run is told (its source and target are each input);
  // the cut-off dates as given on the command line.
  RegenOptions regen;
  std::string purged_cutoff, alt_cutoff;
  bool verbose = false;  // regen: each run's account before the table
};

// The most runs vuk keeps going at once.
constexpr unsigned kMaxJobs = 64;

// True when the names call for a batch rather than the one-textbase form of
// the command: more than one name, or one that is a directory and not a
// textbase.
bool names_a_batch(const std::vector<std::string>& names);

// Runs the command over every textbase the names stand for, each in a vuk
// of its own (so that one that fails or crashes stops no other), at most
// o.jobs at a time, and prints what each did: the progress on standard
// error as it goes, then the verdicts (check), the table and its totals on
// standard output. SIGINT, SIGTERM, SIGHUP and SIGQUIT stop every run
// cleanly and start no further one. Returns the highest exit status of the
// runs; at least 3 when a signal left textbases not started.
int run_batch(BatchOptions& o);

// What the text file of a textbase holds, walked record by record.
struct TextFileSummary {
  uint64_t bytes = 0;      // of the text file
  uint64_t texts = 0;      // records of current texts, tools among them
  uint64_t tools = 0;
  uint64_t previous = 0;   // previous versions
  uint64_t purged = 0;
  uint64_t damaged = 0;    // records that are not sound
  uint64_t outside = 0;    // runs of bytes that belong to no text
  uint64_t marked_damaged = 0;  // texts carrying rgn_damaged: repaired by an earlier run
  uint64_t marked_purged = 0;   // texts carrying rgn_purged: restored by an earlier run
  uint64_t tempsaved = 0;  // tempsaved files
};
// Throws ToolError when the text file cannot be read.
TextFileSummary summarize_text_file(const Textbase& tb);

// The verdict line of a check that ended with status (0, 1 or 2) after
// finding problems: "dir/LAW: consistent, 14 texts". Printed after the
// problems of a single textbase when standard output is a terminal.
void print_check_verdict(const Textbase& tb, int status, size_t problems);

// vuk dump --summary of one textbase: one line, or one JSON object.
int run_dump_summary(const Textbase& tb, bool json);

}  // namespace vuk::tool
