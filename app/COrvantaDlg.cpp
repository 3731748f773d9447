/*
 * Holds the log window's text and carries out the menu commands. Reports arrive in two steps:
 * Update raises an atomic flag on whatever thread reports, and OnTimer takes the flag on the main
 * thread and builds the text again from the error list. The diagnostics turn a program table
 * entry, with an address or path from the registry where one is needed, into a CommandRequest for
 * the process starter. Bad head addresses go to the error list, while questions and failed saves
 * go to the message box.
 */
#include "app/COrvantaDlg.h"

#include <errno.h>

#include <cstring>
#include <fstream>

#include "app/Error.h"
#include "app/FileVersion.h"
#include "app/LogFile.h"
#include "app/RegistryAccess.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/Socket.h"

COrvantaDlg::COrvantaDlg(MessageBoxInterface& messageBox, ProcessStarter& starter, ErrorList& list)
    : messageBox_(messageBox),
      starter_(starter),
      list_(list),
      texts_("mrlang.dll"),
      versionText_(FileVersion().GetVersionText()) {
  // Attached last, when all members are built: from here on another thread may call Update.
  list_.Attach(this);
}

// The body runs before the members are destroyed, so the list lets go while newLines_ still
// exists.
COrvantaDlg::~COrvantaDlg() { list_.Detach(this); }

void COrvantaDlg::Update() { newLines_ = true; }

void COrvantaDlg::AppendText(std::string_view text) { logText_.append(text); }

bool COrvantaDlg::OnTimer() {
  // Taken before the walk: a report made during the walk asks for the next rebuild.
  if (!newLines_.exchange(false)) return false;
  // Text added through AppendText from outside, such as the start-up line, is lost here, as it is
  // not in the list. An empty list gives an empty text, and the result is still true.
  logText_.clear();
  Error entry;
  ErrorList::Position position;
  for (bool more = list_.GetFirst(entry, position); more; more = list_.GetNext(entry, position)) {
    // One line per entry; a line break inside an info text must not look like an entry.
    AppendText(LogFile::EscapeControls(entry.GetLine()));
    AppendText("\n");
  }
  ++rebuilds_;
  return true;
}

bool COrvantaDlg::ConfirmExit() {
  std::string question = texts_.LoadText(kExitConfirmationText);
  // An empty language text would leave the box without a question.
  if (question.empty()) question = "Do you really want to exit Orvanta?";
  return messageBox_.Show(question, MessageBoxInterface::Buttons::OkCancel) == MessageBoxInterface::Answer::Ok;
}

bool COrvantaDlg::ClearLog() {
  if (messageBox_.Show(kClearLogQuestion, MessageBoxInterface::Buttons::OkCancel) != MessageBoxInterface::Answer::Ok)
    return false;
  logText_.clear();
  return true;
}

void COrvantaDlg::Find() { messageBox_.Show(kNotImplemented, MessageBoxInterface::Buttons::Ok); }

// Binary mode keeps the bytes as they are. The reason for a failed open is taken from errno at
// once, before another call can change it.
bool COrvantaDlg::SaveLog(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  int error = out.is_open() ? 0 : errno;
  if (out.is_open()) {
    out.write(logText_.data(), static_cast<std::streamsize>(logText_.size()));
    // Closing flushes the buffer, so a full disk may show up only here; the state is therefore
    // tested after it.
    out.close();
    if (out.fail()) error = errno != 0 ? errno : EIO;
  }
  // The stream is asked as well, because an open can fail with errno at 0; the message then names
  // EIO instead of a success text.
  if (error == 0 && !out.fail()) return true;
  messageBox_.Show("The log could not be saved to \"" + path + "\": " + std::strerror(error != 0 ? error : EIO),
                   MessageBoxInterface::Buttons::Ok);
  return false;
}

// HeadUnitKeyName brings its own closing backslash, so none is added between the two parts.
std::string COrvantaDlg::HeadPCKey(int head) { return "Heads\\" + HeadUnitKeyName(head) + "HeadPC\\"; }

std::optional<std::string> COrvantaDlg::ReadHeadAddress(int head) {
  // Other head numbers end quietly, with no 601 report and before a key is built from them.
  if (head != 0 && head != 1) return std::nullopt;
  const std::string relative = HeadPCKey(head);
  RegistryAccess registry;
  std::string address;
  if (!registry.ReadString(std::string(kRegistryRootKey) + relative, "IP-Address", address, true)) {
    Error(601, relative + "IP-Address", Error::FATAL);
    return std::nullopt;
  }
  if (!platform::IsAddressOrHostName(address)) {
    Error(601, relative + "IP-Address: \"" + LogFile::EscapeControls(address) + "\" is no address or host name",
          Error::FATAL);
    return std::nullopt;
  }
  return address;
}

bool COrvantaDlg::StartOnHead(int head, const char* program, const char* title, platform::Priority priority) {
  const std::optional<std::string> address = ReadHeadAddress(head);
  if (!address) return false;
  CommandRequest request;
  request.title = std::string(title) + " " + *address;
  request.argv = platform::ProgramTable::Instance().Map(program);
  request.argv.push_back(*address);
  request.priority = priority;
  return starter_.Start(request);
}

bool COrvantaDlg::PingHead(int head) { return StartOnHead(head, "ping", "Ping", platform::Priority::BelowNormal); }

bool COrvantaDlg::TelnetHead(int head) { return StartOnHead(head, "telnet", "Telnet", platform::Priority::Normal); }

bool COrvantaDlg::ShowIPConfig() {
  CommandRequest request;
  request.title = "IPConfig";
  request.argv = platform::ProgramTable::Instance().Map("ipconfig");
  request.priority = platform::Priority::BelowNormal;
  return starter_.Start(request);
}

std::optional<std::string> COrvantaDlg::DhcpServerLogPath() {
  RegistryAccess registry;
  std::string value;
  if (!registry.ReadString(kRegistryRootKey, kDhcpLogValue, value, false) || value.empty()) return std::nullopt;
  std::string path = platform::ToLinuxPath(value);
  // Must come before path[0] is read.
  if (path.empty()) return std::nullopt;
  // The viewer takes no "--": a path that begins with "/" or "./" never reads as an option.
  if (path[0] != '/') path = "./" + path;
  return path;
}

bool COrvantaDlg::HasDhcpServerLog() { return DhcpServerLogPath().has_value(); }

bool COrvantaDlg::ShowDhcpServerLog() {
  const std::optional<std::string> path = DhcpServerLogPath();
  if (!path) return false;
  CommandRequest request;
  request.title = "DHCP Server Log";
  request.argv = platform::ProgramTable::Instance().Map("notepad");
  request.argv.push_back(*path);
  request.showOutput = false;  // the viewer has a window of its own
  return starter_.Start(request);
}

// Goes through text once and never scans what it has inserted, so a "%s" inside argument stays as
// it is. Other sequences such as "%d" are copied unchanged, which means a language text cannot ask
// for arguments that were not passed, as it could with printf. A single "%" at the very end is
// copied too.
std::string COrvantaDlg::FormatText(const std::string& text, const std::string& argument) {
  std::string out;
  bool replaced = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size()) {
      if (text[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (text[i + 1] == 's' && !replaced) {
        out += argument;
        replaced = true;
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string COrvantaDlg::AboutText() const {
  std::string text = texts_.LoadText(kReleaseText);
  // Keeps the version visible when the language text is empty.
  if (text.empty()) text = "Orvanta %s";
  return FormatText(text, versionText_);
}

std::string COrvantaDlg::StartupText() const { return AboutText() + "\n\n"; }
