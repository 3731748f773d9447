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
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include "app/GuiDispatch.h"
#include "app/JobRecords.h"
#include "app/MessageHeader.h"
#include "platform/Thread.h"

class Kommunikator;

class MessageProcessor {
 public:
  static constexpr int64_t kFirstStartWaitMs = 10000;
  static constexpr int64_t kSecondStartWaitMs = 20000;
  static constexpr int64_t kCommandEndBoundMs = 3000;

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
  // Reads and may write back the registry values of ParsePreBump; throws nothing else.
  static EXPOSUREJOBSTRUCT ParseJob(const std::string& jobText, const std::string& alternativeText,
                                    int32_t messageFlags);
  // The pre-bump section from rest (what follows the plate-type part): the registry's
  // "IsActive[bool]" and "Log[bool]" under "Bump" (missing: written back as 0, 702 INFO),
  // the value for both heads, and at most three entries per head whose file names are the
  // job's, its move targets' minus their last three characters followed by the entry's
  // suffix. A suffix holding a path separator or ".." is refused (2035 WARNING) and its
  // entry stays empty.
  static void ParsePreBump(EXPOSUREJOBSTRUCT& job, std::string rest);
  // The manual job (GUI 1561): the first element of body parsed with flags 16, then the
  // manual settings from the following elements (taken off body).
  static EXPOSUREJOBSTRUCT ParseManualJob(std::string& body);
  // The job text answered to the GUI: each field formatted and followed by ";".
  static std::string FormatJob(const EXPOSUREJOBSTRUCT& job);
  // The reply with the job as its one element ("%8d;" of the text's length, the text).
  std::string JobAnswer(const EXPOSUREJOBSTRUCT& job) const;

  // The processor's state, under its lock (queries run under it already).
  MessageHeader header;         // the message being processed
  MessageHeader commandHeader;  // the copy handed to the latest command thread
  std::string messageText;
  int32_t lastMsgID = -1;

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
  int ExecuteCommand(CommandContext& context);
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
