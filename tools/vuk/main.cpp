// vuk: the command-line stand-in for the main application. It builds,
// inspects, checks and regenerates textbases with the same format code as
// vukregen.
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli.h"
#include "dos_names.h"
#include "host/host.h"
#include "keys.h"
#include "private_dir.h"
#include "textbase.h"
#include "vuk_version.h"

using namespace vuk::tool;

namespace {

// The parser's message, without the values it would repeat: of the
// arguments it did not expect only the options are named, since a value may
// be anything the user typed, a key among them.
std::string parse_message(const CLI::ParseError& e) {
  std::string what = e.what();
  // Only the error for unexpected arguments is rewritten; every other parser message goes out as
  // it is.
  if (!dynamic_cast<const CLI::ExtrasError*>(&e)) return what;
  size_t colon = what.find(": ");
  std::string names;
  size_t values = 0;
  if (colon != std::string::npos) {
    // The words are split at white space and an option is cut at its "=". The list "--foo=1 bar
    // baz" gives "unexpected arguments: --foo and 2 values", and a single argument that contains a
    // space counts as two values.
    std::istringstream words(what.substr(colon + 2));
    for (std::string w; words >> w;) {
      if (w.size() > 1 && w[0] == '-') names += (names.empty() ? "" : " ") + w.substr(0, w.find('='));
      else ++values;
    }
  }
  std::string out = "unexpected arguments:";
  if (!names.empty()) out += " " + names;
  if (values) out += (names.empty() ? " " : " and ") + std::to_string(values) + (values == 1 ? " value" : " values");
  return out;
}

// A first argument that is no option must name a command: else false, and
// the commands are listed on standard error.
bool known_command(const CLI::App& app, int argc, char** argv) {
  if (argc <= 1 || argv[1][0] == '-') return true;
  std::string list;
  bool known = false;
  for (const CLI::App* c : app.get_subcommands({})) {
    known = known || c->get_name() == argv[1];
    list += (list.empty() ? "" : ", ") + c->get_name();
  }
  if (!known)
    std::fprintf(stderr, "vuk: unknown command \"%s\" (the commands: %s; see vuk --help)\n", argv[1], list.c_str());
  return known;
}

}  // namespace

int main(int argc, char** argv) {
  // Keys come in on the command line, from files, the environment and the
  // terminal, and are held until VUK.RGD is written: none of it may end up
  // in a core file.
  (void)vuk::keep_out_of_core_files();
  // A run that vuk could not clean up after (SIGKILL) left its keys behind.
  remove_stale_private_dirs();

  // The keys leave argv before anything can print it.
  KeyArguments keys;
  try {
    keys = take_key_arguments(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "vuk: %s (see vuk --help)\n", e.what());
    return 2;
  }
  CLI::App app{"vuk " VUK_VERSION ": builds, inspects, checks and regenerates textbases.\n"
               "A TEXTBASE is the path of its text file without extension (dir/LAW, or dir/LAW.VUK),\n"
               "its names in any case (dir/law finds law.vuk), or the same in DOS form (C:\\TB\\LAW);\n"
               "its index files lie beside it unless --index-dir says otherwise."};
  app.require_subcommand(1);
  app.name("vuk");
  app.set_version_flag("--version", "vuk " VUK_VERSION, "Print the version and exit");
  // The drive map may come before the command or among its options.
  std::vector<std::string> drives, command_drives;
  app.add_option("--drive", drives, kDriveHelp)->type_name("C=DIR");
  const std::vector<std::unique_ptr<Command>> table = command_table();
  std::vector<CLI::App*> subcommands;
  for (const auto& c : table) subcommands.push_back(c->add(app, command_drives));

  if (!known_command(app, argc, argv)) return 2;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "vuk: %s (see vuk --help)\n", parse_message(e).c_str());
    return 2;
  }

  Command* chosen = nullptr;
  for (size_t i = 0; i < table.size(); ++i)
    if (*subcommands[i]) chosen = table[i].get();
  Invocation in{app, keys};
  if (chosen->only_prints()) return chosen->run(in);

  const std::string command = app.get_subcommands().at(0)->get_name();
  try {
    if (!chosen->takes_keys() && (keys.old_key || keys.new_key))
      throw UsageError("--old-key and --new-key belong to regen and append");
    settle_drive_environment();
    for (const std::vector<std::string>* given : {&drives, &command_drives})
      for (const std::string& d : *given) set_drive(d);
    return chosen->run(in);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "vuk %s: %s (see vuk %s --help)\n", command.c_str(), e.what(), command.c_str());
    return 2;
  } catch (const Refusal& e) {
    std::fprintf(stderr, "vuk %s: refused: %s\n", command.c_str(), e.what());
    return 4;
  } catch (const Stopped& e) {
    std::fprintf(stderr, "vuk %s: stopped: %s\n", command.c_str(), e.what());
    return 3;
  } catch (const ToolError& e) {
    std::fprintf(stderr, "vuk %s: %s\n", command.c_str(), e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vuk %s: %s\n", command.c_str(), e.what());
    return 1;
  }
}
