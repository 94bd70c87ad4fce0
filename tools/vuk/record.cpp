/*
 * Takes one text record apart without throwing: damage is noted as words in the result, and the
 * walk keeps what it had read up to there. parse_text first has parse_head read the head, then
 * walks the body from head_end and calls parse_group at each opener it meets. All three write into
 * one ParsedText, whose resume tells the caller where the next text may start. The functions at
 * the end are independent of that walk and convert keywords and dates.
 */
#include "record.h"

#include <cstdio>
#include <optional>
#include <span>

#include "keywords/indexed_form.h"
#include "format/format.h"
#include "text/keyword_list.h"
#include "text/text.h"

namespace vuk::tool {

const char* ParsedText::kind_name() const {
  switch (id_code) {
    case kCodeCurrent: return "current";
    case kCodePurged: return "purged";
    case kCodePrevious: return "previous";
    default: return "unknown";
  }
}

namespace {

bool has_bad_byte(const uint8_t* data, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (data[i] == kOpener || data[i] == kCloser) return true;
  return false;
}

// Keeps the first reason only, so the order of the checks decides which damage is reported.
void fail(ParsedText& t, const std::string& why) {
  if (t.problem.empty()) t.problem = why;
}

std::string at(const char* what, size_t pos) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s at byte %zu", what, pos);
  return buf;
}

// The head from data[1]; returns false when the text cannot go on past it.
bool parse_head(const uint8_t* data, size_t n, ParsedText& t) {
  size_t p = 1;
  bool first = true;
  while (p < n) {
    uint8_t c = data[p];
    if (c == kCloser) {
      t.head_end = p + 1;
      // A missing id does not stop the walk: the body is still read, with id_code left at 0.
      if (t.id_code == 0) fail(t, "no id element");
      return true;
    }
    if (c == kOpener) {
      fail(t, at("0xFE where an element code should stand", p));
      // This opener may belong to the next text, so the walk resumes on it, not past it.
      t.end = p;
      t.resume = p;
      return false;
    }
    ElementEnd e = next_element(data, p, n);
    if (!e.complete) {
      fail(t, at("head cut off", p));
      t.end = n;
      t.resume = n;
      return false;
    }
    if (c == kCodeKeywords) {
      t.has_keyword_element = true;
      // The span starts at data[0], not at the element, so the walk's positions index data
      // directly.
      KeywordWalk walk(std::span(data, e.next), p + 1);
      bool ok = true;
      while (std::optional<StoredKeyword> w = walk.next()) {
        if (!w->terminated || w->size() == 0) ok = false;  // cut off, or empty
        t.keywords.emplace_back(data + w->begin, data + w->end);
      }
      if (t.keywords.empty()) ok = false;
      if (!ok) fail(t, "damaged keyword element");
      if (first) fail(t, "no id element");
      // The closer of the keyword element also ends the head: with it at 20, the body starts at
      // 21.
      t.head_end = e.next + 1;
      return true;
    }
    if (has_bad_byte(data, p, e.next)) {
      // Needs no bound, since has_bad_byte has just found such a byte before e.next.
      size_t bad = p;
      while (data[bad] != kOpener && data[bad] != kCloser) ++bad;
      fail(t, at("0xFE or 0xFF inside a head element", bad));
      t.end = bad;
      // With the bad byte at 12, an opener resumes at 12 as a possible next text, a closer at 13.
      t.resume = data[bad] == kOpener ? bad : bad + 1;
      return false;
    }
    if (is_id_code(c)) {
      // An id element after any other element is not stored either; fail then keeps the earlier
      // "no id element".
      if (!first) {
        fail(t, at("second id element", p));
      } else {
        t.id_code = c;
        t.id = get_u16(data + p + 1);
      }
    } else {
      if (first) fail(t, "no id element");
      if (c == kCodeDate) {
        t.has_date = true;
        for (int i = 0; i < 6; ++i) t.date[i] = data[p + 1 + i];
        t.stamp = pack_date_time(data + p + 1);
      } else if (c == kCodeTool) {
        t.tool = true;
      }
      t.head_elements.push_back({c, p, e.next});
    }
    first = false;
    p = e.next;
  }
  fail(t, "head cut off");
  t.end = n;
  t.resume = n;
  return false;
}

// A group whose opener is data[p]; returns false when the text ends at it.
bool parse_group(const uint8_t* data, size_t n, size_t p, ParsedText& t, BodyItem& g, size_t& after) {
  size_t q = p + 1;
  while (q < n) {
    uint8_t c = data[q];
    if (c == kCloser) {
      after = q + 1;
      return true;
    }
    if (c == kOpener) break;
    ElementEnd e = next_element(data, q, n);
    if (!e.complete) {
      fail(t, at("group cut off", p));
      return false;
    }
    // An id element belongs in a head, so the opener at p is taken as the start of the next text.
    if (is_id_code(c)) {
      fail(t, at("no terminator before the next text", p));
      return false;
    }
    if (c == kCodeKeywords || has_bad_byte(data, q, e.next)) {
      fail(t, at("bad element in a group", q));
      return false;
    }
    if (is_link_code(c)) {
      Link l;
      l.code = c;
      l.id = get_u16(data + q + 1);
      if ((c & 0x0F) == 4) l.extra.assign(data + q + 3, data + q + 5);
      // Links stay in t even when a later element makes the group fail and it is left out of the
      // body.
      t.links.push_back(l);
    }
    g.elements.push_back({c, q, e.next});
    q = e.next;
  }
  // Only the break on an opener leaves q below n; otherwise the bytes ran out.
  fail(t, at(q < n ? "0xFE inside a group" : "group cut off", p));
  return false;
}

}  // namespace

