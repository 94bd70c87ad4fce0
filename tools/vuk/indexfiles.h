// Reading the index files of a textbase through the format decoders, with
// every entry checked against the bytes that are there.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "format/format.h"

namespace vuk::tool {

struct KeyFile {
  std::map<uint16_t, std::vector<uint8_t>> entries;  // keyword id -> keyword
  std::vector<std::string> problems;                  // damage met while reading
};
// The keyword entries from byte 24 on.
KeyFile parse_key_file(const std::vector<uint8_t>& bytes);

// Whole entries after the 18-byte header.
std::vector<TextPointerEntry> tpt_entries(const std::vector<uint8_t>& bytes);
std::vector<TextIndexEntry> tix_entries(const std::vector<uint8_t>& bytes);

struct KeywordList {
  uint16_t text_id = 0;
  uint16_t mark = 0;
  std::vector<uint16_t> ids;
  std::string problem;  // empty when the record is whole
};
// The .TKY record that a .TIX entry names.
KeywordList read_keyword_list(const std::vector<uint8_t>& tky, const TextIndexEntry& e);

}  // namespace vuk::tool
