#include "keywords/dictionary.h"

#include <cstdlib>

#include "run/state.h"

namespace vuk {

KeywordDictionary::~KeywordDictionary() { clear(); }
void KeywordDictionary::clear() { queue.clear(); }

uint16_t lookup_keyword(RunState&, const unsigned char*, uint16_t) { return 0; }
void release_keywords(RunState& r) { r.keywords.clear(); }
void load_keyword_file(RunState&) {}

}  // namespace vuk
