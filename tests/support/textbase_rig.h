// A run state set up by hand for the passes after Pass 1: input text file
// NEW.VUK and the target textbase LAW in one temporary directory (in mode 'r'
// the target files carry the temporary base name LAW$), what Pass 1 found,
// the workfile, and the RecordBuffer.
#pragma once

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "console/memory_platform.h"
#include "context/state.h"
#include "files/file_set.h"
#include "format/format.h"
#include "run/run.h"
#include "scan/pass1.h"
#include "support/fixtures.h"
#include "workfile/slot_records.h"
#include "write/links.h"

namespace vuk::test {

inline constexpr uint32_t kRigStamp = 0x01020304;

struct TextbaseRig {
  TempDir dir;
  MemoryPlatform platform;
  RunState r{platform};
  // What Pass 1 left for the passes after it, set by hand: where the ids
  // start, the slot table.
  ScanResult found;
  // The workfile the passes read, once write_workfile made it.
  SlotRecords workfile;

  // edit, when given, changes the parameter block the config is built from.
  explicit TextbaseRig(char mode = 'r', const std::function<void(ParamBlock&)>& edit = {}) {
    r.argument_directory = dir.str();
    r.configure(make_config(dir.str(), "LAW", mode, [&](ParamBlock& p) {
      set_base_name(p.source_locations, "NEW");
      if (edit) edit(p);
    }));
    r.header_template = header_template_of(r.config());
    r.header_template.copy_stamp = kRigStamp;
    r.record_buffer.assign(kRecordBufferSize + kRecordBufferSlack, 0);
  }

  // A file of the target set by its extension.
  std::filesystem::path target(const std::string& ext) const {
    return dir / (base_name_of(r.config().output_locations().base_name) + "." + ext);
  }
  std::filesystem::path input() const { return dir / "NEW.VUK"; }

  // Writes the slot records into a new workfile and opens it as the run's.
  void write_workfile(const std::vector<SlotRecord>& slots) {
    std::vector<uint8_t> bytes(slots.size() * kSlotRecordSize);
    for (size_t i = 0; i < slots.size(); ++i) encode_slot(slots[i], bytes.data() + i * kSlotRecordSize);
    write_file(dir / "VUK.rg$", bytes);
    workfile.handle = r.files.open(r.config().workfile_path, OpenMode::read_write);
  }

  // Old id to new id from found's slot table, as the run sequence builds it.
  std::vector<uint16_t> renumber_map() const { return renumber_map_of(found.id_table, found.last_text_id); }

  // Runs f; true when it ended the run (RunEnded), false when it returned.
  template <class F>
  bool ends_run(F f) {
    try {
      f();
      return false;
    } catch (const RunEnded&) {
      return true;
    }
  }
};

// The header this rig's runs write, for a file of the given type.
inline std::vector<uint8_t> rig_header(uint16_t type_word) { return header_bytes(type_word, "LAW", kRigStamp); }

// .KEY bytes: the header, six zero bytes and an entry per keyword.
inline std::vector<uint8_t> key_file_bytes(const std::vector<std::string>& keywords) {
  std::vector<uint8_t> out = rig_header(kIndexFileType);
  out.resize(out.size() + 6, 0);
  for (const auto& k : keywords) {
    out.insert(out.end(), k.begin(), k.end());
    size_t entry = 4 * ((k.size() + 4) / 4);
    out.resize(out.size() + entry - k.size(), 0);
  }
  return out;
}

}  // namespace vuk::test
