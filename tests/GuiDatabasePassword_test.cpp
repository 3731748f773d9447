// The database password reaches only a GUI on this computer: in the layout answer and
// the registry read for a loopback peer (over the real listeners), blanked with a
// warning for any other peer, and never in a log file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/ErrorList.h"
#include "app/Kommunikator.h"
#include "app/RegistryAccess.h"
#include "tests/support/LinkHarness.h"

namespace {

using guiclient::Message;

class GuiDatabasePasswordTest : public ::testing::Test {
 protected:
  GuiDatabasePasswordTest() {
    RegistryAccess().WriteString(kRegistryRootKey, "DatabasePassword", "s3cret");
    EXPECT_TRUE(h.K().Init());
    JOBLAYOUTSTRUCT layout;
    layout.headCount = 2;
    layout.databasePassword = "s3cret";
    h.Machine()->SetLayout(layout);
    client = h.Connect();
    ErrorList::Instance().Clear();
  }

  Message Request(int32_t code, std::vector<std::string> elements) {
    Message m;
    m.msgID = ++msgID;
    m.code = code;
    m.elements = std::move(elements);
    return m;
  }
  std::string OverSocket(const Message& m) {
    std::string error;
    auto reply = client->Request(m, &error);
    EXPECT_TRUE(reply) << error;
    return reply ? reply->raw : std::string();
  }
  std::string FromPeer(const Message& m, const std::string& peer) {
    return h.K().GetMessageProcessor().processMsg(m.Text(), peer);
  }

  LinkHarness h;
  std::unique_ptr<guiclient::Client> client;
  int32_t msgID = 300;
};

TEST_F(GuiDatabasePasswordTest, OnlyALoopbackPeerReadsThePassword) {
  const Message layout = Request(5030, {});
  const Message read = Request(5800, {kRegistryRootKey, "DatabasePassword", "1"});
  EXPECT_NE(OverSocket(layout).find("s3cret"), std::string::npos);
  EXPECT_NE(OverSocket(read).find("s3cret"), std::string::npos);
  EXPECT_EQ(LinkHarness::CountReports(2036), 0);

  for (const std::string peer : {"192.168.10.4", "10.0.0.127", "fe80::1", ""}) {
    SCOPED_TRACE(peer);
    const std::string layoutAnswer = FromPeer(layout, peer);
    EXPECT_NE(layoutAnswer.find("KZ-EOT"), std::string::npos) << "still a whole answer";
    EXPECT_EQ(layoutAnswer.find("s3cret"), std::string::npos);
    const std::string readAnswer = FromPeer(read, peer);
    EXPECT_NE(readAnswer.find("DatabasePassword"), std::string::npos);
    EXPECT_EQ(readAnswer.find("s3cret"), std::string::npos);
  }
  EXPECT_EQ(LinkHarness::CountReports(2036), 4);
  EXPECT_NE(FromPeer(layout, "127.0.0.1").find("s3cret"), std::string::npos);

  h.ReleaseKommunikator();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::current_path())) {
    if (!entry.is_regular_file() || entry.path().extension() == ".db" ||
        entry.path().string().find("registry.db") != std::string::npos)
      continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find("s3cret"), std::string::npos) << entry.path();
  }
}

}  // namespace
