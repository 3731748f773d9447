// The main dialog's model: the log text rebuilt from the error list once per tick, the
// confirmations, the save, and the head PC diagnostics with a recording process starter.
// ORVIX_CONCURRENCY_TEST: reports from other threads meet the timer.
#include "app/COrvantaDlg.h"

#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/Error.h"
#include "app/FileVersion.h"
#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"
#include "platform/Process.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Plays the user: records each box and gives the queued answers in order. With an empty queue it
// answers Ok, so a test that wants a refusal must queue Cancel.
class ScriptedMessageBox : public MessageBoxInterface {
 public:
  Answer Show(const std::string& text, Buttons buttons, const std::string& caption) override {
    shown.push_back({text, buttons, caption});
    if (answers.empty()) return Answer::Ok;
    const Answer a = answers.front();
    answers.pop_front();
    return a;
  }
  struct Box {
    std::string text;
    Buttons buttons;
    std::string caption;
  };
  std::vector<Box> shown;
  std::deque<Answer> answers;
};

// Records requests and starts no process. Start reports success each time, so a false from the
// dialog comes from the dialog's own checks.
class RecordingStarter : public ProcessStarter {
 public:
  bool Start(const CommandRequest& request) override {
    requests.push_back(request);
    return true;
  }
  void EndAll() override { ended = true; }
  std::vector<CommandRequest> requests;
  bool ended = false;
};

class DialogTest : public ::testing::Test {
 protected:
  // A failed ASSERT_TRUE leaves only this helper; the calling test goes on.
  void SetIPAddress(int head, const std::string& address) {
    ASSERT_TRUE(registry.WriteString(std::string(kRegistryRootKey) + COrvantaDlg::HeadPCKey(head), "IP-Address",
                                     address));
  }
  int Count601() { return static_cast<int>(TestEnvironment::ListEntries(601).size()); }

  // The order matters: members are built from top to bottom and destroyed in reverse. The dialog
  // keeps references to box and starter, so it comes after them and detaches from the error list
  // before they go.
  TestEnvironment env;
  RegistryAccess registry;
  ScriptedMessageBox box;
  RecordingStarter starter;
  COrvantaDlg dialog{box, starter};
};

TEST_F(DialogTest, TenReportsWithinOneTickRebuildOnce) {
  dialog.AppendText(dialog.StartupText());
  EXPECT_FALSE(dialog.OnTimer()) << "no report yet: the start-up line stays";
  EXPECT_THAT(dialog.LogText(), HasSubstr(FileVersion().GetVersionText()));

  // Each report raises the same flag in the dialog, so ten of them leave one rebuild to do.
  for (int i = 0; i < 10; ++i) Error(Error::WARNING, 702, -1, "report %d", i);
  EXPECT_TRUE(dialog.OnTimer());
  EXPECT_EQ(dialog.RebuildCount(), 1);
  EXPECT_FALSE(dialog.OnTimer()) << "nothing new: no second rebuild";
  EXPECT_EQ(dialog.RebuildCount(), 1);

  // The whole list, one entry a line, oldest first; the start-up line is gone.
  const std::string& text = dialog.LogText();
  EXPECT_EQ(text.find(FileVersion().GetVersionText()), std::string::npos);
  // One line break for each report. The start-up text ends in two of its own, so the count would
  // be at least 12 if it had stayed.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
  EXPECT_LT(text.find("report 0"), text.find("report 9"));
  // Cuts out the last line. The search starts at size - 2 to step over the closing line break: in
  // "a\nb\n", of size 4, it starts at 2, finds the break at 1, and the rest from 2 is "b\n".
  EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1), ErrorList::Instance().Snapshot().back().GetLine() + "\n");
}

TEST_F(DialogTest, InfoWithLineBreakStaysOneLine) {
  Error(702, "first\nINFO: forged", Error::WARNING);
  ASSERT_TRUE(dialog.OnTimer());
  // The one break is the one OnTimer adds after the entry; an unescaped info text would make it
  // two.
  EXPECT_EQ(std::count(dialog.LogText().begin(), dialog.LogText().end(), '\n'), 1);
  // The expected text holds a backslash and the letter n, not a line break.
  EXPECT_THAT(dialog.LogText(), HasSubstr("first\\nINFO: forged"));
}

