// Real sockets on loopback, with peers on other threads. ORVIX_CONCURRENCY_TEST
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/LastError.h"

namespace platform {
namespace {

using namespace std::literals;
using SteadyClock = std::chrono::steady_clock;

pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Polls (bounded) until thread tid sleeps in the kernel, so a test really hits the
// blocked state it means to end. Returns false when it never got there.
bool WaitUntilSleeping(pid_t tid) {
  auto deadline = SteadyClock::now() + 2s;
  while (SteadyClock::now() < deadline) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S') return true;
    std::this_thread::yield();
  }
  return false;
}

// A listener on an ephemeral loopback port and one accepted connection.
struct Pair {
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<TcpStream> client;
  std::unique_ptr<TcpStream> server;
};

Pair Connected() {
  Pair p;
  p.listener = TcpListener::Listen("127.0.0.1", 0);
  if (!p.listener) return p;
  p.client = TcpStream::Connect("127.0.0.1", p.listener->Port(), 2000);
  if (p.client) p.server = p.listener->Accept(2000);
  return p;
}

TEST(TcpStream, LoopbackEchoAndAddresses) {
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const uint16_t port = listener->Port();
  ASSERT_NE(port, 0);

  std::thread echo([&] {
    auto s = listener->Accept(5000);
    if (!s) return;
    char buf[256];
    for (;;) {
      int64_t n = s->Receive(buf, sizeof buf, 5000);
      if (n <= 0 || !s->SendAll(buf, static_cast<size_t>(n))) break;
    }
  });
  auto client = TcpStream::Connect("127.0.0.1", port, 2000);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->PeerAddress(), "127.0.0.1");
  EXPECT_EQ(client->PeerPort(), port);
  EXPECT_EQ(client->LocalAddress(), "127.0.0.1");
  client->SetNoDelay(true);
  const std::string message = "TEST-EOT*okKZ-EOT\0binary\xff"s;
  ASSERT_TRUE(client->SendAll(message));
  std::string back(message.size(), '\0');
  ASSERT_TRUE(client->ReceiveExact(back.data(), back.size(), 5000));
  EXPECT_EQ(back, message);
  client->Shutdown();  // the echo thread sees the end of the stream
  echo.join();
  char c;
  EXPECT_EQ(client->Receive(&c, 1, 2000), 0);
}

TEST(TcpStream, ReceiveExactAssemblesOneBytePieces) {
  Pair p = Connected();
  ASSERT_TRUE(p.server);
  const std::string message = "000000123;0000012345;body-text-KZ-EOT";
  std::thread trickle([&] {
    p.server->SetNoDelay(true);
    for (char c : message) {
      if (!p.server->SendAll(&c, 1)) return;
      std::this_thread::sleep_for(1ms);  // pacing, so the bytes travel as separate segments
    }
  });
  std::string got(message.size(), '\0');
  size_t count = 0;
  EXPECT_TRUE(p.client->ReceiveExact(got.data(), got.size(), 5000, &count));
  EXPECT_EQ(count, message.size());
  EXPECT_EQ(got, message);
  trickle.join();
}

TEST(TcpStream, ReceiveExactReportsTheShortCountAtEndOfStream) {
  Pair p = Connected();
  ASSERT_TRUE(p.server);
  ASSERT_TRUE(p.server->SendAll("abc"));
  p.server.reset();  // closes
  char buf[10];
  size_t count = 99;
  EXPECT_FALSE(p.client->ReceiveExact(buf, sizeof buf, 5000, &count));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST(TcpStream, ReceiveTimesOut) {
  Pair p = Connected();
  ASSERT_TRUE(p.server);
  char buf[4];
  auto t0 = SteadyClock::now();
  EXPECT_EQ(p.client->Receive(buf, sizeof buf, 50), -2);
  EXPECT_GE(SteadyClock::now() - t0, 45ms);
  EXPECT_LT(SteadyClock::now() - t0, 2s);

  ASSERT_TRUE(p.server->SendAll("ab"));  // half of what is asked for
  size_t count = 0;
  SetLastError(0);
  EXPECT_FALSE(p.client->ReceiveExact(buf, sizeof buf, 100, &count));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ETIMEDOUT));
}

