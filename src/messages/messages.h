// Every text the user can see, character for character: the problem table
// (notices and questions), titles, the summary formats and the marker
// keywords. A room of its own on the ground floor: the screen, the passes
// and vuk take their texts from here.
#pragma once

#include <cstddef>
#include <string_view>

namespace vuk {

enum class ProblemKind {
  notice,    // shown, and the run goes on
  ends_run,  // shown, and the run ends
  question,  // asked; the caller acts on the answer
};

// What a run that ends on the problem means to vuk.
enum class ProblemOutcome {
  refused,      // the input or target is not one this run may take
  out_of_room,  // the disk is full, or would be
  other,
};

// The problem table, one row a problem: X(name, kind, outcome, text). The
// name is at once the Problem and the msg:: text.
#define VUK_PROBLEMS(X) \
  X(kWorkfileNotFound, ends_run, refused, "Error: Temporary workfile not found.") \
  X(kNoMemory, ends_run, other, "Error: insufficient memory.") \
  X(kDiskFull, ends_run, out_of_room, "Error writing to disk: disk may be full.") \
  X(kRegenerateFirst, ends_run, refused, "Regenerate this textbase before using it.") \
  X(kCantCreateWorkfile, ends_run, other, "Error: Can't create temporary workfile.") \
  X(kNoRoom, ends_run, out_of_room, "Not enough room on disk for this operation.") \
  X(kCantOpenInput, ends_run, refused, "Can't open input text file.") \
  X(kIncompatible, ends_run, refused, "Input file is incompatible, and may not be regenerated.") \
  X(kFileSystemError, ends_run, refused, \
    "Error in file system.  Please use the file regeneration command to repair this textbase.") \
  X(kTooManyKeywords, ends_run, other, "Too many keywords") \
  X(kTooManyTempsaved, ends_run, other, "Too many tempsaved files") \
  X(kInternalError, ends_run, other, "Error: unexpected internal failure.") \
  X(kTextbaseInUse, ends_run, refused, "Textbase in use by another regeneration.") \
  X(kBadBaseName, ends_run, refused, "Error: invalid textbase name.") \
  X(kTextFileTooLarge, ends_run, refused, "Input text file is too large to be indexed.") \
  X(kReadFailed, ends_run, other, "Error reading from disk.") \
  X(kFinishFailed, ends_run, other, \
    "Error: can't rename the new files.  The textbase is as it was; the new files keep their temporary name.") \
  X(kCompletingFinish, notice, other, \
    "The last regeneration was stopped while renaming its files.  Its renaming is completed now.") \
  X(kPossibleInputError, notice, other, "Warning: possible error in input file") \
  X(kTooManyTexts, notice, other, "Error: too many texts in textbase.  Additional texts will not be included.") \
  X(kMayNotBeEnoughRoom, question, other, \
    "Warning: There may not be enough room on the disk for this operation.  Do you want to try to " \
    "continue? [Y/N]") \
  X(kDeleteBackup, question, other, \
    "There is not enough room on the disk unless we delete the backup copy of your textbase before " \
    "continuing.  Is it okay to delete the backup? [Y/N]") \
  X(kConvertFormat, question, other, \
    "The input file must be converted to a new file format, and will not be usable with old versions " \
    "of VUK.  Do you want to convert the file [Y/N]?") \
  X(kInputDamaged, question, other, "Input file may be damaged.  Do you want to continue [Y/N]?") \
  X(kOtherTextbase, question, other, "Input file may be from a different textbase.  Do you want to continue [Y/N]?") \
  X(kOtherCopy, question, other, \
    "Input file may be from a different copy of this textbase.  Do you want to continue [Y/N]?") \
  X(kDriveNotMapped, ends_run, refused, "Error: a location names a drive that the drive map lacks.") \
  X(kDriveNotFound, ends_run, refused, "Error: the directory of a drive in the drive map does not exist.") \
  X(kCaseTwins, ends_run, refused, "Error: two file names differ only in case.") \
  X(kCantWriteDirectory, ends_run, refused, "Error: can't write in the directory of the new files.") \
  X(kTemporaryNameTaken, ends_run, refused, \
    "Error: the temporary name of the new files is taken by another textbase.") \
  X(kAppendUndone, notice, other, \
    "The last append to this textbase was stopped before its end.  The texts it had added are taken out again.") \
  X(kCantUndoAppend, ends_run, other, \
    "Error: can't take out the texts of the stopped append to this textbase.  Nothing else is written.") \
  X(kAppendMarksDamaged, ends_run, refused, \
    "Error: the marks of a stopped append to this textbase are damaged or not its own.") \
  X(kLostFoundForeign, ends_run, refused, \
    "Error: the file of the lost-and-found of this textbase is not a text file.")

enum class Problem {
#define VUK_PROBLEM_NAME(name, kind, outcome, text) name,
  VUK_PROBLEMS(VUK_PROBLEM_NAME)
#undef VUK_PROBLEM_NAME
};

struct ProblemRow {
  Problem problem;
  ProblemKind kind;
  ProblemOutcome outcome;
  const char* text;
  // The name of the problem without its k, as the run's report gives it
  // ("DiskFull"): what a reader of the report goes by, never the text.
  const char* name;
};

inline constexpr ProblemRow kProblems[] = {
#define VUK_PROBLEM_ROW(name, kind, outcome, text) \
  {Problem::name, ProblemKind::kind, ProblemOutcome::outcome, text, &#name[1]},
    VUK_PROBLEMS(VUK_PROBLEM_ROW)
#undef VUK_PROBLEM_ROW
};

constexpr const ProblemRow& problem_row(Problem p) { return kProblems[static_cast<size_t>(p)]; }

// The row whose text is exactly text, or the text followed by two spaces
// and what it names (end_with's detail); nullptr for none.
constexpr const ProblemRow* find_problem(std::string_view text) {
  for (const ProblemRow& row : kProblems)
    if (text == row.text) return &row;
  for (const ProblemRow& row : kProblems) {
    const std::string_view lead(row.text);
    if (text.size() > lead.size() + 2 && text.substr(0, lead.size()) == lead && text.substr(lead.size(), 2) == "  ")
      return &row;
  }
  return nullptr;
}

// The row of the problem the report names name; nullptr for none.
constexpr const ProblemRow* find_problem_named(std::string_view name) {
  for (const ProblemRow& row : kProblems)
    if (name == row.name) return &row;
  return nullptr;
}

// A problem known at compile time to be of kind K: the helpers that show,
// end with or ask a problem take one, so that a problem of another kind
// does not build.
template <ProblemKind K>
struct ProblemOf {
  consteval ProblemOf(Problem p) : problem(p) {
    if (problem_row(p).kind != K) throw "a problem of another kind";
  }
  const char* text() const { return problem_row(problem).text; }
  Problem problem;
};

}  // namespace vuk

namespace vuk::msg {

#define VUK_PROBLEM_TEXT(name, kind, outcome, text) inline constexpr const char* name = text;
VUK_PROBLEMS(VUK_PROBLEM_TEXT)
#undef VUK_PROBLEM_TEXT

// Line mode: the one line of a run that a stop signal ended.
inline constexpr const char* kStoppedBySignal = "Run stopped by a signal.";

// Notice box key prompt.
inline constexpr const char* kPressSpace = "Press spacebar to continue";

// Pass titles, each exactly 24 characters.
inline constexpr const char* kPass1Title = "Pass 1 - scanning       ";
inline constexpr const char* kPass2Title = "Pass 2 - indexing       ";
inline constexpr const char* kPass3Title = "Pass 3 - writing        ";

// Summary formats.
inline constexpr const char* kTextsAndTools = "%d %s,%s%d %s (guidelines, filters, etc.)";
inline constexpr const char* kTextsScanned = "%d input %s scanned.";
inline constexpr const char* kDamagedEncountered = "%d damaged %s encountered.";
inline constexpr const char* kPurgedRestored = "%d purged %s restored and keyworded `rgn_purged'";
inline constexpr const char* kToolsRestored = "%d purged %s restored.";
inline constexpr const char* kDamagedRepaired = "%d damaged %s repaired and keyworded `rgn_damaged'";

// The one line on standard error when the terminal is too small for the
// screen, with its columns and lines; the run then goes on in line mode.
inline constexpr const char* kTerminalTooSmall =
    "vukregen: terminal %d x %d, smaller than 80 x 25: line mode";

// The lines on standard error about the report VUKREGEN_REPORT asks for,
// each with the name and the system's error: it cannot be created (the run
// goes on without one), or it could not be written in full or put in place
// at the end (none is left).
inline constexpr const char* kNoReport = "vukregen: no report: %s";
inline constexpr const char* kReportNotWritten = "vukregen: the report was not written: %s";

// Marker keywords, as stored in texts and as indexed.
inline constexpr const char* kStoredDamaged = "rgn_damaged";
inline constexpr const char* kStoredPurged = "rgn_purged";
inline constexpr const char* kIndexedDamaged = "Rgn_damaged";
inline constexpr const char* kIndexedPurged = "Rgn_purged";

}  // namespace vuk::msg
