// EcoDrive03: an EcoDrive 03 positioning drive reached over the Interbus PCP channel at
// its communication reference ("PCPAdress"). Reads go out with the master's
// SendServiceMessage and come back through ReceiveMessage; writes go out with
// SendMessage and are confirmed through WaitConfirmation:
//   read  0x0081 (cr, index, 0x0A00)            -> (cr, 0, length, data words...)
//   write 0x0082 (cr, index, 0x0A00 | length, data words...)
// A 32-bit value travels as its high word and then its low word; positions are drive
// units of 1/10000 and signed, so a drive below its zero reads as a negative position.
//
// Construction initialises the PCP connection (CRL loads 240 at 14 and 16, initiate);
// when the drive does not answer it reports "Init PCP communication failed." (2029
// DEBUG) and the object stays: its first access initiates again. Every operation holds
// the process-wide PCP lock for its exchanges and first ensures the connection
// (Interbus::EnsurePcpConnection, which reports its Error 11). Failures, that one
// included, throw Error 2029 DEBUG with the operation's text; GetVersionText answers
// the empty text instead.
//
// The target table is read from the drive at the first GetTargetPosition and kept:
// SetTargetPosition writes the drive only. The table read stops at 64 entries, at an
// empty segment or at the first segment the drive refuses.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "fieldio/drives/EcoDriveInterface.h"
#include "fieldio/interbus/IBMessage.h"
#include "fieldio/interbus/InterbusFactory.h"
#include "fieldio/interbus/PCPModule.h"

class EcoDrive03 final : public EcoDriveInterface, public PCPModule {
 public:
  static constexpr float kScale = 10000.0f;
  static constexpr int kTableSize = 64;

  EcoDrive03(InterbusRef master, int32_t communicationReference);

  std::string GetVersionText() override;
  float GetCurrentPosition() override;
  // Presets the position: 0x2034 with the value, then the command word 0x300C with
  // 0, 3 and 0.
  bool SetCurrentPosition(float position) override;
  // An index outside 0..63 fails like a failed read.
  float GetTargetPosition(int index) override;
  bool SetTargetPosition(int index, float position) override;
  float GetMaximumPosition() override;
  bool SetMaximumPosition(float position) override;
  float GetMinimumPosition() override;
  bool SetMinimumPosition(float position) override;

  int32_t CommunicationReference() const { return communicationReference_; }

 private:
  // The master with the connection ensured; the caller holds the PCP lock. A missing
  // master or a failed initiate throws Error 2029 DEBUG with failure.
  std::shared_ptr<Interbus> Connect(const char* failure);
  // One read: the data length in bytes and the data words of the answer (as many as
  // the length needs). False when it was not sent, not answered, or the answer holds
  // fewer words than its length says.
  bool Read(Interbus& master, uint16_t index, uint16_t subindexWord, int32_t timeoutMs, size_t& length,
            std::vector<uint16_t>& words);
  // One write; 0 when confirmed, else the send's or the wait's result.
  int32_t Write(Interbus& master, uint16_t index, uint16_t lengthWord, const std::vector<uint16_t>& words,
                int32_t timeoutMs);
  float ReadPosition(uint16_t index, const char* failure);
  bool WritePosition(uint16_t index, float position, const char* failure);
  void ReadTable();
  // position x 10000 + 0.5, truncated toward zero; false when it does not fit 32 bits.
  static bool ToDriveUnits(float position, int32_t& out);

  InterbusRef master_;
  float scale_ = kScale;
  std::array<float, kTableSize> targetPositions_{};
  bool tableStale_ = true;
  const int32_t communicationReference_;
};
