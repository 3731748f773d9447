// ProjectorHw: the only object that talks to the formatter board of one exposure head.
// It owns the head's FormatterLanClient, opens and closes the connection, keeps the two
// memory banks of the board apart (the host writes one while the board exposes from the
// other), uploads image data, instruction lists and overlays, starts and stops exposures
// and internal triggers, reads counters and temperatures, shows still images, runs memory
// and speed tests, logs the board's messages on a receiver thread of its own and records
// lamp values in "Lamp.log".
//
// Settings: key kRegistryRootKey + "Heads\" + HeadUnitKeyName(head) + "Projector\" (see
// the constructor). "IsActive[bool]" 0 makes the head simulated: every hardware operation
// succeeds at once without traffic, uploads still advance the write addresses.
//
// Bank model: bank b at offset o is SDRAM bank b, offset o on a type-3 board and DDR
// address b x bank size + o on a type-4 board. Each upload into a bank advances its write
// address by the size rounded up to 128 bytes. StartAt makes the other bank the write bank,
// resets its write address and signals the bank-change event; uploads into the bank that is
// not the write bank are refused (0 taken) unless forced.
//
// Connection: Connect opens and checks the board. Every receive on the board's
// connections is bounded; when the client finds its stream broken (time-out, end of
// connection, reply out of step) it closes, the head counts as not connected, and the next
// upload or start connects again (once). An active head that stays unconnected fails
// uploads (Error 3859 thrown) and starts (StartAt false) instead of taking data nowhere.
//
// Failures are Error objects (reported on construction); where the operation says
// "thrown", they are thrown by value.
//
// Threads: uploads come from the projector update thread, starts and counters from its
// command thread, still images and service commands from GUI command threads, temperatures
// from the temperature sensor, messages on the receiver thread. All client traffic runs
// under the access mutex; the bank state under the write mutex; lock order write mutex
// before access mutex. LoadData waits for ContinueUpdate with the write mutex released.
// Destroy only after the update and command threads have stopped calling; a LoadData that
// waits in a pause is released by the destructor (it returns 0) before the object goes.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/JobIDContainer.h"
#include "exposure_hw/FormatterLanClient.h"
#include "exposure_hw/FormatterRecords.h"
#include "exposure_hw/FormatterStartData.h"
#include "platform/Event.h"
#include "platform/Thread.h"

class ProjectorHw : public JobIDContainer {
 public:
  static constexpr uint32_t kDefaultRamsize = 0x1000000;
  static constexpr uint32_t kDefaultUploadBlockSize = 0x6000;
  static constexpr uint32_t kDefaultVerifyBlockSize = 2048;
  static constexpr uint32_t kUnlimitedSpace = 0x7FFFFFFF;
  static constexpr int kNoValidBank = 4;

  // Reads the head's settings (missing values: 402 WARNING with key and value name, the
  // default written back), makes the locks and events and, when the head is active,
  // starts the receiver thread. Throws 3801 FATAL "ProjectorHw() <head>: Formatter not
  // initialized" when "IsActive[bool]" or "IP-Address" is missing or the address is not a
  // dotted IPv4 address (each reported as 1109 FATAL first), or the thread cannot start.
  //
  // Values: "FormatterRamsize" (0x1000000, bounded 0x1000000..0x8000000), "LogActivity[bool]"
  // (0), "LookForAsyncErrorMessages[bool]" (1), "VerifyInstructionUpload[bool]" (0),
  // "VerifyBlockSize" (2048, bounded 1024..0x100000), "UploadBlockSize" (0x6000; 0: no
  // limit), "IsActive[bool]" (no default), "IP-Address" (no default; read when active);
  // the board's ports "CommandPort" (9000), "DataPort" (9001), "MessagePort" (9004) and
  // the receive bounds "CommandTimeout[ms]" (5000), "DataTimeout[ms]" (10000),
  // "MessageTimeout[ms]" (5000), each bounded to 100..600000. At each Connect:
  // "ResetDuringConnect[bool]", "MemoryTest[bool]", "PerformanceTest[bool]" (0).
  explicit ProjectorHw(int head);
  // Releases a paused LoadData, ends the receiver thread and disconnects. Failures are
  // reported as 3821 WARNING "<head> ~ProjectorHw()".
  ~ProjectorHw() override;
  ProjectorHw(const ProjectorHw&) = delete;
  ProjectorHw& operator=(const ProjectorHw&) = delete;

  // Opens the board, reads type, memory size and versions, writes the version stamp to the
  // root value "Version FormatterLoad FirstHead" (or "...SecondHead" for head 1), stops a
  // board that still runs and runs the memory and speed tests when asked. Failures are
  // reported (3801, 3821) and end in the catch report; IsConnected tells the outcome.
  void Connect();
  // Stops the exposure and closes with the close command.
  void Disconnect();
  // Sends the logic clear command (level 3) and closes; the next upload reconnects.
  void RestartFormatter();

