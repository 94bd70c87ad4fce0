// The operations of the keyword dictionary (the run state holds it): lookup,
// and the .KEY file read in and appended to. A keyword id is the byte offset
// of the keyword's entry in .KEY divided by 4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vuk {

struct RunState;

inline constexpr uint16_t kLookupOnly = 0;
inline constexpr uint16_t kLookupAdd = 0xFFFF;
inline constexpr size_t kKeywordQueueSize = 512;
// A new id is refused from here on ("Too many keywords").
inline constexpr uint16_t kKeywordIdLimit = 32767;

// text is NUL-terminated and read up to its NUL; a null text is
// release_keywords and returns 0. request kLookupOnly: an absent keyword
// yields 0; kLookupAdd: an absent keyword gets next_keyword_id and is queued
// for .KEY; any other value: an absent keyword is added with that id (read
// back from .KEY) and not queued. A present keyword yields its id whatever
// the request, and nothing changes.
uint16_t lookup_keyword(RunState& r, const unsigned char* text, uint16_t request);
// As above for text without its NUL (it holds no NUL byte).
uint16_t lookup_keyword(RunState& r, std::string_view text, uint16_t request);
// Writes the queue to the target .KEY and frees the dictionary.
void release_keywords(RunState& r);
// Reads the target .KEY into the dictionary (modes other than 'r').
void load_keyword_file(RunState& r);

}  // namespace vuk
