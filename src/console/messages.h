// Every text the user can see, character for character: notices, questions,
// titles and the summary formats.
#pragma once

namespace vuk::msg {

// Notices that end the run.
inline constexpr const char* kWorkfileNotFound = "Error: Temporary workfile not found.";
inline constexpr const char* kNoMemory = "Error: insufficient memory.";
inline constexpr const char* kDiskFull = "Error writing to disk: disk may be full.";
inline constexpr const char* kRegenerateFirst = "Regenerate this textbase before using it.";
inline constexpr const char* kCantCreateWorkfile = "Error: Can't create temporary workfile.";
inline constexpr const char* kNoRoom = "Not enough room on disk for this operation.";
inline constexpr const char* kCantOpenInput = "Can't open input text file.";
inline constexpr const char* kIncompatible = "Input file is incompatible, and may not be regenerated.";
inline constexpr const char* kFileSystemError =
    "Error in file system.  Please use the file regeneration command to repair this textbase.";
inline constexpr const char* kTooManyKeywords = "Too many keywords";
inline constexpr const char* kTooManyTempsaved = "Too many tempsaved files";
inline constexpr const char* kInternalError = "Error: unexpected internal failure.";
inline constexpr const char* kTextbaseInUse = "Textbase in use by another regeneration.";
inline constexpr const char* kBadBaseName = "Error: invalid textbase name.";
inline constexpr const char* kFinishFailed =
    "Error: can't rename the new files.  The textbase is as it was; the new files keep their temporary name.";

// Notices after which the caller goes on.
inline constexpr const char* kCompletingFinish =
    "The last regeneration was stopped while renaming its files.  Its renaming is completed now.";
inline constexpr const char* kPossibleInputError = "Warning: possible error in input file";
inline constexpr const char* kTooManyTexts =
    "Error: too many texts in textbase.  Additional texts will not be included.";

// Questions.
inline constexpr const char* kMayNotBeEnoughRoom =
    "Warning: There may not be enough room on the disk for this operation.  Do you want to try to "
    "continue? [Y/N]";
inline constexpr const char* kDeleteBackup =
    "There is not enough room on the disk unless we delete the backup copy of your textbase before "
    "continuing.  Is it okay to delete the backup? [Y/N]";
inline constexpr const char* kConvertFormat =
    "The input file must be converted to a new file format, and will not be usable with old versions "
    "of VUK.  Do you want to convert the file [Y/N]?";
inline constexpr const char* kInputDamaged = "Input file may be damaged.  Do you want to continue [Y/N]?";
inline constexpr const char* kOtherTextbase =
    "Input file may be from a different textbase.  Do you want to continue [Y/N]?";
inline constexpr const char* kOtherCopy =
    "Input file may be from a different copy of this textbase.  Do you want to continue [Y/N]?";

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

// Marker keywords, as stored in texts and as indexed.
inline constexpr const char* kStoredDamaged = "rgn_damaged";
inline constexpr const char* kStoredPurged = "rgn_purged";
inline constexpr const char* kIndexedDamaged = "Rgn_damaged";
inline constexpr const char* kIndexedPurged = "Rgn_purged";

}  // namespace vuk::msg
