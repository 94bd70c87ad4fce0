// Message boxes, the progress box with its summaries, and the directory
// search, over the Platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "console/platform.h"

namespace vuk {

struct RunState;

// Message boxes.
void show_notice(RunState& r, const char* message);
bool ask_yes_no(RunState& r, const char* message);  // true for yes
// Lays text into cells[0, width) (cells[width] becomes the ending cell) and
// returns where the next line starts (text's terminating zero when all of it
// was laid), or nullptr when text is nullptr.
const char* lay_line(const char* text, uint8_t attribute, ScreenCell* cells, int width, int margin,
                     uint8_t border);

// Progress box.
void put_text(RunState& r, int column, int row, const char* text, uint8_t attribute);
void draw_progress_frame(RunState& r);
void show_pass_title(RunState& r, int pass);
void show_progress_count(RunState& r, uint16_t count);
void show_scan_summary(RunState& r);
void show_index_summary(RunState& r);
void restore_progress_area(RunState& r);

// Directory search over ordinary files with DOS wildcards.
struct FindEntry {
  uint8_t attribute = 0;
  uint16_t time = 0;
  uint16_t date = 0;
  uint32_t size = 0;
  char name[13] = {};  // name, dot, extension; at most 12 characters and a 0
  // search state: the host directory searched, the matching names in
  // directory order, and the next one to hand out
  std::string directory;
  std::vector<std::string> matches;
  size_t next = 0;
};
// pattern: DOS-form path whose last component may hold ? and *; nullptr to
// continue the search last started with entry. True when a name was stored.
bool find_file(RunState& r, const char* pattern, FindEntry& entry);
// DOS wildcard match of a file name against a pattern, without regard to
// case: name and extension (after the first dot) are matched separately,
// ? matches one character or nothing at the end, * the rest. A name that is
// not 8 characters, a dot and 3 at most never matches.
bool dos_wildcard_match(const std::string& pattern, const std::string& name);

}  // namespace vuk
