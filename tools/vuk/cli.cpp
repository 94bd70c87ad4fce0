/*
 * Defines vuk's subcommands, one Command class each, and hands them out through command_table. add
 * registers a subcommand with CLI11 and binds its options to members of the object; after parsing,
 * run reads those members, checks combinations that CLI11 was not told about, and calls the
 * function that does the work. BatchFlags and RunFlags hold options common to several commands and
 * turn them into BatchOptions and RegenOptions. Because parsing writes through references into the
 * objects, they must outlive it. Access keys take another way: they reach run in the Invocation.
 */
#include "cli.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <utility>

#include "batch.h"
#include "commands.h"
#include "dos_names.h"
#include "guards.h"
#include "record.h"

namespace vuk::tool {

const char* const kDriveHelp =
    "map the DOS drive C: to DIR, for textbases named in DOS form (C:\\TB\\LAW) and for the runs vuk "
    "starts (exported as VUKREGEN_DRIVE_C); may be given for several drives";

namespace {

// The input is read to its end before parsing, in binary for a named file. Both an unreadable file
// and malformed JSON end as a ToolError, the latter with the path in front, which is "-" for
// standard input.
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
    // The library starts its messages with a bracketed tag. For "[json.exception.parse_error.101]
    // parse error at ..." the cut falls behind "] ", leaving "parse error at ...". A message
    // without the tag is kept whole.
    size_t cut = what.find("] ");
    throw ToolError(path + ": " + (cut == std::string::npos ? what : what.substr(cut + 2)));
  }
}

// An option left out gives 0 instead of an error. name is the option as typed and only serves the
// message. The range follows from a DOS date's seven-bit year counted from 1980: 1980 + 127 =
// 2107.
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
    // UsageError and Refusal are caught ahead of ToolError so that they pass through unchanged.
    // Only some other ToolError is turned into a UsageError, with its text kept.
    throw;
  } catch (const Refusal&) {
    throw;
  } catch (const ToolError& e) {
    throw UsageError(e.what());
  }
}

// The subcommands that take --drive append to the one vector the caller owns, so it has to live
// until parsing is done.
void add_drive(CLI::App* c, std::vector<std::string>& drives) {
  c->add_option("--drive", drives, kDriveHelp)->type_name("C=DIR");
}

const char* const kReplaceHelp =
    "replace an existing textbase: its text, index and tempsaved files (its .BAK and .LOF stay)";
const char* const kManyHelp = "textbases (dir/NAME or dir/NAME.VUK) and directories (every text file below them)";

// The options of check, regen and dump --summary, which take many textbases
// and directories.
struct BatchFlags {
  // Not bound by add: each command registers its own positional argument on this vector, since
  // help text and wording differ.
  std::vector<std::string> textbases;
  unsigned jobs = 1;
  bool no_recurse = false;
  // Stays false for a command that calls add without with_json, such as dump, whose --json is
  // bound elsewhere.
  bool json = false;

  // with_json: the command's --json is the table's.
  void add(CLI::App* c, bool with_json) {
    c->add_flag("--no-recurse", no_recurse, "a directory named: only the text files in it, not those below it");
    c->add_option("-j,--jobs", jobs, "with many textbases: run N at a time (default 1)")
        ->type_name("N")
        ->check(CLI::Range(1u, kMaxJobs));
    if (with_json)
      c->add_flag("--json", json, "print the table as JSON Lines, one object per textbase, then the totals");
  }
  // The run of many textbases that the command asks for.
  BatchOptions batch(BatchCommand command, bool as_json) const {
    // as_json is a parameter because dump keeps its flag in DumpOptions. Fields that belong to
    // regen alone are left at their defaults for Regen::run to fill.
    BatchOptions b;
    b.command = command;
    b.names = textbases;
    b.recurse = !no_recurse;
    b.jobs = jobs;
    b.json = as_json;
    return b;
  }
};