TEST(TcpStream, ShutdownFromAnotherThreadUnblocksReceive) {
  Pair p = Connected();
  ASSERT_TRUE(p.server);
  std::promise<pid_t> tid;
  auto reader = std::async(std::launch::async, [&] {
    tid.set_value(Tid());
    char buf[16];
    return p.server->Receive(buf, sizeof buf, kInfinite);
  });
  EXPECT_TRUE(WaitUntilSleeping(tid.get_future().get()));
  auto t0 = SteadyClock::now();
  p.server->Shutdown();
  if (reader.wait_for(2s) != std::future_status::ready) {
    p.client.reset();  // let the reader go, so the failure does not hang the test
    FAIL() << "Receive still blocked after Shutdown";
  }
  EXPECT_EQ(reader.get(), 0);
  EXPECT_LT(SteadyClock::now() - t0, 2s);
  // The peer sees the end too.
  char c;
  EXPECT_EQ(p.client->Receive(&c, 1, 2000), 0);
}

TEST(TcpStream, SendToAClosedPeerFailsWithoutSigpipe) {
  Pair p = Connected();
  ASSERT_TRUE(p.server);
  p.server.reset();
  char c;
  ASSERT_EQ(p.client->Receive(&c, 1, 2000), 0);  // its FIN arrived
  // The first send may still be taken (the peer answers it with a reset); a later one fails.
  const std::string block(65536, 'x');
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) failed = !p.client->SendAll(block);
  EXPECT_TRUE(failed);
  const uint32_t err = GetLastError();
  EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << err;
}

TEST(TcpStream, ASendTimeoutEndsASendToAPeerThatStopsReading) {
  Pair p = Connected();
  ASSERT_TRUE(p.server);
  ASSERT_TRUE(p.client->SetSendTimeout(100));
  const std::string block(1 << 20, 'x');
  const auto start = SteadyClock::now();
  bool failed = false;
  for (int i = 0; i < 512 && !failed; ++i) failed = !p.client->SendAll(block);  // the buffers fill
  ASSERT_TRUE(failed) << "the peer's buffers took 512 MB";
  const uint32_t err = GetLastError();
  EXPECT_TRUE(err == EAGAIN || err == EWOULDBLOCK) << err;
  EXPECT_LT(SteadyClock::now() - start, 10s);

  // Without the bound a send waits; the peer reading again lets it finish.
  ASSERT_TRUE(p.client->SetSendTimeout(kInfinite));
  auto drain = std::async(std::launch::async, [&] {
    std::string in(1 << 20, '\0');
    size_t total = 0;
    for (int64_t n; (n = p.server->Receive(in.data(), in.size(), 5000)) > 0;) total += static_cast<size_t>(n);
    return total;  // up to the client's end of stream
  });
  EXPECT_TRUE(p.client->SendAll(block));
  p.client->Shutdown();
  EXPECT_GE(drain.get(), block.size());
}

TEST(TcpStream, FullDuplexBetweenTwoThreads) {
  Pair p = Connected();
  ASSERT_TRUE(p.server);
  constexpr size_t kSize = 4 << 20;  // well above the socket buffers: both sends block for a while
  auto pump = [](TcpStream& s, char fill) {
    std::string out(kSize, fill);
    return s.SendAll(out);
  };
  auto drain = [](TcpStream& s, char fill) {
    std::string in(kSize, '\0');
    return s.ReceiveExact(in.data(), in.size(), 10000) && in == std::string(kSize, fill);
  };
  auto a = std::async(std::launch::async, pump, std::ref(*p.client), 'a');
  auto b = std::async(std::launch::async, pump, std::ref(*p.server), 'b');
  auto c = std::async(std::launch::async, drain, std::ref(*p.server), 'a');
  EXPECT_TRUE(drain(*p.client, 'b'));
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_TRUE(c.get());
}

TEST(TcpStream, ConnectFailures) {
  uint16_t freePort;
  {
    auto l = TcpListener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l);
    freePort = l->Port();
  }
  auto t0 = SteadyClock::now();
  EXPECT_FALSE(TcpStream::Connect("127.0.0.1", freePort, 2000));
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ECONNREFUSED));
  EXPECT_LT(SteadyClock::now() - t0, 2s);

  for (const char* bad : {"-x", "a b", "1.2.3.4;rm", "", "1.2.3"}) {
    SetLastError(0);
    EXPECT_FALSE(TcpStream::Connect(bad, 80, 100)) << bad;
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(EINVAL)) << bad;
  }
}

