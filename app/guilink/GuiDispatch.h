// GuiDispatch: the one table through which the message processor finds the work of a
// GUI code, and the contexts its handlers receive.
//
// - A user command (code below 5000) runs on a CommandExecution thread of its own. Its
//   entry says when the receiving thread may send the acknowledgement: AfterWork (the
//   handler's work is done first: job parsing, queueing, hot folders, moves) or
//   BeforeWork (the acknowledgement goes at once and the work runs on). A command code
//   without an entry is acknowledged and does nothing.
// - A query (code 5000 and up) runs on the receiving thread under the processor's lock
//   and returns the whole reply; it may replace the header's code first (result codes).
//   A query code without an entry is answered with the acknowledgement.
//
// Entries are added once, before the processor is built; a later entry for a code
// replaces an earlier one, so a part of the protocol can take over a code. Codes are
// looked up exactly first, then in the ranges (the last range added wins).
// BuildDispatchTable assembles the program's table from the parts of the protocol:
// each part has one Add... function, called there in a fixed order.
//
// The table is immutable once built and shared by the processor and its threads.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "app/guilink/MessageHeader.h"

class Kommunikator;
class MessageProcessor;
namespace platform {
class Event;
}

// What a command handler works on: its own copies of the header and the message text,
// the body, from which PopElement takes the parameters in order, and its own share of
// the Kommunikator, so a command that outlives its bound still finds it.
class CommandContext {
 public:
  // REQUIRES: kommunikator not null.
  CommandContext(MessageHeader header, std::string messageText, std::shared_ptr<Kommunikator> kommunikator,
                 std::shared_ptr<platform::Event> started);

  const MessageHeader& Header() const { return header_; }
  const std::string& MessageText() const { return messageText_; }
  Kommunikator& GetKommunikator() { return *kommunikator_; }
  // The text after the header, less what was popped so far.
  std::string& Body() { return body_; }
  // The next element's text (empty when absent) and the same read as an integer (0).
  std::string PopText();
  int32_t PopInt();
  // Lets the receiving thread send the acknowledgement; later calls do nothing.
  void SignalStarted();
  bool Signalled() const { return signalled_; }

 private:
  MessageHeader header_;
  std::string messageText_;
  std::string body_;
  std::shared_ptr<Kommunikator> kommunikator_;
  std::shared_ptr<platform::Event> started_;
  bool signalled_ = false;
};

// What a query handler works on: the processor's header (its code may be replaced) and
// the message, on the receiving thread under the processor's lock.
class QueryContext {
 public:
  QueryContext(MessageProcessor& processor, Kommunikator& kommunikator);

  MessageHeader& Header();
  const std::string& MessageText() const;
  Kommunikator& GetKommunikator() { return kommunikator_; }
  MessageProcessor& Processor() { return processor_; }
  std::string& Body() { return body_; }
  std::string PopText();
  int32_t PopInt();
  // Replaces the header's code, so that the reply carries the result.
  void SetCode(int32_t code);
  // The reply forms of the processor, from the current header.
  std::string Acknowledge() const;
  std::string BuildAnswerHead(int count) const;

 private:
  MessageProcessor& processor_;
  Kommunikator& kommunikator_;
  std::string body_;
};

class DispatchTable {
 public:
  enum class Signal { AfterWork, BeforeWork };
  using CommandHandler = std::function<void(CommandContext&)>;
  using QueryHandler = std::function<std::string(QueryContext&)>;

  struct CommandEntry {
    Signal signal = Signal::BeforeWork;
    CommandHandler handler;
  };

  void AddCommand(int32_t code, Signal signal, CommandHandler handler);
  void AddCommand(std::initializer_list<int32_t> codes, Signal signal, const CommandHandler& handler);
  // Every code from first to last (inclusive) not found exactly.
  void AddCommandRange(int32_t first, int32_t last, Signal signal, CommandHandler handler);
  void AddQuery(int32_t code, QueryHandler handler);

  // Null when the code has no entry.
  const CommandEntry* FindCommand(int32_t code) const;
  const QueryHandler* FindQuery(int32_t code) const;

 private:
  struct CommandRange {
    int32_t first;
    int32_t last;
    CommandEntry entry;
  };
  std::map<int32_t, CommandEntry> commands_;
  std::vector<CommandRange> commandRanges_;
  std::map<int32_t, QueryHandler> queries_;
};

// The codes of the coordinator core: 1310 Init, 1330 and 1340 shut-down (with and
// without the computer), 1500/1510/1511/1520/1521 start exposure, 1540 cancel exposure,
// and the status query 5000 with a provisional answer (machine status validity, disk
// and memory figures, the user) that the full status answer replaces.
void AddCoordinatorHandlers(DispatchTable& table);

// The job messages: commands 1550 (one job per element), 1560 (pairs: a job and its
// alternative part), 1561 (the manual job), 1572 (pairs; the alternative part only when
// the second element is not empty), each acknowledged once its jobs are queued; the
// query 6020 (the first job of the machine's job list, taken out of it, as the job
// answer; the acknowledgement when there is none). A job command stops at the end of
// the body: an element count beyond the elements sent is reported (2035 WARNING) instead
// of queueing empty jobs.
void AddJobMessageHandlers(DispatchTable& table);

// The queries of the GUI: the status answer (5000; 5040 with the automation's readiness,
// 5041 idle or busy long, else 5042 and the status), automation start and test
// (5050, 5110, 5111), the focus configuration (5730), the registry reads, listings,
// writes, deletion, save and restore (5800 to 5850), texts and lists (6100 to 6301),
// the camera macros (6400) and the head queries of 7002 (head data 1001, exposure status
// log 1002, head status 1003, parameter table 4713). Replaces the provisional 5000.
void AddQueryHandlers(DispatchTable& table);

// The user commands of the GUI other than the coordinator's and the job messages: head
// data, head and focus commands, moves and test moves, test pictures, the manual-control
// codes (as machine command words), cassettes, automation commands (4001, 4002, the
// modes 4010 to 4013, the range 4100 to 4999), hot folders, workflow counters and login.
void AddUserCommandHandlers(DispatchTable& table);

// The program's table: every part of the protocol added in order.
std::shared_ptr<const DispatchTable> BuildDispatchTable();
