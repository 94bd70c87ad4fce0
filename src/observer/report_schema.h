// The report's vocabulary: the name of every line (its "event") and of
// every field a line holds, and the words of the values a reader decides
// by. The writer (report/) spells its lines with these names and vuk's
// account reads them with the same ones, so that neither can drift from the
// other; vukregen-report(5) describes each, and a test holds the page to
// this list.
#pragma once

namespace vuk::report {

// The number the run line carries in "format".
inline constexpr int kFormat = 1;

// X(identifier, name): the events, then the fields (a field of one name
// means the same in every line that holds it). The lines vuk adds to a
// report it keeps ("vuk", "paths") are among them.
#define VUK_REPORT_EVENTS(X) \
  X(backup, "backup") \
  X(damage, "damage") \
  X(demoted, "demoted") \
  X(digest, "digest") \
  X(dropped, "dropped") \
  X(end, "end") \
  X(fatal, "fatal") \
  X(ids, "ids") \
  X(kept, "kept") \
  X(lost, "lost") \
  X(lost_found, "lost_found") \
  X(not_restored, "not_restored") \
  X(notice, "notice") \
  X(outside, "outside") \
  X(pass, "pass") \
  X(paths, "paths") \
  X(question, "question") \
  X(removed, "removed") \
  X(restored, "restored") \
  X(run, "run") \
  X(scan, "scan") \
  X(set_aside, "set_aside") \
  X(summary_line, "summary_line") \
  X(tempsaved_no_text, "tempsaved_no_text") \
  X(tempsaved_not_scanned, "tempsaved_not_scanned") \
  X(text, "text") \
  X(vuk, "vuk") \
  X(written, "written")

#define VUK_REPORT_FIELDS(X) \
  X(alt_cutoff, "alt_cutoff") \
  X(answer, "answer") \
  X(answers, "answers") \
  X(argument, "argument") \
  X(as, "as") \
  X(at, "at") \
  X(backup, "backup") \
  X(base, "base") \
  X(body_cut, "body_cut") \
  X(brackets_mended, "brackets_mended") \
  X(bytes, "bytes") \
  X(bytes_replaced, "bytes_replaced") \
  X(call, "call") \
  X(counts, "counts") \
  X(cwd, "cwd") \
  X(damage, "damage") \
  X(damage_more, "damage_more") \
  X(damaged, "damaged") \
  X(damaged_repaired, "damaged_repaired") \
  X(date, "date") \
  X(done, "done") \
  X(dry_run, "dry_run") \
  X(error_number, "errno") \
  X(error, "error") \
  X(event, "event") \
  X(failure, "failure") \
  X(fate, "fate") \
  X(file, "file") \
  X(files, "files") \
  X(fnv1a64, "fnv1a64") \
  X(format, "format") \
  X(from, "from") \
  X(from_at, "from_at") \
  X(groups_mended, "groups_mended") \
  X(groups_removed, "groups_removed") \
  X(half, "half") \
  X(head_cut, "head_cut") \
  X(index_dir, "index_dir") \
  X(input, "input") \
  X(input_text, "input_text") \
  X(keys_change, "keys_change") \
  X(keywords_cleaned, "keywords_cleaned") \
  X(keywords_removed, "keywords_removed") \
  X(kind, "kind") \
  X(left_out, "left_out") \
  X(length, "length") \
  X(line, "line") \
  X(links, "links") \
  X(links_zeroed, "links_zeroed") \
  X(map, "map") \
  X(markers_added, "markers_added") \
  X(message, "message") \
  X(mode, "mode") \
  X(name, "name") \
  X(new_id, "new_id") \
  X(not_removed, "not_removed") \
  X(old_id, "old_id") \
  X(out_at, "out_at") \
  X(out_length, "out_length") \
  X(outcome, "outcome") \
  X(param_bytes, "param_bytes") \
  X(partial, "partial") \
  X(pass, "pass") \
  X(path, "path") \
  X(problem, "problem") \
  X(purged_cutoff, "purged_cutoff") \
  X(purged_restored, "purged_restored") \
  X(reason, "reason") \
  X(regenerate, "regenerate") \
  X(removed, "removed") \
  X(repair, "repair") \
  X(repairs, "repairs") \
  X(restored, "restored") \
  X(signal, "signal") \
  X(slot, "slot") \
  X(stretches, "stretches") \
  X(target, "target") \
  X(tempsaved, "tempsaved") \
  X(text_dir, "text_dir") \
  X(texts, "texts") \
  X(to, "to") \
  X(tool, "tool") \
  X(tools, "tools") \
  X(tools_restored, "tools_restored") \
  X(why, "why")

namespace events {
#define VUK_REPORT_NAME(id, name) inline constexpr const char id[] = name;
VUK_REPORT_EVENTS(VUK_REPORT_NAME)
}  // namespace events
namespace fields {
VUK_REPORT_FIELDS(VUK_REPORT_NAME)
#undef VUK_REPORT_NAME
}  // namespace fields

// How a run ended, the "outcome" of its end line.
namespace outcomes {
inline constexpr const char none[] = "none";
inline constexpr const char completed[] = "completed";
inline constexpr const char fatal[] = "fatal";
inline constexpr const char declined[] = "declined";
inline constexpr const char escaped[] = "escaped";
}  // namespace outcomes

// The "answer" of a question line: the user's, or a stop signal that ended
// the wait for one.
namespace answers {
inline constexpr const char yes[] = "yes";
inline constexpr const char no[] = "no";
inline constexpr const char signal[] = "signal";
}  // namespace answers

}  // namespace vuk::report
