// The plan of a regeneration's tempsaved files: made once by Pass 1, taken
// by the write-back at the end of Pass 3 and by the finish.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vuk {

// The tempsaved files of a regeneration, listed once, by Pass 1
// (scan/tempsaved.h): the restore at the end of Pass 3 writes their texts
// back (write/restore.h), and the finish removes the files both read.
struct TempsavedFile {
  std::string path;   // DOS form, as the listing gave it
  uint16_t kind = 0;  // kFlagFromUnderscoreFile or kFlagFromDollarFile
  int number = -1;    // the base-36 number its name ends in, -1 for none
  // Pass 1 scanned its texts; host is then its host path.
  bool read = false;
  std::string host;
  // Pass 1 could not open it (a "_" file's number is then taken by no file
  // written back).
  bool unopened = false;
  // The restore could not open it: its texts were not written back, and
  // the finish leaves it.
  bool left = false;
};
struct TempsavedPlan {
  // The "_" files, then the "$" files, each kind from the last listed to
  // the first: the order in which Pass 1 takes them.
  std::vector<TempsavedFile> files;
};

}  // namespace vuk
