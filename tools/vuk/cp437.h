// Code page 437 shown as UTF-8, and read back from UTF-8, through the
// code page's glyphs in text/cp437.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vuk::tool {

// Bytes as readable UTF-8 for a terminal: control bytes (below 0x20 and 0x7F)
// as \xNN escapes, a backslash as "\\", every other byte as its glyph.
std::string cp437_readable(const uint8_t* data, size_t n);
inline std::string cp437_readable(const std::vector<uint8_t>& v) { return cp437_readable(v.data(), v.size()); }
// Bytes as a UTF-8 string for JSON: control bytes stay the code points
// U+0000-U+001F (JSON escapes them), every other byte is its glyph.
std::string cp437_to_utf8(const uint8_t* data, size_t n);
inline std::string cp437_to_utf8(const std::vector<uint8_t>& v) { return cp437_to_utf8(v.data(), v.size()); }
// The reverse of cp437_to_utf8 (control code points and glyphs alike);
// nullopt when the string is not UTF-8 or holds a character that code page
// 437 lacks, with the offending character in *bad.
std::optional<std::vector<uint8_t>> utf8_to_cp437(const std::string& s, std::string* bad = nullptr);

std::string hex_of(const uint8_t* data, size_t n);
inline std::string hex_of(const std::vector<uint8_t>& v) { return hex_of(v.data(), v.size()); }
// Hex digits, spaces allowed between bytes; nullopt when malformed.
std::optional<std::vector<uint8_t>> bytes_of_hex(const std::string& s);

}  // namespace vuk::tool
