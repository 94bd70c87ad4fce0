// Message boxes and the progress box with its summaries, over the Platform.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "console/platform.h"
#include "format/format.h"

namespace vuk {

class RunObserver;

// The counts each summary shows.
struct ScanCounts {
  uint16_t texts = 0, tools = 0, damaged = 0;
};
struct IndexCounts {
  uint16_t purged_restored = 0, tools_restored = 0, damaged_repaired = 0;
};

// What the boxes and the progress box keep of the screen for one run.
struct Screen {
  Screen(Platform& p, const std::array<uint8_t, kColourCount>& c) : platform(p), colours(c) {}
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  Platform& platform;
  // The parameter block's screen colours; the owner keeps them alive.
  const std::array<uint8_t, kColourCount>& colours;
  // The screen under the progress frame, and the next summary row.
  std::array<std::array<ScreenCell, 61>, 10> progress_save{};
  bool progress_drawn = false;
  uint16_t summary_row = 6;
  uint16_t last_count_shown = 0;
  // Every notice and question shown, in order (for tests and for vuk).
  std::vector<std::string> shown;
  // Told of every notice, question, pass title and summary line when set; not owned.
  RunObserver* observer = nullptr;
  // The counts the summaries showed, zero for one not shown (for the
  // account at the run's end, and for tests).
  ScanCounts scan_shown;
  IndexCounts index_shown;
};

// Message boxes.
void show_notice(Screen& s, const char* message);
bool ask_yes_no(Screen& s, const char* message);  // true for yes
// Lays text into cells[0, width) (cells[width] becomes the ending cell) and
// returns where the next line starts (text's terminating zero when all of it
// was laid), or nullptr when text is nullptr.
const char* lay_line(const char* text, uint8_t attribute, ScreenCell* cells, int width, int margin,
                     uint8_t border);

// Progress box.
void put_text(Screen& s, int column, int row, const char* text, uint8_t attribute);
void draw_progress_frame(Screen& s);
void show_pass_title(Screen& s, int pass);
void show_progress_count(Screen& s, uint16_t count);
void show_scan_summary(Screen& s, const ScanCounts& counts);
void show_index_summary(Screen& s, const IndexCounts& counts);
void restore_progress_area(Screen& s);

}  // namespace vuk
