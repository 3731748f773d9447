// RegistryAccess: typed access to the program's settings under HKEY_LOCAL_MACHINE, in
// the registry store of the process (platform::RegistryStore::Default()).
//
// Keys are full paths below HKEY_LOCAL_MACHINE, normally kRegistryRootKey followed by a
// family and further keys, each ending in a backslash
// ("Software\Corvane\Halvane\Heads\FirstHead\DebugOptions\"). Value names carry their
// unit in brackets ("AdditionalExposureTimeout[ms]"). Whole numbers are DWORDs; signed
// longs and floats are decimal text (REG_SZ) written without a terminating NUL.
//
// "create" means a missing key is created instead of failing; a read never creates the
// value itself. Reads and writes never throw and report nothing (but for the bounded
// read's 702 reports and the 2029 traces of save and restore): the result tells success
// and the caller writes its default back and reports. A value of another type than the
// operation's, a DWORD of another size than 4 bytes and a text that does not fit the
// 260-byte buffer are failed reads.
//
// Each call is one transaction of the store and keeps nothing open, so objects are made
// on the spot on any thread; one object (its text buffer, last size and type) is not
// shared between threads. The value and key operations are virtual so that a forwarding
// wrapper can stand in for one of them (a test's failing write).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "app/IOConfigRecords.h"

// The root key of all settings.
inline constexpr const char kRegistryRootKey[] = "Software\\Corvane\\Halvane\\";

// The key part of an exposure head below "Heads\": "FirstHead\" for 0, "SecondHead\" for
// 1, a single blank for any other value.
std::string HeadUnitKeyName(int headUnit);

class RegistryAccess {
 public:
  static constexpr size_t kTextBufferSize = 260;  // text values, NUL included
  static constexpr int64_t kEditorTimeoutMs = 5000;

  // What one object does beyond the defaults; tests pass a shorter editor bound.
  struct Options {
    int64_t editorTimeoutMs = kEditorTimeoutMs;  // SaveKey's and RestoreKey's bound
  };

  RegistryAccess() = default;
  explicit RegistryAccess(const Options& options);
  virtual ~RegistryAccess();

  // REG_DWORD. out is left untouched on failure.
  virtual bool ReadDword(std::string_view key, std::string_view name, uint32_t& out, bool create);
  // REG_SZ converted like the Windows atol (leading number, 32-bit wrap). Key created.
  virtual bool ReadLong(std::string_view key, std::string_view name, int32_t& out);
  // REG_SZ converted like atof. Key created.
  virtual bool ReadFloat(std::string_view key, std::string_view name, float& out);
  // REG_SZ of at most 259 bytes (260 with its NUL). The text ends at its first NUL.
  virtual bool ReadString(std::string_view key, std::string_view name, std::string& out, bool create);
  // REG_BINARY of at most size bytes into buffer; LastSize() tells how many.
  virtual bool ReadBinary(std::string_view key, std::string_view name, void* buffer, uint32_t size,
                  bool create);
  // REG_DWORD, then bounded (unsigned comparisons): below minimum gives the minimum,
  // above maximum the maximum, each with a FATAL 702 report; maximum < minimum keeps the
  // value with one report. The corrected value is not written back. False only when
  // the DWORD cannot be read (out untouched). Key created.
  bool ReadDwordBounded(std::string_view key, std::string_view name, uint32_t& out,
                        uint32_t minimum, uint32_t maximum);

  virtual bool WriteDword(std::string_view key, std::string_view name, uint32_t value);
  // REG_SZ of byteCount bytes of text; callers pass the length without a NUL.
  virtual bool WriteString(std::string_view key, std::string_view name, const char* text, uint32_t byteCount);
  virtual bool WriteString(std::string_view key, std::string_view name, std::string_view text);
  virtual bool WriteBinary(std::string_view key, std::string_view name, const void* data, uint32_t size,
                   bool create);

  // True when the key exists; never creates it.
  virtual bool KeyExists(std::string_view key);
  // Deletes parentKey\keyName with all its sub-keys and values in one step.
  virtual bool DeleteKey(std::string_view parentKey, std::string_view keyName);
  virtual bool DeleteValue(std::string_view key, std::string_view name);

  // The signal description under prefix + name: "Version" (low 16 bits must equal
  // record.version), the name copied, "Type", "Node", "ModuleByteCnt", "IsActive",
  // "Bit", "Invert", "Base" and "Scale" (float texts), "cutBottomBits", and the optional
  // "Logging". Stops with false at the first value missing or of the wrong type; the
  // fields read so far stay filled. Key created.
  bool ReadIOPointConfig(std::string_view prefix, std::string_view name, IBSIGNALCONFIG& record);
  // A motor on Interbus: "Version", name, "CalibrationDirection", "NodeIn", "NodeOut",
  // "Scale", "IsActive", "Gantry", "Offset" (text), and for version 1 "MotorModule";
  // other versions get motor module -1.
  bool ReadMotorConfig(std::string_view prefix, std::string_view name, MOTORCONFIG& record);
  // A motor on CAN: "Version", name, "CalibrationDirection", "Scale", "IsActive",
  // "Gantry", "Offset", and for versions 3 and 4 "MotorModule" and "Node"; other
  // versions get motor module -1 and leave node as it was.
  bool ReadMotorConfig(std::string_view prefix, std::string_view name, MOTORCONFIG& record,
                       int32_t& node);

  // Exports HKEY_LOCAL_MACHINE\key with its sub-keys into file by running the registry
  // editor ("/e FILE KEY") as a child process at idle priority; true when it ended with
  // exit code 0 within the editor's bound. Reports 2029 DEBUG with the comment first.
  bool SaveKey(std::string_view key, std::string_view file, std::string_view comment);
  // Imports file by running the editor ("/s /i FILE"); the file names its keys itself
  // (key is not used) and the editor accepts only keys below the root key. True when it
  // ended with exit code 0 within the bound. Reports 2029 DEBUG with the file first.
  bool RestoreKey(std::string_view key, std::string_view file);

  uint32_t LastSize() const { return lastSize_; }
  uint32_t LastType() const { return lastType_; }

  // The editor's argument vector before its own arguments. Unless set, it is the
  // program table's entry for "regedit" (platform::ProgramTable); a bare program name is
  // looked up with FindEditor from the running program's own folder.
  static std::vector<std::string> EditorCommand();
  // The executable `name` where the program in programDir finds its editor, "" when none:
  // beside the program (an installed folder, make run's program folder), then the build
  // tree's tools/regedit/ (the nearest folder above programDir, at most four up, that holds
  // CMakeCache.txt), then the installed bin folder (programDir/../bin). Built only from
  // the program's own location, never from input.
  static std::string FindEditor(const std::string& programDir, const std::string& name);
  static void SetEditorCommand(std::vector<std::string> argv);  // empty: back to the default

 private:
  // The text value into the buffer; false for another type or when it does not fit.
  bool ReadText(std::string_view key, std::string_view name, bool create);
  // Runs the editor; any failure (none configured, not started, the bound passed, an exit code
  // other than 0) is reported as a 2029 WARNING naming what ("save", "restore") and file.
  bool RunEditor(const std::vector<std::string>& arguments, const char* what, std::string_view file);

  int64_t editorTimeoutMs_ = kEditorTimeoutMs;
  char buffer_[kTextBufferSize] = {};
  uint32_t lastSize_ = 0;
  uint32_t lastType_ = 0;
};
