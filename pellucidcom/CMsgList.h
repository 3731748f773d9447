// CMsgList: the queue of record entries between a thread that queues records and the
// one thread that takes them: the sender's send queue and each channel queue of the
// receiver. A lock makes each operation atomic; every Add signals an auto-reset event
// that Wait returns on.
//
// Threads: any thread may Add, Get, Clear and Count; one thread waits.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include "pellucidcom/PellucidComApi.h"
#include "pellucidcom/PellucidRecords.h"

class PELLUCIDCOM_API CMsgList {
 public:
  static constexpr size_t kUnbounded = SIZE_MAX;
  // A backlog of more than this many records is dropped by Clear(false).
  static constexpr size_t kBacklogLimit = 5;

  // maxRecords bounds the queue (Add refuses beyond it); the sender's queue is unbounded.
  explicit CMsgList(size_t maxRecords = kUnbounded);
  ~CMsgList();
  CMsgList(const CMsgList&) = delete;
  CMsgList& operator=(const CMsgList&) = delete;

  // Appends the record at the tail and signals the event. False, with nothing queued,
  // when the queue already holds maxRecords.
  bool Add(const MSGDATA& record);
  // Removes the record at the head into record. False when the queue is empty.
  bool Get(MSGDATA& record);
  // Removes every record when force is set or when more than kBacklogLimit are queued.
  void Clear(bool force);
  size_t Count() const;
  // Waits at most timeoutMs for the event of an Add since the last wait. Alertable on the
  // library's own threads: one whose exit was requested gets platform::ThreadExit (the
  // library has its own hidden copy of the platform layer, so a thread of the calling
  // program is not alerted here). True when the event came, false on time-out or failure.
  bool Wait(int64_t timeoutMs);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
