// The writing back of tempsaved texts at the end of Pass 3 (mode 'r'): each
// becomes a new "_" file of the new set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vuk {

struct RunState;

// One TextId written back in this run.
struct RestoreEntry {
  uint16_t text_id = 0;
  std::array<char, 2> file_number{};  // of the "_" file written for this id
  uint32_t stamp = 0;                 // of the newest version seen for this id
};
// Used entries in the order in which their ids were first met; it holds one
// entry per distinct id of both kinds.
using RestoreTable = std::vector<RestoreEntry>;

// The end of Pass 3 (mode 'r'): every tempsaved text of both kinds ("$"
// first) is judged, rebuilt and written as a new "_" file of the new set.
void restore_tempsaved(RunState& r);
void restore_tempsaved_kind(RunState& r, const std::string& pattern, RestoreTable& table);
// The text is the first n bytes of the RecordBuffer, with a 0x00 after them.
void restore_tempsaved_text(RunState& r, size_t n, RestoreTable& table);

}  // namespace vuk
