// CPellucidSender: reports exposure strips to a strip viewer as UDP records. Each send
// operation only turns its arguments into one or more records (PellucidRecords.h) and
// queues them; the send thread packs up to 10 records into one datagram of at most 270
// bytes and sends it, at most one datagram about every 50 ms (a pacer sleep after each).
// Nothing is answered, retried or reported: without a socket the records are taken
// and dropped.
//
// The process's sender is GetInstance's, created on first use and kept for the life of
// the process; the process sets its destination from its settings (SetDestination).
// Other owners (a viewer's test tool, the tests) may make senders of their own.
//
// Versions: 2 from construction (27-byte records); 0 and 1 send 15-byte records with a
// check; a version whose low 4 bits are above 2 queues nothing. Channel: only its low
// 4 bits are sent (the head number). Index: for strip kinds, the stepping direction.
// Every floating-point value is truncated toward zero into a signed 32-bit value; one
// outside that range is clamped to it, NaN sends 0.
//
// Threads: every operation from any thread; the records of one call are queued one at
// a time, so they may interleave with another thread's.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include "app/Geometry.h"
#include "pellucidcom/PellucidComApi.h"
#include "pellucidcom/PellucidRecords.h"

namespace platform {
class DrivePacer;
}
namespace platform {
class Thread;
}

class PELLUCIDCOM_API CPellucidSender {
 public:
  static constexpr int64_t kSendPauseMs = 50;
  static constexpr int64_t kQueueWaitMs = 1000;
  static constexpr int64_t kEndBoundMs = 2000;

  // The process's sender, made on the first call with the destination SetDestination
  // gave (default 127.0.0.1:10666). Never deleted.
  static CPellucidSender* GetInstance();
  // Sets the destination of the process's sender: kept for the one GetInstance makes and
  // applied to it at once when it exists. address must be a dotted IPv4 address and port
  // not 0; otherwise false and nothing changes.
  static bool SetDestination(const std::string& address, uint16_t port);

  // Opens the socket and starts the send thread. A destination address that is no dotted
  // IPv4 address gives the loopback default. pacer (not owned, outlives the sender) takes
  // the pause after each datagram; null: the library's default, the process clock.
  explicit CPellucidSender(const PellucidEndpoint& destination = {}, platform::DrivePacer* pacer = nullptr);
  // Ends the send thread (bound kEndBoundMs) and closes the socket; queued records are
  // dropped. A send thread that does not end keeps what it uses.
  ~CPellucidSender();
  CPellucidSender(const CPellucidSender&) = delete;
  CPellucidSender& operator=(const CPellucidSender&) = delete;

  // The protocol version of the records made from now on.
  void SetVersion(unsigned char version);
  unsigned char GetVersion() const;

  // One 15-byte record, only when the socket exists and the version is 0 or 1.
  void Send(unsigned char channel, uint32_t id, uint32_t a, int32_t b);
  // Drops a backlog of more than 5 records first (a new job starts), then queues the job.
  void SendJob(unsigned char channel, const RECT& job, const CSize& size);
  void SendDatastrip(unsigned char channel, unsigned char index, double x, double y1, double y2, double y3,
                     double y4);
  void SendCurvestrip(unsigned char channel, unsigned char index, double p1, double p2, double p3);
  void SendSyncstrip(unsigned char channel, unsigned char index, double p1, double p2, double p3);
  void SendHeadpositionstrip(unsigned char channel, unsigned char index, double p1, double p2, double p3);
  void SendMeasurestrip(unsigned char channel, unsigned char index, double p1, double p2, double p3);
  void SendFocusFix(unsigned char channel, unsigned char index, bool fixed, double p1, double p2);
  void SendNrbTrigger(unsigned char channel, double p1, double p2, unsigned char code);
  void SendLaserMin(unsigned char channel, double p1, double p2);
  void SendLaserMax(unsigned char channel, double p1, double p2);
  void SendLaserInc(unsigned char channel, double p1, double p2);
  void SendLaserStrobe(unsigned char channel, double p1, double p2);
  void SendLaserDec(unsigned char channel, double p1, double p2);

  // The records queued and not yet taken by the send thread.
  size_t QueuedRecords() const;

  struct State;

 private:
  // Strip kinds: kind is the version-1 code of record 1031, type the version-2 type.
  void SendStrip(unsigned char channel, unsigned char index, double p1, double p2, double p3, uint32_t kind,
                 uint8_t type);
  // Trigger and laser events: code of record 1032, version-2 type.
  void SendEvent(unsigned char channel, double p1, double p2, uint32_t code, uint8_t type, int32_t v3 = 0);
  void Redirect(const PellucidEndpoint& destination);

  std::shared_ptr<State> state_;
  std::unique_ptr<platform::Thread> thread_;
};
