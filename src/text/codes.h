// The bytes of the text stream that carry a meaning, the element codes, and
// the flags a text is described by once it has been found.
#pragma once

#include <cstdint>

namespace vuk {

// ---- bytes of the text stream ----------------------------------------------

inline constexpr uint8_t kOpener = 0xFE;        // opens a record or an embedded element group
inline constexpr uint8_t kCloser = 0xFF;        // ends a head or a group
inline constexpr uint8_t kBracketOpen = 0xFC;
inline constexpr uint8_t kBracketClose = 0xFD;
inline constexpr uint8_t kNeutral = 0xF0;       // what the repair puts in place of a byte it cannot keep

// ---- element codes -----------------------------------------------------------

inline constexpr uint8_t kCodeDate = 0x06;
inline constexpr uint8_t kCodeKeywords = 0x1F;
inline constexpr uint8_t kCodeLink22 = 0x22;
inline constexpr uint8_t kCodeTool = 0x51;
inline constexpr uint8_t kCodeLink52 = 0x52;
inline constexpr uint8_t kCodeLink54 = 0x54;
inline constexpr uint8_t kCodeLink64 = 0x64;
inline constexpr uint8_t kCodeCurrent = 0x72;
inline constexpr uint8_t kCodePurged = 0x82;
inline constexpr uint8_t kCodePrevious = 0x92;

constexpr bool is_id_code(uint8_t c) { return c == kCodeCurrent || c == kCodePurged || c == kCodePrevious; }
constexpr bool is_link_code(uint8_t c) {
  return c == kCodeLink22 || c == kCodeLink52 || c == kCodeLink54 || c == kCodeLink64;
}

// ---- text flags --------------------------------------------------------------

inline constexpr uint16_t kFlagDamaged = 0x0001;
inline constexpr uint16_t kFlagPurged = 0x0002;
inline constexpr uint16_t kFlagHasLinks = 0x0004;
inline constexpr uint16_t kFlagFromDollarFile = 0x0008;
inline constexpr uint16_t kFlagFromUnderscoreFile = 0x0010;
inline constexpr uint16_t kFlagKeywordsDamaged = 0x0020;  // always set together with kFlagDamaged
inline constexpr uint16_t kFlagPreviousVersion = 0x0040;
inline constexpr uint16_t kFlagTool = 0x0200;

}  // namespace vuk