// Writes a textbase from JSON. Arguments are checked first, then the source is read, then an
// existing target is refused unless --replace was given, and only then is anything built; a bad
// stamp or malformed JSON therefore surfaces before build_textbase is called.
class Build : public Command {
 public:
  CLI::App* add(CLI::App& app, std::vector<std::string>& drives) override {
    auto* c = app.add_subcommand("build", "Write a text file (and tempsaved files) from a JSON description; "
                                          "an existing textbase is replaced only with --replace");
    c->add_option("SOURCE", source_, "the JSON description, or - for standard input")->required();
    c->add_option("TEXTBASE", textbase_, "dir/NAME of the textbase to write")->required();
    c->add_option("--version", version_, "format version of the text file (1 or 2; default: the source's, else 2)")
        ->check(CLI::Range(1, 2));
    c->add_option("--name", name_, "name in the file headers (default: the source's, else NAME)");
    c->add_option("--stamp", stamp_, "copy stamp in the file headers, such as 0x11223344");
    c->add_flag("--index", index_, "also write the index files for the texts as they stand (ids as stored)");
    c->add_option("--index-dir", index_dir_, "directory of the index files");
    c->add_flag("--replace", replace_, kReplaceHelp);
    add_drive(c, drives);
    return c;
  }
  int run(Invocation&) override {
    BuildOptions o;
    o.version = version_;
    o.name = name_;
    o.index = index_;
    if (!stamp_.empty()) {
      // Recorded apart from the value, so that an explicit stamp of 0 can be told from no stamp at
      // all.
      o.stamp_given = true;
      try {
        // The option's text is wrapped as a JSON string so that json_uint can read it, in the same
        // way as a value from a description. The bound 0xFFFFFFFF is the largest value the cast to
        // 32 bits keeps. A failure is reported as a command line error.
        o.stamp = static_cast<uint32_t>(json_uint(json(stamp_), 0xFFFFFFFFu, "--stamp"));
      } catch (const ToolError& e) {
        throw UsageError(e.what());
      }
    }
    Textbase tb = textbase_argument(textbase_, index_dir_);
    json description = read_source(source_);
    refuse_overwriting(tb, replace_);
    build_textbase(description, tb, o);
    return 0;
  }

 private:
  std::string source_, textbase_, index_dir_, name_, stamp_;
  // 0 means that --version was not given; the range check on the option admits only 1 and 2, so a
  // user cannot enter it.
  int version_ = 0;
  bool index_ = false;
  bool replace_ = false;
};

// Shows one textbase in full or, with --summary, counts for one or many. A single name goes
// straight to run_dump or run_dump_summary, while several names or a directory go through
// run_batch.
class Dump : public Command {
 public:
  CLI::App* add(CLI::App& app, std::vector<std::string>& drives) override {
    auto* c = app.add_subcommand("dump", "Show every text through the .TPT pointers, with keywords from "
                                         ".TIX/.TKY/.KEY, links and a readable body, then the tempsaved files");
    c->add_option("TEXTBASE", batch_.textbases,
                  "dir/NAME of the textbase; with --summary any number of textbases and directories")
        ->required();
    c->add_option("--index-dir", index_dir_, "directory of the index files");
    c->add_flag("--json", options_.json, "write JSON (texts in the form vuk build reads)");
    c->add_flag("--raw", options_.raw, "walk the text file itself instead of the indexes");
    c->add_option("--keyword", options_.keywords,
                  "show only texts carrying this keyword, in its indexed form (case as the index folds it); "
                  "exit 1 when none does");
    c->add_option("--id", options_.ids, "show only the texts of this id; exit 1 when there is none");
    c->add_flag("--summary", summary_,
                "one line of counts per textbase (texts, tools, previous versions, purged, damaged, marked, "
                "tempsaved), walked from the text file; with many textbases a table");
    batch_.add(c, false);
    add_drive(c, drives);
    return c;
  }
  int run(Invocation&) override {
    const bool many = names_a_batch(batch_.textbases);
    if (many && !summary_) throw UsageError("give --summary to dump more than one textbase or a directory");
    // Tested before the split into one and many, so the rule holds for a single textbase too. The
    // filters and --raw shape the full dump, which --summary does not produce.
    if (summary_ && (options_.raw || !options_.keywords.empty() || !options_.ids.empty()))
      throw UsageError("--summary walks the text file, and takes no --raw, --keyword or --id");
    if (!many) {
      // The option is required, so there is a first element. The last argument lets a backup be
      // named with its extension, which the other commands here do not allow.
      Textbase tb = textbase_argument(batch_.textbases.at(0), index_dir_, true);
      return summary_ ? run_dump_summary(tb, options_.json) : run_dump(tb, options_);
    }
    // Reached only with many textbases, where a single index directory could not belong to all of
    // them.
    if (!index_dir_.empty()) throw UsageError("--index-dir names the index files of one textbase");
    BatchOptions b = batch_.batch(BatchCommand::dump_summary, options_.json);
    return run_batch(b);
  }

