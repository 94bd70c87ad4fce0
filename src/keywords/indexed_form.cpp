/*
 * Turns a keyword as stored in a text into its dictionary spelling, working on a copy from
 * deciphering through case folding to enciphering.
 */
#include "keywords/indexed_form.h"

#include <cstring>

#include "text/case_tables.h"

namespace vuk {

std::string indexed_form(std::string_view stored, const AccessKey& old_key, const AccessKey& new_key) {
  std::string s(stored);
  auto* bytes = reinterpret_cast<unsigned char*>(s.data());
  if (!key_is_empty(old_key)) {
    cipher_keyword(bytes, old_key);
    s.resize(std::strlen(s.c_str()));
  }
  // Tested on deciphered bytes, and before the case loop so the next character becomes the first:
  // with empty keys, "!abC" gives "Abc".
  if (!s.empty() && s[0] == '!') s.erase(0, 1);
  bytes = reinterpret_cast<unsigned char*>(s.data());
  for (size_t i = 0; i < s.size(); ++i) {
    uint16_t c = i == 0 ? char_to_upper_reversible(bytes[i]) : char_to_lower(bytes[i]);
    bytes[i] = static_cast<unsigned char>(c);
  }
  if (!key_is_empty(new_key)) {
    cipher_keyword(bytes, new_key);
    s.resize(std::strlen(s.c_str()));
  }
  return s;
}

}  // namespace vuk
