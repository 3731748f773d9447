// MessageProcessor: turns one message text of the GUI protocol into work and into the
// text of the reply. The Kommunikator owns exactly one; both GUI ports reach it through
// Kommunikator::ProcessMessage on their connection threads.
//
// A code from 5000 up is a query, answered on the receiving thread through the dispatch
// table. A code below 5000 is a user command: a command whose msgID equals that of the
// message just before it (command or query, either port) is refused (2029 INFO with the
// message); any other gets a CommandExecution thread of its own, and the reply, an
// acknowledgement without body, goes back once that thread signals that it may (warnings
// 1204 after 10 s and 30 s; after 30 s the acknowledgement goes regardless).
//
// Reply layout: "%8i;" of L, "%11i;" of the Adler-32 of those 9 characters, "%4i;" of the
// header line's length, the header line "%32s;%10i;%4i;%4i;%i;%4i;%4i;" (version text,
// msgID, code, head, 0, version, element count), the elements, "n;KZ-EOT". L counts the
// length field, checksum, header-length field, header line and the 8-byte trailer, not
// the elements.
//
// Body element: "%8i;" of the text's length, the text, ";".
//
// Threads: processMsg is called from both connection threads; one lock serialises whole
// calls (including the wait for a command's start signal). Each command thread has its
// own copies of the header and text and its own start signal, so a late signal never
// releases another message. Command threads are tracked: at most maxCommandThreads run
// at once (beyond that the command is refused, 1204 WARNING, and still acknowledged), and
// EndCommandThreads asks them to end and joins them before the machine goes at shut-down.
// A command thread holds only shared state (the table, its context with its own share of
// the Kommunikator), never the processor, so one let go at the bound touches nothing freed.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include "app/Error.h"
#include "app/ErrorList.h"
#include "app/guilink/GuiDispatch.h"
#include "app/HeadStatusTable.h"
#include "app/JobRecords.h"
#include "app/MachineCommandWords.h"
#include "app/MachineRecords.h"
#include "app/guilink/MessageHeader.h"
#include "app/ParameterTable.h"
#include "app/RegistryRequest.h"
#include "app/StatusRecords.h"
#include "platform/Thread.h"

class Kommunikator;

class MessageProcessor {
 public:
  static constexpr int64_t kFirstStartWaitMs = 10000;
  static constexpr int64_t kSecondStartWaitMs = 20000;
  static constexpr int64_t kCommandEndBoundMs = 3000;

  // REQUIRES: kommunikator, the owner, is shared (Kommunikator::Create) when commands come.
  MessageProcessor(Kommunikator& kommunikator, std::shared_ptr<const DispatchTable> table,
                   uint32_t maxCommandThreads);
  // Ends the command threads that still run (EndCommandThreads).
  virtual ~MessageProcessor();
  MessageProcessor(const MessageProcessor&) = delete;
  MessageProcessor& operator=(const MessageProcessor&) = delete;

  // Processes one message text and returns the reply. Never throws (a thread's exit
  // request, platform::ThreadExit, passes through).
  std::string processMsg(const std::string& text, const std::string& peerAddress = {});

  // Fills header from the first 169 characters of messageText.
  void ParseHeader(MessageHeader& out) const;
  // Length field, checksum field, header length and header line for count elements,
  // from header; the caller appends the elements and "n;KZ-EOT".
  std::string BuildAnswerHead(int count) const;
  // BuildAnswerHead(0) and "n;KZ-EOT".
  std::string Acknowledge() const;
  // The first body element of messageText, read by position (length at 169-176, text
  // from 178), and the same read as an integer (-1 for a text shorter than 170).
  std::string GetFirstElementText() const;
  int32_t GetFirstElementValue() const;

  // Element helpers (any thread).
  // Takes the first element off body: empty and body unchanged when body is shorter
  // than 10; otherwise n from the first 8 characters, the next n characters (fewer when
  // body ends sooner), and the element with its separator dropped.
  static std::string PopElement(std::string& body);
  // Takes a field of width characters and one separator off text; the whole text when
  // it is exactly width long; nothing (empty) when it is shorter.
  static std::string PopField(std::string& text, size_t width);
  static std::string MakeTextElement(std::string_view text);
  static std::string MakeIntElement(int64_t value);
  // The same elements appended to out, without a temporary and without printf.
  static void AppendTextElement(std::string& out, std::string_view text);
  static void AppendIntElement(std::string& out, int64_t value);
  // A number of the protocol: leading blanks, sign, digits (atol rules).
  static int32_t ReadNumber(std::string_view text);
  // The reply frame around a header line, for any header values.
  static std::string BuildAnswerHead(const std::string& versionText, const MessageHeader& header, int count);

