// Code page 437 and Unicode.
#pragma once

#include <cstdint>

namespace vuk {

// The Unicode character that code page 437 shows for ch; 0 shows as a blank
// (U+0020), and 1-31 and 127 as their graphic glyphs.
char32_t cp437_to_unicode(uint8_t ch);
// The code page 437 character for u, or -1 when the code page has none.
// U+0020 gives 32.
int unicode_to_cp437(char32_t u);
// A plain ASCII stand-in for ch, for terminals without Unicode: frames as
// + - |, blocks as #, other characters above 126 as '?'.
char cp437_to_ascii(uint8_t ch);

}  // namespace vuk
