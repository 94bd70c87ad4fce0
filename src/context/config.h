// What a run is told: the parameter block and every path the run uses,
// built once at entry (build_run_config) and read, never changed, after.
#pragma once

#include <string>

#include "format/format.h"

namespace vuk {

struct RunConfig {
  // The parameter file's block: the mode, the dates, the repair setting, the
  // keys, the colours, the source's and the target's locations.
  ParamBlock params;
  // Mode 'r': the target's locations under the temporary base name the new
  // set is written under (temporary_base_name).
  LocationSet temporary_locations;

  // DOS-form names.
  std::string param_file_path;     // VUK.RGD in the argument directory
  std::string workfile_path;       // VUK.rg$ beside it
  std::string input_text_path;     // the source's text file
  std::string backup_path;         // its backup, beside it
  std::string dollar_pattern;      // the source's "$" files, by wildcard
  std::string underscore_pattern;  // the source's "_" files, by wildcard
  std::string target_text_path;    // the target's text file
  std::string lost_found_path;     // NAME.LOF beside the target's text file
  std::string lost_found_marks_path;  // NAME.LOM beside it

  bool regenerating() const { return params.mode == 'r'; }
  const LocationSet& source_locations() const { return params.source_locations; }
  const LocationSet& target_locations() const { return params.target_locations; }
  // The set the passes write: the temporary one of mode 'r', else the target's.
  const LocationSet& output_locations() const {
    return regenerating() ? temporary_locations : params.target_locations;
  }
};

}  // namespace vuk
