/*
 * Maps message codes of the GUI link to handlers and gives those handlers their view of the
 * message. A command works on a CommandContext, which holds its own header and text; a query works
 * on a QueryContext, which refers to the processor's and must not outlive it. Both take elements
 * from a private copy of the body, so a handler has to read them in message order.
 * BuildDispatchTable registers the handlers group by group and hands the table out as const, after
 * which FindCommand and FindQuery only read it.
 */
#include "app/guilink/GuiDispatch.h"

#include <cstdio>

#include "app/Error.h"
#include "app/Kommunikator.h"
#include "app/guilink/MessageProcessor.h"
#include "app/StatusRecords.h"
#include "platform/Event.h"
#include "platform/Thread.h"

// ---------------------------------------------------------------------------------------
// Contexts

CommandContext::CommandContext(MessageHeader header, std::string messageText,
                               std::shared_ptr<Kommunikator> kommunikator, std::shared_ptr<platform::Event> started)
    : header_(std::move(header)),
      messageText_(std::move(messageText)),
      body_(messageText_.size() > MessageHeader::kLength ? messageText_.substr(MessageHeader::kLength) : std::string()),
      kommunikator_(std::move(kommunikator)),
      started_(std::move(started)) {}

std::string CommandContext::PopText() { return MessageProcessor::PopElement(body_); }

int32_t CommandContext::PopInt() { return MessageProcessor::ReadNumber(PopText()); }

// The event is set at most once per context, however often this is called. A context without an
// event is allowed and just notes the call.
void CommandContext::SignalStarted() {
  if (signalled_) return;
  signalled_ = true;
  if (started_) started_->Set();
}

// The body is copied because popping uses it up, while MessageText() must still return the whole
// message. The size check matters for a text shorter than the header, where substr would throw;
// such a message gets an empty body.
QueryContext::QueryContext(MessageProcessor& processor, Kommunikator& kommunikator)
    : processor_(processor),
      kommunikator_(kommunikator),
      body_(processor.messageText.size() > MessageHeader::kLength
                ? processor.messageText.substr(MessageHeader::kLength)
                : std::string()) {}

MessageHeader& QueryContext::Header() { return processor_.header; }
const std::string& QueryContext::MessageText() const { return processor_.messageText; }
std::string QueryContext::PopText() { return MessageProcessor::PopElement(body_); }
int32_t QueryContext::PopInt() { return MessageProcessor::ReadNumber(PopText()); }
// Writes to the processor's own header, the one Header() returns, and not to a copy.
void QueryContext::SetCode(int32_t code) { processor_.header.code = code; }
std::string QueryContext::Acknowledge() const { return processor_.Acknowledge(); }
std::string QueryContext::BuildAnswerHead(int count) const { return processor_.BuildAnswerHead(count); }

// ---------------------------------------------------------------------------------------
// Table

void DispatchTable::AddCommand(int32_t code, Signal signal, CommandHandler handler) {
  // Registering a code again replaces its earlier signal and handler.
  commands_[code] = CommandEntry{signal, std::move(handler)};
}

void DispatchTable::AddCommand(std::initializer_list<int32_t> codes, Signal signal, const CommandHandler& handler) {
  for (int32_t code : codes) AddCommand(code, signal, handler);
}

void DispatchTable::AddCommandRange(int32_t first, int32_t last, Signal signal, CommandHandler handler) {
  // Both ends belong to the range. Ranges may overlap; FindCommand settles which one counts.
  commandRanges_.push_back(CommandRange{first, last, CommandEntry{signal, std::move(handler)}});
}

void DispatchTable::AddQuery(int32_t code, QueryHandler handler) { queries_[code] = std::move(handler); }

// A code registered by itself wins over every range, and among ranges the one added last wins.
// With 100 to 200 added first and 150 to 160 second, 155 finds the second and 120 the first. The
// pointer leads into the table, so it must not be used after the table is gone, and a later
// registration may invalidate it. Null means that no command has the code.
const DispatchTable::CommandEntry* DispatchTable::FindCommand(int32_t code) const {
  if (auto it = commands_.find(code); it != commands_.end()) return &it->second;
  for (auto it = commandRanges_.rbegin(); it != commandRanges_.rend(); ++it)
    if (code >= it->first && code <= it->last) return &it->entry;
  return nullptr;
}

const DispatchTable::QueryHandler* DispatchTable::FindQuery(int32_t code) const {
  auto it = queries_.find(code);
  return it == queries_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------
// The coordinator's codes

namespace {

// One decimal place, rounded: 12.34 becomes "12.3".
std::string FloatText(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(value));
  return text;
}

// The status element until the full status answer takes code 5000 over: the layout
// number, the coordinator's own figures and the user, each as an element.
std::string ProvisionalStatusAnswer(QueryContext& context) {
  MACHINESTATUSSTRUCT status;
  // A failed status query still gets an answer of the same layout: the code changes to 5043 and
  // the fields go back to their defaults, so nothing half filled is sent.
  if (!context.GetKommunikator().GetStatus(status, context.Header(), true)) {
    context.SetCode(5043);
    status = MACHINESTATUSSTRUCT();
  }
  std::string text = MessageProcessor::MakeTextElement("408");
  text += MessageProcessor::MakeTextElement(FloatText(status.diskFree));
  text += MessageProcessor::MakeTextElement(FloatText(status.memoryFree));
  text += MessageProcessor::MakeTextElement(status.userName);
  text += MessageProcessor::MakeTextElement(status.noUser ? "1" : "0");
  std::string reply = context.BuildAnswerHead(1);
  // The five elements are wrapped once more as a single element, which is why the answer head
  // above announces 1.
  reply += MessageProcessor::MakeTextElement(text);
  reply += "n;KZ-EOT";
  return reply;
}

}  // namespace

