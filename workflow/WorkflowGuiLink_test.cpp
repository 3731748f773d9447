// The hot-folder manager as the program makes it, reached through real GUI connections:
// every Init makes one, status polls answer, folders come and go by GUI command, files
// reach the lists. Also run under ThreadSanitizer (ORVIX_CONCURRENCY_TEST): two
// connections, files arriving, followed jobs and an exporter deleted while they run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/RegistryAccess.h"
#include "platform/Deadline.h"
#include "platform/Directory.h"
#include "platform/DrivePacer.h"
#include "platform/Registry.h"
#include "tests/support/LinkHarness.h"
#include "workflow/JXFWorkflow.h"
#include "workflow/WorkflowManager.h"

namespace {

namespace fs = std::filesystem;

const std::string kKey = std::string(kRegistryRootKey) + "Workflow\\";

LinkHarness::Config Config() {
  LinkHarness::Config config;
  config.withWorkflowManager = false;
  config.meterStartDelayMs = 3'600'000'000;
  return config;
}

class WorkflowLinkTest : public ::testing::Test {
 protected:
  WorkflowLinkTest() : h(Config()) {
    pacer = std::make_unique<platform::SteppingDrivePacer>(h.Env().Clock());
    hot = h.Env().Dir() + "/hot";
    fs::create_directories(hot);
    platform::CanonicalPath(hot, hot);
    RegistryAccess reg;
    reg.WriteDword(kKey, "FileListUpdateIntervall[s]", 5);
    reg.WriteDword(kKey, "WorkflowDelay[sec]", 0);
    std::string roots = hot + '\0' + '\0';
    platform::RegistryStore::Default()->SetValue(platform::Hive::LocalMachine, kKey, "HotFolderRoots",
                                                 platform::REG_MULTI_SZ, roots);
    const std::string jxf = kKey + "JXF\\";
    reg.WriteDword(jxf, "IsActive[bool]", 1);
    reg.WriteString(jxf, "DeviceStatusPath", hot);
    reg.WriteDword(jxf, "DeviceStatusUpdateIntervall[s]", 1);
    reg.WriteDword(jxf, "JobStatusUpdateIntervall[s]", 1);
    reg.WriteString(jxf, "JobStatusPath", "");
    h.Factory().SetWorkflowManagerBuilder([this]() -> std::unique_ptr<WorkflowManagerInterface> {
      WorkflowManager::Options options;
      options.context.pacer = pacer.get();
      // As the program does: the coordinator outlives the manager it deletes.
      Kommunikator* coordinator = &h.K();
      options.context.machine = [coordinator] { return coordinator->GetMachine(); };
      options.context.computerName = "link-test";
      return std::make_unique<WorkflowManager>(std::move(options));
    });
  }

  static guiclient::Reply Ask(guiclient::Client& client, int32_t code, std::vector<std::string> elements = {}) {
    static std::atomic<int32_t> msgID{0};
    guiclient::Message m;
    m.msgID = ++msgID;
    m.code = code;
    m.elements = std::move(elements);
    std::string error;
    std::optional<guiclient::Reply> reply = client.Request(m, &error);
    EXPECT_TRUE(reply) << code << ": " << error;
    return reply ? *reply : guiclient::Reply{};
  }
  static bool Lists(const guiclient::Reply& reply, const std::string& name) {
    return std::find(reply.elements.begin(), reply.elements.end(), name) != reply.elements.end();
  }
  static void Touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "";
  }

  // Before the harness, so the manager inside its coordinator ends before the pacer.
  std::unique_ptr<platform::SteppingDrivePacer> pacer;
  LinkHarness h;
  std::string hot;
};

TEST_F(WorkflowLinkTest, FilesInHotFoldersReachTheGuiLists) {
  std::unique_ptr<guiclient::Client> gui = h.Connect();
  ASSERT_TRUE(gui);
  EXPECT_EQ(Ask(*gui, 5000).code, 5043) << "no status before Init";
  ASSERT_TRUE(h.K().Init());
  ASSERT_TRUE(h.K().GetWorkflowManager());
  EXPECT_NE(Ask(*gui, 5000).code, 5043);

  Ask(*gui, 2200, {hot, "tif", "2", ""});
  const std::string file = hot + "/later/sub/plate.tif";
  Touch(file);
  platform::Deadline deadline(10000);
  guiclient::Reply fresh;
  while (!deadline.Expired()) {
    Ask(*gui, 5000);
    fresh = Ask(*gui, 6230);
    if (Lists(fresh, file)) break;
  }
  EXPECT_TRUE(Lists(fresh, file));
  EXPECT_FALSE(Lists(Ask(*gui, 6230), file)) << "handed out once";
  EXPECT_TRUE(Lists(Ask(*gui, 6220), file));

  fs::remove(file);
  guiclient::Reply gone;
  while (!deadline.Expired()) {
    Ask(*gui, 5000);
    gone = Ask(*gui, 6240);
    if (Lists(gone, file)) break;
  }
  EXPECT_TRUE(Lists(gone, file));
  EXPECT_FALSE(Lists(Ask(*gui, 6240), file));

  Touch(hot + "/second.tif");
  while (!deadline.Expired() && !Lists(Ask(*gui, 6220), hot + "/second.tif")) Ask(*gui, 5000);
  Ask(*gui, 2211);
  EXPECT_EQ(Ask(*gui, 6220).count, 0);

  // A new Init makes a new manager; the old one is gone by then.
  ASSERT_TRUE(h.K().Init());
  EXPECT_NE(Ask(*gui, 5000).code, 5043);
}

TEST_F(WorkflowLinkTest, ConnectionsFilesAndFollowedJobsTogether) {
  const int threadsBefore = platform::Thread::LiveCount();
  ASSERT_TRUE(h.K().Init());
  std::atomic<bool> stop{false};
  std::vector<std::thread> guis;
  for (int g = 0; g < 2; ++g) {
    guis.emplace_back([&, g] {
      std::unique_ptr<guiclient::Client> gui = h.Connect(g);
      if (!gui) return;
      for (int i = 0; i < 4; ++i) Ask(*gui, 2200, {hot + "/f" + std::to_string(i), "tif", "2", "XML"});
      while (!stop) {
        Ask(*gui, 5000);
        Ask(*gui, g == 0 ? 6220 : 6230);
      }
    });
  }
  for (int i = 0; i < 4; ++i) fs::create_directories(hot + "/f" + std::to_string(i));
  for (int n = 0; n < 20; ++n) Touch(hot + "/f" + std::to_string(n % 4) + "/job" + std::to_string(n) + ".tif");
  platform::Deadline deadline(15000);
  while (JXFWorkflow::FollowedJobs() < 20 && !deadline.Expired()) platform::SleepMs(2, false);
  EXPECT_EQ(JXFWorkflow::FollowedJobs(), 20u);
  h.K().DeleteFolder(hot + "/f0");  // its exporter goes while its jobs' threads run
  for (int n = 0; n < 20; n += 3) fs::remove(hot + "/f" + std::to_string(n % 4) + "/job" + std::to_string(n) + ".tif");
  platform::SleepMs(50, false);
  stop = true;
  for (std::thread& t : guis) t.join();
  h.ReleaseKommunikator();
  EXPECT_EQ(JXFWorkflow::FollowedJobs(), 0u);
  EXPECT_FALSE(WorkflowManager::Exists());
  platform::Deadline end(5000);
  while (platform::Thread::LiveCount() > threadsBefore && !end.Expired()) platform::SleepMs(2, false);
  EXPECT_LE(platform::Thread::LiveCount(), threadsBefore) << "no thread outlives the manager";
}

}  // namespace