 private:
  BatchFlags batch_;
  std::string index_dir_;
  DumpOptions options_;
  bool summary_ = false;
};

class Sample : public Command {
 public:
  CLI::App* add(CLI::App& app, std::vector<std::string>& drives) override {
    auto* c = app.add_subcommand("sample", "Write a small sample textbase that shows every feature "
                                           "(regenerate it with --purged-cutoff 1995-01-01 --alt-cutoff 1994-01-01)");
    // Not marked required, because --print needs no textbase. run makes the check itself once it
    // knows that --print is absent.
    c->add_option("TEXTBASE", textbase_, "dir/NAME of the textbase to write");
    c->add_flag("--print", print_, "print the sample's JSON description instead");
    c->add_flag("--replace", replace_, kReplaceHelp);
    add_drive(c, drives);
    return c;
  }
  int run(Invocation&) override {
    if (print_) {
      // The description printed comes from the same sample_source call that the build below uses,
      // so both forms describe the same sample. dump(2) indents by two spaces. Nothing is written
      // to disk on this path, even if a TEXTBASE was named.
      std::cout << sample_source().dump(2) << "\n";
      return 0;
    }
    if (textbase_.empty()) throw UsageError("give the TEXTBASE to write (dir/LAW), or --print");
    Textbase tb = textbase_argument(textbase_);
    refuse_overwriting(tb, replace_);
    build_textbase(sample_source(), tb, BuildOptions{});
    return 0;
  }

 private:
  std::string textbase_;
  bool print_ = false;
  bool replace_ = false;
};

// Verifies textbases. One name without --json runs run_check directly and returns its status;
// several names, a directory or --json go through run_batch, which gives the table.
class Check : public Command {
 public:
  CLI::App* add(CLI::App& app, std::vector<std::string>& drives) override {
    auto* c = app.add_subcommand("check", "Verify the file set against its text file and every text in it: "
                                          "exit 0 when consistent, 1 with one line per problem, "
                                          "2 when the textbase cannot be read or is in use; "
                                          "with many textbases a verdict for each and a table");
    c->add_option("TEXTBASE", batch_.textbases, kManyHelp)->required();
    c->add_option("--index-dir", index_dir_, "directory of the index files (one textbase)");
    batch_.add(c, true);
    add_drive(c, drives);
    return c;
  }
  int run(Invocation&) override {
    // --json alone is enough to leave this branch, since the JSON Lines form is that of the table,
    // even when it has one row.
    if (!batch_.json && !names_a_batch(batch_.textbases)) {
      const Textbase tb = textbase_argument(batch_.textbases.at(0), index_dir_);
      size_t found = 0;
      const int status = run_check(tb, &found);
      // The closing verdict appears only when standard output is a terminal. A pipe or file gets
      // just what run_check prints, so scripts should rely on the status.
      if (isatty(STDOUT_FILENO)) print_check_verdict(tb, status, found);
      return status;
    }
    if (!index_dir_.empty()) throw UsageError("--index-dir names the index files of one textbase");
    BatchOptions b = batch_.batch(BatchCommand::check, batch_.json);
    return run_batch(b);
  }

 private:
  BatchFlags batch_;
  std::string index_dir_;
};