void AddCoordinatorHandlers(DispatchTable& table) {
  using Signal = DispatchTable::Signal;
  table.AddCommand(1310, Signal::BeforeWork, [](CommandContext& c) { c.GetKommunikator().Init(); });
  // 1330 and 1340 differ only in the flag given to Shutdown.
  table.AddCommand(1330, Signal::BeforeWork, [](CommandContext& c) { c.GetKommunikator().Shutdown(true); });
  table.AddCommand(1340, Signal::BeforeWork, [](CommandContext& c) { c.GetKommunikator().Shutdown(false); });
  table.AddCommand({1500, 1510, 1511, 1520, 1521}, Signal::BeforeWork,
                   [](CommandContext& c) { c.GetKommunikator().StartExposure(); });
  table.AddCommand(1540, Signal::BeforeWork, [](CommandContext& c) {
    try {
      c.GetKommunikator().CancelExposure();
    } catch (...) {
      // The catch-all also receives the ThreadExit that ends a thread, so that one has to be
      // passed on; swallowed here, the thread would carry on after its exit request.
      platform::RethrowIfThreadExit();  // dropped, as the GUI expects
    }
  });
  table.AddQuery(5000, ProvisionalStatusAnswer);
}

namespace {

// Body elements are at least 10 characters: "%8d;" of the length and the separator.
bool HasElement(const std::string& body) { return body.size() >= 10; }

// taken is the number of elements used up before the body ran out. A message that announces 4 and
// carries 2 is reported with 4 and 2.
void ReportMissingElements(const CommandContext& c, int32_t taken) {
  Error(Error::WARNING, 2035, -1, "Job command %d: %d elements announced, only %d sent", c.Header().code,
        c.Header().elementCount, taken);
}

// Jobs from single elements (1550) or from pairs of a job and its alternative part.
// A job message carries a few jobs; a frame could carry millions of elements.
constexpr int32_t kMaxJobElements = 200;

// Each job is added as soon as it is parsed, so jobs before a missing element stay queued when the
// rest is given up. A count of zero or less queues nothing and reports nothing.
void QueueJobs(CommandContext& c, bool pairs, int32_t flagsWithAlternative, int32_t flagsWithout) {
  Kommunikator& k = c.GetKommunikator();
  const int32_t count = c.Header().elementCount;
  // Checked before the first element is taken, so a refused message queues none of its jobs.
  if (count > kMaxJobElements) {
    Error(Error::WARNING, 2035, -1, "Job command %d refused: %d elements, at most %d", c.Header().code, count,
          kMaxJobElements);
    return;
  }
  // i counts elements and not jobs: with pairs, 6 announced elements make 3 passes, at i = 0, 2
  // and 4.
  for (int32_t i = 0; i < count; i += pairs ? 2 : 1) {
    if (!HasElement(c.Body())) {
      ReportMissingElements(c, i);
      return;
    }
    const std::string jobText = c.PopText();
    const std::string alternative = pairs ? c.PopText() : std::string();
    // Single elements always use flagsWithout. For pairs the second element decides: 1572 passes 7
    // when it has text and 5 when it is empty.
    const int32_t flags = !pairs || alternative.empty() ? flagsWithout : flagsWithAlternative;
    k.AddJob(MessageProcessor::ParseJob(jobText, alternative, flags));
  }
}

}  // namespace

void AddJobMessageHandlers(DispatchTable& table) {
  using Signal = DispatchTable::Signal;
  table.AddCommand(1550, Signal::AfterWork, [](CommandContext& c) { QueueJobs(c, false, 0, 0); });
  // 1560 parses the alternative part even when the second element is empty (all zero then).
  table.AddCommand(1560, Signal::AfterWork, [](CommandContext& c) { QueueJobs(c, true, 3, 3); });
  table.AddCommand(1572, Signal::AfterWork, [](CommandContext& c) { QueueJobs(c, true, 7, 5); });
  table.AddCommand(1561, Signal::AfterWork, [](CommandContext& c) {
    if (!HasElement(c.Body())) {
      ReportMissingElements(c, 0);
      return;
    }
    // The body goes to the parser whole, without popping elements first, and gives exactly one
    // job.
    c.GetKommunikator().AddJob(MessageProcessor::ParseManualJob(c.Body()));
  });
  table.AddQuery(6020, [](QueryContext& c) {
    EXPOSUREJOBSTRUCT job;
    // With no job to hand over, the GUI gets a plain acknowledgement in place of a job answer.
    if (!c.GetKommunikator().PopMachineJob(job)) return c.Acknowledge();
    return c.Processor().JobAnswer(job);
  });
}

// The order of the calls matters: a code registered again replaces the earlier entry, so a later
// group can take over a code such as 5000 from the coordinator's. Callers receive a const table,
// so handlers must be added before it is returned.
std::shared_ptr<const DispatchTable> BuildDispatchTable() {
  auto table = std::make_shared<DispatchTable>();
  AddCoordinatorHandlers(*table);
  AddJobMessageHandlers(*table);
  AddQueryHandlers(*table);
  AddUserCommandHandlers(*table);
  // Later parts of the protocol add their codes here, after the coordinator's.
  return table;
}
