// rebuild_text over arbitrary text bytes with arbitrary flags, both halves,
// every pairing of access keys, and the call the tempsaved restore makes
// (offset -1, new id 0, so the text's own id is renumbered).
//
// Layout of an input: 2 bytes flags, 1 byte choices, then the text bytes (at
// most what the RecordBuffer holds); the last byte is the one that ended the
// text. Choices: bit 0 previous half, bits 1-3 the keys (choose_keys), bit 4
// the restore's call, bit 5 texts numbered after 250, bit 6 link places
// "noted" for the text: the text bytes read as gaps, as many links as the
// high nibble of the second flags byte and one more.
//
// Each input is rebuilt twice, over RecordBuffers whose bytes after the text
// differ, and must give the same result: nothing after the text is read.
// No run state is set up: the rebuild is handed its bytes, keys and map.
#include <cstring>

#include "harness.h"
#include "text/codes.h"
#include "write/links.h"
#include "write/repair.h"

namespace {

struct Outcome {
  std::optional<std::vector<uint8_t>> head;
  std::vector<uint8_t> body;
  bool operator==(const Outcome&) const = default;
};

Outcome rebuild_once(const uint8_t* data, size_t size, uint8_t stale) {
  using namespace vuk;
  using fuzz::require;
  const uint8_t choice = data[2];
  const bool restore_call = choice & 0x10;
  ParamBlock keys;
  fuzz::choose_keys(keys, (choice >> 1) & 7);
  const uint16_t last_text_id = (choice & 0x20) ? 250 : 0;
  const std::vector<uint16_t> id_table = {5, 7, 0x0102, 0xFFFF, 3, 0};
  const std::vector<uint16_t> map = renumber_map_of(id_table, last_text_id);
  RebuildSetting how;
  how.old_key = keys.old_key;
  how.new_key = keys.new_key;
  how.renumber_map = map;
  std::vector<uint8_t> buffer(kRecordBufferSize + kRecordBufferSlack, stale);
  const size_t n = std::min(size - 3, kRecordBufferSize);
  std::memcpy(buffer.data(), data + 3, n);
  TextDescriptor d;
  d.flags = static_cast<uint16_t>(data[0] | (data[1] << 8));
  d.length = static_cast<uint16_t>(n - 1);
  Half half = (choice & 1) ? Half::previous : Half::current;
  uint16_t new_id = 42;
  if (restore_call) {
    d.offset = -1;
    d.flags = static_cast<uint16_t>(kFlagHasLinks | (d.flags & (kFlagDamaged | kFlagKeywordsDamaged)));
    half = Half::current;
    new_id = 0;
  }
  NotedLinks noted;
  if (choice & 0x40) noted = {std::span<const uint8_t>(data + 3, n), static_cast<uint32_t>((data[1] >> 4) + 1)};
  Outcome out;
  out.head = rebuild_text(buffer, how, d, half, new_id, noted);
  if (out.head) {
    const std::vector<uint8_t>& h = *out.head;
    require(h.size() >= 5 && h[0] == kOpener && h.back() == kCloser);
    require(h[1] == (half == Half::current ? kCodeCurrent : kCodePrevious));
    if (!restore_call) require(get_u16(h.data() + 2) == 42);
    require(d.length <= kRecordBufferSize);
    out.body.assign(buffer.begin(), buffer.begin() + d.length);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  Outcome a = rebuild_once(data, size, 0xEE);
  Outcome b = rebuild_once(data, size, 0x00);
  vuk::fuzz::require(a == b);
  return 0;
}
