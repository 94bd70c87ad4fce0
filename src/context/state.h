// The run-time state: one instance per run, so that a test can start each
// case from a fresh one.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/platform.h"
#include "format/format.h"
#include "host/file_layer.h"
#include "keywords/dictionary.h"

namespace vuk {

// How a run ended.
enum class RunOutcome {
  none,
  completed,    // the run sequence went through to its end
  fatal,        // fatal_error: end_message holds the notice
  declined,     // the answer no to a question that asked whether to go on
  escaped,      // Esc during a pass, or a signal
};

// Allocations the system names; tests make any of them fail.
enum class AllocSite {
  record_buffer,
  id_table,
  id_map,
  pass1_chunk,
  keyword_node,
  key_load_chunk,
  key_write_buffer,
  workfile_chunk,
  staging,
  head_buffer,
  read_cache,
  tempsaved_table,
  write_behind,
};

// Thrown by end_run to unwind to the entry point; nothing else catches it.
struct RunEnded {};

struct RunState {
  explicit RunState(Platform& p) : platform(p) {}
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  Platform& platform;
  FileLayer files;
  // Tests: returns true to make that allocation fail.
  std::function<bool(AllocSite)> fail_alloc;
  // Tests: the copy stamp of mode 'r' instead of a drawn one, so that two
  // runs over the same input give the same bytes.
  std::optional<uint32_t> copy_stamp_override;
  // Opens made before the finish began (the finish passes over failed opens).
  long opens_before_finish = -1;

  // Parameter block and paths.
  std::string argument_directory;
  ParamBlock params;
  LocationSet current_locations;
  std::string input_text_path;
  std::string backup_path;
  std::string dollar_pattern;
  std::string underscore_pattern;
  std::string workfile_path;
  int workfile_handle = -1;

  // Shared by the passes: kRecordBufferSize bytes plus kRecordBufferSlack.
  std::vector<uint8_t> record_buffer;

  uint16_t text_count = 0;
  uint16_t tool_count = 0;
  uint16_t damaged_count = 0;
  uint16_t purged_restored_count = 0;
  uint32_t space_estimate = 0;
  uint16_t last_text_id = 0;

  FileHeader header_template;
  FileHeader input_header;
  bool first_header_check = true;
  std::array<uint8_t, kPrologueSize> prologue_block{};

  // Slots (Pass 1 on).
  uint16_t id_capacity = 0;
  uint16_t next_free_slot = 0;
  std::vector<uint16_t> id_table;  // old TextId per slot, ends at its first 0 cell
  std::vector<uint16_t> id_map;    // slot per old TextId during Pass 1; empty when absent
  bool id_map_present = false;
  // Old TextId to new TextId, built once after Pass 1 from the IdTable (0 for none).
  std::vector<uint16_t> renumber_map;

  // Keyword dictionary (until the end of Pass 2).
  KeywordDictionary keywords;

  // Tempsaved numbers handed out by the restore.
  uint16_t tempsaved_number = 0;
  // Host paths of the tempsaved files Pass 1 scanned (removed at the finish).
  std::vector<std::string> scanned_tempsaved;

  // Console: the screen under the progress frame, and the next summary row.
  std::array<std::array<ScreenCell, 61>, 10> progress_save{};
  bool progress_drawn = false;
  uint16_t summary_row = 6;
  uint16_t last_count_shown = 0;

  // Append: lengths of the target files at the start, for the roll-back
  // of a run that ends early. -1 where a file was not measured.
  struct AppendMark {
    std::string path;
    int64_t length = -1;
  };
  std::vector<AppendMark> append_marks;

  // The counts each summary showed, kept after the passes reset them.
  struct ScanCounts {
    uint16_t texts = 0, tools = 0, damaged = 0;
  } after_pass1;
  struct IndexCounts {
    uint16_t purged_restored = 0, tools_restored = 0, damaged_repaired = 0;
  } after_pass2;

  // How the run ended.
  RunOutcome outcome = RunOutcome::none;
  std::string end_message;
  // Every notice and question shown, in order (for tests and for vuk).
  std::vector<std::string> shown;

  bool regenerating() const { return params.mode == 'r'; }
  uint8_t* buffer() { return record_buffer.data(); }
};

// True when the allocation may go ahead (no injected failure).
inline bool alloc_allowed(RunState& r, AllocSite site) { return !r.fail_alloc || !r.fail_alloc(site); }

}  // namespace vuk
