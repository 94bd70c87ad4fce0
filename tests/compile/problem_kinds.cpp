// Built by the ProblemKinds tests: with VUK_KIND_right every helper is given
// a problem of its kind and this builds; with VUK_KIND_wrong the ending
// helper is given a question, and it must not.
#include "context/end.h"

namespace vuk {

void uses_each_helper(RunState& r) {
  notice(r, Problem::kTooManyTexts);
  if (!ask(r, Problem::kInputDamaged)) end_with(r, Problem::kNoRoom);
#ifdef VUK_KIND_wrong
  end_with(r, Problem::kDeleteBackup);
#endif
}

}  // namespace vuk
