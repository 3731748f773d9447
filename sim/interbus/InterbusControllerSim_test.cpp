// The controller simulator on its own channel, with a raw client: hello, the generation-3
// command words and image functions, the DDI functions and the mailbox.
#include "sim/interbus/InterbusControllerSim.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace interbus_sim {
namespace {

// Owns one connection, and each Send on it is exactly one record, because SOCK_SEQPACKET keeps
// record boundaries. The destructor closes the socket, so a test disconnects a client by letting
// it leave scope.
class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short of the field, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // The outcome is kept for Connected(), since gtest's ASSERT macros cannot be used in a
    // constructor.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool Connected() const { return connected_; }
  // MSG_NOSIGNAL makes a send to a closed peer fail the assertion instead of ending the test
  // program with SIGPIPE. The assertion leaves only this method, so the calling test runs on.
  void Send(const std::vector<uint8_t>& record) { ASSERT_EQ(::send(fd_, record.data(), record.size(), MSG_NOSIGNAL), static_cast<ssize_t>(record.size())); }
  void Send(const std::string& text) { Send(std::vector<uint8_t>(text.begin(), text.end())); }
  // The next record, empty after 2 s.
  std::vector<uint8_t> Receive() {
    pollfd p{fd_, POLLIN, 0};
    // A closed peer also wakes poll; recv then returns 0 and the result is empty as well, so
    // callers cannot tell a timeout from a disconnect.
    if (::poll(&p, 1, 2000) <= 0) return {};
    std::vector<uint8_t> record(4096);
    const ssize_t n = ::recv(fd_, record.data(), record.size(), 0);
    record.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return record;
  }
  std::vector<uint8_t> Call(const std::vector<uint8_t>& request) {
    Send(request);
    return Receive();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Builds a driver-library request: function byte, big-endian node handle, then the payload.
// Ddi(kCloseNode, 1) gives 02 00 00 00 01.
std::vector<uint8_t> Ddi(uint8_t function, uint32_t node, std::vector<uint8_t> payload = {}) {
  std::vector<uint8_t> record{function};
  PutU32(record, node);
  record.insert(record.end(), payload.begin(), payload.end());
  return record;
}

// The result code sits in bytes 1 to 4, after the echoed function. An answer too short to hold it,
// including an empty one after a timeout, becomes 0xFFFFFFFF, which equals no DdiResult value.
uint32_t Result(const std::vector<uint8_t>& answer) { return answer.size() >= 5 ? GetU32(answer.data() + 1) : 0xFFFFFFFF; }

class InterbusControllerSimTest : public ::testing::Test {
 protected:
  InterbusControllerSimTest() {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string. The
    // fresh directory gives each test its own socket path.
    std::string pattern = (std::filesystem::temp_directory_path() / "ibsim-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    InterbusControllerSim::Options options;
    options.socketPath = dir_ + "/c.sock";
    sim = InterbusControllerSim::Start(options);
  }
  ~InterbusControllerSimTest() override {
    // The simulator goes first, so its socket is no longer in use when the directory is removed.
    sim.reset();
    std::filesystem::remove_all(dir_);
  }

  // Opens a node in mode 3 and returns its handle. A successful answer has 9 bytes: function, four
  // of result, four of handle. Any other size returns 0.
  uint32_t OpenNode(RawClient& client, const std::string& name) {
    std::vector<uint8_t> payload;
    PutU16(payload, 3);
    payload.insert(payload.end(), name.begin(), name.end());
    const std::vector<uint8_t> answer = client.Call(Ddi(kOpenNode, 0, payload));
    EXPECT_EQ(Result(answer), kDdiOk);
    return answer.size() == 9 ? GetU32(answer.data() + 5) : 0;
  }

  std::string dir_;
  std::unique_ptr<InterbusControllerSim> sim;
};

TEST_F(InterbusControllerSimTest, HelloOpensTheDeviceOnceAndNamesAreChecked) {
  ASSERT_TRUE(sim);
  // All four connections stay open to the end of the test, so the device is still held by the
  // first client when the second asks for it.
  RawClient first(sim->SocketPath()), second(sim->SocketPath()), wrong(sim->SocketPath()), junk(sim->SocketPath());
  ASSERT_TRUE(first.Connected());
  first.Send("G3 DEVICE \\IBS");
  EXPECT_EQ(first.Receive(), (std::vector<uint8_t>{kHelloOk}));
  second.Send("G3 DEVICE \\IBS");
  EXPECT_EQ(second.Receive(), (std::vector<uint8_t>{kHelloBusy}));
  wrong.Send("G3 DEVICE \\NONE");
  EXPECT_EQ(wrong.Receive(), (std::vector<uint8_t>{kHelloNoDevice}));
  junk.Send("HELLO");
  EXPECT_EQ(junk.Receive(), (std::vector<uint8_t>{kHelloInvalid}));

  // Command words are answered one record each; other records are ignored.
  first.Send(std::vector<uint8_t>{0x00, 0x01});
  // Command word 0x0001 is answered by the single reply word 0x0088.
  EXPECT_EQ(first.Receive(), (std::vector<uint8_t>{0x00, 0x88}));
  // Three bytes are not a command word, so this record gets no reply. The next Receive must
  // therefore return the answer to 0x004E, and the command list below holds two entries, not
  // three.
  first.Send(std::vector<uint8_t>{0x00, 0x4A, 0x00});
  first.Send(std::vector<uint8_t>{0x00, 0x4E});
  EXPECT_EQ(first.Receive(), (std::vector<uint8_t>{0x00, 0xE2}));
  EXPECT_EQ(sim->Generation3Commands(), (std::vector<uint16_t>{0x0001, 0x004E}));
  EXPECT_TRUE(sim->Running());
}

TEST_F(InterbusControllerSimTest, ProcessDataOfGeneration3) {
  RawClient dti(sim->SocketPath());
  dti.Send("G3 DTI \\IBS");
  ASSERT_EQ(dti.Receive(), (std::vector<uint8_t>{kHelloOk}));
  sim->SetInputWord(2, 0xA55A);
  // The length 0x0060 is 96, the whole image.
  std::vector<uint8_t> answer = dti.Call({kDtiRead, 0x00, 0x60});
  ASSERT_EQ(answer.size(), 3u + 96u);
  EXPECT_EQ(GetU16(answer.data() + 1), 96);
  // Word 2 occupies image bytes 4 and 5, high byte first, and the data starts after one status
  // byte and two count bytes.
  EXPECT_EQ(answer[3 + 4], 0xA5);
  std::vector<uint8_t> write{kDtiWrite, 0x00, 0x60};
  // Each byte holds its own offset, so output word 1, made of bytes 2 and 3, must read 0x0203.
  for (int i = 0; i < 96; ++i) write.push_back(static_cast<uint8_t>(i));
  answer = dti.Call(write);
  EXPECT_EQ(answer, (std::vector<uint8_t>{0, 0x00, 0x60}));
  EXPECT_EQ(sim->OutputWord(1), 0x0203);
  // A length that does not match the data is refused.
  answer = dti.Call({kDtiWrite, 0x00, 0x60, 0x01});
  EXPECT_EQ(answer[0], kHelloInvalid);
}

TEST_F(InterbusControllerSimTest, DdiNodesDataAndMailbox) {
  RawClient ddi(sim->SocketPath());
  ddi.Send("DDI");
  ASSERT_EQ(ddi.Receive(), (std::vector<uint8_t>{kHelloOk}));
  std::vector<uint8_t> payload;
  PutU16(payload, 1);
  const std::string name = "IBB1N0_D";
  payload.insert(payload.end(), name.begin(), name.end());
  // The same name opens in mode 3 just below, so it is the mode 1 in this payload that is refused.
  EXPECT_EQ(Result(ddi.Call(Ddi(kOpenNode, 0, payload))), kDdiAccessMode);
  const uint32_t data = OpenNode(ddi, "IBB1N0_D");
  const uint32_t mailbox = OpenNode(ddi, "IBB1N0_M");
  EXPECT_EQ(sim->OpenNodeCount(), 2);

  // Image access by byte address, inside the image only.
  EXPECT_EQ(Result(ddi.Call(Ddi(kWriteData, data, {0x00, 0x5E, 0xBE, 0xEF}))), kDdiOk);
  EXPECT_EQ(sim->OutputWord(47), 0xBEEF);
  EXPECT_EQ(Result(ddi.Call(Ddi(kWriteData, data, {0x00, 0x5F, 0xBE, 0xEF}))), kDdiRange);
  EXPECT_EQ(Result(ddi.Call(Ddi(kReadData, data, {0x00, 0x00, 0x00, 0x61}))), kDdiRange);
  // Handles are bound to the kind of node: the mailbox handle is open, yet it does not count as
  // valid for a data write.
  EXPECT_EQ(Result(ddi.Call(Ddi(kWriteData, mailbox, {0x00, 0x00, 0x01}))), kDdiInvalidHandle);

  // A request and its confirmation; an empty mailbox; a message that does not fit.
  EXPECT_EQ(Result(ddi.Call(Ddi(kReceiveMessage, mailbox, {0x04, 0x00}))), kDdiNoMessage);
  // Code 0x0710 with one parameter. The confirmation carries the code with its top bit set,
  // 0x8710, and one parameter, 0.
  EXPECT_EQ(Result(ddi.Call(Ddi(kSendMessage, mailbox, {0x07, 0x10, 0x00, 0x01, 0x00, 0x01}))), kDdiOk);
  EXPECT_EQ(ddi.Call(Ddi(kReceiveMessage, mailbox, {0x04, 0x00})),
            (std::vector<uint8_t>{kReceiveMessage, 0, 0, 0, 0, 0x87, 0x10, 0x00, 0x01, 0x00, 0x00}));
  // The count claims two parameters but only one follows.
  EXPECT_EQ(Result(ddi.Call(Ddi(kSendMessage, mailbox, {0x07, 0x10, 0x00, 0x02, 0x00, 0x01}))), kDdiBadRequest);
  // This request leaves a confirmation waiting, which the next receive cannot take because it
  // offers room for only 4 bytes.
  ddi.Call(Ddi(kSendMessage, mailbox, {0x07, 0x01, 0x00, 0x00}));
  EXPECT_EQ(Result(ddi.Call(Ddi(kReceiveMessage, mailbox, {0x00, 0x04}))), kDdiTooLong);
  EXPECT_EQ(Result(ddi.Call(Ddi(kReceiveMessage, mailbox, {0x04, 0x00}))), kDdiNoMessage);  // dropped

  // The diagnostic state follows the bus: configured and running after the start.
  const std::vector<uint8_t> state = ddi.Call(Ddi(kDiagnostic, data));
  ASSERT_EQ(state.size(), 9u);
  // The state word follows the function and the result. Comparing for equality also proves that no
  // error bit is set.
  EXPECT_EQ(GetU16(state.data() + 5), kStateRun | kStateActive);

  EXPECT_EQ(Result(ddi.Call(Ddi(kCloseNode, data))), kDdiOk);
  // The first close released the handle, so using it again is an error.
  EXPECT_EQ(Result(ddi.Call(Ddi(kCloseNode, data))), kDdiInvalidHandle);
}

TEST_F(InterbusControllerSimTest, ClosingAConnectionClosesItsNodesAndFreesTheDevice) {
  {
    RawClient ddi(sim->SocketPath());
    ddi.Send("DDI");
    ASSERT_EQ(ddi.Receive(), (std::vector<uint8_t>{kHelloOk}));
    OpenNode(ddi, "IBB1N0_M");
    RawClient device(sim->SocketPath());
    device.Send("G3 DEVICE \\IBS");
    ASSERT_EQ(device.Receive(), (std::vector<uint8_t>{kHelloOk}));
    EXPECT_TRUE(sim->DeviceOpen());
  }
  // The simulator notices the closed sockets in its own time, so the test polls for up to about
  // two seconds instead of checking at once.
  for (int i = 0; i < 2000 && (sim->OpenNodeCount() != 0 || sim->DeviceOpen()); ++i) ::usleep(1000);
  EXPECT_EQ(sim->OpenNodeCount(), 0);
  EXPECT_FALSE(sim->DeviceOpen());
}

}  // namespace
}  // namespace interbus_sim
