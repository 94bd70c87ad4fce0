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

}  // namespace vuk
