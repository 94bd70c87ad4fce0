// The form in which a keyword stands in .KEY and is looked up.
#pragma once

#include <string>
#include <string_view>

#include "files/access_key.h"

namespace vuk {

// The indexed form of a keyword as a text stores it: deciphered with old_key
// when that is not empty, without a leading '!', the first character upper
// case where that can be undone, the rest lower case, enciphered with
// new_key when that is not empty.
std::string indexed_form(std::string_view stored, const AccessKey& old_key, const AccessKey& new_key);

}  // namespace vuk