// Generates a text file from the options in so_. CLI11 writes into so_ directly and enforces the
// ranges during parsing, so run has no checks of its own on the numbers.
class Synth : public Command {
 public:
  CLI::App* add(CLI::App& app, std::vector<std::string>& drives) override {
    auto* c = app.add_subcommand("synth", "Write a large synthetic text file, the same for the same options and seed: "
                                          "keywords, links, copies, previous versions, purged texts, tools, damage");
    c->add_option("TEXTBASE", textbase_, "dir/NAME of the textbase to write")->required();
    // The limits and defaults quoted in these help texts are typed by hand. The limits in force
    // are those of the CLI::Range checks, and the defaults are what SynthOptions starts with, so a
    // change has to be made in both places.
    c->add_option("--texts", so_.texts, "texts in the file, copies and previous versions included (at most 32512)")
        ->required()
        ->check(CLI::Range(1u, 32512u));
    c->add_option("--avg-bytes", so_.avg_bytes, "average body length (default 4096)")->check(CLI::Range(300u, 30000u));
    c->add_option("--keywords-per-text", so_.keywords_per_text, "average keywords of a text (default 4)");
    c->add_option("--vocabulary", so_.vocabulary, "distinct keywords to draw from (default 2000)")
        ->check(CLI::Range(1u, 1000000u));
    c->add_option("--links-per-text", so_.links_per_text, "links in the body of every text (default 2)");
    c->add_option("--damaged-fraction", so_.damaged_fraction, "share of damaged texts (default 0.01)")
        ->check(CLI::Range(0.0, 1.0));
    c->add_option("--seed", so_.seed, "seed of the generator (default 1)");
    c->add_flag("--replace", replace_, kReplaceHelp);
    add_drive(c, drives);
    return c;
  }
  int run(Invocation&) override {
    Textbase tb = textbase_argument(textbase_);
    refuse_overwriting(tb, replace_);
    SynthCounts c = run_synth(tb, so_);
    // The casts make each argument match %llu whatever integer type the counter has; a mismatch in
    // a variadic call would be undefined behaviour.
    std::printf("%llu texts (%llu ids), %llu copies, %llu previous versions, %llu purged, %llu tools, "
                "%llu damaged, %llu links, %llu bytes\n",
                static_cast<unsigned long long>(c.texts), static_cast<unsigned long long>(c.ids),
                static_cast<unsigned long long>(c.copies), static_cast<unsigned long long>(c.previous_versions),
                static_cast<unsigned long long>(c.purged), static_cast<unsigned long long>(c.tools),
                static_cast<unsigned long long>(c.damaged), static_cast<unsigned long long>(c.links),
                static_cast<unsigned long long>(c.bytes));
    return 0;
  }

 private:
  std::string textbase_;
  SynthOptions so_;
  bool replace_ = false;
};

// The options of regen and append, which start vukregen.
struct RunFlags {
  // Filled in two steps: most options are bound to its fields and set by parsing, while dates,
  // answers and keys arrive in settle. It is not complete until settle has run.
  RegenOptions ro;
  // Kept as typed, because CLI11 stores text here and settle converts it. The batch form of regen
  // also passes these strings on.
  std::string purged_cutoff, alt_cutoff;
  std::string key_help;  // never read: the key options leave argv before parsing
  bool yes = false, no = false;

  void add(CLI::App* c, std::vector<std::string>& drives) {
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
    // Both key options are registered on the same dummy string, so they appear in the help. The
    // values used come from the KeyArguments that settle receives.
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
    add_drive(c, drives);
  }
  // What the options say once parsed, and the keys taken out of argv.
  void settle(KeyArguments& keys) {
    ro.purged_cutoff = date_option(purged_cutoff, "--purged-cutoff");
    ro.alt_cutoff = date_option(alt_cutoff, "--alt-cutoff");
    if (yes && no) throw UsageError("give --yes or --no, not both");
    ro.answers = yes ? Answers::yes : no ? Answers::no : Answers::asked;
    ro.old_key_choice.given = std::move(keys.old_key);
    ro.new_key_choice.given = std::move(keys.new_key);
  }
};