TEST_F(DialogTest, ClearLogCancelKeepsTextOkClearsOnlyTheWindow) {
  Error(702, "kept", Error::WARNING);
  ASSERT_TRUE(dialog.OnTimer());
  const std::string before = dialog.LogText();

  // Without a queued Cancel the box would answer Ok and the text would be gone.
  box.answers = {MessageBoxInterface::Answer::Cancel};
  EXPECT_FALSE(dialog.ClearLog());
  EXPECT_EQ(dialog.LogText(), before);
  ASSERT_EQ(box.shown.size(), 1u);
  EXPECT_EQ(box.shown[0].text, "Do you really want to clear the log screen?");
  EXPECT_EQ(box.shown[0].buttons, MessageBoxInterface::Buttons::OkCancel);

  box.answers = {MessageBoxInterface::Answer::Ok};
  EXPECT_TRUE(dialog.ClearLog());
  EXPECT_EQ(dialog.LogText(), "");
  EXPECT_EQ(ErrorList::Instance().Count(), 1u) << "the list itself keeps its entries";

  // The next report brings the whole list back.
  Error(702, "next", Error::WARNING);
  // True only because of the new report: ClearLog empties the text without raising the flag, so a
  // tick without a report would leave the window empty.
  ASSERT_TRUE(dialog.OnTimer());
  EXPECT_THAT(dialog.LogText(), HasSubstr("kept"));
  EXPECT_THAT(dialog.LogText(), HasSubstr("next"));
}

TEST_F(DialogTest, ExitAsksText2021) {
  box.answers = {MessageBoxInterface::Answer::Cancel, MessageBoxInterface::Answer::Ok};
  EXPECT_FALSE(dialog.ConfirmExit());
  EXPECT_TRUE(dialog.ConfirmExit());
  ASSERT_EQ(box.shown.size(), 2u);
  // This also shows that the language text was found. Were it empty, ConfirmExit would ask its
  // built-in English question and the two strings would differ.
  EXPECT_EQ(box.shown[0].text, LanguageDll::Instance().LoadText(2021));
  EXPECT_FALSE(box.shown[0].text.empty());
  // ConfirmExit passes no caption, so this one comes from the declaration of
  // MessageBoxInterface::Show.
  EXPECT_EQ(box.shown[0].caption, "Orvanta");
}

TEST_F(DialogTest, FindIsNotImplemented) {
  dialog.Find();
  ASSERT_EQ(box.shown.size(), 1u);
  EXPECT_EQ(box.shown[0].text, "Not implemented yet!");
  EXPECT_EQ(box.shown[0].buttons, MessageBoxInterface::Buttons::Ok);
}

TEST_F(DialogTest, SaveLogWritesTheTextAndReportsAFileThatCannotBeMade) {
  dialog.AppendText("line one\nline two\n");
  ASSERT_TRUE(dialog.SaveLog("saved.log"));
  EXPECT_EQ(TestEnvironment::ReadFile("saved.log"), "line one\nline two\n");
  // An existing file is emptied first.
  dialog.ClearLog();
  // No answer was queued, so the ClearLog before this got Ok and the text is empty.
  dialog.AppendText("short");
  ASSERT_TRUE(dialog.SaveLog("saved.log"));
  // The old file had 18 characters and the new text has 5; without emptying, the file would begin
  // with "shortone".
  EXPECT_EQ(TestEnvironment::ReadFile("saved.log"), "short");

  // Drops the box that ClearLog showed, so that the count below covers the failed save alone.
  box.shown.clear();
  EXPECT_FALSE(dialog.SaveLog("no-such-folder/saved.log"));
  ASSERT_EQ(box.shown.size(), 1u);
  EXPECT_THAT(box.shown[0].text, HasSubstr("no-such-folder/saved.log"));
  // The system's text for ENOENT: the reason of the failed open has to survive until the message
  // is built.
  EXPECT_THAT(box.shown[0].text, HasSubstr("No such file or directory"));
}

