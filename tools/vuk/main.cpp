// vuk: the command-line stand-in for the main application. It builds,
// inspects, checks and regenerates textbases with the same format code as
// vukregen.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <algorithm>

#include <CLI/CLI.hpp>

#include "batch.h"
#include "commands.h"
#include "dos_names.h"
#include "guards.h"
#include "host/host.h"
#include "keys.h"
#include "private_dir.h"
#include "record.h"
#include "vuk_version.h"

using namespace vuk::tool;

namespace {

json read_source(const std::string& path) {
  std::string text;
  if (path == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ToolError("cannot read " + path);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    std::string what = e.what();
    size_t cut = what.find("] ");
    throw ToolError(path + ": " + (cut == std::string::npos ? what : what.substr(cut + 2)));
  }
}

uint16_t date_option(const std::string& s, const char* name) {
  if (s.empty()) return 0;
  uint16_t d;
  if (!parse_dos_date(s, d))
    throw UsageError(std::string(name) + ": " + s + " is not a day YYYY-MM-DD from 1980-01-01 to 2107-12-31");
  return d;
}

// A textbase named on the command line; a name that cannot be one is a
// command line error.
// backup: a backup named with its extension (dir/LAW.BAK) stands for the text file.
Textbase textbase_argument(const std::string& name, const std::string& index_dir = "", bool backup = false) {
  try {
    return backup ? parse_textbase_or_backup(name, index_dir) : parse_textbase(name, index_dir);
  } catch (const UsageError&) {
    throw;
  } catch (const Refusal&) {
    throw;
  } catch (const ToolError& e) {
    throw UsageError(e.what());
  }
}

// The parser's message, without the values it would repeat: of the
// arguments it did not expect only the options are named, since a value may
// be anything the user typed, a key among them.
std::string parse_message(const CLI::ParseError& e) {
  std::string what = e.what();
  if (!dynamic_cast<const CLI::ExtrasError*>(&e)) return what;
  size_t colon = what.find(": ");
  std::string names;
  size_t values = 0;
  if (colon != std::string::npos) {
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
  const char* drive_help =
      "map the DOS drive C: to DIR, for textbases named in DOS form (C:\\TB\\LAW) and for the runs vuk "
      "starts (exported as VUKREGEN_DRIVE_C); may be given for several drives";
  app.add_option("--drive", drives, drive_help)->type_name("C=DIR");
  auto add_drive = [&](CLI::App* c) { c->add_option("--drive", command_drives, drive_help)->type_name("C=DIR"); };

  // build
  std::string source, textbase, index_dir, name, stamp;
  int version = 0;
  bool index = false;
  bool replace_existing = false;
  const char* replace_help =
      "replace an existing textbase: its text, index and tempsaved files (its .BAK and .LOF stay)";
  auto* build = app.add_subcommand("build", "Write a text file (and tempsaved files) from a JSON description; "
                                            "an existing textbase is replaced only with --replace");
  build->add_option("SOURCE", source, "the JSON description, or - for standard input")->required();
  build->add_option("TEXTBASE", textbase, "dir/NAME of the textbase to write")->required();
  build->add_option("--version", version, "format version of the text file (1 or 2; default: the source's, else 2)")
      ->check(CLI::Range(1, 2));
  build->add_option("--name", name, "name in the file headers (default: the source's, else NAME)");
  build->add_option("--stamp", stamp, "copy stamp in the file headers, such as 0x11223344");
  build->add_flag("--index", index, "also write the index files for the texts as they stand (ids as stored)");
  build->add_option("--index-dir", index_dir, "directory of the index files");
  build->add_flag("--replace", replace_existing, replace_help);
  add_drive(build);

  // check, regen and dump --summary take many textbases and directories.
  std::vector<std::string> textbases;
  unsigned jobs = 1;
  bool no_recurse = false, batch_json = false, dump_summary = false;
  auto add_batch_options = [&](CLI::App* c, bool json) {
    c->add_flag("--no-recurse", no_recurse, "a directory named: only the text files in it, not those below it");
    c->add_option("-j,--jobs", jobs, "with many textbases: run N at a time (default 1)")
        ->type_name("N")
        ->check(CLI::Range(1u, kMaxJobs));
    if (json)
      c->add_flag("--json", batch_json, "print the table as JSON Lines, one object per textbase, then the totals");
  };
  const char* many_help = "textbases (dir/NAME or dir/NAME.VUK) and directories (every text file below them)";
  // The run of many textbases that one of those commands asks for.
  auto batch_of = [&](BatchCommand command, bool json) {
    BatchOptions b;
    b.command = command;
    b.names = textbases;
    b.recurse = !no_recurse;
    b.jobs = jobs;
    b.json = json;
    return b;
  };

  // dump
  DumpOptions dump_options;
  auto* dump = app.add_subcommand("dump", "Show every text through the .TPT pointers, with keywords from "
                                          ".TIX/.TKY/.KEY, links and a readable body, then the tempsaved files");
  dump->add_option("TEXTBASE", textbases,
                   "dir/NAME of the textbase; with --summary any number of textbases and directories")
      ->required();
  dump->add_option("--index-dir", index_dir, "directory of the index files");
  dump->add_flag("--json", dump_options.json, "write JSON (texts in the form vuk build reads)");
  dump->add_flag("--raw", dump_options.raw, "walk the text file itself instead of the indexes");
  dump->add_option("--keyword", dump_options.keywords,
                   "show only texts carrying this keyword, in its indexed form (case as the index folds it); "
                   "exit 1 when none does");
  dump->add_option("--id", dump_options.ids, "show only the texts of this id; exit 1 when there is none");
  dump->add_flag("--summary", dump_summary,
                 "one line of counts per textbase (texts, tools, previous versions, purged, damaged, marked, "
                 "tempsaved), walked from the text file; with many textbases a table");
  add_batch_options(dump, false);
  add_drive(dump);

  // sample
  bool print_source = false;
  auto* sample = app.add_subcommand("sample", "Write a small sample textbase that shows every feature "
                                              "(regenerate it with --purged-cutoff 1995-01-01 --alt-cutoff 1994-01-01)");
  sample->add_option("TEXTBASE", textbase, "dir/NAME of the textbase to write");
  sample->add_flag("--print", print_source, "print the sample's JSON description instead");
  sample->add_flag("--replace", replace_existing, replace_help);
  add_drive(sample);

  // check
  auto* check = app.add_subcommand("check", "Verify the file set against its text file and every text in it: "
                                            "exit 0 when consistent, 1 with one line per problem, "
                                            "2 when the textbase cannot be read or is in use; "
                                            "with many textbases a verdict for each and a table");
  check->add_option("TEXTBASE", textbases, many_help)->required();
  check->add_option("--index-dir", index_dir, "directory of the index files (one textbase)");
  add_batch_options(check, true);
  add_drive(check);

  // synth
  SynthOptions so;
  auto* synth = app.add_subcommand("synth", "Write a large synthetic text file, the same for the same options and seed: "
                                            "keywords, links, copies, previous versions, purged texts, tools, damage");
  synth->add_option("TEXTBASE", textbase, "dir/NAME of the textbase to write")->required();
  synth->add_option("--texts", so.texts, "texts in the file, copies and previous versions included (at most 32512)")
      ->required()
      ->check(CLI::Range(1u, 32512u));
  synth->add_option("--avg-bytes", so.avg_bytes, "average body length (default 4096)")->check(CLI::Range(300u, 30000u));
  synth->add_option("--keywords-per-text", so.keywords_per_text, "average keywords of a text (default 4)");
  synth->add_option("--vocabulary", so.vocabulary, "distinct keywords to draw from (default 2000)")
      ->check(CLI::Range(1u, 1000000u));
  synth->add_option("--links-per-text", so.links_per_text, "links in the body of every text (default 2)");
  synth->add_option("--damaged-fraction", so.damaged_fraction, "share of damaged texts (default 0.01)")
      ->check(CLI::Range(0.0, 1.0));
  synth->add_option("--seed", so.seed, "seed of the generator (default 1)");
  synth->add_flag("--replace", replace_existing, replace_help);
  add_drive(synth);

  // regen and append
  RegenOptions ro;
  std::string to, to_index_dir, purged_cutoff, alt_cutoff, textfile;
  std::string key_help;  // never read: the key options leave argv before parsing
  bool yes = false, no = false;
  auto add_run_options = [&](CLI::App* c) {
    c->add_flag("--drop-damaged", ro.drop_damaged, "leave damaged texts out instead of repairing them");
    c->add_option("--purged-cutoff", purged_cutoff, "restore purged texts dated after this day (YYYY-MM-DD)");
    c->add_option("--alt-cutoff", alt_cutoff, "keep previous versions dated after this day (YYYY-MM-DD)");
    c->add_option("--old-key-file", ro.old_key_choice.file,
                  "access key of the input texts: the first line of FILE (else $VUK_OLD_KEY, else asked "
                  "without echo in a terminal when the textbase has a key; none means the empty key)");
    c->add_flag("--old-key-unchecked", ro.old_key_choice.unchecked,
                "do not hold the old key against the scrambled key the input text file stores (for a textbase "
                "whose stored key is damaged; vuk warns)");
    c->add_option("--new-key-file", ro.new_key_choice.file,
                  "access key of the written textbase: the first line of FILE (else $VUK_NEW_KEY, else "
                  "asked in a terminal; a keyed textbase is not left without its key unless a key is named)");
    c->add_option("--old-key", key_help, "the old key itself: visible to other users, so vuk warns");
    c->add_option("--new-key", key_help, "the new key itself (--new-key '' removes the key): visible, vuk warns");
    c->add_flag("-y,--yes", yes, "answer yes to every question of the run");
    c->add_flag("-n,--no", no, "answer no to every question of the run (default: asked in a terminal, "
                               "else read from standard input; with many textbases: no)");
    c->add_option("--colours", ro.colours, "screen attributes: entry=value pairs such as 5=0x1E,6=0x70,23=0x1F");
    c->add_option("--vukregen", ro.vukregen, "the vukregen to start (default: $VUKREGEN, else beside vuk)");
    c->add_option("--report", ro.report, "keep the run's report (JSON Lines) in this file");
    c->add_flag("--verbose", ro.verbose, "the account after the run names every text");
    c->add_flag("--dry-run", ro.dry_run,
                "regenerate a copy in a scratch directory and print the account; nothing of the textbase changes");
    add_drive(c);
  };
  auto* regen = app.add_subcommand(
      "regen", "Regenerate a textbase with vukregen; exit 0 when it completed, else 3 stopped, "
               "4 refused, 5 out of room, 6 failed, with a one-line reason");
  regen->add_option("TEXTBASE", textbases, "the input textbase; or many " + std::string(many_help) +
                                               ", each regenerated in its place")
      ->required();
  regen->add_option("--index-dir", index_dir, "directory of the input's index files");
  regen->add_option("--to", to,
                    "dir/NAME of the textbase to write (default: the input's place and name). The input's "
                    "text file then becomes its .BAK and its other files are removed, so only the .BAK stays "
                    "in the input's directory; an existing textbase there is replaced only with --replace");
  regen->add_flag("--replace", ro.replace,
                  "let --to replace an existing textbase (its texts are not backed up)");
  regen->add_option("--to-index-dir", to_index_dir, "directory of the written index files");
  add_run_options(regen);
  add_batch_options(regen, true);
  auto* append = app.add_subcommand("append", "Append the texts of a text file to a textbase with vukregen; "
                                              "exit statuses as for regen");
  append->add_option("TEXTFILE", textfile, "the text file to append (dir/NAME or dir/NAME.VUK)")->required();
  append->add_option("TARGET", to, "dir/NAME of the textbase to append to")->required();
  append->add_option("--index-dir", to_index_dir, "directory of the target's index files");
  add_run_options(append);

  // report and rescue
  std::string report_file, rescue_from, rescue_lost;
  std::vector<std::string> rescue_args;
  std::vector<unsigned> rescue_ids;
  bool report_verbose = false;
  auto* report = app.add_subcommand("report", "Print the account of a run from a report kept with --report; "
                                              "exit with the status of that run");
  report->add_option("REPORT", report_file, "the report file")->required();
  report->add_flag("--verbose", report_verbose, "name every text");
  auto* rescue = app.add_subcommand("rescue", "Write every text a report names as left out, unchanged, into a new "
                                              "text file OUT.VUK (from where each lies now: the backup, the "
                                              "lost-and-found, a kept tempsaved file); with --lost, the texts of "
                                              "a textbase's lost-and-found");
  rescue->add_option("REPORT OUT", rescue_args,
                     "the report file, then dir/NAME of the text file to write (dir/NAME.VUK); with --lost "
                     "only OUT")
      ->required()
      ->expected(1, 2);
  rescue->add_option("--from", rescue_from, "read the input's texts from this file (such as dir/LAW.BAK moved elsewhere)");
  rescue->add_option("--lost", rescue_lost,
                     "take the texts from the lost-and-found NAME.LOF of this textbase (dir/NAME) instead of a "
                     "report's");
  rescue->add_option("--id", rescue_ids, "take only the texts of this old id; may be given more than once");

  // help
  std::string help_topic;
  auto* help = app.add_subcommand("help", "Show the help of vuk, or of one COMMAND, as --help does");
  help->add_option("COMMAND", help_topic, "the command to explain");

  if (argc > 1 && argv[1][0] != '-') {
    std::string list;
    bool known = false;
    for (const CLI::App* c : app.get_subcommands({})) {
      known = known || c->get_name() == argv[1];
      list += (list.empty() ? "" : ", ") + c->get_name();
    }
    if (!known) {
      std::fprintf(stderr, "vuk: unknown command \"%s\" (the commands: %s; see vuk --help)\n", argv[1], list.c_str());
      return 2;
    }
  }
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

  if (*help) {
    if (help_topic.empty()) {
      std::cout << app.get_formatter()->make_help(&app, "vuk", CLI::AppFormatMode::Normal);
      return 0;
    }
    for (const CLI::App* c : app.get_subcommands({})) {
      if (c->get_name() == help_topic) {
        std::cout << c->help("vuk");
        return 0;
      }
    }
    std::fprintf(stderr, "vuk: help: there is no command %s (see vuk --help)\n", help_topic.c_str());
    return 2;
  }

  const std::string command = app.get_subcommands().at(0)->get_name();
  const bool runs = *regen || *append;
  try {
    if (!runs && (keys.old_key || keys.new_key))
      throw UsageError("--old-key and --new-key belong to regen and append");
    settle_drive_environment();
    for (const std::vector<std::string>* given : {&drives, &command_drives})
      for (const std::string& d : *given) set_drive(d);
    if (*build) {
      BuildOptions o;
      o.version = version;
      o.name = name;
      o.index = index;
      if (!stamp.empty()) {
        o.stamp_given = true;
        try {
          o.stamp = static_cast<uint32_t>(json_uint(json(stamp), 0xFFFFFFFFu, "--stamp"));
        } catch (const ToolError& e) {
          throw UsageError(e.what());
        }
      }
      Textbase tb = textbase_argument(textbase, index_dir);
      json description = read_source(source);
      refuse_overwriting(tb, replace_existing);
      build_textbase(description, tb, o);
      return 0;
    }
    if (*dump) {
      const bool many = names_a_batch(textbases);
      if (many && !dump_summary) throw UsageError("give --summary to dump more than one textbase or a directory");
      if (dump_summary && (dump_options.raw || !dump_options.keywords.empty() || !dump_options.ids.empty()))
        throw UsageError("--summary walks the text file, and takes no --raw, --keyword or --id");
      if (!many) {
        Textbase tb = textbase_argument(textbases.at(0), index_dir, true);
        return dump_summary ? run_dump_summary(tb, dump_options.json) : run_dump(tb, dump_options);
      }
      if (!index_dir.empty()) throw UsageError("--index-dir names the index files of one textbase");
      BatchOptions b = batch_of(BatchCommand::dump_summary, dump_options.json);
      return run_batch(b);
    }
    if (*report) return run_report(report_file, report_verbose);
    if (*rescue) {
      RescueOptions r;
      r.ids = rescue_ids;
      r.from = rescue_from;
      if (!rescue_lost.empty()) {
        if (rescue_args.size() != 1) throw UsageError("with --lost give only OUT, the text file to write");
        if (!rescue_from.empty()) throw UsageError("--from belongs to a rescue from a report, not to --lost");
        r.out = rescue_args[0];
        return run_rescue_lost(textbase_argument(rescue_lost), r);
      }
      if (rescue_args.size() != 2) throw UsageError("give the REPORT and OUT (or --lost TEXTBASE and OUT)");
      r.report = rescue_args[0];
      r.out = rescue_args[1];
      return run_rescue(r);
    }
    if (*check) {
      if (!batch_json && !names_a_batch(textbases)) {
        const Textbase tb = textbase_argument(textbases.at(0), index_dir);
        size_t found = 0;
        const int status = run_check(tb, &found);
        if (isatty(STDOUT_FILENO)) print_check_verdict(tb, status, found);
        return status;
      }
      if (!index_dir.empty()) throw UsageError("--index-dir names the index files of one textbase");
      BatchOptions b = batch_of(BatchCommand::check, batch_json);
      return run_batch(b);
    }
    if (*synth) {
      Textbase tb = textbase_argument(textbase);
      refuse_overwriting(tb, replace_existing);
      SynthCounts c = run_synth(tb, so);
      std::printf("%llu texts (%llu ids), %llu copies, %llu previous versions, %llu purged, %llu tools, "
                  "%llu damaged, %llu links, %llu bytes\n",
                  static_cast<unsigned long long>(c.texts), static_cast<unsigned long long>(c.ids),
                  static_cast<unsigned long long>(c.copies), static_cast<unsigned long long>(c.previous_versions),
                  static_cast<unsigned long long>(c.purged), static_cast<unsigned long long>(c.tools),
                  static_cast<unsigned long long>(c.damaged), static_cast<unsigned long long>(c.links),
                  static_cast<unsigned long long>(c.bytes));
      return 0;
    }
    if (*sample) {
      if (print_source) {
        std::cout << sample_source().dump(2) << "\n";
        return 0;
      }
      if (textbase.empty()) throw UsageError("give the TEXTBASE to write (dir/LAW), or --print");
      Textbase tb = textbase_argument(textbase);
      refuse_overwriting(tb, replace_existing);
      build_textbase(sample_source(), tb, BuildOptions{});
      return 0;
    }
    ro.purged_cutoff = date_option(purged_cutoff, "--purged-cutoff");
    ro.alt_cutoff = date_option(alt_cutoff, "--alt-cutoff");
    if (yes && no) throw UsageError("give --yes or --no, not both");
    ro.answers = yes ? Answers::yes : no ? Answers::no : Answers::asked;
    ro.old_key_choice.given = std::move(keys.old_key);
    ro.new_key_choice.given = std::move(keys.new_key);
    if (*regen && (batch_json || names_a_batch(textbases))) {
      for (const auto& [given, option] : {std::pair{!to.empty(), "--to"}, std::pair{!to_index_dir.empty(), "--to-index-dir"},
                                          std::pair{!index_dir.empty(), "--index-dir"},
                                          std::pair{!ro.report.empty(), "--report"}})
        if (given) throw UsageError(std::string(option) + " belongs to the run of one textbase");
      BatchOptions b = batch_of(BatchCommand::regen, batch_json);
      b.regen = ro;
      b.purged_cutoff = purged_cutoff;
      b.alt_cutoff = alt_cutoff;
      b.verbose = ro.verbose;
      return run_batch(b);
    }
    if (*regen) {
      ro.source = textbase_argument(textbases.at(0), index_dir);
      ro.target = to.empty() ? ro.source : textbase_argument(to, to_index_dir);
      if (to.empty() && !to_index_dir.empty()) ro.target.index_dir = directory_argument(to_index_dir);
      return run_regen(ro);
    }
    if (*append) {
      ro.append = true;
      ro.source = textbase_argument(textfile);
      ro.target = textbase_argument(to, to_index_dir);
      return run_regen(ro);
    }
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
  return 0;
}
