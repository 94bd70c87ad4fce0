// A run observer that takes every event and keeps none: the base of one
// that wants a few of them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "observer/observer.h"

namespace vuk::test {

// Gives the run's events empty bodies, so a derived observer overrides just the ones it wants and
// the rest do nothing. Each body returns normally, fatal and run_ended included, so nothing here
// stops a run or reports that one failed. Mark overrides in derived types with override too: a
// parameter list that differs slightly would otherwise declare a new function, and the event would
// still land in the empty body unnoticed. The spans given to ids_numbered own no elements, so an
// observer that keeps the ids must copy them.
struct QuietObserver : RunObserver {
  void run_started(const RunState&) override {}
  void notice(const char*) override {}
  void question(const char*, bool) override {}
  void summary_line(const char*) override {}
  void pass_started(int) override {}
  void begin_file(const std::string&, char) override {}
  void tempsaved_not_scanned(const std::string&, const char*) override {}
  void tempsaved_no_text(const std::string&, int64_t) override {}
  void damage(DamageKind, int64_t, bool) override {}
  void text_met(int64_t, const TextDescriptor&, uint16_t, uint32_t, Placement, uint16_t, const SlotRecord*) override {}
  void ids_numbered(std::span<const uint16_t>, std::span<const uint16_t>) override {}
  void version_written(const TextDescriptor&, int, uint16_t, int64_t, uint32_t, const RepairTally&) override {}
  void version_dropped(const TextDescriptor&, int, uint16_t) override {}
  void restore_file(const std::string&) override {}
  void tempsaved_restored(uint16_t, uint32_t, const std::string&, uint32_t, const RepairTally&) override {}
  void tempsaved_missed(uint16_t, RestoreMiss) override {}
  void tempsaved_kept(const std::string&, const std::string&) override {}
  void tempsaved_removed(const std::string&, bool) override {}
  void backup_made(const std::string&, const std::string&, bool) override {}
  void fatal(const Io&, const char*) override {}
  void run_ended(const RunState&) override {}
};

}  // namespace vuk::test
