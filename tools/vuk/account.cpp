/*
 * Turns the JSON-lines report of a vukregen run into an Account, and an Account into an exit
 * status and a printed account. read_account takes the lines in order: a text line makes an entry,
 * and later lines find that entry again by its offset. Once the last line is in, it ties the
 * lost-and-found entries to their texts and gives the files of a completed regeneration their
 * final names. print_account and account_status then work from the finished Account without
 * changing it, and put paths through path_map as they show them. vuk_line builds a line that
 * read_account can take back from the same report.
 */
#include "account.h"

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "format/format.h"
#include "messages/messages.h"
#include "observer/report_schema.h"

namespace vuk::tool {

namespace events = report::events;
namespace fields = report::fields;

namespace fs = std::filesystem;

namespace {

// The report writes bytes of 0x80 and above as the characters U+0080 to
// U+00FF; this gives the bytes back.
std::string bytes_of(const std::string& s) {
  // The bytes C3 A9 give ((0xC3 & 3) << 6) | (0xA9 & 0x3F) = 0xC0 | 0x29 = 0xE9, and C2 80 gives
  // 0x80. A C2 or C3 that ends the string has no second byte to join and is copied as it stands,
  // like the other bytes.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size()) {
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A key that is absent and one that holds something other than a string both give "", so a caller
// that must tell absent from empty has to ask contains() first. A null json gives "" too, since
// find on it returns end().
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? bytes_of(it->get<std::string>()) : std::string();
}

// Absent or not a number gives 0, which the callers take as "none".
unsigned num(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<unsigned>() : 0;
}

// Absent or not a number gives -1, because 0 is a real offset at the start of a file. Callers that
// add such values up clamp them to 0 first.
int64_t offset(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : -1;
}

bool flag(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// The problem a line names. A report kept from before its lines named their
// problem has none: its line is known by its message, as it was then.
const ProblemRow* problem_of(const json& line) {
  // The presence of the field decides, not whether its name is known: a line with an unknown
  // problem name is not looked up by its message as well. The callers test the result for null.
  if (line.contains(fields::problem)) return find_problem_named(str(line, fields::problem));
  return find_problem(str(line, fields::message));
}

}  // namespace

namespace {

// p taken from vukregen's working directory and through path_map; mapped
// tells whether an entry of path_map applied.
std::string resolved(const Account& a, const std::string& p, bool& mapped) {
  // An empty p stays empty and an absolute one is not normalized; only a relative one is joined to
  // the run's directory.
  std::string full = p;
  if (!p.empty() && p[0] != '/') {
    std::string cwd = str(a.run, fields::cwd);
    // Works on the text of the path alone, without the disk: with cwd "/d/work", "../X.TXT"
    // becomes "/d/X.TXT".
    if (!cwd.empty()) full = (fs::path(cwd) / p).lexically_normal().string();
  }
  // In order: a link to a dry run's scratch directory shows as the
  // textbase's own.
  mapped = false;
  // Entries are applied one after another, each to the result of those before it, so a path may be
  // rewritten more than once and the order of path_map matters. The character after the prefix
  // must be a '/' or the end: "/tmp/s" applies to "/tmp/s" and "/tmp/s/X.LOF" but not to
  // "/tmp/sx/X.LOF".
  for (const auto& [from, to] : a.path_map) {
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
    // Words are split at single spaces. Two spaces in a row give an empty word between them, which
    // adds nothing but its space, so the spacing of the message survives.
    size_t end = m.find(' ', at);
    if (end == std::string::npos) end = m.size();
    // core ends the word before its trailing ':' and ','; for "X.TXT:," it stops after the second
    // T, and the two marks are put back behind the resolved path.
    size_t core = end;
    while (core > at && (m[core - 1] == ':' || m[core - 1] == ',')) --core;
    bool mapped = false;
    std::string word = core > at ? resolved(a, m.substr(at, core - at), mapped) : std::string();
    // The resolved word is used only when an entry of path_map applied. resolved() also joins a
    // plain word such as "cannot" to the working directory, and without this test it would be
    // shown as a path.
    out += mapped ? word + m.substr(core, end - core) : m.substr(at, end - at);
    if (end < m.size()) out += ' ';
    // After the last word this steps past the end of m and so ends the loop.
    at = end + 1;
  }
  return out;
}

}  // namespace

// For callers that want the path and need not know whether path_map had a part in it.
std::string resolved(const Account& a, const std::string& p) {
  bool mapped;
  return resolved(a, p, mapped);
}

namespace {

// An unknown code comes back as it is, which lets read_account store a reason already in words,
// such as "cannot be opened". The result may then point into r, so r has to live as long as the
// result is used.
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
  if (r == "older_copy") return "an older copy: the versions kept of its id are newer";
  if (r == "set_aside") return "a previous version set aside for a newer one";
  if (r == "too_long") return "longer than 32,767 bytes";
  if (r == "outside") return "bytes outside any text";
  return r.c_str();
}

// A damage kind of the report in the words vuk check uses for it.
std::string damage_words(const std::string& kind) {
  static const std::pair<const char*, const char*> words[] = {
      {"stray_closer", "0xFF in the body"},
      {"bracket_close", "bracket closer without opener"},
      {"brackets_open", "brackets do not balance"},
      {"keywords", "damaged keyword element"},
      {"bad_head_byte", "0xFE or 0xFF inside a head element"},
      {"second_id", "second id element"},
      {"head_cut_off", "head cut off"},
      {"too_long", "longer than 32,767 bytes"},
      {"ended_by_head", "no terminator before the next text"},
  };
  for (const auto& [name, text] : words)
    if (kind == name) return text;
  // A kind missing from the table still shows, by its own name: "damage (xyz)" for "xyz".
  return "damage (" + kind + ")";
}

// Damage met between texts: the same words, but for what only a text's
// body or head can hold.
std::string outside_damage_words(const std::string& kind) {
  // These two kinds are worded for a body or a head of a known text in the table; the remaining
  // kinds share its words.
  if (kind == "stray_closer") return "a stray 0xFF";
  if (kind == "bad_head_byte") return "a head that cannot be read (0xFE or 0xFF inside a head element)";
  return damage_words(kind);
}

// Zero takes the plural form: "0 texts", "1 text", "2 texts".
std::string plural(size_t n, const char* one, const char* more) {
  return std::to_string(n) + " " + (n == 1 ? one : more);
}

// The longest an account line with an id list grows before the list is cut.
constexpr size_t kLineWidth = 100;

// "5, 17-19, 40" for the ids; unless verbose, cut so that the line, which
// has `used` characters before the list, stays within kLineWidth: "5,
// 17-19 and 12 more (--verbose)".
std::string id_list(std::vector<unsigned> ids, bool verbose, size_t used) {
  // Sorting brings neighbouring ids together for the runs below. Duplicates are normal, since the
  // current and the previous version of a text may share an id; left in, they would break a run
  // and be counted twice in "more".
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::pair<std::string, size_t>> runs;  // the text of a run of ids, and how many it holds
  for (size_t i = 0; i < ids.size();) {
    // j goes to the last id of the run that starts at i: 5, 17, 18, 19, 40 gives "5" (1 id),
    // "17-19" (3 ids) and "40" (1 id).
    size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    runs.emplace_back(std::to_string(ids[i]) + (j > i ? "-" + std::to_string(ids[j]) : ""), j - i + 1);
    i = j + 1;
  }
  std::string out;
  size_t shown = 0;
  for (size_t k = 0; k < runs.size(); ++k) {
    const std::string next = (out.empty() ? "" : ", ") + runs[k].first;
    // The ids still unshown if this run is added. Their tail is reckoned into the width now, so
    // that a run is taken only when the remark that may have to follow it fits too.
    const size_t rest = ids.size() - shown - runs[k].second;
    const std::string tail = rest ? " and " + std::to_string(rest) + " more (--verbose)" : "";
    // With 70 characters used and the ids 5, 17-19, 40: "5" goes out untested, then 70 + 1 + 7 for
    // ", 17-19" + 23 for " and 1 more (--verbose)" makes 101, over 100, and the list ends as "5
    // and 4 more (--verbose)". With 69 used it is 100 and fits. The first run is shown whatever
    // its width, so the list never begins with "and".
    if (!verbose && !out.empty() && used + out.size() + next.size() + tail.size() > kLineWidth) {
      out += " and " + std::to_string(ids.size() - shown) + " more (--verbose)";
      return out;
    }
    out += next;
    shown += runs[k].second;
  }
  return out;
}

// Gives the counts that are not zero, in the order of the table, as "2 bytes replaced, 1 marker
// added". A value that is not an object, or has no such counts, gives "", which the caller takes
// as nothing to say.
std::string repairs_text(const json& r) {
  static const struct {
    const char* key;
    const char* one;
    const char* more;
  } names[] = {{fields::bytes_replaced, "byte replaced", "bytes replaced"},
               {fields::groups_removed, "group removed", "groups removed"},
               {fields::groups_mended, "group mended", "groups mended"},
               {fields::brackets_mended, "bracket mended", "brackets mended"},
               {fields::body_cut, "byte cut off the body", "bytes cut off the body"},
               {fields::keywords_cleaned, "keyword byte cleaned", "keyword bytes cleaned"},
               {fields::keywords_removed, "keyword removed", "keywords removed"},
               {fields::head_cut, "head cut back", "heads cut back"},
               {fields::markers_added, "marker added", "markers added"}};
  std::string out;
  if (!r.is_object()) return out;
  for (const auto& n : names) {
    unsigned v = num(r, n.key);
    if (v == 0) continue;
    if (!out.empty()) out += ", ";
    out += plural(v, n.one, n.more);
  }
  return out;
}

}  // namespace

// Throws ToolError when the report cannot be opened, when a line is not JSON, or when no run line
// is found. A line whose event is not known here is passed over. A report without an end line is
// accepted: end stays null, and account_status makes a failure of it.
Account read_account(const fs::path& report) {
  std::ifstream in(report, std::ios::binary);
  if (!in) throw ToolError("cannot read the report " + report.string());
  Account a;
  std::map<int64_t, size_t> by_at;  // text-file texts by their offset
  // Holds indexes into a.tempsaved, not pointers, because the vector moves its entries as it
  // grows; by_at does the same for a.texts.
  std::map<std::string, size_t> tempsaved_by_path;
  std::string line;
  std::string scanning;  // the file of the text lines that follow
  size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    json j;
    try {
      // One bad line rejects the whole report, be it an empty line or a last line cut short.
      j = json::parse(line);
    } catch (const json::parse_error&) {
      throw ToolError(report.string() + ": line " + std::to_string(number) + " is not JSON");
    }
    const std::string event = j.value(fields::event, "");
    if (event == events::run) {
      a.run = j;
    } else if (event == events::end) {
      a.end = j;
    } else if (event == events::fatal) {
      a.fatal = j;
    } else if (event == events::summary_line) {
      a.summary_lines.push_back(str(j, fields::line));
    } else if (event == events::notice) {
      a.notices.push_back(str(j, fields::message));
      const ProblemRow* row = problem_of(j);
      // Pushed for each notice, with "" where no problem is known, so that notice_problems[i]
      // belongs to notices[i]; account_status walks the two by one index.
      a.notice_problems.push_back(row != nullptr ? row->name : "");
    } else if (event == events::question) {
      a.questions.emplace_back(str(j, fields::message), str(j, fields::answer));
    } else if (event == events::damage) {
      a.outside_damage.push_back(j);
    } else if (event == events::tempsaved_not_scanned) {
      a.not_scanned.push_back(j);
    } else if (event == events::scan) {
      // Stays in force until the next scan line, so a text line without a path of its own belongs
      // to the file named last.
      scanning = str(j, fields::path);
    } else if (event == events::text) {
      TextFate t;
      t.path = j.contains(fields::path) ? str(j, fields::path) : scanning;
      t.tempsaved = flag(j, fields::tempsaved);
      t.at = offset(j, fields::at);
      t.length = num(j, fields::length);
      t.old_id = num(j, fields::old_id);
      t.kind = str(j, fields::kind);
      t.tool = flag(j, fields::tool);
      t.date = str(j, fields::date);
      // Kept as one string, "too_long at 512"; print_account splits it at " at " to put the kind
      // into words, so both places have to agree on that form.
      if (j.contains(fields::damage) && j[fields::damage].is_array())
        for (const json& d : j[fields::damage]) t.damage.push_back(str(d, fields::kind) + " at " + std::to_string(offset(d, fields::at)));
      t.placement = str(j, fields::fate);
      t.left_out = flag(j, fields::left_out);
      // For a text left out at the scan, the fate is itself the reason code that reason_text
      // knows. A dropped line later on replaces it with its own reason.
      if (t.left_out) t.reason = t.placement;
      t.set_aside = t.placement == "older_copy";
      t.slot = num(j, fields::slot);
      // Later lines name a text by offset alone. A tempsaved text lies in another file, where the
      // same offset can occur, so it must not get into this index. The index is taken before the
      // push, when size() is the place the text is about to get.
      if (!t.tempsaved) by_at[t.at] = a.texts.size();
      a.texts.push_back(std::move(t));
    } else if (event == events::demoted || event == events::set_aside || event == events::written || event == events::dropped ||
               event == events::digest) {
      auto it = by_at.find(offset(j, fields::at));
      // A line about an offset at which no text was reported is ignored.
      if (it == by_at.end()) continue;
      TextFate& t = a.texts[it->second];
      if (event == events::digest) {
        // The digest counts only if it was taken over the same length as the text line gave;
        // otherwise the field stays as it was.
        if (num(j, fields::length) == t.length) t.digest = str(j, fields::fnv1a64);
      } else if (event == events::demoted) {
        t.demoted = true;
      } else if (event == events::set_aside) {
        t.set_aside = true;
      } else if (event == events::written) {
        t.written = true;
        t.new_id = num(j, fields::new_id);
        t.half = str(j, fields::half);
        t.out_at = offset(j, fields::out_at);
        t.out_length = num(j, fields::out_length);
        t.repaired = flag(j, fields::damaged);
        t.restored = flag(j, fields::restored);
        t.repairs = j.value(fields::repairs, json::object());
        t.links = num(j, fields::links);
        t.links_zeroed = num(j, fields::links_zeroed);
      } else {
        t.left_out = true;
        t.reason = str(j, fields::reason);
        t.new_id = num(j, fields::new_id);
      }
    } else if (event == events::ids) {
      // Entries that are not arrays of two are skipped, and a first number that comes again takes
      // the second number of its later pair.
      if (j.contains(fields::map) && j[fields::map].is_array())
        for (const json& pair : j[fields::map])
          if (pair.is_array() && pair.size() == 2) a.ids[pair[0].get<unsigned>()] = pair[1].get<unsigned>();
    } else if (event == events::restored || event == events::not_restored) {
      TempsavedFate f;
      f.path = str(j, fields::path);
      f.old_id = num(j, fields::old_id);
      f.restored = event == events::restored;
      f.written_as = str(j, fields::as);
      f.reason = str(j, fields::reason);
      f.left_out = flag(j, fields::left_out);
      // A newer version of the same id written later takes the same file.
      if (f.restored)
        for (TempsavedFate& earlier : a.tempsaved)
          if (earlier.restored && earlier.written_as == f.written_as) {
            // The file now holds the newer text, so the earlier entry no longer counts as carried
            // over; print_account lists it as not written back, with this reason.
            earlier.restored = false;
            earlier.reason = "replaced";
          }
      // Stored after the sweep above, which would otherwise meet f itself under the same
      // written_as and mark it as replaced.
      tempsaved_by_path[f.path] = a.tempsaved.size();
      a.tempsaved.push_back(f);
    } else if (event == events::tempsaved_no_text) {
      TempsavedFate f;
      f.path = str(j, fields::path);
      // A missing byte count arrives as -1 and is stored as 0, which print_account shows as an
      // empty file.
      f.no_text_bytes = std::max<int64_t>(offset(j, fields::bytes), 0);
      tempsaved_by_path[f.path] = a.tempsaved.size();
      a.tempsaved.push_back(f);
    } else if (event == events::kept || event == events::removed) {
      std::string p = str(j, fields::path);
      auto it = tempsaved_by_path.find(p);
      // A kept or removed line may name a file that no earlier line told of. It then gets an entry
      // here; a kept one is marked as left out, and its reason is given in words that reason_text
      // passes through unchanged.
      if (it == tempsaved_by_path.end()) {
        TempsavedFate f;
        f.path = p;
        f.reason = event == events::kept ? "cannot be opened" : "";
        f.left_out = event == events::kept;
        tempsaved_by_path[p] = a.tempsaved.size();
        a.tempsaved.push_back(f);
        // it was end() until now, and the code below needs the new entry's index from it.
        it = tempsaved_by_path.find(p);
      }
      if (event == events::kept) {
        a.tempsaved[it->second].kept_as = str(j, fields::as);
      } else {
        a.tempsaved[it->second].removed = flag(j, fields::done);
      }
    } else if (event == events::pass) {
      a.passes_begun = true;
    } else if (event == events::backup) {
      // The line alone marks the finish as begun, while the path is taken only when the backup was
      // done. An empty backup therefore means that the texts are still sought in the files they
      // were read from.
      a.finish_begun = true;
      if (flag(j, fields::done)) a.backup = str(j, fields::to);
    } else if (event == events::lost) {
      LostEntry l;
      l.file = str(j, fields::file);
      l.at = offset(j, fields::at);
      l.length = num(j, fields::length);
      l.from = str(j, fields::from);
      l.from_at = offset(j, fields::from_at);
      l.why = str(j, fields::why);
      l.old_id = num(j, fields::old_id);
      l.digest = str(j, fields::fnv1a64);
      a.lost.push_back(std::move(l));
    } else if (event == events::lost_found) {
      a.lost_found = j;
    } else if (event == events::outside) {
      a.outside.push_back(j);
    } else if (event == events::vuk) {
      // The line that vuk_line builds. A partial set is taken only from an object; without one
      // a.partial stays unset.
      a.answers = str(j, fields::answers);
      a.dry_run = flag(j, fields::dry_run);
      if (j.contains(fields::partial) && j[fields::partial].is_object()) {
        const json& p = j[fields::partial];
        PartialSet ps;
        ps.name = str(p, fields::name);
        if (p.contains(fields::files) && p[fields::files].is_array())
          for (const json& f : p[fields::files])
            if (f.is_object()) ps.files.emplace_back(str(f, fields::path), offset(f, fields::bytes));
        ps.bytes = offset(p, fields::bytes);
        ps.removed = flag(p, fields::removed);
        ps.not_removed = str(p, fields::not_removed);
        a.partial = std::move(ps);
      }
    } else if (event == events::paths) {
      // Appended in the order of the report, which resolved() relies on. The elements are unnamed
      // strings inside an array, so str() cannot fetch them and bytes_of is called here directly.
      if (j.contains(fields::map) && j[fields::map].is_array())
        for (const json& pair : j[fields::map])
          if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
            a.path_map.emplace_back(bytes_of(pair[0].get<std::string>()), bytes_of(pair[1].get<std::string>()));
    }
  }
  // The code below and the printing read fields of a.run, so an Account without it is not handed
  // out.
  if (a.run.is_null()) throw ToolError(report.string() + " is not the report of a run");
  // Each entry of the lost-and-found to the text it holds: by the file and
  // offset it came from, and for a tempsaved text by its file.
  std::map<std::pair<std::string, int64_t>, size_t> met;
  // The key is the path as the report spells it, before path_map. Of two texts with the same path
  // and offset, the later one is found.
  for (size_t i = 0; i < a.texts.size(); ++i) met[{a.texts[i].path, a.texts[i].at}] = i;
  for (size_t k = 0; k < a.lost.size(); ++k) {
    const LostEntry& l = a.lost[k];
    // A stretch of bytes outside every text has no text to be tied to; print_account lists those
    // on their own.
    if (l.why == "outside") continue;
    auto it = met.find({l.from, l.from_at});
    // lost is an index into a.lost, and below 0 it means none. The first entry for a text stays,
    // so a second one from the same place does not move it.
    if (it != met.end() && a.texts[it->second].lost < 0) a.texts[it->second].lost = static_cast<int>(k);
    for (TempsavedFate& f : a.tempsaved)
      if (f.path == l.from && f.lost < 0 && !f.restored) f.lost = static_cast<int>(k);
  }
  // A regeneration writes its files under the temporary base name and the
  // finish gives them the target's: once it completed, that is where they are.
  const bool finished = !a.end.is_null() && str(a.end, fields::outcome) == report::outcomes::completed && a.run.value(fields::regenerate, false);
  // Runs before the Account is handed out, so that the printing meets final names only. Of an
  // unfinished run the temporary names are kept, as its files never got others.
  if (finished && a.run.contains(fields::target)) {
    const std::string base = str(a.run[fields::target], fields::base);
    auto final_name = [&](std::string& p) {
      if (p.empty()) return;
      fs::path path(p);
      const std::string name = path.filename().string();
      // The first dot, so that everything after the base is kept: with base "NEWS", "/d/TMP.T.001"
      // becomes "/d/NEWS.T.001". A name without a dot, or an empty base, leaves the path alone.
      const size_t dot = name.find('.');
      if (dot == std::string::npos || base.empty()) return;
      p = (path.parent_path() / (base + name.substr(dot))).string();
    };
    for (TempsavedFate& f : a.tempsaved) {
      if (f.restored) final_name(f.written_as);
      // A file kept under its own name was not renamed by the run and must not take the target's
      // base.
      if (!f.kept_as.empty() && f.kept_as != f.path) final_name(f.kept_as);
    }
  }
  return a;
}

