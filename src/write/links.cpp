#include "write/links.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <span>

#include "context/state.h"
#include "console/messages.h"
#include "context/end.h"
#include "files/access_key.h"
#include "format/format.h"
#include "text/byte_search.h"
#include "text/keyword_list.h"
#include "text/text.h"

namespace vuk {

namespace {

constexpr size_t kIdSpace = 0x10000;

// Byte strings in the order of their bytes taken as unsigned values.
struct ByteOrder {
  bool operator()(std::span<const uint8_t> a, std::span<const uint8_t> b) const {
    return std::ranges::lexicographical_compare(a, b);
  }
};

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
  if (r.renumber_map.size() != kIdSpace) fatal_error(r, msg::kInternalError);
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
  if (pos > head.size() || !KeywordWalk(head, pos).closed()) return;
  size_t n = std::strlen(marker);
  head.insert(head.begin() + static_cast<std::ptrdiff_t>(pos), marker, marker + n + 1);
  if (!key_is_empty(r.params.new_key) && !rekeyed) cipher_keyword(head.data() + pos, r.params.new_key);
}

void remove_duplicate_keywords(std::vector<uint8_t>& head, size_t pos) {
  // Keywords that equal an earlier one, found first and then erased from the
  // back, so the positions of the walk stay good.
  std::vector<StoredKeyword> repeats;
  std::set<std::span<const uint8_t>, ByteOrder> seen;
  KeywordWalk walk(head, pos);
  while (std::optional<StoredKeyword> k = walk.next()) {
    if (!k->terminated) break;  // a last keyword without its NUL is left as it is
    if (!seen.insert(std::span<const uint8_t>(head).subspan(k->begin, k->size())).second) repeats.push_back(*k);
  }
  for (auto it = repeats.rbegin(); it != repeats.rend(); ++it) {
    head.erase(head.begin() + static_cast<std::ptrdiff_t>(it->begin),
               head.begin() + static_cast<std::ptrdiff_t>(it->end + 1));
  }
}

}  // namespace vuk
