/*
 * Turns the report of a vukregen run, one JSON object to a line, into an Account, and tells the
 * user from it what became of the texts and how the run ended. read_account goes through the lines
 * in order and joins later events to the texts read before them by their offset in the text file,
 * and to tempsaved files by their path. account_status draws the exit status and a one-line reason
 * from the end of the run, and print_account writes the full account and calls it for the closing
 * line. Paths stay in the Account largely as the run knew them and are turned into the user's own
 * by `resolved` when they are shown.
 */
#include "account.h"

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "console/messages.h"
#include "format/format.h"

namespace vuk::tool {

namespace fs = std::filesystem;

namespace {

// The report writes bytes of 0x80 and above as the characters U+0080 to
// U+00FF; this gives the bytes back.
std::string bytes_of(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // U+0080 to U+00FF take two bytes in UTF-8, led by 0xC2 or 0xC3. The low two bits of the lead
    // and six of the next byte give the value back: C2 82 becomes 0x82, C3 A9 becomes 0xE9. A lead
    // byte at the very end of the string is kept as it is.
    if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size()) {
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A key that is absent or not a string gives an empty string, and `j` may be null, since find then
// returns end(). A caller can therefore ask for a field without testing for it, but cannot tell a
// missing one from an empty one.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? bytes_of(it->get<std::string>()) : std::string();
}

unsigned num(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<unsigned>() : 0;
}

// Unlike num, this gives -1 for a missing value, because 0 is a possible offset.
int64_t offset(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : -1;
}

bool flag(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

namespace {

// p taken from vukregen's working directory and through path_map; mapped
// tells whether an entry of path_map applied.
std::string resolved(const Account& a, const std::string& p, bool& mapped) {
  std::string full = p;
  if (!p.empty() && p[0] != '/') {
    std::string cwd = str(a.run, "cwd");
    // Only a relative path is joined to the working directory. lexically_normal works on the text
    // alone: it removes "." and ".." without asking the disk, so the file need not exist any more.
    if (!cwd.empty()) full = (fs::path(cwd) / p).lexically_normal().string();
  }
  // In order: a link to a dry run's scratch directory shows as the
  // textbase's own.
  mapped = false;
  for (const auto& [from, to] : a.path_map) {
    // The prefix has to end where a path component ends: an entry for /tmp/a applies to /tmp/a and
    // /tmp/a/LAW.VUK but not to /tmp/ab. Each entry works on the result of the ones before it, so
    // the order of path_map matters.
    if (full.compare(0, from.size(), from) == 0 && (full.size() == from.size() || full[from.size()] == '/')) {
      full = to + full.substr(from.size());
      mapped = true;
    }
  }
  return full;
}

// A message of the run as the user knows its paths: each word that names a
// path under path_map (a ':' or ',' after it aside) resolved. Without
// path_map the message is as the run wrote it.
std::string shown_message(const Account& a, const std::string& m) {
  if (a.path_map.empty()) return m;
  std::string out;
  size_t at = 0;
  while (at < m.size()) {
    size_t end = m.find(' ', at);
    if (end == std::string::npos) end = m.size();
    size_t core = end;
    while (core > at && (m[core - 1] == ':' || m[core - 1] == ',')) --core;
    bool mapped = false;
    // An ordinary word is taken for a relative path too and comes back with the working directory
    // before it. That is why the result is used only if `mapped` is set; otherwise the word goes
    // out as it was written.
    std::string word = core > at ? resolved(a, m.substr(at, core - at), mapped) : std::string();
    out += mapped ? word + m.substr(core, end - core) : m.substr(at, end - at);
    if (end < m.size()) out += ' ';
    // After the last word this is one past the end, which stops the loop. Two spaces in a row give
    // an empty word between them and so are both kept.
    at = end + 1;
  }
  return out;
}

}  // namespace

std::string resolved(const Account& a, const std::string& p) {
  // Needs no start value: the longer form sets it before it looks at path_map.
  bool mapped;
  return resolved(a, p, mapped);
}

namespace {

// The report gives reasons as short codes. One that is not listed is shown as it is, and the
// pointer then leads into `r`, so the result may be used only as long as that string lives.
const char* reason_text(const std::string& r) {
  if (r == "damaged_repair_off") return "damaged, and repair was off";
  if (r == "damaged_tool") return "a damaged tool";
  if (r == "no_id") return "no id (id 0)";
  if (r == "previous_cutoff") return "a previous version on or before the alternate cut-off date";
  if (r == "purged_cutoff") return "a purged text on or before the purged cut-off date";
  if (r == "no_slot") return "no id left for it (too many texts)";
  if (r == "head_unreadable") return "its head holds a 0xFE or 0xFF in an element";
  if (r == "head_cut_off") return "the file ends inside its head";
  if (r == "head_beyond_repair") return "a head that cannot be repaired";
  if (r == "unreadable_head") return "its head holds a 0xFE or 0xFF in an element, or is cut short";
  if (r == "newer_seen") return "a version as new or newer was met first";
  if (r == "replaced") return "a newer version of its id, met later, was written back in its place";
  if (r == "no_number") return "the tempsaved file numbers are used up";
  if (r == "head_too_long") return "its head is too long to write";
  return r.c_str();
}

// "5, 17-19, 40" for a sorted list.
std::string id_list(std::vector<unsigned> ids) {
  // The list is taken by value because it is sorted here. Repeats must go before the ranges are
  // formed: in 17, 17, 18 the second 17 is not one more than the first and would break the range.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string out;
  for (size_t i = 0; i < ids.size();) {
    size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    out += std::to_string(ids[i]);
    if (j > i) out += "-" + std::to_string(ids[j]);
    i = j + 1;
  }
  return out;
}

std::string plural(size_t n, const char* one, const char* more) {
  return std::to_string(n) + " " + (n == 1 ? one : more);
}

// The order is that of the table, not of the report, and counts of zero are left out: 2 for
// bytes_replaced and 1 for groups_mended give "2 bytes replaced, 1 groups mended". Anything but an
// object gives an empty string.
std::string repairs_text(const json& r) {
  static const std::pair<const char*, const char*> names[] = {
      {"bytes_replaced", "bytes replaced"},     {"groups_removed", "groups removed"},
      {"groups_mended", "groups mended"},       {"brackets_mended", "brackets mended"},
      {"body_cut", "bytes cut off the body"},   {"keywords_cleaned", "keyword bytes cleaned"},
      {"keywords_removed", "keywords removed"}, {"head_cut", "head cut back"},
      {"markers_added", "markers added"}};
  std::string out;
  if (!r.is_object()) return out;
  for (const auto& [k, text] : names) {
    unsigned n = num(r, k);
    if (n == 0) continue;
    if (!out.empty()) out += ", ";
    out += std::to_string(n) + " " + text;
  }
  return out;
}

}  // namespace

Account read_account(const fs::path& report) {
  std::ifstream in(report, std::ios::binary);
  if (!in) throw ToolError("cannot read the report " + report.string());
  Account a;
  // Both maps hold indexes and not pointers, since the vectors they lead into grow while the
  // report is read and may move their elements.
  std::map<int64_t, size_t> by_at;  // text-file texts by their offset
  std::map<std::string, size_t> tempsaved_by_path;
  std::string line;
  std::string scanning;  // the file of the text lines that follow
  size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    json j;
    try {
      j = json::parse(line);
    } catch (const json::parse_error&) {
      throw ToolError(report.string() + ": line " + std::to_string(number) + " is not JSON");
    }
    const std::string event = j.value("event", "");
    if (event == "run") {
      a.run = j;
    } else if (event == "end") {
      a.end = j;
    } else if (event == "fatal") {
      a.fatal = j;
    } else if (event == "summary_line") {
      a.summary_lines.push_back(str(j, "line"));
    } else if (event == "notice") {
      a.notices.push_back(str(j, "message"));
    } else if (event == "question") {
      a.questions.emplace_back(str(j, "message"), str(j, "answer"));
    } else if (event == "damage") {
      a.outside_damage.push_back(j);
    } else if (event == "tempsaved_not_scanned") {
      a.not_scanned.push_back(j);
    } else if (event == "scan") {
      scanning = str(j, "path");
    } else if (event == "text") {
      TextFate t;
      // A text line may name its own file; if it does not, it belongs to the file of the last
      // "scan" line, so the order of the lines matters.
      t.path = j.contains("path") ? str(j, "path") : scanning;
      t.tempsaved = flag(j, "tempsaved");
      t.at = offset(j, "at");
      t.length = num(j, "length");
      t.old_id = num(j, "old_id");
      t.kind = str(j, "kind");
      t.tool = flag(j, "tool");
      t.date = str(j, "date");
      if (j.contains("damage") && j["damage"].is_array())
        for (const json& d : j["damage"]) t.damage.push_back(str(d, "kind") + " at " + std::to_string(offset(d, "at")));
      t.placement = str(j, "fate");
      t.left_out = flag(j, "left_out");
      // For a text left out during the scan, the fate is itself the reason code. One dropped later
      // gets its reason from the "dropped" event.
      if (t.left_out) t.reason = t.placement;
      t.set_aside = t.placement == "older_copy";
      t.slot = num(j, "slot");
      // Tempsaved texts are kept out of the map: their offsets count within their own files and
      // could equal that of a text in the text file, which would then receive the wrong events.
      if (!t.tempsaved) by_at[t.at] = a.texts.size();
      a.texts.push_back(std::move(t));
    } else if (event == "demoted" || event == "set_aside" || event == "written" || event == "dropped" ||
               event == "digest") {
      auto it = by_at.find(offset(j, "at"));
      // An event whose offset matches no text read so far is passed over, so a text's line has to
      // come before the events about it.
      if (it == by_at.end()) continue;
      TextFate& t = a.texts[it->second];
      if (event == "digest") {
        // The digest is taken only if it covers as many bytes as the text has; otherwise it
        // belongs to some other stretch that starts at the same offset.
        if (num(j, "length") == t.length) t.digest = str(j, "fnv1a64");
      } else if (event == "demoted") {
        t.demoted = true;
      } else if (event == "set_aside") {
        t.set_aside = true;
      } else if (event == "written") {
        t.written = true;
        t.new_id = num(j, "new_id");
        t.half = str(j, "half");
        t.out_at = offset(j, "out_at");
        t.out_length = num(j, "out_length");
        t.repaired = flag(j, "damaged");
        t.restored = flag(j, "restored");
        t.repairs = j.value("repairs", json::object());
        t.links = num(j, "links");
        t.links_zeroed = num(j, "links_zeroed");
      } else {
        t.left_out = true;
        t.reason = str(j, "reason");
        t.new_id = num(j, "new_id");
      }
    } else if (event == "ids") {
      if (j.contains("map") && j["map"].is_array())
        for (const json& pair : j["map"])
          if (pair.is_array() && pair.size() == 2) a.ids[pair[0].get<unsigned>()] = pair[1].get<unsigned>();
    } else if (event == "restored" || event == "not_restored") {
      TempsavedFate f;
      f.path = str(j, "path");
      f.old_id = num(j, "old_id");
      f.restored = event == "restored";
      f.written_as = str(j, "as");
      f.reason = str(j, "reason");
      f.left_out = flag(j, "left_out");
      // A newer version of the same id written later takes the same file.
      if (f.restored)
        for (TempsavedFate& earlier : a.tempsaved)
          if (earlier.restored && earlier.written_as == f.written_as) {
            earlier.restored = false;
            earlier.reason = "replaced";
          }
      tempsaved_by_path[f.path] = a.tempsaved.size();
      a.tempsaved.push_back(f);
    } else if (event == "tempsaved_no_text") {
      TempsavedFate f;
      f.path = str(j, "path");
      // A missing count comes back as -1 and is raised to 0, which is shown as an empty file.
      f.no_text_bytes = std::max<int64_t>(offset(j, "bytes"), 0);
      tempsaved_by_path[f.path] = a.tempsaved.size();
      a.tempsaved.push_back(f);
    } else if (event == "kept" || event == "removed") {
      std::string p = str(j, "path");
      auto it = tempsaved_by_path.find(p);
      // A file can be kept or removed without an earlier line about it. It then gets an entry
      // here, and for a kept file the reason is that it could not be opened.
      if (it == tempsaved_by_path.end()) {
        TempsavedFate f;
        f.path = p;
        f.reason = event == "kept" ? "cannot be opened" : "";
        f.left_out = event == "kept";
        tempsaved_by_path[p] = a.tempsaved.size();
        a.tempsaved.push_back(f);
        it = tempsaved_by_path.find(p);
      }
      if (event == "kept") {
        a.tempsaved[it->second].kept_as = str(j, "as");
      } else {
        a.tempsaved[it->second].removed = flag(j, "done");
      }
    } else if (event == "backup") {
      // A backup that was tried but not done leaves `backup` empty, and text_now_in then goes on
      // naming the text's original file.
      if (flag(j, "done")) a.backup = str(j, "to");
    } else if (event == "paths") {
      if (j.contains("map") && j["map"].is_array())
        for (const json& pair : j["map"])
          if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
            a.path_map.emplace_back(bytes_of(pair[0].get<std::string>()), bytes_of(pair[1].get<std::string>()));
    }
  }
  if (a.run.is_null()) throw ToolError(report.string() + " is not the report of a run");
  // A regeneration writes its files under the temporary base name and the
  // finish gives them the target's: once it completed, that is where they are.
  const bool finished = !a.end.is_null() && str(a.end, "outcome") == "completed" && a.run.value("regenerate", false);
  // An unfinished run keeps the names from the report, because its files were never given the
  // target's.
  if (finished && a.run.contains("target")) {
    const std::string base = str(a.run["target"], "base");
    auto final_name = [&](std::string& p) {
      if (p.empty()) return;
      fs::path path(p);
      const std::string name = path.filename().string();
      const size_t dot = name.find('.');
      // Only what stands before the first dot is exchanged: with the base LAW, TMP.001 becomes
      // LAW.001 in the same directory. A name without a dot, or a run without a base name, is left
      // alone.
      if (dot == std::string::npos || base.empty()) return;
      p = (path.parent_path() / (base + name.substr(dot))).string();
    };
    for (TempsavedFate& f : a.tempsaved) {
      if (f.restored) final_name(f.written_as);
      // A file kept under its own path was not renamed by the run, so its name must not be changed
      // here.
      if (!f.kept_as.empty() && f.kept_as != f.path) final_name(f.kept_as);
    }
  }
  return a;
}

std::string text_now_in(const Account& a, const TextFate& t) {
  // After a backup the old text file is found under the backup's name, and the offsets in the
  // account are valid there, not in the newly written file. A tempsaved text is looked for in its
  // own file.
  if (!t.tempsaved && !a.backup.empty()) return resolved(a, a.backup);
  return resolved(a, t.path);
}

// Returns 0 for a completed run and leaves `why` untouched; with any other status `why` begins
// with the kind of ending, such as "refused: ".
int account_status(const Account& a, std::string& why) {
  if (a.end.is_null()) {
    why = "failed: the run's report is incomplete (it has no end), so how the run ended is not known";
    return kFailed;
  }
  const std::string outcome = str(a.end, "outcome");
  const std::string message = shown_message(a, str(a.end, "message"));
  if (outcome == "completed") {
    // A run can reach its end and still have passed over texts because the ids ran out. The notice
    // about that makes it a failure in spite of the outcome.
    for (const std::string& n : a.notices) {
      if (n == msg::kTooManyTexts) {
        why = "failed: " + n;
        return kFailed;
      }
    }
    return 0;
  }
  if (outcome == "declined") {
    // The last question answered with no is the one that ended the run; earlier ones are
    // overwritten.
    std::string q;
    for (const auto& [m, answer] : a.questions)
      if (answer == "no") q = m;
    why = "stopped: the answer was no to \"" + q + "\"";
    return kStopped;
  }
  if (outcome == "escaped") {
    why = flag(a.end, "signal") ? "stopped: a signal stopped vukregen" : "stopped: Esc";
    return kStopped;
  }
  // A failure: the message the run showed, and the call that failed.
  std::string cause;
  // -1 stands for no recorded failure, and num gives 0 if the failure has no errno. Both count as
  // an unknown cause further down, where `error <= 0` is tested.
  int error = -1;
  if (a.fatal.is_object() && a.fatal.contains("failure")) {
    const json& f = a.fatal["failure"];
    error = static_cast<int>(num(f, "errno"));
    cause = str(f, "call") + " " + resolved(a, str(f, "path")) + ": " + str(f, "error");
  }
  // A missing param_bytes reads as -1 and is skipped. With 100 it gives "holds 100 of its 370
  // bytes", put before the cause of the failed call if there is one.
  if (a.run.value("param_bytes", -1) >= 0 && a.run.value("param_bytes", -1) < 370) {
    cause = "the parameter file VUK.RGD holds " + std::to_string(a.run.value("param_bytes", 0)) +
            " of its 370 bytes" + (cause.empty() ? "" : "; " + cause);
  }
  const std::string tail = cause.empty() ? "" : " (" + cause + ")";
  // What the message means is the problem table's word; a notice that names
  // what it is about carries it after two spaces.
  const ProblemRow* row = find_problem(str(a.end, "message"));
  // The table is searched with the message as the run wrote it, not with its paths replaced, since
  // it has to match the table's own wording. No row, or one that does not end a run, counts as
  // `other` and is reported as a failure.
  const ProblemOutcome means = row != nullptr && row->kind == ProblemKind::ends_run ? row->outcome : ProblemOutcome::other;
  // The write failure is out of room only when the disk was full, or the
  // cause is not known.
  const bool full = row == nullptr || row->problem != Problem::kDiskFull || error <= 0 || error == ENOSPC ||
                    error == EDQUOT || error == EFBIG;
  // `means` can be out_of_room only if a row was found, so `row` may be used in here. A write that
  // failed for another known cause, EACCES for example, makes `full` false and falls through to
  // "failed".
  if (means == ProblemOutcome::out_of_room && full) {
    why = "out of room: " + message + (row->problem == Problem::kDiskFull ? tail : "");
    return kOutOfRoom;
  }
  if (means == ProblemOutcome::refused) {
    why = "refused: " + message + tail;
    return kRefused;
  }
  why = "failed: " + (message.empty() ? std::string("the run ended without a message") : message) + tail;
  return kFailed;
}

void print_account(const Account& a, bool verbose, std::FILE* out) {
  for (const std::string& l : a.summary_lines) std::fprintf(out, "%s\n", l.c_str());

  std::vector<unsigned> repaired, restored;
  size_t written = 0, previous = 0, renumbered = 0, as_previous = 0, set_aside = 0;
  std::vector<const TextFate*> left_out;
  for (const TextFate& t : a.texts) {
    // Tempsaved texts are counted further down from a.tempsaved, which knows whether each was
    // written back.
    if (t.tempsaved) continue;
    if (t.written) {
      // Current and previous versions are counted apart, and only a current one with a changed id
      // counts as renumbered, so a text that moves together with its previous version is counted
      // once.
      ++(t.half == "previous" ? previous : written);
      if (t.new_id != t.old_id && t.half == "current") ++renumbered;
      // Counted by version written; the ids list each id once.
      if (t.repaired) repaired.push_back(t.new_id);
      if (t.restored) restored.push_back(t.new_id);
      if (t.half == "previous" && (t.placement == "became_previous" || t.demoted)) ++as_previous;
    } else if (t.left_out) {
      left_out.push_back(&t);
    } else if (t.set_aside) {
      ++set_aside;
    }
  }
  // A run that failed before it read a text gets no line of zeros, while a completed run gets the
  // line even for an empty textbase.
  const bool completed = !a.end.is_null() && str(a.end, "outcome") == "completed";
  if (completed || !a.texts.empty())
    std::fprintf(out, "Texts written: %zu, %zu of them renumbered; %s.\n", written, renumbered,
                 plural(previous, "previous version", "previous versions").c_str());
  if (!repaired.empty())
    std::fprintf(out, "Repaired: %s (new ids %s).\n", plural(repaired.size(), "version", "versions").c_str(),
                 id_list(repaired).c_str());
  if (!restored.empty())
    std::fprintf(out, "Restored from purged: %s (new ids %s).\n",
                 plural(restored.size(), "version", "versions").c_str(), id_list(restored).c_str());
  if (as_previous + set_aside != 0)
    std::fprintf(out, "Copies merged: %zu kept as previous versions, %zu older copies set aside.\n", as_previous,
                 set_aside);
  if (!a.outside_damage.empty())
    std::fprintf(out, "Damage outside any text: %zu (a stray byte or an unreadable head).\n", a.outside_damage.size());
  if (!left_out.empty()) {
    std::fprintf(out, "Left out: %zu (kept in the file named, at the offset given):\n", left_out.size());
    for (const TextFate* t : left_out) {
      // The offset, length and id are those of the old file, so with the path from text_now_in the
      // user can find the bytes that were left out.
      std::fprintf(out, "  %s offset %lld, %u bytes, id %u: %s\n", text_now_in(a, *t).c_str(),
                   static_cast<long long>(t->at), t->length, t->old_id, reason_text(t->reason));
      if (t->reason == "no_slot") std::fprintf(out, "  (the scan stopped there: the texts after it were not read)\n");
    }
  }
  size_t back = 0, carried = 0, without_text = 0;
  for (const TempsavedFate& f : a.tempsaved) {
    without_text += f.no_text();
    carried += !f.no_text();
    back += f.restored;
  }
  // The name a file was kept under comes first; without one, the event for its removal decides,
  // and a file that could not be removed counts as left.
  auto where_now = [&](const TempsavedFate& f) {
    return f.kept_as.empty() ? std::string(f.removed ? "its file removed" : "its file left")
                             : "kept as " + resolved(a, f.kept_as);
  };
  if (carried != 0) std::fprintf(out, "Tempsaved texts carried over: %zu of %zu.\n", back, carried);
  for (const TempsavedFate& f : a.tempsaved) {
    if (f.restored || f.no_text()) continue;
    std::fprintf(out, "  %s, id %u: not written back, %s; %s\n", resolved(a, f.path).c_str(), f.old_id,
                 reason_text(f.reason), where_now(f).c_str());
  }
  if (without_text != 0) std::fprintf(out, "Tempsaved files without a text: %zu.\n", without_text);
  for (const TempsavedFate& f : a.tempsaved) {
    if (!f.no_text()) continue;
    // With 0 bytes the file is empty; below kFileHeaderSize it is cut off inside the header and
    // the count is given; from that size on the header is there but no text follows it.
    const std::string holds =
        f.no_text_bytes == 0 ? std::string("the file is empty")
        : f.no_text_bytes < static_cast<int64_t>(kFileHeaderSize)
            ? "the file holds only " + plural(static_cast<size_t>(f.no_text_bytes), "byte", "bytes") + " of a header"
            : std::string("the file holds only its header");
    std::fprintf(out, "  %s: %s; %s\n", resolved(a, f.path).c_str(), holds.c_str(), where_now(f).c_str());
  }

  if (verbose) {
    // One line for each text read, in the order of the report. The branches are tried in turn, so
    // a text that was set aside and also written shows as written.
    for (const TextFate& t : a.texts) {
      std::string line = resolved(a, t.path) + " offset " + std::to_string(t.at) + ", " + std::to_string(t.length) +
                         " bytes, id " + std::to_string(t.old_id) + " " + t.kind + (t.tool ? " tool" : "") +
                         (t.date.empty() ? "" : " " + t.date) + ": ";
      if (t.tempsaved) {
        line += "tempsaved";
      } else if (t.written) {
        line += "written as " + t.half + " version of id " + std::to_string(t.new_id) + " at " +
                std::to_string(t.out_at) + " (" + std::to_string(t.out_length) + " bytes)";
        std::string r = repairs_text(t.repairs);
        if (!r.empty()) line += ", " + r;
        if (t.links) line += ", " + plural(t.links, "link", "links") + " renumbered";
        if (t.links_zeroed) line += " (" + std::to_string(t.links_zeroed) + " to link 0)";
      } else if (t.left_out) {
        line += std::string("left out: ") + reason_text(t.reason);
      } else if (t.set_aside) {
        line += "set aside, an older copy of id " + std::to_string(t.old_id);
      } else {
        // Reached when the report says nothing further about the text: it was read, but the run
        // ended before it was written or left out.
        line += "not written (the run ended first)";
      }
      if (!t.damage.empty()) {
        line += "; damage:";
        for (const std::string& d : t.damage) line += " " + d;
      }
      std::fprintf(out, "%s\n", line.c_str());
    }
    for (const TempsavedFate& f : a.tempsaved)
      if (f.restored)
        std::fprintf(out, "%s, id %u: written back as %s\n", resolved(a, f.path).c_str(), f.old_id,
                     resolved(a, f.written_as).c_str());
    for (const json& d : a.outside_damage)
      std::fprintf(out, "%s offset %lld: %s outside any text\n", resolved(a, str(d, "path")).c_str(),
                   static_cast<long long>(offset(d, "at")), str(d, "kind").c_str());
  }

  std::string why;
  // Called for an unfinished report as well, since the closing line prints its status. `why` is
  // used only for a completed run that still has a nonzero status.
  int status = account_status(a, why);
  if (a.end.is_null()) {
    std::fprintf(out, "The run's report is incomplete: it has no end, so how the run ended is not known (exit status %d).\n",
                 status);
  } else if (status != 0) {
    // The reason itself goes to standard error with the status.
    std::string message = shown_message(a, str(a.end, "message"));
    const std::string outcome = str(a.end, "outcome");
    // The run's own message would not tell what went wrong here, so the reason is taken from `why`
    // without its first word: "failed: X" gives "X".
    if (outcome == "completed") message = why.substr(why.find(": ") + 2);
    // An ending without a message still gets words, chosen by its outcome, so the sentence is
    // never left open after the colon.
    if (message.empty())
      message = outcome == "declined" ? "the answer no to a question"
                : outcome == "escaped" ? (flag(a.end, "signal") ? "a signal" : "Esc")
                                       : "no message was recorded";
    std::fprintf(out, "%s %s (exit status %d).\n", outcome == "completed" ? "The run completed, but:" : "The run ended early:",
                 message.c_str(), status);
  }
}

}  // namespace vuk::tool