  // Job messages. A job is one element whose text is a row of fixed-width columns, each
  // followed by one separator; a column the text is too short for reads as empty, and so
  // does every column after it. Integers read like atol from the column's first
  // character, decimals like atof; texts are left-trimmed and cut to their field.
  //
  // The job of one element: the record cleared to zero, the frame geometry set, the
  // columns read, the plate-type blocks from the plate-type part or, with flag bit 1
  // (value 2), from the alternative part in alternativeText; then the pre-bump section.
  // From the automation part also the job's autoProgram (its thirteenth value), its
  // punchProgram (its name) and unloadFlag (its first value not 0). An automation part
  // out of its layout (values missing or no numbers, a name longer than its 32
  // characters, which is kept whole with the rest read after it) is reported, 2035
  // WARNING, and the job keeps what could be read.
  // Reads and may write back the registry values of ParsePreBump; throws nothing else.
  static EXPOSUREJOBSTRUCT ParseJob(const std::string& jobText, const std::string& alternativeText,
                                    int32_t messageFlags);
  // The pre-bump section from rest (what follows the plate-type part): the registry's
  // "IsActive[bool]" and "Log[bool]" under "Bump" (missing: written back as 0, 702 INFO),
  // the value for both heads, and at most three entries per head whose file names are the
  // job's, its move targets' minus their last three characters followed by the entry's
  // suffix. A suffix holding a path separator or ".." is refused (2035 WARNING) and its
  // entry stays empty.
  static void ParsePreBump(EXPOSUREJOBSTRUCT& job, std::string_view rest);
  // The manual job (GUI 1561): the first element of body parsed with flags 16, then the
  // manual settings from the following elements (taken off body).
  static EXPOSUREJOBSTRUCT ParseManualJob(std::string& body);
  // The job text answered to the GUI: each field formatted and followed by ";".
  static std::string FormatJob(const EXPOSUREJOBSTRUCT& job);
  // The reply with the job as its one element ("%8d;" of the text's length, the text).
  std::string JobAnswer(const EXPOSUREJOBSTRUCT& job) const;

  // Query answers, built from header on the receiving thread (under the processor's lock).
  //
  // The status answer: the status element (the layout number 408 and the record's items,
  // the items of a GUI version of 403, 404, 406, 407, 408 and up where that version puts
  // them, the job lists, the automation rows of the job progress table, the command
  // mask), then one element per error-list entry, all entries taken out of the list in
  // one step. Clears the job progress table's one-shot event flag. The list is taken only
  // once the status element is complete, so a status that cannot be built loses no
  // entries. An exception is reported (10001 FATAL with the progress position) and
  // passed on.
  std::string StatusAnswer(const MACHINESTATUSSTRUCT& status);
  // Every entry taken out of the list (which is emptied in the same step), each with its
  // GUI text (made here for an entry listed without one). A failure while formatting is
  // reported (10001 WARNING) and gives no entries.
  std::vector<ErrorList::Taken> ErrorListElements() const;
  // One error-list entry as the element text of its nine sub-elements (any thread).
  static std::string ErrorEntryText(const Error& error);
  // The same appended to text; the error list's formatter of GUI texts.
  static void AppendErrorEntryText(const Error& error, std::string& text);
  // The word of an exact level value; "UNKNOWN:    " for any other (combinations too).
  static const char* LevelWord(uint32_t level);
  // The text of a float item, "%.1f" and the like (a non-finite value gives "0.0").
  static std::string FloatText(double value, const char* format);
  // The mean head level as the status answer sends it: 0 when not enabled, 100 for a
  // magnitude above 100, 0 for a negative value.
  static double SentHeadLevel(float level, bool enabled);