TEST(TcpStream, ConnectGivesUpAtItsBound) {
  // A listener that never accepts: once its queue is full the kernel drops further SYNs,
  // so a connect can only end by its own bound.
  auto l = TcpListener::Listen("127.0.0.1", 0, 0);
  ASSERT_TRUE(l);
  std::vector<std::unique_ptr<TcpStream>> queued;
  bool timedOut = false;
  for (int i = 0; i < 16 && !timedOut; ++i) {
    auto t0 = SteadyClock::now();
    auto s = TcpStream::Connect("127.0.0.1", l->Port(), 200);
    EXPECT_LT(SteadyClock::now() - t0, 2s);
    if (s) {
      queued.push_back(std::move(s));
    } else {
      EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ETIMEDOUT));
      timedOut = true;
    }
  }
  EXPECT_TRUE(timedOut);
}

TEST(TcpListener, AcceptTimesOutAndShutdownUnblocksIt) {
  auto l = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto t0 = SteadyClock::now();
  EXPECT_FALSE(l->Accept(50));
  EXPECT_LT(SteadyClock::now() - t0, 2s);

  std::promise<pid_t> tid;
  auto acceptor = std::async(std::launch::async, [&] {
    tid.set_value(Tid());
    return l->Accept(kInfinite) != nullptr;
  });
  EXPECT_TRUE(WaitUntilSleeping(tid.get_future().get()));
  l->Shutdown();
  if (acceptor.wait_for(2s) != std::future_status::ready) {
    auto unblock = TcpStream::Connect("127.0.0.1", l->Port(), 2000);  // so the failure does not hang
    FAIL() << "Accept still blocked after Shutdown";
  }
  EXPECT_FALSE(acceptor.get());

  // A client waiting in the queue is not handed out after Shutdown either.
  auto c = TcpStream::Connect("127.0.0.1", l->Port(), 2000);
  EXPECT_TRUE(c);
  EXPECT_FALSE(l->Accept(kInfinite));
}

TEST(TcpListener, PortInUseFailsAndReuseAddrAllowsARestart) {
  auto l = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  const uint16_t port = l->Port();
  EXPECT_FALSE(TcpListener::Listen("127.0.0.1", port));
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(EADDRINUSE));

  {
    // The server closes first, so its side of the connection lingers in TIME_WAIT.
    auto c = TcpStream::Connect("127.0.0.1", port, 2000);
    ASSERT_TRUE(c);
    auto s = l->Accept(2000);
    ASSERT_TRUE(s);
    s.reset();
    char b;
    EXPECT_EQ(c->Receive(&b, 1, 2000), 0);
  }
  l.reset();
  auto again = TcpListener::Listen("127.0.0.1", port);
  EXPECT_TRUE(again) << "errno " << GetLastError();
}

TEST(TcpListener, BadAddressesAreRefused) {
  for (const char* bad : {"-x", "a b", "1.2.3.4;rm", "256.1.1.1"}) {
    SetLastError(0);
    EXPECT_FALSE(TcpListener::Listen(bad, 0)) << bad;
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(EINVAL)) << bad;
  }
  auto loopback = TcpListener::Listen("", 0);  // empty: loopback
  ASSERT_TRUE(loopback);
  auto c = TcpStream::Connect("localhost", loopback->Port(), 2000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->PeerAddress(), "127.0.0.1");
}

TEST(TcpStream, ShutdownWriteEndsOneDirectionOnly) {
  Pair p = Connected();
  ASSERT_TRUE(p.server);
  ASSERT_TRUE(p.server->SendAll("last words"));
  p.server->ShutdownWrite();
  char buffer[32];
  size_t got = 0;
  ASSERT_TRUE(p.client->ReceiveExact(buffer, 10, 2000, &got));
  EXPECT_EQ(std::string(buffer, got), "last words");
  EXPECT_EQ(p.client->Receive(buffer, sizeof buffer, 2000), 0) << "end of stream after the bytes";
  ASSERT_TRUE(p.client->SendAll("still heard"));
  ASSERT_TRUE(p.server->ReceiveExact(buffer, 11, 2000, &got));
  EXPECT_EQ(std::string(buffer, got), "still heard");
}

