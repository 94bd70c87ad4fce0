// A text record taken apart for showing and checking. Every walk is bounded
// by the bytes it is given; damage is reported, never trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "text/judge.h"

namespace vuk::tool {

// One element: its code at `pos`, its payload [pos + 1, end). For the
// keyword element `end` is the position of its closing 0xFF.
struct ElementSpan {
  uint8_t code = 0;
  size_t pos = 0;
  size_t end = 0;
};

struct Link {
  uint8_t code = 0;
  uint16_t id = 0;
  std::vector<uint8_t> extra;  // the two trailing payload bytes of 0x54 and 0x64
};

struct BodyItem {
  enum Kind { text, open, close, group };
  Kind kind = text;
  std::vector<uint8_t> bytes;           // text: its bytes
  std::vector<ElementSpan> elements;    // group: its elements (positions in the record)
};

using TextEnd = vuk::TextEnd;

struct ParsedText {
  // What the judge found (judge_text: the rule the regeneration judges by),
  // and its first damage in words; problem is empty for a sound text.
  TextVerdict verdict;
  std::string problem;
  uint8_t id_code = 0;  // of the head's last id element; 0 when it has none
  uint16_t id = 0;
  bool has_date = false;
  uint8_t date[6] = {};
  uint32_t stamp = 0;
  bool tool = false;
  std::vector<ElementSpan> head_elements;  // the id elements and the keyword element left out
  bool has_keyword_element = false;
  std::vector<std::vector<uint8_t>> keywords;  // as stored
  size_t head_end = 0;   // position after the byte 0xFF that ends the head; 0 when the head is bad
  std::vector<BodyItem> body;
  std::vector<Link> links;  // links in the groups of the body that belong to the text
  int depth = 0;            // bracket depth at the end of the body
  TextEnd ended_by = TextEnd::end_of_data;
  size_t end = 0;  // position of the byte that ended the text (the length), or the data's end
  // Where a walk over a text file goes on after this text.
  size_t resume = 0;

  bool sound() const { return problem.empty() && ended_by == TextEnd::terminator; }
  const char* kind_name() const;
};

// Takes apart the record whose opener 0xFE is data[0], reading no byte at or
// past n.
ParsedText parse_text(const uint8_t* data, size_t n);

// The keyword as Pass 2 indexes it in a textbase without access keys.
std::vector<uint8_t> indexed_keyword(const std::vector<uint8_t>& stored);

// "YYYY-MM-DD" and "hh:mm:ss" of a date element's payload.
std::string date_string(const uint8_t* payload);
std::string time_string(const uint8_t* payload);
// DOS packed date of "YYYY-MM-DD"; false when it is not a date from 1980 to 2107.
bool parse_dos_date(const std::string& s, uint16_t& out);

}  // namespace vuk::tool
