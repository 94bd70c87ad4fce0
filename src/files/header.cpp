#include "files/header.h"

#include <optional>

#include "context/end.h"
#include "context/state.h"
#include "files/file_set.h"
#include "messages/messages.h"

namespace vuk {

namespace {

// Reads up to 18 bytes from the file's current position into bytes, which
// the caller has zeroed; returns how many arrived.
size_t read_header_bytes(FileLayer& files, int handle, uint8_t (&bytes)[kFileHeaderSize]) {
  return files.read(handle, bytes, kFileHeaderSize);
}

// Tries a file at most this many times before giving up on it.
constexpr int kVerifyTries = 3;

}  // namespace

void write_header(RunState& r, int handle, uint16_t type_word) {
  FileHeader h = r.header_template;
  h.type_word = type_word;
  uint8_t bytes[kFileHeaderSize];
  encode_file_header(h, bytes);
  write_all(r, handle, bytes, sizeof bytes);
}

// Only a failed creation comes back as -1; a failed header write ends the run inside write_all, so
// a returned handle stands just after a complete header.
int create_with_header(RunState& r, int row, int16_t number) {
  int h = create_file(r, row, number);
  if (h < 0) return -1;
  write_header(r, h, kFileSetTable[static_cast<size_t>(row)].header_type);
  return h;
}

bool verify_header(RunState& r, int handle, uint16_t expected_type) {
  uint8_t bytes[kFileHeaderSize] = {};
  // An empty or short header never matches: there is nothing after it to read.
  bool match = read_header_bytes(r.files, handle, bytes) == kFileHeaderSize;
  if (match) {
    FileHeader expected = r.header_template;
    expected.type_word = expected_type;
    match = !compare_headers(decode_file_header(bytes), expected).any();
  }
  if (match) return true;
  notice(r, Problem::kPossibleInputError);
  r.files.close(handle);
  return false;
}

int open_verified_retry(RunState& r, int row, OpenMode mode, int16_t number) {
  uint16_t type = kFileSetTable[static_cast<size_t>(row)].header_type;
  for (int attempt = 0; attempt < kVerifyTries; ++attempt) {
    int h = open_file_or_fail(r, row, mode, number);
    if (verify_header(r, h, type)) return h;
  }
  end_with(r, Problem::kFileSystemError);
}

void check_target_text_file(RunState& r) {
  int h = open_file_or_fail(r, kRowText, OpenMode::read_only, 0);
  uint8_t bytes[kFileHeaderSize] = {};
  read_header_bytes(r.files, h, bytes);
  r.files.close(h);
  const FileHeader found = decode_file_header(bytes);
  // The magic and the type word: the product and the current format.
  const HeaderDifference d = compare_headers(found, r.header_template);
  if (d.magic || d.type_word) end_with(r, Problem::kRegenerateFirst);
  r.header_template = found;
}

int64_t check_input_file(RunState& r, InputHeader& input, int handle) {
  // Bytes a short file lacks count as 0.
  uint8_t bytes[kFileHeaderSize] = {};
  if (r.files.seek(handle, 0, kSeekSet) != 0) end_with(r, Problem::kReadFailed);
  read_header_bytes(r.files, handle, bytes);
  FileHeader got = decode_file_header(bytes);

  using Question = ProblemOf<ProblemKind::question>;
  std::optional<Question> question;
  if (!input.read) {
    input.read = true;
    input.header = got;
    if (!magic_is_product(got)) {
      question = Question(Problem::kInputDamaged);
    } else if (got.type_word < r.header_template.type_word) {
      question = Question(Problem::kConvertFormat);
    } else if (got.type_word > r.header_template.type_word) {
      end_with(r, Problem::kIncompatible);
    }
  } else if (const HeaderDifference d = compare_headers(got, input.header); d.magic) {
    question = Question(Problem::kInputDamaged);
  } else if (d.name) {
    question = Question(Problem::kOtherTextbase);
  } else if (d.copy_stamp) {
    question = Question(Problem::kOtherCopy);
  }
  if (question && !ask(r, *question)) end_run(r, RunOutcome::declined);

  if (r.files.seek(handle, kFileHeaderSize, kSeekSet) != static_cast<int64_t>(kFileHeaderSize))
    end_with(r, Problem::kReadFailed);
  return kFileHeaderSize;
}

}  // namespace vuk
