// The readable JSON description of texts and textbases, in both directions:
// `vuk build` turns it into bytes, `vuk dump --json` writes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "record.h"
#include "textbase.h"

namespace vuk::tool {

using json = nlohmann::ordered_json;

// The bytes of one text: the record, then (unless "terminator" is false) its
// 0x00 and "padding" more 0x00 bytes. A text file's texts default to three
// bytes of padding (four 0x00 in all); a tempsaved text to no terminator.
std::vector<uint8_t> encode_text(const json& text, bool tempsaved, const std::string& where);

// The description of the text at rec[0, n) that encode_text turns back into
// the same bytes: structured when the text is sound, else its raw bytes.
json describe_text(const uint8_t* rec, size_t n, const ParsedText& t);

struct BuildOptions {
  int version = 0;          // 0: from the source (default 2)
  std::string name;         // empty: from the source, else the base name
  bool stamp_given = false;
  uint32_t stamp = 0;
  bool index = false;       // also write the index files
};

// Writes the text file and the listed tempsaved files of tb from source.
void build_textbase(const json& source, const Textbase& tb, const BuildOptions& options);

// Writes .TPT, .TIX, .TKY, .KEY, .FTX and .FKY for the sound texts of the
// text file as they stand (ids as stored, no repair): a consistent set.
void write_index_files(const Textbase& tb, const std::vector<uint8_t>& text_file);

// A number given as a JSON number or a string ("12", "0x1F").
uint64_t json_uint(const json& v, uint64_t max, const std::string& where);

}  // namespace vuk::tool