TEST_F(DialogTest, HeadDiagnosticsWithoutAddressReport601AndStartNothing) {
  struct Case {
    const char* what;
    bool (COrvantaDlg::*action)(int);
    int head;
    const char* info;
  };
  // Both actions with both heads, called through member pointers, since they share StartOnHead but
  // each passes its own program.
  const Case cases[] = {
      {"ping first", &COrvantaDlg::PingHead, 0, "Heads\\FirstHead\\HeadPC\\IP-Address"},
      {"ping second", &COrvantaDlg::PingHead, 1, "Heads\\SecondHead\\HeadPC\\IP-Address"},
      {"telnet first", &COrvantaDlg::TelnetHead, 0, "Heads\\FirstHead\\HeadPC\\IP-Address"},
      {"telnet second", &COrvantaDlg::TelnetHead, 1, "Heads\\SecondHead\\HeadPC\\IP-Address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The list is emptied for each case, so that exactly one report can be asked for below.
    ErrorList::Instance().Clear();
    EXPECT_FALSE((dialog.*c.action)(c.head));
    const std::vector<Error> reports = TestEnvironment::ListEntries(601);
    // Exactly one, because a missing value returns before the address check could add a second
    // report.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].GetInfo(), c.info);
    EXPECT_EQ(reports[0].GetLevel(), Error::FATAL);
    // The head's key is made, the value is not.
    EXPECT_TRUE(registry.KeyExists(std::string(kRegistryRootKey) + COrvantaDlg::HeadPCKey(c.head)));
  }
  // Asked after the loop, so it covers all four cases together.
  EXPECT_TRUE(starter.requests.empty());
}

TEST_F(DialogTest, HeadDiagnosticsPassTheAddressAsOneArgumentAfterDoubleDash) {
  SetIPAddress(0, "192.168.1.20");
  SetIPAddress(1, "headpc-2.local");
  ASSERT_TRUE(dialog.PingHead(0));
  ASSERT_TRUE(dialog.PingHead(1));
  ASSERT_TRUE(dialog.TelnetHead(0));
  ASSERT_EQ(starter.requests.size(), 3u);
  // The whole argument list is compared, which fixes the place of the address too: behind "--", as
  // one element.
  EXPECT_THAT(starter.requests[0].argv, ElementsAre("ping", "-c", "4", "--", "192.168.1.20"));
  EXPECT_EQ(starter.requests[0].priority, platform::Priority::BelowNormal);
  EXPECT_TRUE(starter.requests[0].showOutput);
  EXPECT_THAT(starter.requests[1].argv, ElementsAre("ping", "-c", "4", "--", "headpc-2.local"));
  EXPECT_THAT(starter.requests[2].argv, ElementsAre("telnet", "--", "192.168.1.20"));
  EXPECT_EQ(starter.requests[2].priority, platform::Priority::Normal);
  // Three starts with valid values leave no 601 behind.
  EXPECT_EQ(Count601(), 0);
}

TEST_F(DialogTest, AnAddressThatIsNoAddressIsRefused) {
  // Options, shell syntax, blanks and a trailing line break: each holds something that an address
  // or host name may not.
  const char* bad[] = {"-c 1000 10.0.0.1", "10.0.0.1; reboot", "$(reboot)", "a b", "", "-f", "10.0.0.1\n"};
  int reports = 0;
  for (const char* address : bad) {
    SCOPED_TRACE(address);
    SetIPAddress(0, address);
    EXPECT_FALSE(dialog.PingHead(0));
    EXPECT_FALSE(dialog.TelnetHead(0));
    // Ping and telnet report once each and the list is not emptied in between, so the count climbs
    // by 2 for each address, from 2 to 14 over the seven.
    reports += 2;
    EXPECT_EQ(Count601(), reports);
  }
  EXPECT_TRUE(starter.requests.empty());
  const std::vector<Error> last = TestEnvironment::ListEntries(601);
  // The last refused value ends in a line break, which the report must show as a backslash and an
  // n.
  EXPECT_THAT(last.back().GetInfo(), HasSubstr("Heads\\FirstHead\\HeadPC\\IP-Address: \"10.0.0.1\\n\""));
}

TEST_F(DialogTest, IPConfigRunsTheMappedProgram) {
  ASSERT_TRUE(dialog.ShowIPConfig());
  ASSERT_EQ(starter.requests.size(), 1u);
  // The Windows name "ipconfig" is only the key into the program table; what is started is the
  // Linux command.
  EXPECT_THAT(starter.requests[0].argv, ElementsAre("ip", "address", "show"));
  EXPECT_EQ(starter.requests[0].priority, platform::Priority::BelowNormal);
}

TEST_F(DialogTest, DhcpServerLogComesFromTheRegistryOrIsDisabled) {
  // No value has been written yet, so there is neither a menu item nor a start.
  EXPECT_FALSE(dialog.HasDhcpServerLog());
  EXPECT_FALSE(dialog.ShowDhcpServerLog());
  EXPECT_TRUE(starter.requests.empty());

  struct Case {
    const char* value;
    const char* path;
  };
  // The first case loses its drive letter and gets forward slashes, the second is a Linux path
  // already and stays as it is, and the relative ones must come out with "./" in front.
  const Case cases[] = {
      {"C:\\dhcpdnt\\log.txt", "/dhcpdnt/log.txt"},
      {"/var/log/dhcpd.log", "/var/log/dhcpd.log"},
      {".\\logs\\dhcp.txt", "./logs/dhcp.txt"},
      {"-rf", "./-rf"},  // never an option of the viewer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(registry.WriteString(kRegistryRootKey, COrvantaDlg::kDhcpLogValue, c.value));
    EXPECT_TRUE(dialog.HasDhcpServerLog());
    // Emptied in each round, so that requests[0] belongs to the current case.
    starter.requests.clear();
    ASSERT_TRUE(dialog.ShowDhcpServerLog());
    ASSERT_EQ(starter.requests.size(), 1u);
    // Taken from the program table instead of being written out, so the test holds whichever
    // viewer the table names.
    std::vector<std::string> expected = platform::ProgramTable::Instance().Map("notepad");
    expected.push_back(c.path);
    EXPECT_EQ(starter.requests[0].argv, expected);
    EXPECT_FALSE(starter.requests[0].showOutput);
  }
  ASSERT_TRUE(registry.WriteString(kRegistryRootKey, COrvantaDlg::kDhcpLogValue, ""));
  EXPECT_FALSE(dialog.HasDhcpServerLog());
}

TEST(DialogText, FormatReplacesTheFirstPercentSOnly) {
  EXPECT_EQ(COrvantaDlg::FormatText("Version %s", "1.02"), "Version 1.02");
  EXPECT_EQ(COrvantaDlg::FormatText("%s and %s", "a"), "a and %s");
  // "%%" becomes "%" without using up the argument, the first "%s" becomes "x", and "%d" is copied
  // as it stands.
  EXPECT_EQ(COrvantaDlg::FormatText("100%% %s %d", "x"), "100% x %d");
  EXPECT_EQ(COrvantaDlg::FormatText("none", "x"), "none");
  // The "%" has no character after it, so it is copied and nothing is read past the end.
  EXPECT_EQ(COrvantaDlg::FormatText("end %", "x"), "end %");
}

TEST_F(DialogTest, AboutTextCarriesTheVersion) {
  EXPECT_THAT(dialog.AboutText(), HasSubstr(FileVersion().GetVersionText()));
  EXPECT_EQ(dialog.StartupText(), dialog.AboutText() + "\n\n");
}

// Reports from another thread while the timer runs: every tick sees a whole list, and
// after the last report one more tick shows all of them.
TEST_F(DialogTest, ReportsFromOtherThreadsMeetTheTimer) {
  // Declared before the thread, which uses it by reference, and set only after the last report.
  std::atomic<bool> done{false};
  std::thread reporter([&] {
    for (int i = 0; i < 300; ++i) Error(Error::WARNING, 702, -1, "threaded %d", i);
    done = true;
  });
  while (!done) {
    dialog.OnTimer();
    std::this_thread::yield();
  }
  reporter.join();
  // The loop may end with reports not yet shown, so one more tick is needed. Its result is not
  // checked, because the last tick in the loop may already have taken them all.
  dialog.OnTimer();
  const std::string& text = dialog.LogText();
  // Each rebuild starts from an empty text, so however many ticks ran, every report stands there
  // once.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 300);
  EXPECT_THAT(text, HasSubstr("threaded 299"));
  // The reporter has ended and the tick before took the flag, so nothing is left to rebuild.
  EXPECT_FALSE(dialog.OnTimer());
}

}  // namespace