// Regenerates one textbase through run_regen, or many in place through run_batch. Options that
// name a single place, such as --to or --report, are refused for the batch form.
class Regen : public Command {
 public:
  CLI::App* add(CLI::App& app, std::vector<std::string>& drives) override {
    auto* c = app.add_subcommand("regen", "Regenerate a textbase with vukregen; exit 0 when it completed, else 3 stopped, "
                                          "4 refused, 5 out of room, 6 failed, with a one-line reason");
    c->add_option("TEXTBASE", batch_.textbases, "the input textbase; or many " + std::string(kManyHelp) +
                                                    ", each regenerated in its place")
        ->required();
    c->add_option("--index-dir", index_dir_, "directory of the input's index files");
    c->add_option("--to", to_,
                  "dir/NAME of the textbase to write (default: the input's place and name). The input's "
                  "text file then becomes its .BAK and its other files are removed, so only the .BAK stays "
                  "in the input's directory; an existing textbase there is replaced only with --replace");
    c->add_flag("--replace", run_.ro.replace, "let --to replace an existing textbase (its texts are not backed up)");
    c->add_option("--to-index-dir", to_index_dir_, "directory of the written index files");
    run_.add(c, drives);
    batch_.add(c, true);
    return c;
  }
  int run(Invocation& in) override {
    // Placed ahead of the branch because both forms need the converted dates, the answers and the
    // keys in ro.
    run_.settle(in.keys);
    RegenOptions& ro = run_.ro;
    if (batch_.json || names_a_batch(batch_.textbases)) {
      // Each pair holds whether an option was given and its name, and the first one given is
      // reported: --to together with --report names --to. All four stand for one path, which
      // several runs could not share.
      for (const auto& [given, option] : {std::pair{!to_.empty(), "--to"}, std::pair{!to_index_dir_.empty(), "--to-index-dir"},
                                          std::pair{!index_dir_.empty(), "--index-dir"},
                                          std::pair{!ro.report.empty(), "--report"}})
        if (given) throw UsageError(std::string(option) + " belongs to the run of one textbase");
      BatchOptions b = batch_.batch(BatchCommand::regen, batch_.json);
      b.regen = ro;
      // The cutoffs go along as typed in addition to the converted values inside ro. settle has
      // already accepted them, so a bad date does not get this far.
      b.purged_cutoff = run_.purged_cutoff;
      b.alt_cutoff = run_.alt_cutoff;
      b.verbose = ro.verbose;
      return run_batch(b);
    }
    ro.source = textbase_argument(batch_.textbases.at(0), index_dir_);
    // Without --to the target starts as a copy of the source, index directory included. With --to,
    // the input's --index-dir is not carried over: the target gets what --to-index-dir says, or an
    // empty directory name.
    ro.target = to_.empty() ? ro.source : textbase_argument(to_, to_index_dir_);
    // Covers --to-index-dir without --to: the text file stays in the input's place and only the
    // target's index directory changes.
    if (to_.empty() && !to_index_dir_.empty()) ro.target.index_dir = directory_argument(to_index_dir_);
    return run_regen(ro);
  }
  // Goes with the settle(in.keys) call in run; the same pairing is found in Append.
  bool takes_keys() const override { return true; }

 private:
  BatchFlags batch_;
  RunFlags run_;
  std::string index_dir_, to_, to_index_dir_;
};

// Shares run_regen and RunFlags with Regen and differs by the append flag, with the text file as
// source and the existing textbase as target. It has no batch form.
class Append : public Command {
 public:
  CLI::App* add(CLI::App& app, std::vector<std::string>& drives) override {
    auto* c = app.add_subcommand("append", "Append the texts of a text file to a textbase with vukregen; "
                                           "exit statuses as for regen");
    c->add_option("TEXTFILE", textfile_, "the text file to append (dir/NAME or dir/NAME.VUK)")->required();
    c->add_option("TARGET", target_, "dir/NAME of the textbase to append to")->required();
    c->add_option("--index-dir", index_dir_, "directory of the target's index files");
    run_.add(c, drives);
    return c;
  }
  int run(Invocation& in) override {
    run_.settle(in.keys);
    RegenOptions& ro = run_.ro;
    ro.append = true;
    ro.source = textbase_argument(textfile_);
    // Here --index-dir belongs to the target, while in regen it belongs to the input. The appended
    // text file gets no index directory.
    ro.target = textbase_argument(target_, index_dir_);
    return run_regen(ro);
  }
  bool takes_keys() const override { return true; }

 private:
  RunFlags run_;
  std::string textfile_, target_, index_dir_;
};

// Prints the account of an earlier run and returns what run_report returns. The drives parameter
// is unnamed because no --drive option is offered here, as in Rescue and Help.
class Report : public Command {
 public:
  CLI::App* add(CLI::App& app, std::vector<std::string>&) override {
    auto* c = app.add_subcommand("report", "Print the account of a run from a report kept with --report; "
                                           "exit with the status of that run");
    c->add_option("REPORT", report_, "the report file")->required();
    c->add_flag("--verbose", verbose_, "name every text");
    return c;
  }
  int run(Invocation&) override { return run_report(report_, verbose_); }

