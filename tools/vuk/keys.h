// Access keys for regen and append: where vuk takes them from, and the
// checks against the scrambled keys that the text files hold. A key is
// never printed, and goes nowhere but into VUK.RGD.
#pragma once

#include <optional>
#include <string>

namespace vuk::tool {

struct RegenOptions;

// One key as the command line names it.
struct KeyChoice {
  std::optional<std::string> given;  // --old-key K / --new-key K
  std::string file;                  // --old-key-file FILE / --new-key-file FILE
  // --old-key-unchecked: the old key is not held against the scramble the
  // input text file stores (one whose bytes are damaged would bar every
  // run); vuk warns.
  bool unchecked = false;
};

// --old-key K, --old-key=K, --new-key K and --new-key=K, taken out of argv
// before the parser sees them, so that no message of the parser can repeat
// a key. Their bytes in argv are wiped (others can read a process's
// arguments), argc shrinks, and the other arguments keep their order.
// Throws UsageError for a key option without its value; the message never
// holds an argument.
struct KeyArguments {
  std::optional<std::string> old_key;
  std::optional<std::string> new_key;
};
KeyArguments take_key_arguments(int& argc, char** argv);

// Settles o.old_key and o.new_key from the choices in o and from
// VUK_OLD_KEY / VUK_NEW_KEY (removed from the environment, so that
// vukregen does not inherit them), asking on the terminal without echo when
// standard input is one and a key is needed, and checks them:
// - the scramble of the old key (empty when none is given) must equal the
//   one in the input text file, unless o.old_key_choice.unchecked; a keyed
//   textbase without any old key given is refused as one that has a key;
// - a run that would leave a keyed textbase without its key needs the new
//   key named explicitly (an empty one removes the key);
// - an append must encipher with the key that the target carries.
// Throws UsageError for keys that cannot be read or are too long, Refusal
// when a check fails or the two new keys typed differ, Stopped when a stop
// signal or the end of the input ends a prompt (the terminal's echo given
// back).
void settle_keys(RegenOptions& o);

// Overwrites the bytes of s before it is cleared.
void wipe(std::string& s);

}  // namespace vuk::tool
