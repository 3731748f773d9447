// ORVIX_CONCURRENCY_TEST: run under ThreadSanitizer too.
#include "app/UserLogin.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/Error.h"
#include "app/ErrorList.h"
#include "tests/support/TestEnvironment.h"

namespace {

// Each test has its own UserLogin instead of the process-wide instance, so no user carries over
// from one test to the next.
class UserLoginTest : public ::testing::Test {
 protected:
  UserLoginTest() {
    // Login reports are MESSAGE level; let them reach the list.
    Error::SetLogMask(0xF | Error::MESSAGE);
    Error::SetGuiMask(0xF | Error::MESSAGE);
  }
  // (code, info) of the reports so far, in order.
  static std::vector<std::pair<int32_t, std::string>> Reports() {
    // Reduced to pairs so that one comparison checks codes, names, count and order together.
    std::vector<std::pair<int32_t, std::string>> out;
    for (const Error& e : ErrorList::Instance().Snapshot()) out.emplace_back(e.GetCode(), e.GetInfo());
    return out;
  }
  using Reported = std::vector<std::pair<int32_t, std::string>>;

  TestEnvironment env;
  UserLogin login;
};

TEST_F(UserLoginTest, SecondLoginLogsTheFirstUserOut) {
  EXPECT_TRUE(login.IsNoUser());
  // The level is -1 until the first login sets it.
  EXPECT_EQ(login.GetLevel(), -1);
  EXPECT_TRUE(login.ExecuteCommand(2600, "A", "3"));
  EXPECT_EQ(Reports(), (Reported{{2500, "A"}}));
  EXPECT_FALSE(login.IsNoUser());
  EXPECT_EQ(login.GetLevel(), 3);
  // Cleared so that the next comparison sees only what the second login reports.
  ErrorList::Instance().Clear();

  EXPECT_TRUE(login.ExecuteCommand(2600, "B", "7"));
  EXPECT_EQ(Reports(), (Reported{{2505, "A"}, {2500, "B"}}));
  EXPECT_EQ(login.GetUserName(), "B");
  EXPECT_EQ(login.GetLevel(), 7);
  for (const Error& e : ErrorList::Instance().Snapshot()) EXPECT_EQ(e.GetLevel(), Error::MESSAGE);
}

TEST_F(UserLoginTest, LogoutWithNobodyLoggedInReportsAnEmptyName) {
  EXPECT_TRUE(login.ExecuteCommand(2607, "", ""));
  EXPECT_EQ(Reports(), (Reported{{2505, ""}}));
  EXPECT_TRUE(login.IsNoUser());
  EXPECT_EQ(login.GetUserName(), "");

  login.ExecuteCommand(2600, "operator", "2");
  ErrorList::Instance().Clear();
  // The name sent with a logout is not used: the report carries the stored "operator".
  EXPECT_TRUE(login.ExecuteCommand(2607, "ignored", ""));
  EXPECT_EQ(Reports(), (Reported{{2505, "operator"}}));
  EXPECT_TRUE(login.IsNoUser());
  EXPECT_EQ(login.GetUserName(), "");
}

TEST_F(UserLoginTest, EmptyNameLeavesNobodyLoggedInAndLevelTextIsParsedLikeAtoi) {
  EXPECT_TRUE(login.ExecuteCommand(2600, "", "5"));
  EXPECT_EQ(Reports(), (Reported{{2500, ""}}));
  EXPECT_TRUE(login.IsNoUser());

  struct Case {
    const char* text;
    int32_t level;
  };
  // Leading blanks are skipped and parsing stops at the first character that is no digit, so "
  // 12x" gives 12; text without a number gives 0 and not an error.
  for (const Case& c : {Case{"abc", 0}, Case{"", 0}, Case{"  12x", 12}, Case{"-4", -4}}) {
    login.ExecuteCommand(2600, "u", c.text);
    EXPECT_EQ(login.GetLevel(), c.level) << c.text;
  }
}

TEST_F(UserLoginTest, UnknownCodeChangesNothing) {
  login.ExecuteCommand(2600, "A", "1");
  ErrorList::Instance().Clear();
  // 2603 lies between the login code 2600 and the logout code 2607, so this also shows that codes
  // are matched one by one and not as a range.
  EXPECT_FALSE(login.ExecuteCommand(2603, "B", "9"));
  EXPECT_EQ(Reports(), (Reported{{2029, "Unknown command in function \"UserLogin::ExecuteCommand\""}}));
  EXPECT_EQ(login.GetUserName(), "A");
  EXPECT_EQ(login.GetLevel(), 1);
}

// The GUI thread logs in and out while command threads stamp jobs with the name.
TEST_F(UserLoginTest, NameIsReadWhileAnotherThreadChangesIt) {
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      login.ExecuteCommand(2600, i % 2 ? "operator-one" : "operator-two", "1");
      // Logs out at i = 0, 7, 14 and so on, so that the reader can also meet the state without a
      // user.
      if (i % 7 == 0) login.ExecuteCommand(2607, "", "");
    }
  });
  for (int i = 0; i < 300; ++i) {
    const std::string name = login.GetUserName();
    // Which name is seen depends on timing, so the test accepts each complete value; a mixture of
    // the two names would mean that the read was not guarded.
    EXPECT_TRUE(name.empty() || name == "operator-one" || name == "operator-two") << name;
  }
  // The writer uses login by reference, so it must be joined before the fixture is destroyed.
  writer.join();
}

}  // namespace
