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
// (preset 99, hot folder -1, state block not started, pre-bump kinds 52, the
// micromirror frame size, no end position, ...).
// Not locked: a record is used by one thread at a time; lists lock themselves.
//
// Several words carry the names of the side that writes them while the GUI side knows
// them under another: the notes at the fields say which (head selection, file kind,
// heads at a job index, split state, frame size, test series, per-head blocks, bump
// areas). There is one field for each of them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "app/Geometry.h"
#include "app/MicromirrorGeometry.h"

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

// The per-head block of a job (first head, second head): the plate type's exposure
// values for the head from the GUI, and what the job allocation and the head work out
// for it.
struct PLATETYPEBLOCK {
  // From the GUI's plate-type part.
  float lightTime = 0.0f;     // ms; the message gives thousandths, held divided by 1000
  int32_t focusValue = 0;     // the head's focus value for the job
  int32_t imageWidth = 0;     // µm on the plate covered by one frame's 1024 pixels
  int32_t imageHeight = 0;    // µm on the plate covered by one frame's 768 lines
  char overlayName[264] = {}; // overlay value or overlay file name of the head
  int32_t overlapLines = 0;   // low 16 bits: overlap lines of the overlay; 0 when the
                              // alternative part supplies the block
  // From the first line of the job's overlap file ("<overlay>.ovlap"), 0 without one:
  // the rows that neighbouring strips of the head share; the projector checks the file
  // against it (its overlap area).
  int32_t stripOverlap = 0;
  // Worked out by the job allocation and the head.
  int32_t connectedHeadDisplacement = 0;  // pixels: X offset of the head in the job image
  int32_t speed = 0;                      // µm/s while exposing; non-zero when the head exposes
  int32_t speedUpDistance = 0;            // µm in Y to reach speed
  int32_t yOffset = 0;                    // µm; lowers the head's area for the job
  uint16_t usedDMDLines = 0;              // micromirror lines used
  uint16_t firstDMDLine = 0;              // the first of them
  double dutyCycle = 0.0;                 // the head's formatter duty cycle
  float wattCount = 0.0f;                 // total watts of the head's light source
  RECT focusRangePixel;                   // job pixels where the focus sensor stays on the plate
};

// The automation part of the job message: 580 bytes.
struct AUTOMATIONBLOCK {
  int32_t value = 0;
  int32_t values[13] = {};  // values[12]: the automation program id (panorama programs)
  char name[260] = {};      // 32 characters in the job text, unless the GUI sent a longer one
  int32_t value2 = 0;
  char text[64] = {};
  uint8_t rest[196] = {};
};

// One pre-bump entry of a head, which is also one bump area of the head's strips.
struct BUMPENTRYSTRUCT {
  static constexpr int32_t kTiffPattern = 52;  // the area's image is its own TIFF file

  // The message's value and a second one (0 from the GUI's job text). The entry counts
  // for post-handling only when bumpWidth > 0; as a bump area it takes part when either
  // is at least 0.01; the projector takes them as a share's intercept and slope.
  float bumpWidth = 0.0f;
  float bumpHeight = 0.0f;
  int32_t kind = kTiffPattern;  // the area's pattern (bumpPattern); post-handling treats
                                // only kind 52
  int32_t value = 100;
  char bumpFileName[260] = {};  // job file name minus its last three characters + suffix
  char moveTarget1[260] = {};   // the same for moveTarget1
  char moveTarget2[260] = {};   // the same for moveTarget2
};

// The pre-bump settings of one head (its bump areas): 2396 bytes.
struct HEADBUMPSTRUCT {
  // "IsActive[bool]" under "Bump\" when the parser filled it; 0: the head has no bump
  // areas (bumpEnabled to the producers).
  uint8_t active = 0;
  uint8_t log = 0;     // "Log[bool]" under "Bump\"
  int32_t value = 0;   // from the message, the same for both heads
  BUMPENTRYSTRUCT entries[3];
};

// The alternative part of the job message (message flag bit 1): the test series.
struct ALTERNATIVEBLOCK {
  int32_t stripsPerStep = 0;  // strips per step (the test-step count); 0 or less: no series
  int32_t shiftXStep = 0;     // µm added per step
  int32_t shiftYStep = 0;     // µm added per step
  int32_t focusStep = 0;      // focus added per step
  float lightStep = 0.0f;     // light added per step; the message value divided by 1000
  int32_t overlayAmplitude = 0;  // an overlay test's amplitude: the projector's ramp length
  int32_t frameLines = theMicromirrorGeometry.frameLines;  // lines per frame for the strips
  int32_t stripFrameWord = 0;  // the strips' settings word that goes with frameLines
};

// The five floats of a job, written by the machine at a head's start and its end.
struct JOBTEMPERATURES {
  float dmdTemperature[2] = {};   // per head
  float lampTemperature[2] = {};  // per head
  float plateTemperature = 0.0f;
};

