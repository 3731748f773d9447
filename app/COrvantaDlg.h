// COrvantaDlg: the main dialog of the program without its window: the log window's text,
// rebuilt from the ErrorList, and the actions of its menus. The window toolkit draws it
// (app/ui/OrvantaWindow for Qt) and calls it; tests drive it directly.
//
// The dialog observes the ErrorList: a report on any thread only sets the new-lines flag.
// The window's 500 ms timer calls OnTimer, which rebuilds the whole text from the list
// once, however many reports came in between. Everything but Update runs on the main
// thread.
//
// Head PC diagnostics read "IP-Address" under "Heads\FirstHead\HeadPC\" or
// "Heads\SecondHead\HeadPC\" (below the root key). The value must be a dotted IPv4
// address or a host name (platform::IsAddressOrHostName); it is passed as one argument
// after the program table's "--", never through a shell. A missing value reports 601
// FATAL with the value's path, a value that is no address 601 FATAL with the path and
// the (escaped) text; nothing is started then.
//
// "Show DHCP Server Log" opens the file named by the REG_SZ "DHCPServerLogFile" under
// the root key in the program table's text viewer ("notepad"); without that value (or
// with an empty one) the item is disabled.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "app/ErrorList.h"
#include "app/LanguageDll.h"
#include "app/interfaces/MessageBoxInterface.h"
#include "app/Observer.h"
#include "app/ProcessStarter.h"

class COrvantaDlg : public Observer {
 public:
  static constexpr int64_t kTimerPeriodMs = 500;
  static constexpr const char* kCaption = "Orvanta";
  static constexpr int32_t kExitConfirmationText = 2021;
  static constexpr int32_t kReleaseText = 1000;
  static constexpr const char* kClearLogQuestion = "Do you really want to clear the log screen?";
  static constexpr const char* kNotImplemented = "Not implemented yet!";
  static constexpr const char* kDhcpLogValue = "DHCPServerLogFile";
  static constexpr const char* kSaveLogFileName = "Veltrum.log";

  // Attaches to the list. messageBox and starter must outlive the dialog.
  COrvantaDlg(MessageBoxInterface& messageBox, ProcessStarter& starter, ErrorList& list = ErrorList::Instance());
  // Detaches from the list.
  ~COrvantaDlg() override;
  COrvantaDlg(const COrvantaDlg&) = delete;
  COrvantaDlg& operator=(const COrvantaDlg&) = delete;

  // Observer: notes that the list changed. Any thread; nothing else happens here.
  void Update() override;

  // Appends text to the log text (the start-up's first line).
  void AppendText(std::string_view text);
  const std::string& LogText() const { return logText_; }
  // The timer: when the list changed since the last tick, the log text becomes the
  // list's display lines, one a line, oldest first; true then (the window shows the
  // text and scrolls to its end). False when nothing changed.
  bool OnTimer();
  // How often OnTimer rebuilt the text.
  int RebuildCount() const { return rebuilds_; }

  // "Exit..." and closing the window: language text 2021 with OK/Cancel; true for OK.
  bool ConfirmExit();
  // "Clear Log...": asks; on OK the log text is emptied (the list keeps its entries, so
  // the next report brings them all back). True when it was cleared.
  bool ClearLog();
  // "Find...": "Not implemented yet!".
  void Find();
  // "Save Log...": writes the log text to path (created or emptied), without a NUL. A
  // file that cannot be written gives a message box with the reason and false.
  bool SaveLog(const std::string& path);

  // "Ping HeadPC" (ping -c 4 -- ADDRESS, below-normal priority) and "Telnet HeadPC"
  // (telnet -- ADDRESS) of head 0 (first) or 1 (second). False when nothing was started.
  bool PingHead(int head);
  bool TelnetHead(int head);
  // "Show IPConfig": the program table's "ipconfig" (ip address show), below normal.
  bool ShowIPConfig();
  // Whether "Show DHCP Server Log" is available (the registry names a file).
  bool HasDhcpServerLog();
  bool ShowDhcpServerLog();

  // The About box's text: language text 1000 with the program's version text.
  std::string AboutText() const;
  // The first line of the log: language text 1000 with the version text and "\n\n".
  std::string StartupText() const;

  // "Heads\FirstHead\HeadPC\" for head 0, "Heads\SecondHead\HeadPC\" for head 1.
  static std::string HeadPCKey(int head);
  // The head PC's checked address (601 reported and nullopt when missing or no address).
  std::optional<std::string> ReadHeadAddress(int head);
  // The DHCP server log's Linux path, made safe to pass to a viewer ("./" before a
  // relative path); nullopt without the registry value.
  std::optional<std::string> DhcpServerLogPath();
  // text with its first "%s" replaced by argument ("%%" read as "%"); the only format
  // used on language texts, which come from a file.
  static std::string FormatText(const std::string& text, const std::string& argument);

 private:
  bool StartOnHead(int head, const char* program, const char* title, platform::Priority priority);

  MessageBoxInterface& messageBox_;
  ProcessStarter& starter_;
  ErrorList& list_;
  LanguageDll texts_;
  std::string versionText_;
  std::string logText_;
  std::atomic<bool> newLines_{false};
  int rebuilds_ = 0;
};
