// Tempsaved texts: scanned in Pass 1, written back at the end of Pass 3.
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

// Pass 1 (mode 'r'): every file of one kind, from the last found to the
// first, is checked against the input text file and scanned with kind_flag.
// 512 files or more end the run with "Too many tempsaved files".
void scan_tempsaved_kind(RunState& r, const std::string& pattern, uint16_t kind_flag);

// The end of Pass 3 (mode 'r'): every tempsaved text of both kinds ("$"
// first) is judged, rebuilt and written as a new "_" file of the new set.
void restore_tempsaved(RunState& r);
void restore_tempsaved_kind(RunState& r, const std::string& pattern, RestoreTable& table);
// The text is the first n bytes of the RecordBuffer, with a 0x00 after them.
void restore_tempsaved_text(RunState& r, size_t n, RestoreTable& table);

// What the head of a tempsaved text tells the restore.
struct TempsavedHead {
  bool readable = false;  // false: an element holds 0xFE or 0xFF, or the head runs past the data
  uint16_t id = 0;        // from element 0x72 only
  uint32_t stamp = 0;
  bool tool = false;
};
TempsavedHead read_tempsaved_head(const uint8_t* data, size_t n);

// The judging of a tempsaved text in data[0, n): returns its damage flags
// (damaged, and keywords_damaged for a faulty keyword element), 0 when sound.
// n becomes the position of its terminating 0x00 when it has one.
uint16_t judge_tempsaved_text(const uint8_t* data, size_t& n);

}  // namespace vuk