// Image-header words 48 to 63: the image count and the split of the job between heads.
struct ALLOCATIONBLOCK {
  int32_t imageCount = 0;            // images of an SBX file
  int32_t secondHeadFirstImage = 0;  // first image of a second head's part; 0 on reading
  int32_t middleLine = 0;  // split row in pixels from the job's bottom row; 0: not split.
                           // Non-zero: the allocation gives each head a part.
  int32_t typing = 0;      // 0: the judge picks each strip's direction; else all strips one way
};

// How a job file is read, by its extension compared without regard to case.
enum class JobFileType { Tiff, Sbx, Sdf };

struct EXPOSUREJOBSTRUCT {
  // Job ids: the key of every list lookup.
  static constexpr int32_t kResultNotStarted = -1;
  static constexpr int32_t kResultExposing = 3703;
  static constexpr int32_t kResultDone = 0;
  static constexpr int32_t kResultCancelled = 3709;
  // Head selections (headSelection). The GUI may also send 0 and 1 for the first and
  // second head.
  static constexpr int32_t kFirstHead = 8;
  static constexpr int32_t kSecondHead = 9;
  static constexpr int32_t kAnyHead = 9999;
  static constexpr int32_t kNoSplit = 9998;
  static constexpr int32_t kNoHeadFound = 107;  // the allocation found no head for the job
  // Heads that expose at the job's index (splitMode).
  static constexpr int32_t kNoHeadAtIndex = 0;
  static constexpr int32_t kOneHeadAtIndex = 1;
  static constexpr int32_t kBothHeadsAtIndex = 2;
  // Split states (allocatedHeads).
  static constexpr int32_t kNotAllocated = 0;
  static constexpr int32_t kWholeJob = 1;
  static constexpr int32_t kFirstHeadPart = 2;
  static constexpr int32_t kSecondHeadPart = 3;
  // File kinds (isSbx).
  static constexpr int32_t kFileKindSbx = 1;    // exposed as timed frames
  static constexpr int32_t kFileKindOther = 2;  // scrolled
  static constexpr int32_t kFileKindSdf = 3;    // an SDF file with test steps
  // Job flags (jobFlags), bit values.
  static constexpr int32_t kJobFlagOverlay = 1;  // overlay exposure
  static constexpr int32_t kJobFlagSpecial = 2;
  static constexpr int32_t kJobFlagNoHeadDisplacement = 4;  // no connected-head or screening
                                                            // displacement in Y
  static constexpr int32_t kJobFlagOwnHeadDisplacement = 8;  // the file brings its own
  // Plate alignment (alignX, alignY).
  static constexpr int32_t kAlignCentre = 0;
  static constexpr int32_t kAlignLeft = 1;
  static constexpr int32_t kAlignTop = 1;
  static constexpr int32_t kAlignRight = 2;
  static constexpr int32_t kAlignBottom = 2;
  // endPositionX, endPositionY.
  static constexpr int32_t kNoEndPosition = 0x7FFFFFFF;
  // Post-handling choices.
  static constexpr int32_t kPostNone = 0;
  static constexpr int32_t kPostDelete = 1;
  static constexpr int32_t kPostMove = 2;
  // The image header: bytes, laid out like an SBX file's header.
  static constexpr size_t kImageHeaderBytes = 92;

