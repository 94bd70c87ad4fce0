// The damage judge: the one rule by which a text's bytes are found sound or
// damaged, the rule Pass 1 scans a text file by. Pass 1 walks its elements
// through ElementScan; the restore of tempsaved texts and vuk judge a whole
// text through judge_text. Every read is bounded by the bytes handed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "observer/observer.h"
#include "text/codes.h"
#include "text/text.h"

namespace vuk {

// True when bytes hold a 0xFE or 0xFF, the bytes no element other than the
// keyword element may hold.
bool holds_bad_byte(std::span<const uint8_t> bytes);

// One element of a head or group, judged as its bytes come: a scanner that
// reads a file through a window may hand them over in pieces. A code byte
// 0xFE is itself a bad byte (bad_code); 0xFF is no element but the closer.
class ElementScan {
 public:
  static constexpr bool bad_code(uint8_t code) { return code == kOpener; }

  // The element whose code byte, already taken, is code.
  explicit ElementScan(uint8_t code);

  enum class Step {
    more,           // every byte handed over was taken; the element goes on
    end,            // the element ends: b[taken - 1] was its last byte; for the
                    // keyword element b[taken] is its closing 0xFF, not taken
    bad_byte,       // b[taken] is a 0xFE or 0xFF inside an element that may hold neither
    empty_keyword,  // b[taken - 1] is the 0x00 that ends an empty keyword; go on from b[taken]
  };
  // Takes bytes from b[0, n).
  Step feed(const uint8_t* b, size_t n, size_t& taken);

  // Keyword element, after Step::end: the list is empty or its last keyword
  // lacks its 0x00 (the byte before the closer is not 0x00).
  bool faulty_close() const { return prev_ != 0; }

 private:
  enum class Kind : uint8_t { fixed, to_zero, keywords };
  Kind kind_;
  uint8_t prev_ = 0;   // keyword element: the byte before the next one (the code at first)
  uint32_t left_ = 0;  // fixed length: payload bytes still to come
};

// How a text ends.
enum class TextEnd {
  terminator,   // a 0x00 ended the body
  closer,       // a 0xFF outside a group
  opener,       // at the opener of a group that holds an id element or a bad byte
  end_of_data,  // the bytes ran out
};

// Damage as Pass 1 tells its observer of it: what, where (a position in the
// bytes judged), and whether a text was open at the time.
struct JudgedDamage {
  DamageKind kind;
  size_t at;
  bool in_text;
  bool operator==(const JudgedDamage&) const = default;
};

// What the judge finds in one text.
struct TextVerdict {
  // The head: an id element makes the record a text (Pass 1 takes a head
  // without one for a group of the text open before it, or for no text).
  uint8_t id_code = 0;       // of the last id element of the head; 0 when it has none
  uint16_t id = 0;           // its payload, low byte first (0 for bytes past the data)
  size_t head_end = 0;       // position after the head's closing 0xFF; 0 when the head is not whole
  size_t keywords_at = kNoPosition;  // the head's keyword element (its code 0x1F)
  // The text is dropped: its own head holds a bad byte or runs past the data.
  bool dropped = false;
  DamageKind dropped_by = DamageKind::bad_head_byte;  // bad_head_byte or head_cut_off

  // As Pass 1 hands the text over: damaged and keywords_damaged, purged or
  // previous_version from its id code, has_links and tool from the elements
  // of its head and of the groups of its body; the stamp of its last whole
  // date element there (has_date false: none).
  uint16_t flags = 0;
  uint32_t stamp = 0;
  bool has_date = false;
  size_t date_at = kNoPosition;  // the code of the date element that gave the stamp

  TextEnd ended_by = TextEnd::end_of_data;
  size_t length = 0;   // position of the byte that ended the text (the opener it ends before), or the data's end
  size_t resume = 0;   // where the byte rule goes on after the text
  int64_t depth = 0;   // bracket depth where the text ends

  // Every damage met, in the order met; those outside a text (in_text
  // false) and a second id element are only counted.
  std::vector<JudgedDamage> damage;
  // The groups of the body that belong to the text: the positions of their
  // link elements' codes, and of keyword elements (a group closed by a
  // keyword list: Pass 1 judges the list as any other).
  std::vector<size_t> group_links;
  std::vector<size_t> group_keywords;

  bool is_text() const { return id_code != 0 && !dropped; }
  bool damaged() const { return (flags & (kFlagDamaged | kFlagKeywordsDamaged)) != 0; }
  // Handed over undamaged, ended by its terminator, with no damage counted on the way.
  bool sound() const { return is_text() && !damaged() && damage.empty() && ended_by == TextEnd::terminator; }
};

// Judges the text whose opener 0xFE is text[0] by the rules of Pass 1, as
// the scanner meets it with no text open: the head, then the body up to the
// byte that ends it. The body is judged as the text's also when the head has
// no id element (id_code 0). Reads nothing at or past text.size(); a text
// longer than 32,767 bytes is damaged (too_long).
TextVerdict judge_text(std::span<const uint8_t> text);

// The damage flags the restore of a tempsaved text acts on: the judge's,
// and damaged also for a dropped head and for a keyword element in a group
// of the body, which the restore repairs away (no text it writes back holds
// one).
uint16_t tempsaved_damage(const TextVerdict& v);

}  // namespace vuk
