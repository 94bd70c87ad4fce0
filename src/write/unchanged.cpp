#include "write/unchanged.h"

#include <cstring>
#include <span>
#include <vector>

#include "context/state.h"
#include "files/access_key.h"
#include "files/write_behind.h"
#include "observer/observer.h"
#include "text/codes.h"
#include "text/text.h"
#include "workfile/text_reader.h"
#include "write/links.h"
#include "write/repair.h"

namespace vuk {

bool write_unchanged_version(RunState& r, const RebuildSetting& how, TextReader& in, WriteBehind& out, Half half,
                             const TextDescriptor& d, TextPointerEntry& entry, uint16_t new_id, NotedLinks noted) {
  // The repair and the markers change the body; a key change changes every
  // byte of it.
  if (d.flags & (kFlagDamaged | kFlagKeywordsDamaged | kFlagPurged)) return false;
  if (keys_differ(how.old_key, how.new_key)) return false;
  // Unbuffered, a text is two writes, its head and its body with the 0x00s
  // after it, as the whole rebuild writes it.
  if (!out.buffered()) return false;
  // The head grows by an id element at most (3 bytes), so head and body stay
  // within a written text and nothing is cut.
  if (size_t{d.length} + 4 > kMaxWrittenText || size_t{d.length} + 1 > r.record_buffer.size()) return false;
  const std::span<const uint8_t> b = in.held(d);
  if (b.size() != size_t{d.length} + 1) return false;

  if (how.tally) how.tally->clear();
  // The head: the opener through the first 0xFF, as rebuild_text splits it;
  // a text without one goes the whole way and is left out there.
  const size_t i = head_closer(b.data(), b.size());
  if (i == 0) return false;
  // The body: the bytes after the head through the byte that ended the
  // text, without its trailing 0x00s.
  std::span<const uint8_t> body = b.subspan(i + 1);
  if (d.flags & kFlagHasLinks) {
    // The links are renumbered in the RecordBuffer, as the whole rebuild
    // renumbers them, the body alone copied there. (Renumbered where the
    // body is appended, straight after its copy, measured slower.)
    const std::span<uint8_t> copy = std::span(r.record_buffer).first(body.size());
    std::memcpy(copy.data(), body.data(), body.size());
    if (noted.count == 0 || !renumber_links_at(copy, i + 1, noted.gaps, noted.count, how.renumber_map, how.tally))
      renumber_links(copy, how.renumber_map, how.tally);
    body = copy;
  }
  size_t n = body.size();
  while (n != 0 && body[n - 1] == 0x00) --n;

  if (how.take_head_buffer) how.take_head_buffer();
  std::vector<uint8_t> head(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(i + 1));
  give_head_one_id(head, false);
  set_head_code_and_id(head, half, new_id, how.renumber_map);

  const int64_t at = out.position();
  out.append(head.data(), head.size());
  out.append(body.data(), n);
  static constexpr uint8_t kEnd[4] = {0, 0, 0, 0};
  out.append(kEnd, sizeof kEnd);

  version_written(r, how, d, half, get_u16(head.data() + 2), at, static_cast<uint16_t>(head.size() + n), entry);
  return true;
}

void version_written(RunState& r, const RebuildSetting& how, const TextDescriptor& met, Half half, uint16_t text_id,
                     int64_t at, uint16_t length, TextPointerEntry& entry) {
  if (r.observer) {
    RepairTally none;
    r.observer->version_written(met, half == Half::current ? 0 : 1, text_id, at, length, how.tally ? *how.tally : none);
  }
  if (half == Half::current) {
    entry.text_id = text_id;
    entry.current_offset = static_cast<uint32_t>(at);
    entry.current_length = length;
    entry.current_date = static_cast<uint16_t>(met.stamp >> 16);
  } else {
    entry.previous_offset = static_cast<uint32_t>(at);
    entry.previous_length = length;
  }
}

}  // namespace vuk
