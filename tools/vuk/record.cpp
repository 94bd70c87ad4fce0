/*
 * Turns the raw bytes of one text record into a ParsedText, and converts dates between their
 * stored and written forms. parse_text first lets judge_text settle where the text ends and what
 * is damaged, and copies that verdict into plain fields. take_head and take_body then walk the
 * same bytes within the verdict's bounds to collect elements, keywords and body items. Element
 * positions are offsets into the caller's data, so they mean something only beside those bytes.
 */
#include "record.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>

#include "keywords/indexed_form.h"
#include "format/format.h"
#include "text/judge.h"
#include "text/keyword_list.h"
#include "text/text.h"

namespace vuk::tool {

// A text without an id element keeps id_code 0 and so comes out as "unknown".
const char* ParsedText::kind_name() const {
  switch (id_code) {
    case kCodeCurrent: return "current";
    case kCodePurged: return "purged";
    case kCodePrevious: return "previous";
    default: return "unknown";
  }
}

namespace {

std::string at(const char* what, size_t pos) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s at byte %zu", what, pos);
  return buf;
}

// The first damage the judge met, in words; empty for a sound text.
std::string problem_of(const TextVerdict& v) {
  // A dropped text is explained by its head alone, before the general list is looked at; the
  // position comes from the first bad head byte, if one was recorded.
  if (v.dropped) {
    if (v.dropped_by == DamageKind::head_cut_off) return "head cut off";
    for (const JudgedDamage& d : v.damage)
      if (d.kind == DamageKind::bad_head_byte) return at("0xFE or 0xFF inside a head element", d.at);
    return "head cut off";
  }
  if (v.id_code == 0) return "no id element";
  for (const JudgedDamage& d : v.damage) {
    switch (d.kind) {
      case DamageKind::stray_closer: return at("0xFF in the body", d.at);
      case DamageKind::bracket_close: return at("bracket closer without opener", d.at);
      case DamageKind::brackets_open: return "brackets do not balance";
      case DamageKind::keywords: return "damaged keyword element";
      case DamageKind::bad_head_byte: return at("0xFE or 0xFF inside a head element", d.at);
      case DamageKind::second_id: return at("second id element", d.at);
      case DamageKind::head_cut_off: return at("group cut off", d.at);
      case DamageKind::too_long: return "longer than 32,767 bytes";
      case DamageKind::ended_by_head:
        // At a group that holds an id element the next text starts; any
        // other such group holds a bad byte.
        return at(v.resume == v.length ? "no terminator before the next text" : "bad element in a group", d.at);
    }
  }
  // Catches damage the loop put no words to: an empty string here would make sound() take the text
  // for a good one.
  return v.damaged() ? "damaged" : "";
}

// The elements of the head from data[1] up to its closing 0xFF at close.
void take_head(const uint8_t* data, size_t close, ParsedText& t) {
  size_t p = 1;
  while (p < close) {
    const uint8_t c = data[p];
    // The limit is close + 1 so that the closing 0xFF itself is in view of the element walk.
    const ElementEnd e = next_element(data, p, close + 1);
    if (!e.complete) return;
    if (c == kCodeKeywords) {
      t.has_keyword_element = true;
      KeywordWalk walk(std::span(data, e.next), p + 1);
      while (std::optional<StoredKeyword> w = walk.next()) t.keywords.emplace_back(data + w->begin, data + w->end);
      // The keyword element runs up to the head's closing 0xFF, so nothing can follow it.
      return;
    }
    // Id elements are passed over because parse_text takes the id from the verdict.
    if (!is_id_code(c)) t.head_elements.push_back({c, p, e.next});
    p = e.next;
  }
}

// The body of the text from `from` up to, not including, `to`.
void take_body(const uint8_t* data, size_t from, size_t to, ParsedText& t) {
  size_t p = from;
  while (p < to) {
    const uint8_t b = data[p];
    if (b == kBracketOpen || b == kBracketClose) {
      BodyItem item;
      item.kind = b == kBracketOpen ? BodyItem::open : BodyItem::close;
      t.body.push_back(item);
      ++p;
      continue;
    }
    if (b == kOpener) {
      BodyItem g;
      g.kind = BodyItem::group;
      size_t q = p + 1;
      bool closed = false;
      while (q < to) {
        if (data[q] == kCloser) {
          closed = true;
          break;
        }
        const ElementEnd e = next_element(data, q, to);
        if (!e.complete) break;
        g.elements.push_back({data[q], q, e.next});
        q = e.next;
      }
      // Only a group whose closer lies before `to` becomes a group item; otherwise the elements
      // gathered in g are discarded.
      if (closed) {
        t.body.push_back(std::move(g));
        p = q + 1;
        continue;
      }
      // A group the text's end cuts off: shown as its bytes.
      BodyItem rest;
      rest.bytes.assign(data + p, data + to);
      t.body.push_back(std::move(rest));
      return;
    }
    BodyItem item;
    const size_t s = p;
    // The first byte is taken whatever its value, so a stray 0xFF cannot hold the loop in place;
    // it starts a text item with the plain bytes after it.
    ++p;
    while (p < to && data[p] < kBracketOpen) ++p;
    item.bytes.assign(data + s, data + p);
    t.body.push_back(std::move(item));
  }
}

}  // namespace

