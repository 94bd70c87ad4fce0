#include "write/repair.h"

#include <algorithm>
#include <cstring>

#include "context/end.h"
#include "context/state.h"
#include "files/access_key.h"
#include "messages/messages.h"
#include "text/keyword_list.h"
#include "text/text.h"
#include "write/links.h"

namespace vuk {

namespace {

// How far the resynchronisation of a group looks for its closer.
constexpr size_t kResyncReach = 1001;
// What the marker step may add to a head: an empty keyword element and both
// markers with their NULs.
constexpr size_t kHeadSpare = 29;

// Position of the keyword element's code 0x1F in head (opener through its
// closing 0xFF), or kNoPosition when the head ends first.
size_t keyword_element(const std::vector<uint8_t>& head) { return find_keyword_element(head.data(), head.size()); }

// Applies cipher_keyword with key to every keyword of the head's keyword
// element, empty ones included. A keyword is handed over NUL-terminated even
// when the element's last one lacks its NUL.
void cipher_head_keywords(std::vector<uint8_t>& head, const AccessKey& key) {
  size_t k = keyword_element(head);
  if (k == kNoPosition) return;
  KeywordWalk walk(head, k + 1);
  std::vector<unsigned char> one;
  while (std::optional<StoredKeyword> w = walk.next()) {
    const auto from = head.begin() + static_cast<std::ptrdiff_t>(w->begin);
    one.assign(from, from + static_cast<std::ptrdiff_t>(w->size()));
    one.push_back(0);
    cipher_keyword(one.data(), key);
    std::copy(one.begin(), one.begin() + static_cast<std::ptrdiff_t>(w->size()), from);
  }
}

// Cleans the keyword element whose 0x1F stands at k; returns the position of
// the byte that now ends the head.
size_t clean_keyword_element(std::vector<uint8_t>& head, size_t k) {
  size_t p = k + 1;
  while (p < head.size() && head[p] != kCloser) {
    uint8_t c = head[p];
    if (c == 0x00) {
      if (p == k + 1 || head[p - 1] == 0x00) head[p] = '_';
    } else if (!is_keyword_byte(c)) {
      head[p] = '_';
    }
    ++p;
  }
  if (p >= head.size()) {  // no closer: the element cannot stand
    head[k] = kCloser;
    return k;
  }
  if (head[p - 1] == 0x00) return p;
  if (p - 1 == k) {  // an empty element goes
    head[k] = kCloser;
    return k;
  }
  // The last keyword lacks its NUL: it ends one character early. A keyword
  // of one character would be left empty, so it goes instead.
  if (p - 2 == k) {
    head[k] = kCloser;
    return k;
  }
  if (head[p - 2] == 0x00) {
    head[p - 1] = kCloser;
    return p - 1;
  }
  head[p - 1] = 0x00;
  return p;
}

// The group that opens at g: the position of its closer within the body, or
// kNoPosition.
size_t group_closer(const uint8_t* b, size_t g, size_t length) {
  for (size_t q = g + 1; q < length; ++q) {
    if (b[q] == kCloser) return q;
  }
  return kNoPosition;
}

// Repairs the bracket opener at p that has no closer.
void repair_bracket(std::span<uint8_t> buffer, size_t p, TextDescriptor& d, RepairTally* tally) {
  if (tally) ++tally->brackets_mended;
  uint8_t* b = buffer.data();
  size_t length = d.length;
  auto at = [&](size_t q) -> int { return q < length ? b[q] : -1; };
  size_t g = kNoPosition;
  if (at(p + 1) == 0x03 && (at(p + 2) == 0x10 || at(p + 2) == 0x11) && at(p + 3) == 0x13) {
    g = p + 4;
  } else if (at(p + 1) == 0xF1) {
    g = p + 2;
  } else if ((at(p + 1) == 0xF3 || at(p + 1) == 0xF4) && at(p + 2) == 0xF1) {
    g = p + 3;
  }
  size_t f = (g != kNoPosition && at(g) == kOpener) ? group_closer(b, g, length) : kNoPosition;
  if (f == kNoPosition) {
    b[p] = kNeutral;
    return;
  }
  size_t after = f + 1;
  if (after >= length) {  // the group ends the body: the closer goes after it
    if (length + 2 > buffer.size()) {
      b[p] = kNeutral;
      return;
    }
    b[length] = kBracketClose;
    b[length + 1] = 0x00;
    d.length = static_cast<uint16_t>(length + 1);
    return;
  }
  uint8_t c = b[after];
  if (c == kOpener || c == kBracketOpen || c == kBracketClose) return;
  b[after] = kBracketClose;
}

// What check_head did to a head: before and after are the head as it came and as it left.
void tally_head_repair(RepairTally& t, const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
  const size_t k_before = keyword_element(before);
  const size_t k_after = keyword_element(after);
  if (k_after != kNoPosition) {
    size_t n = std::min(before.size(), after.size()) - 1;
    for (size_t i = k_after; i < n; ++i) t.keywords_cleaned += before[i] != after[i];
    if (after.size() < before.size()) ++t.keywords_cleaned;  // the last keyword ended a character early
  } else if (k_before != kNoPosition && after.size() == k_before + 1) {
    ++t.keywords_removed;
  } else if (after.size() < before.size()) {
    ++t.head_cut;
  }
}

}  // namespace

bool normalize_head_ids(std::vector<uint8_t>& head) {
  size_t closer = head.size() - 1;
  std::vector<size_t> ids;
  size_t p = 1;
  while (p < closer) {
    uint8_t c = head[p];
    if (c == kCodeKeywords || c == kOpener) break;
    ElementEnd e = next_element(head.data(), p, closer);
    if (!e.complete) break;
    bool bad = false;
    for (size_t q = p; q < e.next; ++q) bad = bad || head[q] == kOpener;
    if (bad) break;
    if (is_id_code(c)) ids.push_back(p);
    p = e.next;
  }
  if (ids.empty()) return false;
  size_t last = ids.back();
  if (ids.size() == 1 && last == 1) return true;
  std::vector<uint8_t> out;
  out.reserve(head.capacity());
  out.push_back(kOpener);
  out.insert(out.end(), head.begin() + static_cast<std::ptrdiff_t>(last), head.begin() + static_cast<std::ptrdiff_t>(last + 3));
  size_t from = 1;
  for (size_t id : ids) {
    out.insert(out.end(), head.begin() + static_cast<std::ptrdiff_t>(from), head.begin() + static_cast<std::ptrdiff_t>(id));
    from = id + 3;
  }
  out.insert(out.end(), head.begin() + static_cast<std::ptrdiff_t>(from), head.end());
  head.swap(out);
  return true;
}

bool check_head(std::vector<uint8_t>& head) {
  if (head.size() < 2 || !is_id_code(head[1])) return false;
  size_t size = head.size();
  size_t end = size - 1;
  size_t p = 1;
  for (;;) {
    if (p >= size) {
      end = size - 1;
      break;
    }
    uint8_t c = head[p];
    if (c == kCloser) {
      end = p;
      break;
    }
    if (c == kOpener) {
      head[p] = kCloser;
      end = p;
      break;
    }
    if (c == kCodeKeywords) {
      end = clean_keyword_element(head, p);
      break;
    }
    ElementEnd e = next_element(head.data(), p, size);
    bool bad = !e.complete;
    for (size_t q = p; q < e.next && !bad; ++q) bad = head[q] == kOpener || head[q] == kCloser;
    if (bad) {
      head[p] = kCloser;
      end = p;
      break;
    }
    p = e.next;
  }
  head.resize(end + 1);
  // The head code and id take bytes 1 to 3; the closer must lie after them.
  return end >= 4;
}

size_t repair_group(std::span<uint8_t> buffer, size_t s, TextDescriptor& d, RepairTally* tally) {
  uint8_t* b = buffer.data();
  size_t length = std::min<size_t>(d.length, buffer.size());
  auto cut_at_start = [&]() {
    if (tally) tally->body_cut += static_cast<uint32_t>(length - s);
    b[s] = 0x00;
    d.length = static_cast<uint16_t>(s);
    return s;
  };
  size_t e = s + 1;
  size_t resync = kNoPosition;
  for (;;) {
    if (e >= length) return cut_at_start();  // the group runs off the end of the body
    uint8_t c = b[e];
    if (c == kCloser) return e + 1;
    if (c == kCodeKeywords || is_id_code(c) || c == kOpener) {
      resync = e;
      break;
    }
    ElementEnd n = next_element(b, e, length);
    for (size_t q = e; q < n.next; ++q) {
      if (b[q] == kOpener || b[q] == kCloser) {
        resync = q;
        break;
      }
    }
    if (resync != kNoPosition) break;
    e = n.next;
  }
  size_t limit = std::min(resync + kResyncReach + 1, length);
  size_t f = kNoPosition;
  for (size_t q = resync; q < limit; ++q) {
    if (b[q] == kOpener) break;
    if (b[q] == kCloser) {
      f = q;
      break;
    }
  }
  if (f == kNoPosition) return cut_at_start();
  if (tally) ++(e == s + 1 ? tally->groups_removed : tally->groups_mended);
  if (e == s + 1) {  // the first element is faulty: the whole group goes
    std::memmove(b + s, b + f + 1, length - (f + 1));
    d.length = static_cast<uint16_t>(length - (f + 1 - s));
    return s;
  }
  std::memmove(b + e, b + f, length - f);
  d.length = static_cast<uint16_t>(length - (f - e));
  return e + 1;
}

void repair_body(std::span<uint8_t> buffer, TextDescriptor& d, RepairTally* tally) {
  if (buffer.empty()) return;
  // The body and the 0x00 stored after it lie inside the buffer.
  if (d.length >= buffer.size()) d.length = static_cast<uint16_t>(buffer.size() - 1);
  uint8_t* b = buffer.data();
  size_t p = 0;
  int depth = 0;
  while (p < d.length) {
    uint8_t c = b[p];
    if (c == 0x00) break;
    if (c == kOpener) {
      p = repair_group(buffer, p, d, tally);
      continue;
    }
    if (c == kBracketOpen) {
      ++depth;
    } else if (c == kBracketClose) {
      if (--depth < 0) {
        b[p] = kNeutral;
        depth = 0;
        if (tally) ++tally->bytes_replaced;
      }
    } else if (c == kCloser) {
      b[p] = kNeutral;
      if (tally) ++tally->bytes_replaced;
    }
    ++p;
  }
  if (p > d.length) p = d.length;
  d.length = static_cast<uint16_t>(p);
  b[p] = 0x00;
  if (depth <= 0) return;

  // Brackets left open: find each opener without a closer, from the end.
  int back = 0;
  size_t q = d.length;
  while (q > 0) {
    --q;
    uint8_t c = b[q];
    if (c == kBracketClose) {
      ++back;
    } else if (c == kCloser) {
      while (q > 0 && b[q] != kOpener) --q;
      if (b[q] != kOpener || q == 0) break;
    } else if (c == kBracketOpen) {
      if (--back < 0) {
        back = 0;
        repair_bracket(buffer, q, d, tally);
      }
    }
  }
}

RebuildSetting rebuild_setting(RunState& r, std::span<const uint16_t> renumber_map) {
  // A run that has not built its map would renumber every id to 0.
  if (renumber_map.size() != 0x10000) end_with(r, Problem::kInternalError);
  RebuildSetting how;
  how.old_key = r.config().params.old_key;
  how.new_key = r.config().params.new_key;
  how.renumber_map = renumber_map;
  how.take_head_buffer = [&r] {
    if (!alloc_allowed(r, AllocSite::head_buffer)) fail_no_memory(r);
  };
  how.tally = r.tally;
  return how;
}

size_t head_closer(const uint8_t* text, size_t n) {
  if (n == 0 || text[0] != kOpener) return 0;
  size_t i = 0;
  while (i < n && text[i] != kCloser) ++i;
  return i < n && i >= 4 ? i : 0;
}

bool give_head_one_id(std::vector<uint8_t>& head, bool damaged) {
  if (normalize_head_ids(head)) return true;
  if (damaged) return false;
  const uint8_t id_element[3] = {kCodeCurrent, 0, 0};
  head.insert(head.begin() + 1, id_element, id_element + 3);
  return true;
}

void set_head_code_and_id(std::vector<uint8_t>& head, Half half, uint16_t new_id, std::span<const uint16_t> map) {
  head[1] = half == Half::current ? kCodeCurrent : kCodePrevious;
  if (new_id != 0) {
    put_u16(head.data() + 2, new_id);
  } else {
    renumber_id(map, head.data() + 2);
  }
}

std::optional<std::vector<uint8_t>> rebuild_text(std::span<uint8_t> buffer, const RebuildSetting& how,
                                                 TextDescriptor& d, Half half, uint16_t new_id, NotedLinks noted) {
  if (buffer.empty()) return std::nullopt;
  uint8_t* b = buffer.data();
  // The longest body the buffer leaves room for.
  const size_t body_room = std::min(kRecordBufferSize, buffer.size()) - 1;
  // The text's own bytes: the opener through the byte that ended it.
  size_t text_end = std::min<size_t>(static_cast<size_t>(d.length) + 1, body_room + 1);
  const bool cut = text_end < static_cast<size_t>(d.length) + 1;
  bool damaged = (d.flags & (kFlagDamaged | kFlagKeywordsDamaged)) != 0;

  // 1. Split at the first 0xFF. A text without one, or without its opener,
  // has no head; a closer before byte 4 leaves no room for the head code and id.
  const size_t i = head_closer(b, text_end);
  if (i == 0) return std::nullopt;
  if (how.take_head_buffer) how.take_head_buffer();
  std::vector<uint8_t> head;
  head.reserve(i + 1 + kHeadSpare + 3);
  head.assign(b, b + i + 1);
  std::memmove(b, b + i + 1, text_end - (i + 1));
  d.length = static_cast<uint16_t>(text_end - 1 - i);

  // One id element, at byte 1: the one Pass 1 took the id from.
  if (!give_head_one_id(head, damaged)) return std::nullopt;

  // 2. Take the old key off.
  const AccessKey& old_key = how.old_key;
  const AccessKey& new_key = how.new_key;
  bool rekeyed = keys_differ(old_key, new_key);
  if (rekeyed && !key_is_empty(old_key)) {
    cipher_head_keywords(head, old_key);
    d.length = static_cast<uint16_t>(std::min(decipher_body(buffer, old_key, kKeySize, d.length), body_room));
  }

  // 3. Repair, or drop a head beyond repair.
  if (damaged) {
    if (how.tally) {
      const std::vector<uint8_t> before = head;
      if (!check_head(head)) return std::nullopt;
      tally_head_repair(*how.tally, before, head);
    } else if (!check_head(head)) {
      return std::nullopt;
    }
    repair_body(buffer, d, how.tally);
  }

  // 4, 5. Head code and id.
  set_head_code_and_id(head, half, new_id, how.renumber_map);

  // 6. Links: at the places Pass 1 noted, while the bytes are those it read.
  if (d.flags & kFlagHasLinks) {
    const bool as_read = !damaged && !rekeyed && !cut && noted.count != 0;
    if (!as_read ||
        !renumber_links_at(buffer.first(d.length), i + 1, noted.gaps, noted.count, how.renumber_map, how.tally)) {
      renumber_links(buffer.first(d.length), how.renumber_map, how.tally);
    }
  }

  // 7. Markers.
  if ((d.flags & (kFlagDamaged | kFlagPurged)) && !(d.flags & kFlagTool)) {
    size_t k = keyword_element(head);
    if (k == kNoPosition && head.back() == kCloser) {
      k = head.size() - 1;
      head[k] = kCodeKeywords;
      head.push_back(kCloser);
    }
    if (k != kNoPosition) {
      if (d.flags & kFlagDamaged) insert_marker(new_key, head, k + 1, msg::kStoredDamaged, rekeyed);
      if (d.flags & kFlagPurged) insert_marker(new_key, head, k + 1, msg::kStoredPurged, rekeyed);
      if (how.tally) how.tally->markers_added += ((d.flags & kFlagDamaged) != 0) + ((d.flags & kFlagPurged) != 0);
      remove_duplicate_keywords(head, k + 1);
    }
  }

  // 8. Put the new key on.
  if (rekeyed && !key_is_empty(new_key)) {
    cipher_head_keywords(head, new_key);
    d.length = static_cast<uint16_t>(
        std::min({encipher_body(buffer, new_key, kKeySize, d.length), kRecordBufferSize, buffer.size()}));
  }

  // 9. Trim.
  while (d.length != 0 && b[d.length - 1] == 0x00) --d.length;
  return head;
}

}  // namespace vuk
