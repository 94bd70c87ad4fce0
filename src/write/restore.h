// The writing back of tempsaved texts at the end of Pass 3 (mode 'r'): each
// text of the files Pass 1 listed is read, judged and becomes a new "_" file
// of the new set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "workfile/tempsaved_plan.h"
#include "write/repair.h"

namespace vuk {

struct RunState;
struct TempsavedPlan;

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
// What one restore holds, for both kinds.
struct RestoreTable {
  // Used entries in the order in which their ids were first met; one entry
  // per distinct id of both kinds.
  std::vector<RestoreEntry> entries;
  // Numbers of "_" files the run could not read, which no file written back
  // takes.
  std::vector<uint16_t> unread_numbers;
  // Old id to new id (renumber_map_of), for the ids and links of the texts
  // written back.
  std::span<const uint16_t> renumber_map;
};

// The end of Pass 3 (mode 'r'): the text of every file of the plan, "$"
// files first, is judged, rebuilt and written as a new "_" file of the new
// set, its ids renumbered by renumber_map. A file that cannot be opened now
// is marked left, for the finish.
void restore_tempsaved(RunState& r, TempsavedPlan& plan, std::span<const uint16_t> renumber_map);
// The files of plan of one kind (kFlagFromDollarFile or
// kFlagFromUnderscoreFile), in the plan's order.
void restore_tempsaved_kind(RunState& r, TempsavedPlan& plan, uint16_t kind_flag, RestoreTable& table);
// The text is buffer[0, n) (the RecordBuffer), with a 0x00 after it; the rest
// of buffer is room for its repair. Its id is looked up in and entered into
// table, and it is written as a "_" file of the new set unless
// prepare_tempsaved_text leaves it out.
// Returns true when the text is not written back because it is damaged (its
// file is then kept). missed, when given, is set to why a text is not
// written back, and left as it is when the text is.
bool restore_tempsaved_text(RunState& r, std::span<uint8_t> buffer, size_t n, RestoreTable& table,
                            std::optional<RestoreMiss>* missed = nullptr);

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
