// Pass 3's one copy for a sound text: its body goes from the read cache
// straight into the written text file, without the RecordBuffer (a body with
// links through it, alone, to be renumbered), and only its head is rebuilt.
#pragma once

#include <cstdint>

#include "format/format.h"

namespace vuk {

struct RunState;
struct RebuildSetting;
struct NotedLinks;
class TextReader;
class WriteBehind;

// Writes the version d of the slot given the id new_id (0: renumbered through
// the map), as write_version writes it, and fills its half of entry, when the
// text is one whose body is written as it stands but for its links (noted:
// their places as Pass 1 noted them): not damaged or purged, no key change,
// short enough that nothing is cut, its bytes whole in the reader's cache.
// Returns false, having written nothing, for any other text: the caller then
// brings it and rebuilds it whole.
bool write_unchanged_version(RunState& r, const RebuildSetting& how, TextReader& in, WriteBehind& out, Half half,
                             const TextDescriptor& d, TextPointerEntry& entry, uint16_t new_id, NotedLinks noted);

// A version of the text met as `met` written at `at` with the id text_id
// and `length` bytes: the observer is told, with the tally of its repairs,
// and the version takes its half of entry. Both ways of writing a version
// end here.
void version_written(RunState& r, const RebuildSetting& how, const TextDescriptor& met, Half half, uint16_t text_id,
                     int64_t at, uint16_t length, TextPointerEntry& entry);

}  // namespace vuk
