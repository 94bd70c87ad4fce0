#include "write/links.h"

#include <cstring>

#include "context/state.h"
#include "files/access_key.h"
#include "format/format.h"
#include "text/byte_search.h"
#include "text/text.h"

namespace vuk {

namespace {

constexpr size_t kIdSpace = 0x10000;

// Position of the first 0xFF at or after pos in head, or head.size().
size_t element_closer(const std::vector<uint8_t>& head, size_t pos) {
  while (pos < head.size() && head[pos] != kCloser) ++pos;
  return pos;
}

}  // namespace

void build_renumber_map(RunState& r) {
  r.renumber_map.assign(kIdSpace, 0);
  std::vector<bool> taken(kIdSpace, false);
  uint16_t running = r.last_text_id;
  for (uint16_t cell : r.id_table) {
    if (cell == 0) break;
    running = next_valid_id(running);
    if (!taken[cell]) {
      taken[cell] = true;
      r.renumber_map[cell] = running;
    }
  }
}

void renumber_id(RunState& r, uint8_t* id_bytes) {
  if (r.renumber_map.size() != kIdSpace) build_renumber_map(r);
  put_u16(id_bytes, r.renumber_map[get_u16(id_bytes)]);
}

void renumber_links(RunState& r, size_t length) {
  uint8_t* b = r.buffer();
  size_t p = 0;
  while (p < length) {
    p += find_zero_or_opener(b + p, length - p);
    if (p >= length || b[p] == 0x00) return;
    size_t e = p + 1;
    while (e < length && b[e] != kCloser) {
      ElementEnd n = next_element(b, e, length);
      if (!n.complete) return;
      if (is_link_code(b[e])) renumber_id(r, b + e + 1);
      e = n.next;
    }
    p = e + 1;
  }
}

void insert_marker(RunState& r, std::vector<uint8_t>& head, size_t pos, const char* marker, bool rekeyed) {
  if (pos > head.size() || element_closer(head, pos) >= head.size()) return;
  size_t n = std::strlen(marker);
  head.insert(head.begin() + static_cast<std::ptrdiff_t>(pos), marker, marker + n + 1);
  if (!key_is_empty(r.params.new_key) && !rekeyed) cipher_keyword(head.data() + pos, r.params.new_key);
}

void remove_duplicate_keywords(std::vector<uint8_t>& head, size_t pos) {
  size_t k = pos;
  for (;;) {
    size_t closer = element_closer(head, pos);
    if (k >= closer) return;
    size_t k_end = k;
    while (k_end < closer && head[k_end] != 0x00) ++k_end;
    if (k_end >= closer) return;  // a last keyword without its NUL has no later ones
    size_t k_len = k_end - k;
    size_t q = k_end + 1;
    while (q < closer) {
      size_t q_end = q;
      while (q_end < closer && head[q_end] != 0x00) ++q_end;
      if (q_end >= closer) break;
      if (q_end - q == k_len && std::memcmp(head.data() + k, head.data() + q, k_len) == 0) {
        head.erase(head.begin() + static_cast<std::ptrdiff_t>(q), head.begin() + static_cast<std::ptrdiff_t>(q_end + 1));
        closer -= k_len + 1;
      } else {
        q = q_end + 1;
      }
    }
    k = k_end + 1;
  }
}

}  // namespace vuk
