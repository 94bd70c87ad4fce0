// The command line of vuk: one table entry per command, each adding its
// subcommand and options to the app and running once the line is parsed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "keys.h"

namespace vuk::tool {

// What a command is handed when it runs, besides what its own options were
// given.
struct Invocation {
  CLI::App& app;       // the whole command line, for help
  KeyArguments& keys;  // the keys taken out of argv before parsing
};

class Command {
 public:
  virtual ~Command() = default;
  // Adds the subcommand and its options to app; what they are given lands
  // in this object, which must outlive the parse. drives: where the
  // command's own --drive options go.
  virtual CLI::App* add(CLI::App& app, std::vector<std::string>& drives) = 0;
  // The exit status; ToolError and its kin end the command with one line.
  virtual int run(Invocation& in) = 0;
  // True for the commands the key options belong to (regen and append).
  virtual bool takes_keys() const { return false; }
  // True for a command that only prints what the app knows (help): it runs
  // without the drive map settled and says its own errors.
  virtual bool only_prints() const { return false; }
};

// The commands in the order --help lists them.
std::vector<std::unique_ptr<Command>> command_table();

// The help of --drive, for the option before the command and for each command's own.
extern const char* const kDriveHelp;

}  // namespace vuk::tool
