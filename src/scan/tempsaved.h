// Tempsaved texts in Pass 1 (mode 'r'): the files of both kinds are listed
// once, into the plan that the restore and the finish take, and scanned.
#pragma once

#include <cstdint>
#include <string>

namespace vuk {

struct RunState;
struct TempsavedPlan;
struct ScanResult;
struct SlotRecords;

// Every file of one kind, from the last found to the first, is added to
// plan, checked against the input text file and scanned with kind_flag
// into found and w.
// 512 files or more end the run with "Too many tempsaved files".
void scan_tempsaved_kind(RunState& r, ScanResult& found, SlotRecords& w, const std::string& pattern, uint16_t kind_flag,
                         TempsavedPlan& plan);
// The plan of the run's tempsaved files: the "_" kind, then the "$" kind,
// each scanned by scan_tempsaved_kind when scan is set (the text file was
// scanned to its end), else only listed, without the 512-file stop.
TempsavedPlan plan_tempsaved(RunState& r, ScanResult& found, SlotRecords& w, bool scan);

}  // namespace vuk
