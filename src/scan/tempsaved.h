// Tempsaved texts: found, scanned in Pass 1, and read and judged for their
// writing back at the end of Pass 3.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vuk {

struct RunState;

// Pass 1 (mode 'r'): every file of one kind, from the last found to the
// first, is checked against the input text file and scanned with kind_flag.
// 512 files or more end the run with "Too many tempsaved files".
void scan_tempsaved_kind(RunState& r, const std::string& pattern, uint16_t kind_flag);
// The DOS-form names of the files the pattern finds, in the order the
// directory search finds them. capped: 512 names end the run with "Too many
// tempsaved files".
std::vector<std::string> enumerate_tempsaved(RunState& r, const std::string& pattern, bool capped);

// What the head of a tempsaved text tells the restore.
struct TempsavedHead {
  bool readable = false;  // false: an element holds 0xFE or 0xFF, or the head runs past the data
  uint16_t id = 0;        // from element 0x72 only
  uint32_t stamp = 0;
  bool tool = false;
};
TempsavedHead read_tempsaved_head(const uint8_t* data, size_t n);

// The judging of a tempsaved text in data[0, n) by the judge of Pass 1
// (judge_text), as the restore acts on it (tempsaved_damage): returns its
// damage flags (damaged, and keywords_damaged for a faulty keyword element),
// 0 when sound. n becomes the position of its terminating 0x00 when nothing
// before that is damaged.
uint16_t judge_tempsaved_text(const uint8_t* data, size_t& n);

// The number of a tempsaved file name that ends in two base-36 digits, or -1.
int tempsaved_number_of(const std::string& name);

}  // namespace vuk
