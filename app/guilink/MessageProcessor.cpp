#include "app/guilink/MessageProcessor.h"

#include "app/ErrorList.h"

#include "platform/MemoryStatus.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "app/guilink/Adler32.h"
#include "app/Error.h"
#include "app/Kommunikator.h"
#include "platform/Deadline.h"
#include "platform/Event.h"
#include "platform/LastError.h"
#include "platform/Numbers.h"
#include "platform/Waitable.h"

namespace {

constexpr const char* kCommandThreadName = "CommandExecution";

}  // namespace

MessageProcessor::MessageProcessor(Kommunikator& kommunikator, std::shared_ptr<const DispatchTable> table,
                                   uint32_t maxCommandThreads)
    : kommunikator_(kommunikator),
      table_(table ? std::move(table) : std::make_shared<const DispatchTable>()),
      maxCommandThreads_(maxCommandThreads) {
  // Entries get their GUI text when reported, so a poll after a burst only joins texts.
  ErrorList::Instance().SetGuiTextFormatter(&MessageProcessor::AppendErrorEntryText);
}

MessageProcessor::~MessageProcessor() {
  try {
    EndCommandThreads();
  } catch (const platform::ThreadExit&) {
    // A destructor cannot pass the exit on; the thread ends at its next alertable wait.
  } catch (...) {
    // Nothing may leave a destructor.
  }
}

// ---------------------------------------------------------------------------------------
// One message

std::string MessageProcessor::processMsg(const std::string& text, const std::string& peerAddress) {
  std::lock_guard guard(lock_);
  // A 16 MiB message would otherwise keep its copy's capacity for the process's life.
  struct ReleaseLarge {
    std::string& text;
    ~ReleaseLarge() {
      if (text.capacity() <= kKeptMessageBytes) return;
      std::string().swap(text);
      platform::ReleaseFreeMemory();
    }
  } release{messageText};
  messageText = text;
  try {
    ParseHeader(header);
    header.peerAddress = peerAddress;
    if (header.code < 5000) {
      if (header.msgID != lastMsgID) {
        commandHeader = header;
        lastMsgID = header.msgID;
        StartCommandExecution();
      } else {
        Error(2029, "Command was repeated (lastMsgID == ch.msgID). Cancel executing of the command: " + messageText,
              Error::INFO);
      }
      return Acknowledge();
    }
    lastMsgID = header.msgID;
    const DispatchTable::QueryHandler* query = table_->FindQuery(header.code);
    if (query == nullptr) return Acknowledge();
    QueryContext context(*this, kommunikator_);
    return (*query)(context);
  } catch (const Error& error) {
    Error(Error::DEBUG, 2029, -1, "throw in MessageProcessor::processMsg()  Message-ID: %d, Error: %d", lastMsgID,
          error.GetCode());
    return Acknowledge();
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(Error::DEBUG, 2029, -1, "throw in MessageProcessor::processMsg()  Message-ID: %d, System error: %d",
          lastMsgID, static_cast<int>(platform::GetLastError()));
    return Acknowledge();
  }
}

void MessageProcessor::ParseHeader(MessageHeader& out) const { out = MessageHeader::Parse(messageText); }

// ---------------------------------------------------------------------------------------
// Command threads

void MessageProcessor::StartCommandExecution() {
  auto started = std::make_shared<platform::Event>(platform::Event::Reset::Auto);
  {
    std::lock_guard guard(threadsMutex_);
    ReapEndedLocked();
    if (!accepting_) {
      Error(Error::WARNING, 1204, -1, "Command %d refused: the program is ending.", commandHeader.code);
      return;
    }
    if (threads_.size() >= maxCommandThreads_) {
      Error(Error::WARNING, 1204, -1, "Command %d refused: %u user commands are still running.", commandHeader.code,
            static_cast<unsigned>(threads_.size()));
      return;
    }
    // The thread gets its own copies now, so a later message cannot overwrite them.
    auto context =
        std::make_shared<CommandContext>(commandHeader, messageText, kommunikator_.shared_from_this(), started);
    auto thread = std::make_unique<platform::Thread>(kCommandThreadName, [table = table_, context] {
      return ExecuteCommand(*table, *context);
    });
    if (!thread->Started()) throw Error(10001, "Create CommandExecution thread.", Error::FATAL, 0);
    threads_.push_back(std::move(thread));
  }
  // An alert ends a wait like a time-out does.
  if (platform::WaitOne(*started, firstStartWaitMs_, true).status != platform::WaitStatus::Object) {
    Error(1204, "Command execution not started after 10 seconds.", Error::INFO);
    if (platform::WaitOne(*started, secondStartWaitMs_, true).status != platform::WaitStatus::Object)
      Error(1204, "Command execution not started after 30 seconds.", Error::WARNING);
  }
}

int MessageProcessor::ExecuteCommand(const DispatchTable& table, CommandContext& context) {
  const int32_t code = context.Header().code;
  try {
    const DispatchTable::CommandEntry* entry = table.FindCommand(code);
    if (entry != nullptr && entry->signal == DispatchTable::Signal::AfterWork) {
      entry->handler(context);
      context.SignalStarted();
    } else {
      context.SignalStarted();
      if (entry != nullptr) entry->handler(context);
    }
  } catch (const Error& error) {
    Error(Error::WARNING, 1802, -1, "Aborting the execution of user command %i after an application error: %i", code,
          error.GetCode());
  } catch (...) {
    platform::RethrowIfThreadExit();
    const uint32_t lastError = platform::GetLastError();
    char info[128];
    std::snprintf(info, sizeof info, "Aborting the execution of user command %i after an system error: %u", code,
                  lastError);
    Error(1802, info, Error::WARNING, lastError);
  }
  return 0;
}