  // One bank write through the client; 0 ok, else the client's code (1 for a bank above 1
  // or an unknown board type). The caller holds the access mutex or accepts interleaving.
  int WriteToMemory(int bank, uint32_t offset, uint32_t size, const uint8_t* data);
  // Uploads at most "UploadBlockSize" bytes of data at the bank's write address and returns
  // the bytes taken (0: paused and released by the destructor, or the bank is not the write
  // bank and force is false). Throws 3814 for null data, 3810 for a size not a multiple of
  // 8, 3859 when the transfer fails or an active board cannot be connected.
  uint32_t LoadData(int bank, const uint8_t* data, uint32_t size, bool force, bool log);
  // Uploads an instruction list (type 4: an address list with its end mark; type 3: the
  // records) through LoadData; returns the entries taken. Throws as LoadData.
  uint32_t LoadInstructions(int bank, const KZ_INSTRUCTION* list, uint32_t count, bool force);
  void LoadOverlay(const uint8_t* data, uint32_t address, uint32_t size);
  // Switches the write bank and starts the record on the board. True when the start went
  // out (or the head is simulated); false, reported, when it failed or an active board is
  // not connected.
  bool StartAt(const FORMATTERSTARTDATA& start, bool endless);
  void StartTriggers(uint32_t high, uint32_t low, uint32_t count);
  void StopTriggers();
  bool GetExecutedTriggers(uint32_t& processed, uint32_t& received, uint32_t& mostMissedInRow);
  void ReadTriggerCounts(uint32_t& processed, uint32_t& received);
  bool IsExposing();
  bool IsIdle();
  void Stop(bool wait);
  void DirectClear();
  void ShowStillImage(const uint8_t* image);

  uint32_t GetFreeWriteSpace(int bank, bool force);
  int GetWriteBank();
  void SetWriteAdress(int bank, uint32_t offset);
  void PauseUpdate();
  void ContinueUpdate();
  // The event StartAt signals on a bank switch (owned by the caller; null: no switching).
  void SetBankChangeEvent(platform::Event* event);
  // An event that also ends a LoadData held in a pause (the projector API's update cancel
  // request; owned by the caller; null: none). That LoadData returns 0 and sets the event
  // again, so the caller's own cancel check sees it: a cancelled exposure never leaves its
  // update thread waiting for a ContinueUpdate that will not come.
  void SetPauseCancelEvent(platform::Event* event);

  bool IsNewFormatter();
  double GetTemperature(int sensor);
  void LogTemperature();
  bool TestMemory(uint8_t pattern);
  bool PerformanceTest();
  void ExecuteCommand(int code);
  int GetLastFormatterError();
  std::string GetFormatterErrorText(int code);

  // State for the projector API and tests.
  bool IsSimulated() const { return simulated_; }
  bool IsConnected() const;
  // Connections to the board found broken so far: a strip during which it grew was not
  // seen through by the board as started.
  uint32_t ConnectionLosses() const { return connectionLosses_.load(); }
  int Head() const { return head_; }
  int FormatterType();
  uint32_t GetBankSize();  // bytes per bank
  uint32_t GetWriteAddress(int bank);
  uint32_t GetStartAddress();
  int GetBankSwitchFlag();
  bool IsPaused() const;
  // LoadData calls waiting in a pause right now.
  int PausedUploads() const;

 private:
  struct Shared;
  class WaiterCount;

  void ReadSettings();
  uint32_t ReadSetting(const char* name, uint32_t defaultValue, uint32_t minimum, uint32_t maximum,
                       bool bounded);
  void ConnectBoard();
  void RunConnectTests();
  void MarkDisconnected();
  int Checked(int rc);
  bool EnsureConnected();
  void RequireBoard(const char* function);
  // Inside a catch handler: reports 3821 for function, an Error or a system error.
  // ThreadExit passes.
  void ReportCatch(const char* function);
  void WriteActivityLog(const uint8_t* data, uint32_t size);
  std::string HeadText() const { return headText_; }
  FormatterLanClient& Client();
  static int ReceiverThread(std::shared_ptr<Shared> shared);

  int head_;
  std::string headText_;   // "FirstHead\" or "SecondHead\"
  std::string key_;        // the head's Projector key
  bool simulated_ = true;
  bool logActivity_ = false;
  int activityLogCounter_ = 0;
  bool wantConnected_ = false;  // Connect was called and no Disconnect since
  std::string uniqueName_;
  std::string accessMutexName_;
  std::string writeMutexName_;
  std::recursive_mutex accessMutex_;
  std::recursive_mutex writeMutex_;
  platform::Event* bankChangeEvent_ = nullptr;
  platform::Event* pauseCancelEvent_ = nullptr;
  int writeBank_ = 0;
  uint32_t writeAddress_[2] = {0, 0};
  std::string ipAddress_;
  // Written at Connect under the access mutex, read under either mutex: atomic, so the
  // write-mutex holders need not take the access mutex (lock order).
  std::atomic<int> formatterType_{0};
  uint32_t startAddress_ = 0;
  int bankSwitchFlag_ = 0;
  bool verifyInstructions_ = false;
  std::atomic<uint32_t> bankSize_{kDefaultRamsize};
  uint32_t uploadBlockSize_ = kDefaultUploadBlockSize;
  uint32_t verifyBlockSize_ = kDefaultVerifyBlockSize;
  std::atomic<bool> newFormatter_{false};
  std::atomic<uint32_t> connectionLosses_{0};
  bool logBoardMessages_ = true;
  FormatterLanSettings lanSettings_;
  std::shared_ptr<Shared> shared_;  // what the receiver thread and paused loaders share
  std::unique_ptr<platform::Thread> receiver_;
};
