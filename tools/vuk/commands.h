// The commands of vuk. Each returns the exit status or throws ToolError.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// One line per problem on standard output; 0 when there is none, else 1.
int run_check(const Textbase& tb);
std::vector<std::string> check_textbase(const Textbase& tb);

// The description of the sample textbase.
json sample_source();

struct RegenOptions {
  bool append = false;
  Textbase source;
  Textbase target;
  bool drop_damaged = false;
  uint16_t purged_cutoff = 0;
  uint16_t alt_cutoff = 0;
  std::string old_key;
  std::string new_key;
  std::string colours;
  std::string vukregen;  // empty: beside vuk, or $VUKREGEN
};
int run_regen(RegenOptions& o);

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