 private:
  std::string report_;
  bool verbose_ = false;
};

class Rescue : public Command {
 public:
  CLI::App* add(CLI::App& app, std::vector<std::string>&) override {
    auto* c = app.add_subcommand("rescue", "Write every text a report names as left out, unchanged, into a new "
                                           "text file OUT.VUK (from where each lies now: the backup, the "
                                           "lost-and-found, a kept tempsaved file); with --lost, the texts of "
                                           "a textbase's lost-and-found");
    // One positional option takes both values, since their meaning depends on --lost: two are
    // REPORT and OUT, one is OUT alone. CLI11 enforces one or two, and run settles which count
    // fits.
    c->add_option("REPORT OUT", args_,
                  "the report file, then dir/NAME of the text file to write (dir/NAME.VUK); with --lost "
                  "only OUT")
        ->required()
        ->expected(1, 2);
    c->add_option("--from", from_, "read the input's texts from this file (such as dir/LAW.BAK moved elsewhere)");
    c->add_option("--lost", lost_,
                  "take the texts from the lost-and-found NAME.LOF of this textbase (dir/NAME) instead of a "
                  "report's");
    c->add_option("--id", ids_, "take only the texts of this old id; may be given more than once");
    return c;
  }
  int run(Invocation&) override {
    RescueOptions r;
    r.ids = ids_;
    r.from = from_;
    if (!lost_.empty()) {
      // The count is checked before args_[0] is taken as OUT. Two values here would mean that a
      // report was named as well, and it would otherwise be silently taken for the output file.
      if (args_.size() != 1) throw UsageError("with --lost give only OUT, the text file to write");
      if (!from_.empty()) throw UsageError("--from belongs to a rescue from a report, not to --lost");
      r.out = args_[0];
      return run_rescue_lost(textbase_argument(lost_), r);
    }
    // Guards args_[1] below, because parsing also lets a single value through.
    if (args_.size() != 2) throw UsageError("give the REPORT and OUT (or --lost TEXTBASE and OUT)");
    r.report = args_[0];
    r.out = args_[1];
    return run_rescue(r);
  }

 private:
  std::string from_, lost_;
  std::vector<std::string> args_;
  std::vector<unsigned> ids_;
};

class Help : public Command {
 public:
  CLI::App* add(CLI::App& app, std::vector<std::string>&) override {
    auto* c = app.add_subcommand("help", "Show the help of vuk, or of one COMMAND, as --help does");
    c->add_option("COMMAND", topic_, "the command to explain");
    return c;
  }
  int run(Invocation& in) override {
    if (topic_.empty()) {
      std::cout << in.app.get_formatter()->make_help(&in.app, "vuk", CLI::AppFormatMode::Normal);
      return 0;
    }
    // With an empty filter CLI11 returns the registered subcommands; the overload without an
    // argument would return only those parsed on this command line, here help itself. The name has
    // to match exactly.
    for (const CLI::App* c : in.app.get_subcommands({})) {
      if (c->get_name() == topic_) {
        std::cout << c->help("vuk");
        return 0;
      }
    }
    // The message goes to standard error and the status is 2, so a mistyped topic is not mistaken
    // for help that was printed.
    std::fprintf(stderr, "vuk: help: there is no command %s (see vuk --help)\n", topic_.c_str());
    return 2;
  }
  bool only_prints() const override { return true; }

 private:
  std::string topic_;
};

}  // namespace

// A new command has to be added here to be offered. Each object is held by unique_ptr, so its
// address stays the same while the vector grows or is moved, which the option bindings made in add
// depend on.
std::vector<std::unique_ptr<Command>> command_table() {
  std::vector<std::unique_ptr<Command>> table;
  table.push_back(std::make_unique<Build>());
  table.push_back(std::make_unique<Dump>());
  table.push_back(std::make_unique<Sample>());
  table.push_back(std::make_unique<Check>());
  table.push_back(std::make_unique<Synth>());
  table.push_back(std::make_unique<Regen>());
  table.push_back(std::make_unique<Append>());
  table.push_back(std::make_unique<Report>());
  table.push_back(std::make_unique<Rescue>());
  table.push_back(std::make_unique<Help>());
  return table;
}

}  // namespace vuk::tool