  int32_t jobNumber = 0;  // set to 0 by constructor and parser; not read by the core
  int32_t jobID = 0;      // 0 stands for a placeholder in the allocation, -1 for no job
  char fileName[260] = {};
  uint8_t flag1 = 0;
  // The image header (SetImageHeader), filled by the job-file readers.
  uint8_t headerTag[8] = {};    // an SBX file's magic and the five bytes after it
  int32_t fileResolutionX = 0;  // dpi
  int32_t fileResolutionY = 0;
  int32_t pixelsY = 0;          // job image size in pixels along Y
  int32_t pixelsX = 0;          // and along X
  PixelPoint displacement;      // screening displacement
  int32_t headerWords[2] = {};  // copied only
  // Lines of one micromirror frame and pixels of one line: the frame size of the
  // header's images (dmdLines and dmdPixels to the readers and the allocation, which
  // sets the judge's screening size here in the copy it hands to a head).
  int32_t frameLines = theMicromirrorGeometry.frameLines;
  int32_t framePixels = theMicromirrorGeometry.linePixels;
  ALLOCATIONBLOCK allocation;
  int32_t headerTail[7] = {};   // copied only; [2] is the header's word at offset 72
  PLATETYPEBLOCK plateTypeBlock[2];  // the per-head blocks: first head, second head
  AUTOMATIONBLOCK automationBlock;
  int32_t words4[2] = {};
  // The requested head (useHead to the allocation): 8, 9, 9999, 9998, or 0 and 1 from
  // the GUI; the allocation writes the head it chose + 8, or 107.
  int32_t headSelection = 0;
  // Heads that expose at the job's index (headsAtIndex to the heads), written when a
  // head fetches its job: 0 for 9998, 1 for 8 or 9, 2 for 9999 (SplitModeOf).
  int32_t splitMode = 0;
  int32_t words5[4] = {};
  uint8_t plateTypeFlag = 0;  // the plate type's invert flag
  ALTERNATIVEBLOCK alternative;
  uint8_t unloadFlag = 0;      // for the unloaders; a GUI job's automation part sets it
  int32_t dockpoint = 0;       // negative: an automatic job whose dock the automation picks
  // The split state (splitState to the allocation): 0 on entry, 1 the whole job on one
  // head, 2 the first-head part of a split job, 3 the second-head part. Non-zero on a
  // job for any head keeps the allocation from splitting it.
  int32_t allocatedHeads = 0;
  int32_t messageFlags = 0;    // bit 1 (value 2): the alternative part is present
  JOBTEMPERATURES floats;
  int32_t presetID = 99;
  int32_t hotFolderIndex = -1;
  int32_t counters[11] = {};  // six, an unused word, four
  int32_t state[10] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, 0};  // state[2]: result code
  // The plate type's name (ptText to the focus and the imprint); trimmed, it names the
  // plate type's registry values.
  char plateTypeName[260] = {};
  uint8_t postHandlingOn = 0;
  int32_t postHandling = 0;  // 0 none, 1 delete, 2 move; only when postHandlingOn
  char moveTarget1[260] = {};
  char moveTarget2[260] = {};
  // The file kind (fileKind to the readers and heads): 1 SBX, 2 any other, 3 an SDF file
  // with test steps; from the message, then set by the allocation and the readers.
  int32_t isSbx = 0;
  int32_t words2[4] = {};
  uint8_t producerFlags[2] = {};
  char userName[260] = {};  // the user logged in when the job was queued
  HEADBUMPSTRUCT headBump[2];  // the bump areas of the heads: first head, second head
  int32_t jobIDs[2] = {-1, -1};
  int32_t words3[2] = {};

  // The plate and the job on it, from the GUI's plate-type data, in µm.
  int32_t plateWidth = 0;
  int32_t plateHeight = 0;
  int32_t marginLeft = 0;
  int32_t marginRight = 0;
  int32_t marginTop = 0;
  int32_t marginBottom = 0;
  int32_t alignX = 0;  // 0 centre, 1 left, 2 right
  int32_t alignY = 0;  // 0 centre, 1 top, 2 bottom
  int32_t registerPlate = 0;  // non-zero: a register plate, docked at registerX, registerY
  int32_t registerX = 0;
  int32_t registerY = 0;
  int32_t jobDividingLine = 0;  // above the plate's bottom edge; 0: the middle of the job
  // Where the exposing head stops after the job.
  int32_t endPositionX = kNoEndPosition;
  int32_t endPositionY = kNoEndPosition;
  // Worked out by the job allocation.
  RECT plateRect;     // µm on the flatbed
  RECT jobRect;       // µm on the flatbed
  RECT jobRectPixel;  // pixels of the job image, rows counted from the bottom
  RECT focusRange;    // head positions at which every focus sensor stays on the plate
  int32_t firstSbxX = 0;  // µm
  int32_t firstSbxY = 0;
  int32_t jobFlags = 0;
  uint8_t testExposure = 0;
  uint8_t sdfHeaderFlag = 0;  // set from the SDF file's header
  char plText[260] = {};      // shown after "PL" in the job information
  // The plates the job takes (the magazines match them): the auto program number, which
  // is the plate type (1-based, 0 or less none) that a cassette or plate stack must hold;
  // and, only for jobs built for a multi-stack magazine, the cassette number (n of
  // Cassette<n>) and the plate-stack type. A GUI job takes the program id of its
  // automation part.
  int32_t autoProgram = 0;
  int32_t cassetteIndex = -1;
  int32_t plateStackType = -1;
  // The punch program the puncher selects by its name (compared trimmed, without regard
  // to case); a GUI job names it in its automation part.
  char punchProgram[260] = {};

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

// Copies an image header (little-endian 32-bit words, an SBX file's layout) into the
// job's image-header fields: the 8 leading bytes, resolutions at 8 and 12, pixelsY and
// pixelsX at 16 and 20, the displacement at 24, frameLines and framePixels at 40 and
// 44, the allocation words from 48, and the copied-only words at 32 and from 64.
void SetImageHeader(EXPOSUREJOBSTRUCT& job, const uint8_t (&header)[EXPOSUREJOBSTRUCT::kImageHeaderBytes]);

// splitMode for the heads a job index uses: 1 for 8 or 9, 2 for 9999, else 0 (9998:
// no head has a job there).
int32_t SplitModeOf(int32_t headsToUse);