void MessageProcessor::ReapEndedLocked() {
  // partition, not remove_if: the ended threads must stay intact to be joined.
  auto ended = std::partition(threads_.begin(), threads_.end(), [](const std::unique_ptr<platform::Thread>& t) {
    return !t->Ended();
  });
  for (auto it = ended; it != threads_.end(); ++it) (*it)->Join(0);
  threads_.erase(ended, threads_.end());
}

void MessageProcessor::EndCommandThreads(int64_t boundMs) {
  std::vector<std::unique_ptr<platform::Thread>> threads;
  {
    std::lock_guard guard(threadsMutex_);
    accepting_ = false;
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread->RequestExit();
  // On the joins' own clock: an injected clock may stand still. Never an endless join.
  const platform::Deadline deadline(std::max<int64_t>(boundMs, 0));
  for (auto& thread : threads) {
    // A thread that does not end keeps its own state (shared) and is let go with a report.
    if (!thread->Join(deadline.RemainingMs())) Error(736, thread->Name(), Error::FATAL);
  }
}

int MessageProcessor::RunningCommandCount() const {
  std::lock_guard guard(threadsMutex_);
  return static_cast<int>(std::count_if(threads_.begin(), threads_.end(),
                                        [](const std::unique_ptr<platform::Thread>& t) { return !t->Ended(); }));
}

void MessageProcessor::SetStartWaits(int64_t firstMs, int64_t secondMs) {
  std::lock_guard guard(lock_);
  firstStartWaitMs_ = firstMs;
  secondStartWaitMs_ = secondMs;
}

// ---------------------------------------------------------------------------------------
// Replies

std::string MessageProcessor::BuildAnswerHead(const std::string& versionText, const MessageHeader& h, int count) {
  char line[256];
  std::snprintf(line, sizeof line, "%32s;%10i;%4i;%4i;%i;%4i;%4i;", versionText.c_str(), h.msgID, h.code, h.head, 0,
                h.version, count);
  std::string headLine = line;
  headLine.erase(headLine.find_last_not_of(" \t\r\n") + 1);
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%4i;", static_cast<int>(headLine.size()));
  headLine.insert(0, prefix);

  char lengthField[32];
  std::snprintf(lengthField, sizeof lengthField, "%8i;", static_cast<int>(headLine.size()) + 29);
  char checksumField[32];
  std::snprintf(checksumField, sizeof checksumField, "%11i;",
                static_cast<int32_t>(Adler32::Of(std::string_view(lengthField, 9))));
  std::string result;
  result.reserve(21 + headLine.size() + 8);
  result += lengthField;
  result += checksumField;
  result += headLine;
  return result;
}

std::string MessageProcessor::BuildAnswerHead(int count) const {
  return BuildAnswerHead(kommunikator_.GetVersionText(), header, count);
}

std::string MessageProcessor::Acknowledge() const { return BuildAnswerHead(0) + "n;KZ-EOT"; }

std::string MessageProcessor::GetFirstElementText() const { return FirstElementText(messageText); }

int32_t MessageProcessor::GetFirstElementValue() const { return FirstElementValue(messageText); }

std::string MessageProcessor::FirstElementText(const std::string& text) {
  if (text.size() <= 178) return {};
  const int32_t n = ReadNumber(std::string_view(text).substr(169, 8));
  if (n <= 0) return {};
  return text.substr(178, static_cast<size_t>(n));
}

int32_t MessageProcessor::FirstElementValue(const std::string& text) {
  if (text.size() < 170) return -1;
  return ReadNumber(FirstElementText(text));
}

// ---------------------------------------------------------------------------------------
// Elements

int32_t MessageProcessor::ReadNumber(std::string_view text) { return platform::WinAtol(text); }

std::string MessageProcessor::PopElement(std::string& body) {
  if (body.size() < 10) return {};
  const int32_t n = ReadNumber(std::string_view(body).substr(0, 8));
  body.erase(0, 9);
  if (n <= 0) {
    // A zero length still drops its separator; a negative one drops nothing more.
    if (n == 0 && !body.empty()) body.erase(0, 1);
    return {};
  }
  const size_t length = static_cast<size_t>(n);
  std::string element = body.substr(0, length);
  body.erase(0, std::min(body.size(), length + 1));
  return element;
}

std::string MessageProcessor::PopField(std::string& text, size_t width) {
  if (text.size() > width) {
    std::string field = text.substr(0, width);
    text.erase(0, width + 1);
    return field;
  }
  if (text.size() == width) {
    std::string field;
    field.swap(text);
    return field;
  }
  return {};
}

std::string MessageProcessor::MakeTextElement(std::string_view text) {
  std::string element;
  AppendTextElement(element, text);
  return element;
}

std::string MessageProcessor::MakeIntElement(int64_t value) {
  std::string element;
  AppendIntElement(element, value);
  return element;
}

void MessageProcessor::AppendTextElement(std::string& out, std::string_view text) {
  // The length as "%8i;" would write it: right-aligned in eight places, wider when longer.
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  size_t n = text.size();
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  const size_t width = static_cast<size_t>(end - p);
  if (width < 8) out.append(8 - width, ' ');
  out.append(p, width);
  out += ';';
  out += text;
  out += ';';
}

void MessageProcessor::AppendIntElement(std::string& out, int64_t value) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, value);
  AppendTextElement(out, std::string_view(text, static_cast<size_t>(result.ptr - text)));
}
