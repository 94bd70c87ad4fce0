// Text repair: every text on its way out is split, re-keyed, repaired or
// dropped, given its new head code, id, links and markers, and trimmed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "files/access_key.h"
#include "format/format.h"
#include "observer/observer.h"

namespace vuk {

struct RunState;

// What a rebuild takes from the run besides the text's bytes.
struct RebuildSetting {
  AccessKey old_key{};
  AccessKey new_key{};
  // Old id to new id over all 65,536 ids (renumber_map_of); ids it does not
  // reach become 0.
  std::span<const uint16_t> renumber_map;
  // Called just before the head buffer is taken; it may end the run (an
  // allocation refused). Empty: nothing to ask.
  std::function<void()> take_head_buffer;
  // Counts the repairs and links of the text rebuilt, when set (a report
  // was asked for); the caller clears it for each text.
  RepairTally* tally = nullptr;
};
// The run's keys and renumber_map (renumber_map_of; a map of any other
// size ends the run with the internal error notice); the head buffer is one
// of the run's named allocations.
RebuildSetting rebuild_setting(RunState& r, std::span<const uint16_t> renumber_map);

// The places of a text's links as Pass 1 noted them (LinkPlaces), when it
// noted them: count 0 for none.
struct NotedLinks {
  std::span<const uint8_t> gaps;
  uint32_t count = 0;
};

// buffer: the RecordBuffer, with the text from its opener, d.length + 1 bytes
// (the caller stores a 0x00 as the last byte when the text ended at the end
// of its file), and the room after it that the repair and the writer may
// fill (kRecordBufferSlack); nothing outside buffer is read or written.
// Returns the rebuilt head, from its opener through its closing 0xFF and
// nothing after (size() is the head's length; it holds exactly one id
// element, at byte 1), or nothing when the version is dropped. On return the
// buffer starts with the body, d.length is its length, and the bytes after
// it may be written. new_id 0: renumber the text's own id. noted: where
// Pass 1 found the text's links; they are renumbered there when the bytes
// are still those it read (a sound text, whole in the buffer, no key
// change), and found by a walk over the body otherwise.
std::optional<std::vector<uint8_t>> rebuild_text(std::span<uint8_t> buffer, const RebuildSetting& how,
                                                 TextDescriptor& d, Half half, uint16_t new_id,
                                                 NotedLinks noted = {});

// Where the head of the text in text[0, n) ends: the position of its first
// 0xFF. 0 when it has no head: no opener, no 0xFF, or a 0xFF before byte 4,
// which leaves no room for the head code and id.
size_t head_closer(const uint8_t* text, size_t n);
// One id element at byte 1 (normalize_head_ids), or a new one there for a
// head without any; false, with nothing added, for a damaged head without
// any, which is beyond repair.
bool give_head_one_id(std::vector<uint8_t>& head, bool damaged);
// The head's code for the half it is written as, and its id: new_id, or
// its old id renumbered through map when new_id is 0.
void set_head_code_and_id(std::vector<uint8_t>& head, Half half, uint16_t new_id, std::span<const uint16_t> map);

// Moves the head's last id element to byte 1 (the elements before it follow
// unchanged) and removes every other id element. head: opener through its
// first 0xFF. Returns false when the head holds no id element.
bool normalize_head_ids(std::vector<uint8_t>& head);
// head: opener through its first 0xFF. Cleans it in place and cuts it back
// to its new closer; returns true when it can be used.
bool check_head(std::vector<uint8_t>& head);
// Makes the body buffer[0, d.length) well formed in place; on return
// d.length excludes the 0x00 stored at buffer[d.length]. The rest of buffer
// is room the repair may use for a bracket closer it adds at the end.
void repair_body(std::span<uint8_t> buffer, TextDescriptor& d, RepairTally* tally = nullptr);
// Repairs the group opening at s, in place, within buffer[0, d.length);
// returns the position at which the forward scan of repair_body continues.
size_t repair_group(std::span<uint8_t> buffer, size_t s, TextDescriptor& d, RepairTally* tally = nullptr);

}  // namespace vuk
