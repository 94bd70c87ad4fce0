// The writing back of tempsaved texts at the end of Pass 3 (mode 'r'): each
// becomes a new "_" file of the new set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "write/repair.h"

namespace vuk {

struct RunState;

// One TextId written back in this run.
struct RestoreEntry {
  uint16_t text_id = 0;
  std::array<char, 2> file_number{};  // of the "_" file written for this id
  uint32_t stamp = 0;                 // of the newest version seen for this id
  // The file whose text is written under file_number (its lost-and-found
  // source), -1 while none is: a newer version written over it sends it to
  // the lost-and-found.
  int32_t written_from = -1;
};
// Used entries in the order in which their ids were first met; it holds one
// entry per distinct id of both kinds.
using RestoreTable = std::vector<RestoreEntry>;

// The end of Pass 3 (mode 'r'): every tempsaved text of both kinds ("$"
// first) is judged, rebuilt and written as a new "_" file of the new set.
void restore_tempsaved(RunState& r);
void restore_tempsaved_kind(RunState& r, const std::string& pattern, RestoreTable& table);
// The text is buffer[0, n) (the RecordBuffer), with a 0x00 after it; the rest
// of buffer is room for its repair. Its id is looked up in and entered into
// table, and it is written as a "_" file of the new set unless
// prepare_tempsaved_text leaves it out.
// Returns true when the text is not written back because it is damaged (its
// file is then kept). missed, when given, is set to why a text is not
// written back, and left as it is when the text is.
bool restore_tempsaved_text(RunState& r, std::span<uint8_t> buffer, size_t n, RestoreTable& table,
                            std::optional<RestoreMiss>* missed = nullptr);

// What a "_" file holds after its header: head, then the first body_length
// bytes of the buffer the text was rebuilt in.
struct TempsavedWrite {
  std::vector<uint8_t> head;  // opener through its closing 0xFF
  size_t body_length = 0;
};
// Judges and rebuilds the tempsaved text buffer[0, n) in place (the rest of
// buffer is room for its repair; nothing outside buffer is touched), and cuts
// it to the longest text a file may hold. Nothing when it is not written
// back: damaged while repair_damaged is off or it is a tool, or beyond repair.
// why, when given, is set to the reason a text is left out.
std::optional<TempsavedWrite> prepare_tempsaved_text(std::span<uint8_t> buffer, size_t n, bool tool,
                                                    bool repair_damaged, const RebuildSetting& how,
                                                    RestoreMiss* why = nullptr);

}  // namespace vuk