ParsedText parse_text(const uint8_t* data, size_t n) {
  ParsedText t;
  t.end = n;
  t.resume = n;
  if (n == 0 || data[0] != kOpener) {
    t.problem = "no opener";
    // Resuming at 1 lets a walk over a file step past the wrong byte; with no data there is
    // nothing to step over.
    t.resume = n == 0 ? 0 : 1;
    t.end = 0;
    return t;
  }
  t.verdict = judge_text(std::span(data, n));
  const TextVerdict& v = t.verdict;
  t.problem = problem_of(v);
  t.id_code = v.id_code;
  t.id = v.id;
  t.has_date = v.has_date;
  if (v.has_date)
    for (int i = 0; i < 6; ++i) t.date[i] = data[v.date_at + 1 + static_cast<size_t>(i)];
  t.stamp = v.stamp;
  t.tool = (v.flags & kFlagTool) != 0;
  t.head_end = v.head_end;
  t.depth = static_cast<int>(v.depth);
  t.ended_by = v.ended_by;
  t.end = v.length;
  t.resume = v.resume;
  // With a bad head there is no body start, and head_end - 1 below would wrap around.
  if (v.head_end == 0) return t;
  take_head(data, v.head_end - 1, t);
  // The max keeps the range from running backwards: a length short of head_end gives an empty
  // body.
  take_body(data, v.head_end, std::max(v.head_end, v.length), t);
  for (size_t q : v.group_links) {
    Link l;
    l.code = data[q];
    l.id = get_u16(data + q + 1);
    // Codes with low nibble 4, such as 0x54, carry two more bytes after the id, at q + 3 and q +
    // 4.
    if ((l.code & 0x0F) == 4) l.extra.assign(data + q + 3, data + q + 5);
    t.links.push_back(l);
  }
  return t;
}

std::vector<uint8_t> indexed_keyword(const std::vector<uint8_t>& stored) {
  const std::string s = indexed_form(std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()),
                                     AccessKey{}, AccessKey{});
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The payload holds day, month, then years since 1980: 15, 3, 44 gives 2024-03-15.
std::string date_string(const uint8_t* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", 1980 + p[2], p[1], p[0]);
  return buf;
}

std::string time_string(const uint8_t* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", p[3], p[4], p[5]);
  return buf;
}

bool parse_dos_date(const std::string& s, uint16_t& out) {
  // Exactly YYYY-MM-DD: four digits, two, two.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // Checking the digits first means stoi meets no sign or space and cannot throw.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
  if (y < 1980 || y > 2107 || m < 1 || m > 12 || d < 1) return false;
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return false;
  // Seven bits of year, four of month, five of day: 2024-03-15 is 44 << 9 | 3 << 5 | 15 = 0x586F.
  // The year 2107 gives 127, the most seven bits hold. On failure out is left untouched.
  out = static_cast<uint16_t>(((y - 1980) << 9) | (m << 5) | d);
  return true;
}

}  // namespace vuk::tool