// Once a backup was made, what was the text file is found under the backup's name. Tempsaved texts
// have files of their own and are not in it, and a dry run left the files as they were.
std::string text_now_in(const Account& a, const TextFate& t) {
  if (!t.tempsaved && !a.backup.empty() && !a.dry_run) return resolved(a, a.backup);
  return resolved(a, t.path);
}

// An entry in the lost-and-found comes first, with the offset and length it has there. Otherwise
// the text keeps its old offset and length, since the backup holds the text file's bytes at the
// same places. In a dry run nothing was added to the lost-and-found, so the original place is
// given.
Place place_now(const Account& a, const TextFate& t) {
  if (t.lost >= 0 && !a.dry_run) {
    const LostEntry& l = a.lost[static_cast<size_t>(t.lost)];
    return {resolved(a, l.file), l.at, l.length, true};
  }
  return {text_now_in(a, t), t.at, t.length, false};
}

// The counterpart of the vuk branch in read_account: a field added or renamed here has to change
// there as well. The partial key is written only when there is a set, which is how the reader
// tells "none" from an empty one.
json vuk_line(const std::string& answers, bool dry_run, const std::optional<PartialSet>& partial) {
  json j = {{fields::event, events::vuk}, {fields::answers, answers}, {fields::dry_run, dry_run}};
  if (partial) {
    json files = json::array();
    for (const auto& [path, bytes] : partial->files) files.push_back({{fields::path, path}, {fields::bytes, bytes}});
    j[fields::partial] = {{fields::name, partial->name},
                    {fields::files, files},
                    {fields::bytes, partial->bytes},
                    {fields::removed, partial->removed},
                    {fields::not_removed, partial->not_removed}};
  }
  return j;
}

