#include "app/guilink/LoopbackPeer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(LoopbackPeerTest, OnlyThisComputersAddressesAreLoopback) {
  struct Case {
    std::string address;
    bool loopback;
  };
  const std::vector<Case> cases{
      {"127.0.0.1", true},         {"127.1.2.3", true},        {"127.255.255.255", true},
      {"::1", true},               {"0:0:0:0:0:0:0:1", true},  {"::FFFF:127.0.0.1", true},
      {"::ffff:7f00:1", true},     {"0::1", true},
      {"", false},                 {"10.0.0.127", false},      {"128.0.0.1", false},
      {"192.168.1.20", false},     {"localhost", false},       {"127.0.0.1.5", false},
      {"127.0.0", false},          {"127.0.0.256", false},     {"0127.0.0.1", false},
      {"127.0.0.1 ", false},       {" 127.0.0.1", false},      {"::2", false},
      {"::", false},               {"1::1", false},            {"::ffff:10.0.0.1", false},
      {"fe80::1", false},          {"::1::", false},           {":::1", false},
      {"::ffff:127.0.0.1.1", false}, {"1:2:3:4:5:6:7:8:9", false}, {"::12345", false},
  };
  for (const Case& c : cases) EXPECT_EQ(guilink::IsLoopbackPeer(c.address), c.loopback) << '"' << c.address << '"';
}

TEST(LoopbackPeerTest, ThePasswordNameComparesWithoutCase) {
  EXPECT_TRUE(guilink::IsDatabasePasswordName("DatabasePassword"));
  EXPECT_TRUE(guilink::IsDatabasePasswordName("DATABASEPASSWORD"));
  EXPECT_FALSE(guilink::IsDatabasePasswordName("DatabasePassword2"));
  EXPECT_FALSE(guilink::IsDatabasePasswordName(""));
}

}  // namespace
