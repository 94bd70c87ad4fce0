// The keyword dictionary: keyword text to keyword id for one run, and the
// .KEY file. A keyword id is the byte offset of the keyword's entry in .KEY
// divided by 4.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vuk {

struct RunState;

struct KeywordNode {
  KeywordNode* left = nullptr;
  KeywordNode* right = nullptr;
  uint16_t id = 0;
  uint16_t length = 0;       // bytes of text without the NUL
  unsigned char text[1];     // length + 1 bytes, allocated with the node
};

struct KeywordDictionary {
  std::array<KeywordNode*, 256> buckets{};
  std::vector<const KeywordNode*> queue;  // new keywords not yet in the file, in order
  uint16_t next_keyword_id = 6;
  ~KeywordDictionary();
  void clear();  // frees every node and empties the buckets and the queue
};

inline constexpr uint16_t kLookupOnly = 0;
inline constexpr uint16_t kLookupAdd = 0xFFFF;
inline constexpr size_t kKeywordQueueSize = 512;

// text is NUL-terminated and read up to its NUL. Returns the id (0 for an
// absent keyword looked up with kLookupOnly).
uint16_t lookup_keyword(RunState& r, const unsigned char* text, uint16_t request);
// Writes the queue to the target .KEY and frees the dictionary.
void release_keywords(RunState& r);
// Reads the target .KEY into the dictionary (modes other than 'r').
void load_keyword_file(RunState& r);

}  // namespace vuk