TEST(UdpSocket, RoundTripTimeoutAndTruncation) {
  auto a = UdpSocket::Open("127.0.0.1", 0);
  auto b = UdpSocket::Open("127.0.0.1", 0);
  ASSERT_TRUE(a && b);
  ASSERT_NE(a->Port(), 0);
  ASSERT_NE(b->Port(), 0);

  char buf[64];
  EXPECT_EQ(b->ReceiveFrom(buf, sizeof buf, 50), -2);

  ASSERT_TRUE(a->SendTo("127.0.0.1", b->Port(), "ping", 4));
  std::string from;
  uint16_t fromPort = 0;
  ASSERT_EQ(b->ReceiveFrom(buf, sizeof buf, 2000, &from, &fromPort), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(from, "127.0.0.1");
  EXPECT_EQ(fromPort, a->Port());

  ASSERT_TRUE(b->SendTo(from, fromPort, "pong!", 5));
  ASSERT_EQ(a->ReceiveFrom(buf, sizeof buf, 2000), 5);
  EXPECT_EQ(std::string(buf, 5), "pong!");

  ASSERT_TRUE(a->SendTo("127.0.0.1", b->Port(), "0123456789", 10));
  EXPECT_EQ(b->ReceiveFrom(buf, 4, 2000), 4);  // cut to the buffer
  EXPECT_EQ(std::string(buf, 4), "0123");

  EXPECT_FALSE(a->SendTo("1.2.3.4;rm", 9, "x", 1));
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(EINVAL));
}

TEST(UdpSocket, UnboundSocketGetsAPortOnFirstSend) {
  auto a = UdpSocket::Open();
  auto b = UdpSocket::Open("127.0.0.1", 0);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->SendTo("127.0.0.1", b->Port(), "x", 1));
  EXPECT_NE(a->Port(), 0);
  uint16_t fromPort = 0;
  char c;
  ASSERT_EQ(b->ReceiveFrom(&c, 1, 2000, nullptr, &fromPort), 1);
  EXPECT_EQ(fromPort, a->Port());
}

TEST(AddressValidation, Table) {
  struct Case {
    std::string text;
    bool address;
    bool addressOrHost;
  };
  const std::string label63(63, 'a');
  const std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const Case cases[] = {
      {"127.0.0.1", true, true},
      {"0.0.0.0", true, true},
      {"255.255.255.255", true, true},
      {"192.168.10.200", true, true},
      {"256.1.1.1", false, false},
      {"1.2.3", false, false},
      {"1.2.3.4.5", false, false},
      {"01.2.3.4", false, false},
      {"1..2.3", false, false},
      {"1.2.3.4;rm", false, false},
      {" 1.2.3.4", false, false},
      {"1.2.3.4 ", false, false},
      {"headpc1", false, true},
      {"head-pc.local", false, true},
      {"head-pc.local.", false, true},
      {"HEADPC", false, true},
      {"3com", false, true},
      {"-x", false, false},
      {"a.-x", false, false},
      {"a b", false, false},
      {"a;b", false, false},
      {"a$(id)", false, false},
      {"", false, false},
      {".", false, false},
      {"a..b", false, false},
      {".a", false, false},
      {"a_b", false, false},
      {label63, false, true},
      {label63 + "a", false, false},
      {long253, false, true},
      {long253 + "b", false, false},
      {std::string(254, 'a'), false, false},
      {"a\nb", false, false},
      {std::string("a\0b", 3), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsIPv4Address(c.text), c.address) << '"' << c.text << '"';
    EXPECT_EQ(IsAddressOrHostName(c.text), c.addressOrHost) << '"' << c.text << '"';
  }
  EXPECT_EQ(long253.size(), 253u);
}

// What counts as this computer when a peer connects: loopback and the interfaces' own
// addresses; never text that a peer could choose, like a host name.
TEST(LocalAddress, LoopbackAndInterfaceAddressesAreLocal) {
  for (const char* local : {"127.0.0.1", "127.12.0.3", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(IsLocalAddress(local)) << local;
  for (const char* remote : {"192.0.2.7", "198.51.100.1", "2001:db8::1", "::ffff:192.0.2.7", "", "localhost",
                             "127.0.0.1 ", "127.0.0", "0.0.0.0x"})
    EXPECT_FALSE(IsLocalAddress(remote)) << '"' << remote << '"';

  // Every IPv4 address of this host's interfaces, whatever the interfaces are here.
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  int checked = 0;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    EXPECT_TRUE(IsLocalAddress(text)) << text;
    ++checked;
  }
  freeifaddrs(list);
  EXPECT_GE(checked, 1);
}

}  // namespace
}  // namespace platform
