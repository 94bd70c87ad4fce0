/*
 * Builds the description of a small textbase as one JSON value; nothing is read from disk or
 * written to it, and no state is kept between calls. Each call parses the same literal again and
 * returns its own value, so a caller may change the result without affecting a later call. The
 * description has two lists, the texts and the tempsaved files, and a body in either is one string
 * or an array that mixes strings with objects for brackets, groups, links and damage. Entries
 * depend on each other through shared ids and their dates, so an edit to one can undo the case
 * another stands for.
 */
#include "commands.h"

namespace vuk::tool {

// Every feature a regeneration meets, in one small textbase "LAW": sound
// texts with keywords and links, two copies of text 4, previous versions on
// both sides of an alternate cut-off of 1994-01-01, purged texts on both
// sides of a purged cut-off of 1995-01-01, tools, damaged texts of several
// kinds, and tempsaved files of both kinds.
json sample_source() {
  // The literal is checked when this runs, not when it is compiled: a missing comma builds cleanly
  // and then makes parse throw. A closing parenthesis directly followed by a double quote ends the
  // raw string, so a body must not end in a parenthesis; the two previous versions have a full
  // stop in between. Keep the accented characters in UTF-8, which JSON parsing expects. Ids and
  // dates carry the cases: text 3 is dated 1995, between its tempsaved versions of 1999 and 1990,
  // so only the first is newer; id 20 occurs only as a tempsaved draft; and id 99 must stay
  // unused, or the link in text 16 would find a target.
  return json::parse(R"({
  "name": "LAW",
  "stamp": "0x11223344",
  "texts": [
    {"kind": "current", "id": 1, "date": "1995-03-14", "time": "10:15:00",
     "keywords": ["contract", "!Law"],
     "body": ["A contract binds both parties.  See ",
              {"bracket": [{"group": [{"link": 2}]}, "the tenancy rules"], "type": "01"},
              " and ", {"bracket": [{"group": [{"link": 3, "code": "54", "extra": "0100"}]}, "Müller's note"], "type": "01"},
              "."]},
    {"kind": "current", "id": 2, "date": "1995-04-02", "time": "09:00:00",
     "keywords": ["tenancy", "Contract"],
     "body": ["Tenancy: the rent is due on the 1st.  Back to ", {"bracket": [{"group": [{"link": 1, "code": "52"}]}, "contracts"], "type": "01"}, "."]},
    {"kind": "current", "id": 3, "date": "1995-05-20", "time": "14:30:00",
     "keywords": ["café", "Müller"],
     "body": "Müller, art. 5: ½ of the café's rent at 25°C."},
    {"kind": "current", "id": 4, "date": "1994-02-01", "time": "08:00:00",
     "keywords": ["copy"], "body": "Text 4, the older copy."},
    {"kind": "current", "id": 4, "date": "1996-02-01", "time": "08:00:00",
     "keywords": ["copy"], "body": "Text 4, the newer copy: this one is kept."},
    {"kind": "current", "id": 5, "date": "1996-06-01", "time": "12:00:00",
     "keywords": ["versions"], "body": "Text 5 as it stands now."},
    {"kind": "previous", "id": 5, "date": "1995-06-01", "time": "12:00:00",
     "keywords": ["versions"], "body": "Text 5 as it stood in 1995 (after the cut-off: kept)."},
    {"kind": "current", "id": 6, "date": "1996-07-01",
     "keywords": ["versions"], "body": "Text 6 as it stands now."},
    {"kind": "previous", "id": 6, "date": "1990-01-01",
     "keywords": ["versions"], "body": "Text 6 as it stood in 1990 (before the cut-off: dropped)."},
    {"kind": "purged", "id": 7, "date": "1996-05-05",
     "keywords": ["purged"], "body": "Purged in 1996, after the cut-off: restored."},
    {"kind": "purged", "id": 8, "date": "1992-01-01",
     "keywords": ["purged"], "body": "Purged in 1992, before the cut-off: left out."},
    {"kind": "current", "id": 9, "date": "1995-01-10", "tool": true,
     "keywords": ["guideline"], "body": "A guideline: a tool, counted apart."},
    {"kind": "purged", "id": 10, "date": "1997-01-10", "tool": true,
     "body": "A purged filter: a tool restored without a marker."},
    {"kind": "current", "id": 11, "date": "1995-08-08",
     "keywords": ["damaged"], "body": ["A bracket closed ", {"close": true}, " that was never opened."]},
    {"kind": "current", "id": 12, "date": "1995-08-09",
     "keywords": ["damaged"], "body": ["A stray byte ", {"hex": "ff"}, " cuts this text short."]},
    {"kind": "current", "id": 13, "date": "1995-08-10",
     "keywords": ["damaged"], "body": "This text lost its terminator.", "terminator": false},
    {"kind": "current", "id": 14, "date": "1995-08-11",
     "keywords": ["damaged", "unbalanced"], "body": ["An opened bracket ", {"open": true}, " never closed."]},
    {"kind": "current", "id": 15, "date": "1995-08-12",
     "head": [{"code": "11", "hex": "ff"}], "body": "A head with a bad byte: this text cannot be read."},
    {"kind": "current", "id": 16, "date": "1995-09-01",
     "keywords": ["links"], "body": ["A link to a text that is gone: ", {"group": [{"link": 99}]}, "."]}
  ],
  "tempsaved": [
    {"kind": "_", "number": 1, "text": {"kind": "current", "id": 3, "date": "1999-01-01", "time": "11:00:00",
      "keywords": ["café", "Müller", "tempsaved"], "body": "Müller, art. 5, tempsaved in 1999: the newest version of text 3."}},
    {"kind": "_", "number": 2, "text": {"kind": "current", "id": 3, "date": "1990-01-01",
      "keywords": ["café"], "body": "An older tempsaved version of text 3: not written back."}},
    {"kind": "$", "number": 1, "text": {"kind": "current", "id": 20, "date": "1999-02-02",
      "keywords": ["draft"], "body": ["A new draft, tempsaved, that links to ", {"group": [{"link": 1}]}, "."]}}
  ]
})");
}

}  // namespace vuk::tool
