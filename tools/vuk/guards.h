// What vuk checks before it starts a command that could replace a textbase.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vuk::tool {

struct RegenOptions;
struct Textbase;

// A regeneration into another textbase replaces that textbase's files
// (without a backup of its texts). Throws Refusal, naming the files that
// would be replaced, when the target holds any and is not the input, unless
// o.replace is set. An append adds to its target and is never refused here.
void refuse_replacing(const RegenOptions& o);

// The files of the textbase tb that a command writing it anew (build,
// sample, synth) replaces or removes: its text file, index files and
// tempsaved files, as they stand now. Its backup NAME.BAK and its
// lost-and-found NAME.LOF are no part of them: they are never touched.
std::vector<std::filesystem::path> files_of_textbase(const Textbase& tb);

// Throws Refusal, naming every file it would replace (tempsaved files
// included), when the textbase tb exists and replace is not set.
void refuse_overwriting(const Textbase& tb, bool replace);

// "a, b, c and 4 more": at most `shown` paths named.
std::string some_paths(const std::vector<std::filesystem::path>& paths, size_t shown = 3);

}  // namespace vuk::tool
