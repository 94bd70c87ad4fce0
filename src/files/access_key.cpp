#include "files/access_key.h"

#include "run/state.h"

namespace vuk {

void scramble_key(uint8_t*, size_t) {}
size_t decipher_body(RunState&, const AccessKey&, size_t, size_t length) { return length; }
size_t encipher_body(RunState&, const AccessKey&, size_t, size_t length) { return length; }
void cipher_keyword(unsigned char*, const AccessKey&) {}
void create_file_set(RunState&) {}

}  // namespace vuk
