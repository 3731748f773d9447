// The job record and its blocks: one plate exposure ordered by the GUI or a hot folder.
//
// EXPOSUREJOBSTRUCT is a plain value: every holder (GUI parser, job queue, machine job
// list, job allocation, heads, producers, automations, workflow export) has its own
// copy, and copies never share anything. Texts are NUL-terminated character arrays of
// the stated capacity; write them only through SetText, which cuts to capacity - 1.
// The record is trivially copyable, so Clear() (every byte 0, as the GUI's job parser
// starts) and copies are plain byte operations.
//
// Construction gives the defaults that every creator other than the parser keeps
// (preset 99, hot folder -1, state block not started, pre-bump kinds 52, ...).
// Not locked: a record is used by one thread at a time; lists lock themselves.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

// Copies text into a fixed character field, cut to N - 1 characters, NUL-filled.
template <size_t N>
void SetText(char (&field)[N], std::string_view text) {
  const size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, N - n);
}

// The text of a fixed field up to its first NUL (never beyond the field).
template <size_t N>
std::string GetText(const char (&field)[N]) {
  const void* end = std::memchr(field, '\0', N);
  return std::string(field, end ? static_cast<const char*>(end) - field : N);
}

// One of the two plate-type blocks of a job (first head, second head).
struct PLATETYPEBLOCK {
  float value = 0.0f;       // the message gives thousandths; held divided by 1000
  int32_t number = 0;
  int32_t frameWidth = 0;   // micrometres on the plate covered by one frame's 1024 pixels
  int32_t frameHeight = 0;  // micrometres covered by one frame's 768 lines
  char text[264] = {};
  int32_t lastValue = 0;    // stays 0 when the alternative part supplies the block
  uint8_t reserved[28] = {};
};

// The automation part of the job message: 580 bytes.
struct AUTOMATIONBLOCK {
  int32_t value = 0;
  int32_t values[13] = {};  // values[12]: the automation program id (panorama programs)
  char name[260] = {};      // at most 32 characters
  int32_t value2 = 0;
  char text[64] = {};
  uint8_t rest[196] = {};
};

// One pre-bump entry of a head.
struct BUMPENTRYSTRUCT {
  float firstFloat = 0.0f;   // the message's value; the entry counts only when > 0
  float secondFloat = 0.0f;
  int32_t kind = 52;         // post-handling treats only entries of kind 52
  int32_t value = 100;
  char fileName[260] = {};     // job file name minus its last three characters + suffix
  char moveTarget1[260] = {};  // the same for moveTarget1
  char moveTarget2[260] = {};  // the same for moveTarget2
};

// The pre-bump settings of one head: 2396 bytes.
struct HEADBUMPSTRUCT {
  uint8_t active = 0;  // "IsActive[bool]" under "Bump\" when the parser filled it
  uint8_t log = 0;     // "Log[bool]" under "Bump\"
  int32_t value = 0;   // from the message, the same for both heads
  BUMPENTRYSTRUCT entries[3];
};

// The alternative part of the job message (message flag bit 1).
struct ALTERNATIVEBLOCK {
  int32_t a[4] = {};
  float value = 0.0f;           // the message value divided by 1000
  int32_t b[3] = {0, 768, 0};   // b[1], the seventh value, is 768 after construction
};

// How a job file is read, by its extension compared without regard to case.
enum class JobFileType { Tiff, Sbx, Sdf };

struct EXPOSUREJOBSTRUCT {
  // Job ids: the key of every list lookup.
  static constexpr int32_t kResultNotStarted = -1;
  static constexpr int32_t kResultExposing = 3703;
  static constexpr int32_t kResultDone = 0;
  static constexpr int32_t kResultCancelled = 3709;
  // Head selections.
  static constexpr int32_t kFirstHead = 8;
  static constexpr int32_t kSecondHead = 9;
  static constexpr int32_t kAnyHead = 9999;
  static constexpr int32_t kNoSplit = 9998;
  // Post-handling choices.
  static constexpr int32_t kPostNone = 0;
  static constexpr int32_t kPostDelete = 1;
  static constexpr int32_t kPostMove = 2;

  int32_t jobNumber = 0;  // set to 0 by constructor and parser; not read by the core
  int32_t jobID = 0;
  char fileName[260] = {};
  uint8_t flag1 = 0;
  int32_t fileResolutionX = 0;  // dpi, written by the file reader
  int32_t fileResolutionY = 0;
  int32_t words1[2] = {};
  int32_t frameLines = 0;   // lines of one micromirror frame (768), set by the parser
  int32_t framePixels = 0;  // pixels of one line (1024), set by the parser
  int32_t allocation[4] = {};  // allocation[2] != 0: try the heads one after the other
  PLATETYPEBLOCK plateTypeBlock[2];
  AUTOMATIONBLOCK automationBlock;
  int32_t words4[2] = {};
  int32_t headSelection = 0;  // 8, 9, 9999 any head, 9998 no split
  int32_t splitMode = 0;      // 0 for 9998, 1 for 8 or 9, 2 for 9999
  int32_t words5[4] = {};
  uint8_t plateTypeFlag = 0;
  ALTERNATIVEBLOCK alternative;
  uint8_t flag2 = 0;
  int32_t dockpoint = 0;       // negative: an automatic job whose dock the automation picks
  int32_t allocatedHeads = 0;
  int32_t messageFlags = 0;    // bit 1 (value 2): the alternative part is present
  float floats[5] = {};
  int32_t presetID = 99;
  int32_t hotFolderIndex = -1;
  int32_t counters[11] = {};  // six, an unused word, four
  int32_t state[10] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, 0};  // state[2]: result code
  char plateTypeName[260] = {};
  uint8_t postHandlingOn = 0;
  int32_t postHandling = 0;  // 0 none, 1 delete, 2 move; only when postHandlingOn
  char moveTarget1[260] = {};
  char moveTarget2[260] = {};
  int32_t isSbx = 0;
  int32_t words2[4] = {};
  uint8_t producerFlags[2] = {};
  char userName[260] = {};  // the user logged in when the job was queued
  HEADBUMPSTRUCT headBump[2];  // first head, second head
  int32_t jobIDs[2] = {-1, -1};
  int32_t words3[2] = {};

  // Every byte 0: the state from which the GUI's job parser fills a record.
  void Clear() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

  int32_t GetResult() const { return state[2]; }
  void SetResult(int32_t code) { state[2] = code; }
  std::string GetFileName() const { return GetText(fileName); }
  // ".SDF" the SDF reader, ".SBX" the SBX reader, anything else the TIFF reader.
  JobFileType GetFileType() const;
};

static_assert(std::is_trivially_copyable_v<EXPOSUREJOBSTRUCT>);
static_assert(sizeof(AUTOMATIONBLOCK) == 580);
static_assert(sizeof(HEADBUMPSTRUCT) == 2396);

// counters holds five 64-bit values as word pairs, low word first: values 0 to 2 in
// words 0-5, an unused word 6, values 3 and 4 in words 7-10. Value 2 is the job's time
// stamp (seconds since 1970). index outside 0..4 gives 0 and sets nothing.
int64_t GetJobCounter(const EXPOSUREJOBSTRUCT& job, int index);
void SetJobCounter(EXPOSUREJOBSTRUCT& job, int index, int64_t value);
inline constexpr int kJobTimeStampCounter = 2;

// The extension rule on its own, for callers that only have a file name.
JobFileType JobFileTypeOf(std::string_view fileName);
