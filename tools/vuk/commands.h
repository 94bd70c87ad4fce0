// The commands of vuk. Each returns the exit status or throws ToolError.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "keys.h"
#include "textbase.h"
#include "textjson.h"

namespace vuk::tool {

struct DumpOptions {
  bool json = false;
  bool raw = false;
  std::vector<std::string> keywords;  // show only texts carrying one of these (stored or indexed)
  std::vector<unsigned> ids;          // show only these ids
};
int run_dump(const Textbase& tb, const DumpOptions& o);

// One line per problem on standard output; 0 when there is none, 1 when
// there are, 2 (one line on standard error) when the textbase cannot be read
// or a regeneration holds it locked. found: set to the problems counted.
int run_check(const Textbase& tb, size_t* found = nullptr);
std::vector<std::string> check_textbase(const Textbase& tb);

// The description of the sample textbase.
json sample_source();

// How the questions of a run are answered.
enum class Answers {
  asked,  // in a terminal on the screen, else read from standard input
  yes,    // every question answered yes by vuk
  no,     // every question answered no by vuk
};

struct RegenOptions {
  bool append = false;
  Textbase source;
  Textbase target;
  bool drop_damaged = false;
  uint16_t purged_cutoff = 0;
  uint16_t alt_cutoff = 0;
  KeyChoice old_key_choice;
  KeyChoice new_key_choice;
  std::string old_key;  // settled by settle_keys
  std::string new_key;
  bool replace = false;  // an existing target other than the input may be replaced
  Answers answers = Answers::asked;
  std::string colours;
  std::string vukregen;  // empty: beside vuk, or $VUKREGEN
  std::string report;    // where to keep the run's report; empty: not kept
  bool verbose = false;  // the account names every text
  bool dry_run = false;  // regenerate a copy in a scratch directory
  std::vector<std::pair<std::string, std::string>> path_map;  // scratch directory, the one it copies
};
int run_regen(RegenOptions& o);

// vuk report: the account of a kept report; its exit status is the run's.
int run_report(const std::string& report, bool verbose);
struct RescueOptions {
  std::string report;  // the report of the run (not for --lost)
  std::string out;     // dir/NAME or dir/NAME.VUK of the text file to write
  std::string from;    // the input text file to read from instead of the one the report names
  std::vector<unsigned> ids;  // only the texts of these old ids; empty: all
};
// vuk rescue: every text a report names as left out, from where it lies now
// (the backup, the lost-and-found, a kept tempsaved file), unchanged into the
// new text file OUT.VUK.
int run_rescue(const RescueOptions& o);
// vuk rescue --lost: the texts of the lost-and-found NAME.LOF of tb, read as
// a text file, unchanged into the new text file OUT.VUK.
int run_rescue_lost(const Textbase& tb, const RescueOptions& o);

struct SynthOptions {
  uint32_t texts = 0;  // records in the text file, copies and previous versions included
  uint32_t avg_bytes = 4096;
  uint32_t keywords_per_text = 4;
  uint32_t vocabulary = 2000;
  uint32_t links_per_text = 2;
  double damaged_fraction = 0.01;
  uint64_t seed = 1;
};
struct SynthCounts {
  uint64_t texts = 0, ids = 0, copies = 0, previous_versions = 0, purged = 0, tools = 0, damaged = 0, links = 0;
  uint64_t bytes = 0;  // of the text file
};
// Writes the text file of tb (the other files of the textbase are removed).
SynthCounts run_synth(const Textbase& tb, const SynthOptions& o);

}  // namespace vuk::tool
