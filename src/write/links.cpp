/*
 * Gives links and ids their new numbers and edits the keyword element of a head. A map is built
 * once from the id table, and both link routines then pass each id through renumber_id. One walks
 * the groups of the body; the other goes straight to noted places and changes nothing when one
 * does not fit, so that the walk can still follow. Ids are overwritten in place, so a link must go
 * through the map only once.
 */
#include "write/links.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <span>

#include "context/state.h"
#include "format/format.h"
#include "text/byte_search.h"
#include "text/keyword_list.h"
#include "text/text.h"
#include "workfile/link_places.h"

namespace vuk {

namespace {

constexpr size_t kIdSpace = 0x10000;

// Byte strings in the order of their bytes taken as unsigned values.
struct ByteOrder {
  // std::span has no ordering of its own, so the set of keywords needs this one.
  bool operator()(std::span<const uint8_t> a, std::span<const uint8_t> b) const {
    return std::ranges::lexicographical_compare(a, b);
  }
};

}  // namespace

std::vector<uint16_t> renumber_map_of(std::span<const uint16_t> id_table, uint16_t last_text_id) {
  std::vector<uint16_t> map(kIdSpace, 0);
  std::vector<bool> taken(kIdSpace, false);
  uint16_t running = last_text_id;
  for (uint16_t cell : id_table) {
    if (cell == 0) break;
    running = next_valid_id(running);
    // A repeated cell still uses up a new id: for cells 7, 9, 7, 4, the 4 gets the fourth id and 7
    // keeps the first.
    if (!taken[cell]) {
      taken[cell] = true;
      map[cell] = running;
    }
  }
  return map;
}


void renumber_id(std::span<const uint16_t> map, uint8_t* id_bytes) {
  const uint16_t old_id = get_u16(id_bytes);
  put_u16(id_bytes, old_id < map.size() ? map[old_id] : 0);
}

void renumber_links(std::span<uint8_t> body, std::span<const uint16_t> map, RepairTally* tally) {
  uint8_t* b = body.data();
  const size_t length = body.size();
  size_t p = 0;
  while (p < length) {
    p += find_zero_or_opener(b + p, length - p);
    if (p >= length || b[p] == 0x00) return;
    size_t e = p + 1;
    while (e < length && b[e] != kCloser) {
      ElementEnd n = next_element(b, e, length);
      // Checked before the id bytes are touched, as they may lie past the body; links already
      // renumbered stay so.
      if (!n.complete) return;
      if (is_link_code(b[e])) {
        renumber_id(map, b + e + 1);
        if (tally) {
          ++tally->links;
          if (get_u16(b + e + 1) == 0) ++tally->links_zeroed;
        }
      }
      e = n.next;
    }
    p = e + 1;
  }
}

bool renumber_links_at(std::span<uint8_t> body, size_t body_start, std::span<const uint8_t> gaps, uint32_t count,
                       std::span<const uint16_t> map, RepairTally* tally) {
  // Every place is checked before any is changed.
  size_t k = 0;
  size_t place = 0;
  for (uint32_t n = 0; n < count; ++n) {
    if (!next_link_place(gaps, k, place)) return false;
    // The first test keeps the unsigned subtraction from wrapping. With body_start 10 and 20 bytes
    // of body, place 28 passes and 29 fails.
    if (place < body_start || place - body_start + 2 > body.size()) return false;
  }
  // Places are running sums of the gaps, so the second round starts again from zero.
  k = 0;
  place = 0;
  for (uint32_t n = 0; n < count; ++n) {
    next_link_place(gaps, k, place);
    uint8_t* id = body.data() + (place - body_start);
    renumber_id(map, id);
    if (tally) {
      ++tally->links;
      if (get_u16(id) == 0) ++tally->links_zeroed;
    }
  }
  return true;
}

void insert_marker(const AccessKey& new_key, std::vector<uint8_t>& head, size_t pos, const char* marker,
                   bool rekeyed) {
  if (pos > head.size() || !KeywordWalk(head, pos).closed()) return;
  size_t n = std::strlen(marker);
  head.insert(head.begin() + static_cast<std::ptrdiff_t>(pos), marker, marker + n + 1);
  // A re-keyed text has its whole keyword element enciphered later by rebuild_text; doing it here
  // too would encipher the marker twice.
  if (!key_is_empty(new_key) && !rekeyed) cipher_keyword(head.data() + pos, new_key);
}

void remove_duplicate_keywords(std::vector<uint8_t>& head, size_t pos) {
  // Keywords that equal an earlier one, found first and then erased from the
  // back, so the positions of the walk stay good.
  std::vector<StoredKeyword> repeats;
  std::set<std::span<const uint8_t>, ByteOrder> seen;
  KeywordWalk walk(head, pos);
  while (std::optional<StoredKeyword> k = walk.next()) {
    if (!k->terminated) break;  // a last keyword without its NUL is left as it is
    // The set holds views into head, so nothing may be erased until the walk is over.
    if (!seen.insert(std::span<const uint8_t>(head).subspan(k->begin, k->size())).second) repeats.push_back(*k);
  }
  for (auto it = repeats.rbegin(); it != repeats.rend(); ++it) {
    head.erase(head.begin() + static_cast<std::ptrdiff_t>(it->begin),
               head.begin() + static_cast<std::ptrdiff_t>(it->end + 1));
  }
}

}  // namespace vuk