// Sets why whenever the result is not 0, as a word for the kind of ending, then ": " and the
// reason; print_account cuts it at that ": ". With 0, why is left as the caller had it.
int account_status(const Account& a, std::string& why) {
  if (a.end.is_null()) {
    why = "failed: the run's report is incomplete (it has no end), so how the run ended is not known";
    return kFailed;
  }
  const std::string outcome = str(a.end, fields::outcome);
  const std::string message = shown_message(a, str(a.end, fields::message));
  if (outcome == report::outcomes::completed) {
    for (size_t i = 0; i < a.notices.size(); ++i) {
      // A run can complete and yet have left texts out for want of ids, and that counts as a
      // failure. The text comes from the notice, since the end line of a completed run does not
      // name it.
      if (a.notice_problems[i] == problem_row(Problem::kTooManyTexts).name) {
        why = "failed: " + a.notices[i];
        return kFailed;
      }
    }
    return 0;
  }
  if (outcome == report::outcomes::declined) {
    std::string q;
    // Later answers overwrite earlier ones, so the last question answered no is the one named as
    // the cause.
    for (const auto& [m, answer] : a.questions)
      if (answer == report::answers::no) q = m;
    why = "stopped: the answer was no to \"" + q + "\"";
    return kStopped;
  }
  if (outcome == report::outcomes::escaped) {
    why = flag(a.end, fields::signal) ? "stopped: a signal stopped vukregen" : "stopped: Esc";
    return kStopped;
  }
  // A failure: the message the run showed, and the call that failed.
  std::string cause;
  // Stays -1 when no failure is recorded, and becomes 0 when one is recorded without a number. The
  // disk-full test below treats both as an unknown cause.
  int error = -1;
  if (a.fatal.is_object() && a.fatal.contains(fields::failure)) {
    const json& f = a.fatal[fields::failure];
    error = static_cast<int>(num(f, fields::error_number));
    cause = str(f, fields::call) + " " + resolved(a, str(f, fields::path)) + ": " + str(f, fields::error);
  }
  // An absent count reads as -1 and skips this; 0 to 369 is a short file. With 128 the cause
  // starts "holds 128 of its 370 bytes", and a failed call found above follows after "; ".
  if (a.run.value(fields::param_bytes, -1) >= 0 && a.run.value(fields::param_bytes, -1) < 370) {
    cause = "the parameter file VUK.RGD holds " + std::to_string(a.run.value(fields::param_bytes, 0)) +
            " of its 370 bytes" + (cause.empty() ? "" : "; " + cause);
  }
  const std::string tail = cause.empty() ? "" : " (" + cause + ")";
  // What the message means is the problem table's word; a notice that names
  // what it is about carries it after two spaces.
  const ProblemRow* row = problem_of(a.end);
  // Only a problem that ends a run may decide the status; a notice or an unknown message falls to
  // "other" and so to failed. An outcome apart from "other" also means that row is not null, which
  // the out-of-room branch relies on.
  const ProblemOutcome means = row != nullptr && row->kind == ProblemKind::ends_run ? row->outcome : ProblemOutcome::other;
  // The write failure is out of room only when the disk was full, or the
  // cause is not known.
  const bool full = row == nullptr || row->problem != Problem::kDiskFull || error <= 0 || error == ENOSPC ||
                    error == EDQUOT || error == EFBIG;
  // For kDiskFull, ENOSPC or no recorded number gives out of room, while EIO makes full false and
  // the run ends up as failed below, with the call in the tail. Other problems that mean out of
  // room do not look at the error number, and their cause is not shown.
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

namespace {

// What became of a question, as the account says it.
std::string answer_words(const Account& a, const std::string& answer) {
  // Tested first, because a signal at the question is recorded in the place of an answer but is
  // none.
  if (answer == report::answers::signal) return "none: a stop signal ended the run at the question";
  if (answer.empty()) return "none recorded";
  // The remark appears when the recorded answer equals the one vuk was told to give: "yes (given
  // by vuk, --yes)".
  return answer + (a.answers == answer ? " (given by vuk, --" + answer + ")" : "");
}

std::string place_text(const Place& p) { return p.path + " offset " + std::to_string(p.at); }

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

// dir/NAME for dir/NAME.LOF.
std::string textbase_of(const std::string& file) {
  const size_t slash = file.rfind('/');
  const size_t dot = file.rfind('.');
  // The dot must come after the last slash: "/d.1/NAME" has its dot in a directory name and is
  // returned whole.
  return dot != std::string::npos && (slash == std::string::npos || dot > slash) ? file.substr(0, dot) : file;
}

}  // namespace

// Goes from what changed to the counts, the texts left out, the lost-and-found and the tempsaved
// files, then the details under verbose, and last how the run ended. Lines that say a text was
// written appear only for a completed run: in one that ended early, written lines of the report
// tell of work that did not stay.
void print_account(const Account& a, bool verbose, std::FILE* out) {
  const bool ended = !a.end.is_null();
  const bool completed = ended && str(a.end, fields::outcome) == report::outcomes::completed;
  const bool regenerating = !a.appended();
  // Empty when the run reported no lost-and-found; the sections below test it for that.
  const std::string lof = a.lost_found.is_object() ? resolved(a, str(a.lost_found, fields::file)) : std::string();

  // A backup deleted at the question that offered it is gone, however the
  // run then ended.
  bool backup_deleted = false;
  for (const auto& [message, answer] : a.questions) {
    // a.questions keeps just the message and the answer, so the problem is looked up by message
    // here and not by problem_of.
    const ProblemRow* row = find_problem(message);
    backup_deleted = backup_deleted || (row && row->problem == Problem::kDeleteBackup && answer == report::answers::yes);
  }
  // A run that did not complete says first what it changed: nothing.
  if (ended && !completed) {
    // Only a regeneration has a finish that the next run completes. An append, or a regeneration
    // that stopped earlier, falls to the wording that nothing changed.
    if (regenerating && a.finish_begun) {
      std::fprintf(out, "The run ended inside its finish, after the backup was made: the next run on the textbase "
                        "completes the finish.\n");
    } else {
      std::string first = regenerating ? "Nothing of the textbase changed: the run ended before it replaced any file"
                                       : "Nothing of the target textbase changed: an append that ends early takes "
                                         "out again what it added";
      // Without the input field the backup's path cannot be formed, and the general sentence above
      // stands.
      if (regenerating && backup_deleted && a.run.contains(fields::input)) {
        const json& input = a.run[fields::input];
        const std::string backup =
            resolved(a, (fs::path(str(input, fields::text_dir)) / (str(input, fields::base) + ".BAK")).string());
        first = "Nothing of the textbase changed but its backup " + backup +
                ", deleted to make room at the question below: the run ended before it replaced any other file";
      }
      std::fprintf(out, "%s.\n", first.c_str());
    }
    if (a.partial && !a.partial->files.empty()) {
      const PartialSet& p = *a.partial;
      std::vector<std::filesystem::path> names;
      for (const auto& f : p.files) names.emplace_back(resolved(a, f.first));
      std::string shown;
      // Up to three names are given and the rest counted: five files show as "A, B, C and 2 more".
      for (size_t i = 0; i < names.size() && i < 3; ++i) shown += (i ? ", " : "") + names[i].filename().string();
      if (names.size() > 3) shown += " and " + std::to_string(names.size() - 3) + " more";
      std::fprintf(out, "It left a partial new set under the temporary name %s: %s, %s (%s); %s.\n",
                   resolved(a, p.name).c_str(), plural(p.files.size(), "file", "files").c_str(),
                   plural(static_cast<size_t>(std::max<int64_t>(p.bytes, 0)), "byte", "bytes").c_str(), shown.c_str(),
                   p.removed ? "vuk removed it" : ("vuk could not remove it: " + p.not_removed).c_str());
    }
  }

  for (const std::string& l : a.summary_lines) std::fprintf(out, "%s\n", l.c_str());
  for (const auto& [message, answer] : a.questions)
    std::fprintf(out, "Question: \"%s\"  Answer: %s.\n", shown_message(a, message).c_str(),
                 answer_words(a, answer).c_str());

  // Points into a.texts, which does not change while a is const here. It is filled only for a
  // completed run, so the "Left out" section is missing otherwise.
  std::vector<const TextFate*> left_out;
  size_t as_previous = 0, set_aside = 0;
  if (completed) {
    // A text is one id, written as its current version; a tool counts apart,
    // as the summary lines count it; a version is each record written.
    std::vector<unsigned> repaired_ids, restored_ids;
    size_t texts = 0, tools = 0, previous = 0, renumbered = 0;
    size_t repaired_texts = 0, repaired_previous = 0, restored_texts = 0, restored_tools = 0, restored_previous = 0;
    for (const TextFate& t : a.texts) {
      // Tempsaved texts have their own section further down and would be counted twice here.
      if (t.tempsaved) continue;
      // Tested before left_out and set_aside, so a text that was set aside at first and written in
      // the end counts as written.
      if (t.written) {
        const bool current = t.half != "previous";
        if (current) {
          ++(t.tool ? tools : texts);
          if (t.new_id != t.old_id) ++renumbered;
        } else {
          ++previous;
        }
        if (t.repaired) {
          repaired_ids.push_back(t.new_id);
          ++(current ? repaired_texts : repaired_previous);
        }
        if (t.restored) {
          restored_ids.push_back(t.new_id);
          ++(!current ? restored_previous : t.tool ? restored_tools : restored_texts);
        }
        // A copy merged: a current version of the input, purged or not, kept
        // as the previous one of a newer copy (a previous version that stays
        // one is no copy).
        if (!current && t.kind != "previous" && (t.placement == "became_previous" || t.demoted)) ++as_previous;
      } else if (t.left_out || t.set_aside) {
        left_out.push_back(&t);
        // Adds 0 or 1. A text both set aside and left out is told of by its reason for being left
        // out, not as a merged copy.
        set_aside += t.set_aside && !t.left_out;
      }
    }
    if (tools != 0)
      std::fprintf(out, "Texts written: %zu, plus %s; %zu of the %zu renumbered.\n", texts,
                   plural(tools, "tool", "tools").c_str(), renumbered, texts + tools);
    else
      std::fprintf(out, "Texts written: %zu, %zu of them renumbered.\n", texts, renumbered);
    if (previous != 0)
      std::fprintf(out, "Versions written: %zu: the current version of each text%s, and %s.\n", texts + tools + previous,
                   tools ? " and tool" : "", plural(previous, "previous version", "previous versions").c_str());
    // Parts that are zero are dropped: 3, 0, 1 gives "3 texts and 1 previous version".
    auto counted = [](size_t t, size_t tl, size_t p) {
      std::vector<std::string> parts;
      if (t) parts.push_back(plural(t, "text", "texts"));
      if (tl) parts.push_back(plural(tl, "tool", "tools"));
      if (p) parts.push_back(plural(p, "previous version", "previous versions"));
      return listed(parts);
    };
    if (!repaired_ids.empty()) {
      const std::string head = "Repaired: " + counted(repaired_texts, 0, repaired_previous) + " (new ids ";
      // The length of the head is what id_list takes as used, so the head has to be complete
      // before the list is made.
      std::fprintf(out, "%s%s).\n", head.c_str(), id_list(repaired_ids, verbose, head.size()).c_str());
    }
    if (!restored_ids.empty()) {
      const std::string head =
          "Restored from purged: " + counted(restored_texts, restored_tools, restored_previous) + " (new ids ";
      std::fprintf(out, "%s%s).\n", head.c_str(), id_list(restored_ids, verbose, head.size()).c_str());
    }
    if (as_previous + set_aside != 0)
      std::fprintf(out, "Copies merged: %s, %s.\n",
                   plural(as_previous, "kept as a previous version", "kept as previous versions").c_str(),
                   plural(set_aside, "older copy set aside", "older copies set aside").c_str());
  }
  if (!a.outside_damage.empty())
    std::fprintf(out, "Damage outside any text: %zu (a stray byte or an unreadable head).\n", a.outside_damage.size());
  if (!a.outside.empty()) {
    int64_t bytes = 0;
    // A stretch without a length gives -1, and clamping keeps it from lowering the sum.
    for (const json& o : a.outside) bytes += std::max<int64_t>(offset(o, fields::length), 0);
    size_t kept = 0;
    for (const LostEntry& l : a.lost) kept += l.why == "outside";
    std::fprintf(out, "Outside every text: %s, %s%s.\n", plural(a.outside.size(), "stretch", "stretches").c_str(),
                 plural(static_cast<size_t>(bytes), "byte", "bytes").c_str(),
                 kept && !lof.empty() && !a.dry_run ? (", kept in " + lof).c_str() : "");
  }
  if (!left_out.empty()) {
    std::fprintf(out, "Left out: %zu (each where it lies now, at the offset given):\n", left_out.size());
    bool in_backup = false;
    for (const TextFate* t : left_out) {
      const Place p = place_now(a, *t);
      // Mirrors text_now_in: left_out holds no tempsaved text, so one that is not in the
      // lost-and-found lies in the backup whenever there is one. The warning below is printed once
      // for all of them.
      in_backup = in_backup || (!p.lost_and_found && !a.backup.empty() && !a.dry_run);
      // A text merely set aside has no reason, so one is chosen from its placement. The string is
      // named because reason_text may return a pointer into it.
      const std::string why = t->left_out ? t->reason : t->placement == "older_copy" ? "older_copy" : "set_aside";
      std::fprintf(out, "  %s, %u bytes, id %u: %s\n", place_text(p).c_str(), p.length, t->old_id,
                   reason_text(why));
      // The scan ended at this text, so the list cannot name what came after it.
      if (t->reason == "no_slot") std::fprintf(out, "  (the scan stopped there: the texts after it were not read)\n");
    }
    if (in_backup)
      std::fprintf(out, "  (%s holds the texts named in it only until the next regeneration replaces it; vuk "
                        "rescue takes them out before.)\n",
                   resolved(a, a.backup).c_str());
  }
  if (!lof.empty()) {
    const size_t texts = num(a.lost_found, fields::texts), stretches = num(a.lost_found, fields::stretches);
    const int64_t bytes = std::max<int64_t>(offset(a.lost_found, fields::bytes), 0);
    std::vector<std::string> parts;
    // With neither texts nor stretches the line still says "0 texts", as listed() would otherwise
    // give an empty string.
    if (texts || !stretches) parts.push_back(plural(texts, "text", "texts"));
    if (stretches)
      parts.push_back(plural(stretches, "stretch of bytes outside any text", "stretches of bytes outside any text"));
    const std::string what = listed(parts) + " (" + plural(static_cast<size_t>(bytes), "byte", "bytes") + ")";
    // A run that ended before its finish took back what it had added (or
    // left the marks from which the next run does).
    const bool kept = completed || (regenerating && a.finish_begun);
    if (a.dry_run)
      std::fprintf(out, "Lost-and-found: the run would add %s to %s.\n", what.c_str(), lof.c_str());
    else if (!kept)
      std::fprintf(out, "Lost-and-found: the %s the run had added to %s are taken out again with the rest.\n",
                   what.c_str(), lof.c_str());
    else
      std::fprintf(out, "Lost-and-found: %s added to %s; vuk rescue --lost %s OUT takes them out.\n", what.c_str(),
                   lof.c_str(), textbase_of(lof).c_str());
  }

  if (completed) {
    size_t back = 0, carried = 0, without_text = 0;
    for (const TempsavedFate& f : a.tempsaved) {
      // The flags add as 0 or 1. Files without a text are kept out of carried, so that "x of y"
      // speaks of texts alone.
      without_text += f.no_text();
      carried += !f.no_text();
      back += f.restored;
    }
    // The names of the files the new set wrote back: a tempsaved file left
    // under one of them holds a text of the new set now, not its own.
    std::vector<std::string> written_back;
    for (const TempsavedFate& f : a.tempsaved)
      if (f.restored) written_back.push_back(resolved(a, f.written_as));
    // The order of the tests matters: a dry run moved nothing, a lost-and-found copy is the best
    // place to send the user, and only after these can the text be gone, either because another
    // text was written over its file or because the file was removed.
    auto where_now = [&](const TempsavedFate& f) {
      std::string file = f.kept_as.empty() ? std::string(f.removed ? "its file removed" : "its file left")
                                           : "kept as " + resolved(a, f.kept_as);
      // A dry run changed nothing: the text is still in its own file.
      if (a.dry_run) return f.lost >= 0 ? std::string("its file left; the run would keep its text in the lost-and-found")
                                        : std::string("its file left");
      if (f.lost >= 0) {
        const LostEntry& l = a.lost[static_cast<size_t>(f.lost)];
        return "its text kept in " + resolved(a, l.file) + " offset " + std::to_string(l.at) +
               (f.kept_as.empty() && !f.removed ? std::string() : " (" + file + ")");
      }
      // Example: B.001 was left in place while the new set wrote another text back as B.001. The
      // file is there, but this entry's text is not in it.
      if (f.kept_as.empty() && !f.removed &&
          std::find(written_back.begin(), written_back.end(), resolved(a, f.path)) != written_back.end())
        return std::string("its file now holds a text written back, and this text is in no file");
      if (f.kept_as.empty() && f.removed && !f.no_text()) return file + ", and its text with it";
      return file;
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
      // An empty file, one shorter than a header and one with a header but no text are told apart
      // by size: 0, below kFileHeaderSize, and the rest.
      const std::string holds =
          f.no_text_bytes == 0 ? std::string("the file is empty")
          : f.no_text_bytes < static_cast<int64_t>(kFileHeaderSize)
              ? "the file holds only " + plural(static_cast<size_t>(f.no_text_bytes), "byte", "bytes") + " of a header"
              : std::string("the file holds only its header");
      std::fprintf(out, "  %s: %s; %s\n", resolved(a, f.path).c_str(), holds.c_str(), where_now(f).c_str());
    }
  }

  if (verbose) {
    for (const TextFate& t : a.texts) {
      std::string line = resolved(a, t.path) + " offset " + std::to_string(t.at) + ", " + std::to_string(t.length) +
                         " bytes, id " + std::to_string(t.old_id) + " " + t.kind + (t.tool ? " tool" : "") +
                         (t.date.empty() ? "" : " " + t.date) + ": ";
      if (t.tempsaved) {
        line += "tempsaved";
      } else if (t.left_out || (t.set_aside && !t.written)) {
        line += t.left_out ? std::string("left out: ") + reason_text(t.reason)
                           : "set aside, an older copy of id " + std::to_string(t.old_id);
        if (completed) {
          const Place p = place_now(a, t);
          // Shown only when the place differs from the one that starts the line. In a dry run
          // place_now gives the old place, so nothing is added.
          if (p.path != resolved(a, t.path) || p.at != t.at) line += "; now in " + place_text(p);
        }
      } else if (t.written && completed) {
        line += "written as " + t.half + " version of id " + std::to_string(t.new_id) + " at " +
                std::to_string(t.out_at) + " (" + std::to_string(t.out_length) + " bytes)";
        std::string r = repairs_text(t.repairs);
        if (!r.empty()) line += ", " + r;
        if (t.links) line += ", " + plural(t.links, "link", "links") + " renumbered";
        if (t.links_zeroed) line += " (" + std::to_string(t.links_zeroed) + " to link 0)";
      } else {
        // Also reached by a text with a written line when the run did not complete, since that
        // output was not kept.
        line += "not written (the run ended first)";
      }
      if (!t.damage.empty()) {
        line += "; damage:";
        for (const std::string& d : t.damage) {
          // Takes "too_long at 512" apart into the kind and " at 512" and prints "longer than
          // 32,767 bytes at 512". Without " at " the whole string is the kind.
          const size_t sp = d.find(" at ");
          line += " " + damage_words(d.substr(0, sp)) + (sp == std::string::npos ? "" : d.substr(sp));
          // Compares addresses, not contents, so that two equal entries do not lose the comma
          // between them.
          if (&d != &t.damage.back()) line += ",";
        }
      }
      std::fprintf(out, "%s\n", line.c_str());
    }
    if (completed)
      for (const TempsavedFate& f : a.tempsaved)
        if (f.restored)
          std::fprintf(out, "%s, id %u: written back as %s\n", resolved(a, f.path).c_str(), f.old_id,
                       resolved(a, f.written_as).c_str());
    for (const json& d : a.outside_damage)
      std::fprintf(out, "%s offset %lld: %s outside any text\n", resolved(a, str(d, fields::path)).c_str(),
                   static_cast<long long>(offset(d, fields::at)), outside_damage_words(str(d, fields::kind)).c_str());
    for (const LostEntry& l : a.lost) {
      // The other entries belong to texts, whose own lines above give the place.
      if (l.why != "outside") continue;
      std::fprintf(out, "%s offset %lld, %u bytes outside every text%s\n", resolved(a, l.from).c_str(),
                   static_cast<long long>(l.from_at), l.length,
                   a.dry_run ? "" : ("; now in " + resolved(a, l.file) + " offset " + std::to_string(l.at)).c_str());
    }
  }

  std::string why;
  // The same function decides the status named here and the reason, so the printed number agrees
  // with the one it returns to other callers. A status of 0 prints no closing line.
  int status = account_status(a, why);
  if (a.end.is_null()) {
    std::fprintf(out, "The run's report is incomplete: it has no end, so how the run ended is not known (exit status %d).\n",
                 status);
  } else if (status != 0) {
    // The reason itself goes to standard error with the status.
    std::string message = shown_message(a, str(a.end, fields::message));
    const std::string outcome = str(a.end, fields::outcome);
    // The end message of a completed run does not tell what went wrong, so the reason is taken
    // from why without its leading "failed: ".
    if (outcome == report::outcomes::completed) message = why.substr(why.find(": ") + 2);
    if (message.empty())
      message = outcome == report::outcomes::declined ? "the answer no to a question"
                : outcome == report::outcomes::escaped ? (flag(a.end, fields::signal) ? "a signal" : "Esc")
                                       : "no message was recorded";
    std::fprintf(out, "%s %s (exit status %d).\n", outcome == report::outcomes::completed ? "The run completed, but:" : "The run ended early:",
                 message.c_str(), status);
  }
}

}  // namespace vuk::tool
