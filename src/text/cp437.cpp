#include "text/cp437.h"

namespace vuk {

namespace {

constexpr char32_t kLow[32] = {
    U' ', U'☺', U'☻', U'♥', U'♦', U'♣', U'♠', U'•', U'◘', U'○', U'◙', U'♂', U'♀', U'♪', U'♫', U'☼',
    U'►', U'◄', U'↕', U'‼', U'¶', U'§', U'▬', U'↨', U'↑', U'↓', U'→', U'←', U'∟', U'↔', U'▲', U'▼',
};

constexpr char32_t kHigh[128] = {
    U'Ç', U'ü', U'é', U'â', U'ä', U'à', U'å', U'ç', U'ê', U'ë', U'è', U'ï', U'î', U'ì', U'Ä', U'Å',
    U'É', U'æ', U'Æ', U'ô', U'ö', U'ò', U'û', U'ù', U'ÿ', U'Ö', U'Ü', U'¢', U'£', U'¥', U'₧', U'ƒ',
    U'á', U'í', U'ó', U'ú', U'ñ', U'Ñ', U'ª', U'º', U'¿', U'⌐', U'¬', U'½', U'¼', U'¡', U'«', U'»',
    U'░', U'▒', U'▓', U'│', U'┤', U'╡', U'╢', U'╖', U'╕', U'╣', U'║', U'╗', U'╝', U'╜', U'╛', U'┐',
    U'└', U'┴', U'┬', U'├', U'─', U'┼', U'╞', U'╟', U'╚', U'╔', U'╩', U'╦', U'╠', U'═', U'╬', U'╧',
    U'╨', U'╤', U'╥', U'╙', U'╘', U'╒', U'╓', U'╫', U'╪', U'┘', U'┌', U'█', U'▄', U'▌', U'▐', U'▀',
    U'α', U'ß', U'Γ', U'π', U'Σ', U'σ', U'µ', U'τ', U'Φ', U'Θ', U'Ω', U'δ', U'∞', U'φ', U'ε', U'∩',
    U'≡', U'±', U'≥', U'≤', U'⌠', U'⌡', U'÷', U'≈', U'°', U'∙', U'·', U'√', U'ⁿ', U'²', U'■', U'\u00A0',
};

}  // namespace

char32_t cp437_to_unicode(uint8_t ch) {
  if (ch < 32) return kLow[ch];
  // 127 lies in neither table and must be taken before the last line, where ch - 128 would be -1.
  if (ch == 127) return U'⌂';
  if (ch < 127) return ch;
  return kHigh[ch - 128];
}

int unicode_to_cp437(char32_t u) {
  if (u >= 32 && u < 127) return static_cast<int>(u);
  for (int i = 0; i < 128; ++i)
    if (kHigh[i] == u) return 128 + i;
  // Starts at 1 because entry 0 is a blank, which has already been returned as 32; the result is
  // therefore never 0.
  for (int i = 1; i < 32; ++i)
    if (kLow[i] == u) return i;
  if (u == U'⌂') return 127;
  return -1;
}

char cp437_to_ascii(uint8_t ch) {
  switch (ch) {
    case 0: return ' ';
    // Corners of double and single frames, such as 201 (╔) and 218 (┌).
    case 201: case 187: case 200: case 188: case 218: case 191: case 192: case 217:
      return '+';
    case 205: case 196: return '-';
    case 186: case 179: return '|';
    case 219: case 220: case 223: case 176: case 177: case 178: case 254: return '#';
    default: break;
  }
  if (ch >= 32 && ch < 127) return static_cast<char>(ch);
  // Codes 1-31 end here too, as does 127.
  return '?';
}

}  // namespace vuk