  // One text element per entry, in order.
  std::string ListAnswer(const std::vector<std::string>& texts) const;
  // Key, value name and text (3 elements).
  std::string RegistryAnswer(const std::string& key, const std::string& valueName, const std::string& text) const;
  // The 100 values, then the 100 texts.
  std::string FocusConfigAnswer(const FocusConfigTable& table) const;
  // Command, text, the number of results and their three texts each, the 100 values B,
  // the 100 values A. The results are taken out of the record as they are sent.
  std::string TestAnswer(TestAutomationRecord& record) const;
  // "%N" name "%C" comment "%D" date ";" per file.
  std::string SaveFileAnswer(const std::vector<REGISTRYSAVEFILESTRUCT>& files) const;
  // Id, first text, second text per macro.
  std::string CameraMacroAnswer(const std::vector<CAMERA_MACRO>& macros) const;
  // Name, value text, writable "1"/"0", access per row.
  std::string ParameterTableAnswer(const ParameterTable& table) const;
  // Per head 36 texts: the hardware manager row, then per API row j its update row and
  // its command row (the strip counters are not sent).
  std::string HeadStatusAnswer(const std::vector<HeadStatusEntry>& heads) const;
  // One element holding the layout's items in the order the GUI reads them.
  std::string JobLayoutAnswer(const JOBLAYOUTSTRUCT& layout) const;

  // Query and command parameters, taken off the front of body (element by element).
  // The read form: key, value name, type, only when elementCount is exactly 3 (else all
  // empty and type 0); the write form: the same and the value, only for exactly 4.
  static RegistryRequest ParseRegistryRead(const MessageHeader& header, std::string& body);
  static RegistryRequest ParseRegistryWrite(const MessageHeader& header, std::string& body);
  // Command, first and second parameter of an automation test.
  static void ParseTestRequest(std::string& body, TestAutomationRecord& record);
  // {false, -1, -1} when elementCount is below 3; otherwise the next three elements as
  // first, second and flag (non-zero).
  static ParameterTriple ParseParameterTriple(const MessageHeader& header, std::string& body);
  // The test moves of 1430 (back and forth) and 1440 from the 223-character block at 178.
  static TestMoveRecord ParseTestMoves(const MessageHeader& header, const std::string& messageText);
  // x from the 12 characters at 178, y from the 12 at 200 (0 where the text is shorter).
  static void ParsePosition(const std::string& messageText, int32_t& x, int32_t& y);
  // GetFirstElementText and GetFirstElementValue of any message text.
  static std::string FirstElementText(const std::string& messageText);
  static int32_t FirstElementValue(const std::string& messageText);
  // The command words of a manual-control code for the header's head (0, 1 or 9999; any
  // other head sets no head bit); false for a code that is none. firstElementValue is
  // the vacuum field of 1220, taken modulo 32 (-1, no element, gives field 31).
  static bool MachineCommandWordsFor(int32_t code, int32_t head, int32_t firstElementValue,
                                     MachineCommandWords& words);
  // The manual-control codes, for the dispatch table.
  static const std::vector<int32_t>& MachineCommandCodes();

  // The processor's state, under its lock (queries run under it already).
  MessageHeader header;         // the message being processed
  MessageHeader commandHeader;  // the copy handed to the latest command thread
  std::string messageText;  // released after a message longer than kKeptMessageBytes
  int32_t lastMsgID = -1;
  static constexpr size_t kKeptMessageBytes = 64 * 1024;

  // Stops accepting commands, asks every running command thread to end and joins them
  // within boundMs in all; threads still running are reported (736 FATAL) and left to end
  // by themselves. Any thread; idempotent.
  void EndCommandThreads(int64_t boundMs = kCommandEndBoundMs);
  // Command threads that have not ended.
  int RunningCommandCount() const;
  // Tests shorten the 10 s and 20 s waits for a command's start signal.
  void SetStartWaits(int64_t firstMs, int64_t secondMs);

 private:
  void StartCommandExecution();
  static int ExecuteCommand(const DispatchTable& table, CommandContext& context);
  void ReapEndedLocked();

  Kommunikator& kommunikator_;
  const std::shared_ptr<const DispatchTable> table_;
  const uint32_t maxCommandThreads_;
  std::recursive_mutex lock_;  // one processMsg at a time

  mutable std::mutex threadsMutex_;
  std::vector<std::unique_ptr<platform::Thread>> threads_;
  bool accepting_ = true;
  int64_t firstStartWaitMs_ = kFirstStartWaitMs;
  int64_t secondStartWaitMs_ = kSecondStartWaitMs;
};
