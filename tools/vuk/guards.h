// What vuk checks before it starts a run that could replace a textbase.
#pragma once

namespace vuk::tool {

struct RegenOptions;

// A regeneration into another textbase replaces that textbase's files
// (without a backup of its texts). Throws Refusal, naming the files that
// would be replaced, when the target holds any and is not the input, unless
// o.replace is set. An append adds to its target and is never refused here.
void refuse_replacing(const RegenOptions& o);

}  // namespace vuk::tool
