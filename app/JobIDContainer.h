// JobIDContainer: the ids of the job (or the two jobs of a head pair) an object is
// working on. The machine, the hardware APIs, the heads, the job allocation, the strip
// producers and the automation modules derive from it, so that every Error they report
// can carry the ids: Error(code, GetJobIDs(), info, level).
//
// A slot holding 0 is free; 0 can therefore never be stored as a real id.
// Set by the thread that drives the object's job; the ids are one atomic word, so other
// threads (the machine's health watch reports with the machine's ids) read a whole pair.
#pragma once
#include <atomic>
#include <cstdint>

struct JobIDs {
  int32_t first = 0;   // first head
  int32_t second = 0;  // second head
  bool operator==(const JobIDs&) const = default;
};

class JobIDContainer {
 public:
  JobIDContainer() = default;
  virtual ~JobIDContainer();

  // Both slots free.
  virtual void ResetJobIDs();
  // Stores id in the first free slot and returns true; false, changing nothing, when
  // both slots are in use.
  virtual bool AddJobID(int32_t id);
  // ResetJobIDs (through the virtual call, so an override runs), then id in the first slot.
  virtual bool SetJobID(int32_t id);
  // The two ids (first, second).
  virtual JobIDs GetJobIDs() const;
  // The first id.
  virtual int32_t GetJobID() const;

 protected:
  // first in the low, second in the high 32 bits (a word every build keeps lock-free).
  std::atomic<uint64_t> jobIDs_{0};
};
