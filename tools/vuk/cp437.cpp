/*
 * Turns code page 437 bytes into UTF-8 and back, and bytes into hex digits and back. The two
 * encoders look each glyph up by byte and pass it to one UTF-8 writer, differing only in how they
 * treat control bytes and the backslash. The decoders return nullopt at the first malformed input
 * instead of a partial result.
 */
#include "cp437.h"

#include <cstdio>

#include "text/cp437.h"

namespace vuk::tool {

namespace {

// Writes one to three bytes and has no four-byte form, so c must be below 0x10000. U+00E9, for
// example, comes out as C3 A9.
void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string cp437_readable(const uint8_t* data, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = data[i];
    if (b < 0x20 || b == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", b);
      out += esc;
    } else if (b == '\\') {
      // Doubling the backslash keeps the output unambiguous: byte 0x07 shows as \x07, while those
      // four characters in the data show as \\x07.
      out += "\\\\";
    } else {
      put_utf8(out, cp437_to_unicode(b));
    }
  }
  return out;
}

std::string cp437_to_utf8(const uint8_t* data, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // Unlike in cp437_readable, 0x7F is not a control byte here and goes through the glyph table.
    if (data[i] < 0x20) {
      out += static_cast<char>(data[i]);
    } else {
      put_utf8(out, cp437_to_unicode(data[i]));
    }
  }
  return out;
}

std::optional<std::vector<uint8_t>> utf8_to_cp437(const std::string& s, std::string* bad) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < s.size()) {
    auto u = static_cast<unsigned char>(s[i]);
    char32_t c;
    size_t len;
    if (u < 0x80) {
      c = u, len = 1;
    } else if ((u & 0xE0) == 0xC0) {
      c = u & 0x1F, len = 2;
    } else if ((u & 0xF0) == 0xE0) {
      c = u & 0x0F, len = 3;
    } else if ((u & 0xF8) == 0xF0) {
      c = u & 0x07, len = 4;
    } else {
      if (bad) *bad = "a byte that is not UTF-8";
      return std::nullopt;
    }
    // Must come before the loop below, which reads len - 1 bytes past i.
    if (i + len > s.size()) {
      if (bad) *bad = "a cut-off UTF-8 character";
      return std::nullopt;
    }
    for (size_t k = 1; k < len; ++k) {
      auto cont = static_cast<unsigned char>(s[i + k]);
      if ((cont & 0xC0) != 0x80) {
        if (bad) *bad = "a byte that is not UTF-8";
        return std::nullopt;
      }
      c = (c << 6) | (cont & 0x3F);
    }
    // Control code points stand for themselves; everything else by its glyph.
    const int b = c < 0x20 ? static_cast<int>(c) : unicode_to_cp437(c);
    if (b < 0) {
      if (bad) *bad = s.substr(i, len);
      return std::nullopt;
    }
    out.push_back(static_cast<uint8_t>(b));
    i += len;
  }
  return out;
}

std::string hex_of(const uint8_t* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

std::optional<std::vector<uint8_t>> bytes_of_hex(const std::string& s) {
  std::vector<uint8_t> out;
  // The first digit of a byte waiting for its second, or -1: "4f" leaves 4 here, then pushes 4 *
  // 16 + 15 = 79.
  int pending = -1;
  for (char ch : s) {
    int v;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    else if (ch == ' ' || ch == '\t' || ch == '\n' || ch == ',') {
      if (pending >= 0) return std::nullopt;  // a lone digit
      continue;
    } else {
      return std::nullopt;
    }
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<uint8_t>(pending * 16 + v));
      pending = -1;
    }
  }
  if (pending >= 0) return std::nullopt;
  return out;
}

}  // namespace vuk::tool