ParsedText parse_text(const uint8_t* data, size_t n) {
  ParsedText t;
  t.end = n;
  t.resume = n;
  if (n == 0 || data[0] != kOpener) {
    t.problem = "no opener";
    // Resuming at 1 keeps a caller that walks a file moving forward.
    t.resume = n == 0 ? 0 : 1;
    t.end = 0;
    return t;
  }
  if (!parse_head(data, n, t)) return t;
  size_t p = t.head_end;
  while (p < n) {
    uint8_t b = data[p];
    if (b == 0x00) {
      t.ended_by = TextEnd::terminator;
      t.end = p;
      t.resume = p + 1;
      if (t.depth != 0) fail(t, "brackets do not balance");
      return t;
    }
    if (b == kCloser) {
      fail(t, at("0xFF in the body", p));
      t.ended_by = TextEnd::closer;
      t.end = p;
      t.resume = p + 1;
      return t;
    }
    if (b == kBracketOpen || b == kBracketClose) {
      BodyItem item;
      item.kind = b == kBracketOpen ? BodyItem::open : BodyItem::close;
      t.depth += b == kBracketOpen ? 1 : -1;
      // Must be caught here: a closer followed by an opener ends at depth 0 and would pass the
      // final check.
      if (t.depth < 0) fail(t, at("bracket closer without opener", p));
      t.body.push_back(item);
      ++p;
      continue;
    }
    if (b == kOpener) {
      BodyItem g;
      g.kind = BodyItem::group;
      size_t after = p;
      if (!parse_group(data, n, p, t, g, after)) {
        t.ended_by = TextEnd::opener;
        t.end = p;
        t.resume = p;
        return t;
      }
      t.body.push_back(std::move(g));
      p = after;
      continue;
    }
    BodyItem item;
    size_t s = p;
    while (p < n && data[p] != 0 && data[p] < kBracketOpen) ++p;
    item.bytes.assign(data + s, data + p);
    t.body.push_back(std::move(item));
  }
  // Without a terminator problem may still be empty, but sound() is false because it also asks for
  // the terminator.
  t.ended_by = TextEnd::end_of_data;
  t.end = n;
  t.resume = n;
  if (t.depth != 0) fail(t, "brackets do not balance");
  return t;
}

std::vector<uint8_t> indexed_keyword(const std::vector<uint8_t>& stored) {
  const std::string s = indexed_form(std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()),
                                     AccessKey{}, AccessKey{});
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The payload holds day, month, years since 1980: 9, 3, 15 gives "1995-03-09". Values are printed
// unchecked, so a damaged date shows as stored.
std::string date_string(const uint8_t* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", 1980 + p[2], p[1], p[0]);
  return buf;
}

// Takes the start of the same payload as date_string, not the start of the time bytes.
std::string time_string(const uint8_t* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", p[3], p[4], p[5]);
  return buf;
}

bool parse_dos_date(const std::string& s, uint16_t& out) {
  // Exactly YYYY-MM-DD: four digits, two, two.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // Checking digits first means std::stoi below cannot throw or accept a sign.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
  // The year has seven bits, so 1980 + 127 = 2107 is the last.
  if (y < 1980 || y > 2107 || m < 1 || m > 12 || d < 1) return false;
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return false;
  // 1995-03-09 packs as 15 * 512 + 3 * 32 + 9 = 7785. out is left untouched on every false return.
  out = static_cast<uint16_t>(((y - 1980) << 9) | (m << 5) | d);
  return true;
}

}  // namespace vuk::tool
