// OWLANController: the machine's 1-Wire sensor network. Up to four DS2409 couplers each
// switch a branch of DS1822 thermometers and DS2450 A/D converters (lamp, micromirror,
// lens and air temperatures of the heads, the plate temperature, the lamp fans).
//
// OpenBus opens the serial adapter ("com<ComPort>"), finds the couplers and every device
// behind them (the table: branch by branch, thermometers first), sets the converters up,
// writes "logs\OWLANDevices.txt" and starts the conversion thread. The thread reads all
// sensors branch by branch, publishes the values of each complete cycle for the sensor
// objects (GetVal) and appends a line to the daily "logs\OWLANMeasurement.csv" at most
// once per "LogInterval[s]". A fault in a cycle is reported (2029) and the port closed
// and reopened; a port that does not reopen (an unplugged adapter) is reported (3201)
// and tried again at the next cycles, so the network comes back with its adapter; the
// eleventh fault without a complete cycle in between ends the thread.
// CloseBus stops the thread and closes the port; a head's lamp power cycle closes and
// reopens the bus.
//
// Settings: "Software\Corvane\Halvane\IO-Config\SensorNetwork\": "ComPort" (0..16),
// "IsActive[bool]", "LogActivity[bool]", "LogInterval[s]" (both needed when active).
// An inactive network opens nothing: sensor reads succeed without data (their defaults).
// Only one controller with an active network may exist in the process (3201).
//
// Errors: configuration 3200 (FATAL), bus and adapter 3201, bad handle 3207, device
// identity 3213, a conversion thread that does not end 3216, thread end 3217, fault
// trace 2029; levels as each operation says, DEBUG otherwise. Thrown unless said
// otherwise. The locks wait without a bound, so they never fail.
//
// Threads: OpenBus, CloseBus and the Find calls run on the machine's threads; GetVal on
// any thread. The conversion thread and the install calls meet at the bus lock (held
// around every use of the adapter, a whole cycle included); GetVal takes only the data
// lock, so a read never waits for a cycle. Lock order: bus lock, then data lock.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>
#include "fieldio/onewire/OneWireAdapterInterface.h"
#include "fieldio/onewire/OneWireKit.h"

// The waits of the network; tests shorten them.
struct OWLANTimings {
  int64_t conversionWaitMs = 1000;  // one thermometer conversion of a branch
  int64_t openRetryWaitMs = 1000;   // before the second try to open the port
  int64_t setupRetryWaitMs = 200;   // before the second converter set-up
  int64_t cycleSleepMs = 50;        // after each cycle and each fault
  int64_t deviceSleepMs = 50;       // for each further device of a branch already read
  int64_t threadEndMs = 10000;      // CloseBus waiting for the thread
};

class OWLANController {
 public:
  static constexpr const char kKey[] = "Software\\Corvane\\Halvane\\IO-Config\\SensorNetwork";
  static constexpr int kMaxDevices = 40;
  static constexpr int kMaxCouplers = 4;
  static constexpr int kMaxThermometers = 30;  // per search
  static constexpr int kMaxConverters = 10;    // per search
  static constexpr int kValueCount = 5;        // temperature, channels 1 to 4
  static constexpr float kNoValue = -99.0f;
  static constexpr uint8_t kThermometer = OneWireFamily::DS1822;
  static constexpr uint8_t kConverter = OneWireFamily::DS2450;
  static constexpr int kMaxConsecutiveFaults = 10;  // counted faults before the thread ends

  using Values = std::array<float, kValueCount>;

  struct DeviceEntry {
    OneWireRom rom{};
    OneWireRom branch{};  // the coupler whose main line reaches the device
    uint8_t type = 0;
    std::array<uint8_t, 16> control{};  // a converter's control block
    Values values{kNoValue, kNoValue, kNoValue, kNoValue, kNoValue};
    std::array<Values, 3> earlier{};    // only the temperature is kept up to date
    bool present = false;
  };

  // Reads the settings; the bus is not opened. A "ComPort" above 16 throws 3200 FATAL
  // "Invalid ComPort Registry Value"; a missing "IsActive[bool]" (and, when active,
  // "LogActivity[bool]" or "LogInterval[s]") throws 3200 FATAL naming key and value; an
  // active controller while another active one exists throws 3201 "Multiple instances".
  // A null adapter stands for a machine without one: the port never opens.
  explicit OWLANController(std::shared_ptr<OneWireAdapterInterface> adapter = nullptr,
                           OWLANTimings timings = {});
  // CloseBus when open; errors are reported, never thrown.
  virtual ~OWLANController();
  OWLANController(const OWLANController&) = delete;
  OWLANController& operator=(const OWLANController&) = delete;

  // Nothing when open. Active: initialises the access layer, opens the port (one retry
  // after a 3201 WARNING report), searches the network (four couplers are required);
  // any failure clears this controller's instance claim, closes the port and throws
  // (3201 FATAL, or the search's error). Then the device list, and the conversion
  // thread starts (also for an inactive network, where it only idles).
  void OpenBus();
  // Nothing when closed. Stops the conversion thread first (it leaves any wait at once)
  // and only then closes the port, so the port is never closed under a running cycle.
  // A thread that does not end within threadEndMs throws 3216 "Destructor: Convertthread
  // is not shutting down"; the port then stays open for it, and the next CloseBus,
  // OpenBus or the destructor waits for the thread again before closing it.
  void CloseBus();

  // The table index of a thermometer. Inactive network: -1. Otherwise, a ROM found
  // with another type throws 3213 "Wrong Sensor Type", one not found (also: every ROM
  // while the bus is closed) 3213 "ID not found", both DEBUG with handle -1.
  void FindTempSensor(const OneWireRom& rom, int& handle);
  // The table index of a converter. Inactive: handle unchanged; bus closed: -1;
  // otherwise as FindTempSensor.
  void FindADConverter(const OneWireRom& rom, int& handle);
  // The last complete cycle's values: a thermometer's temperature into values[0], a
  // converter's four channels into values[1..4]; true. Inactive network: true, values
  // untouched. Bus closed: false, untouched. No complete cycle yet, or the device not
  // present: all five -99, false. A handle outside the table throws 3207
  // "GetVal: Bad Sensor Handle".
  bool GetVal(int handle, std::span<float, kValueCount> values);

  // The readable name of a sensor ("Head1: Lamp", "Flatbed") from the "ID" values of
  // the known sensor keys under "IO-Config"; no match: the ROM text itself.
  static std::string DescribeSensor(const std::string& romText);
  // "0x" and the eight bytes as upper-case hex, in stored order.
  static std::string RomText(const OneWireRom& rom);
  // With log activity on an active network: rewrites "logs\OWLANDevices.txt" and, when
  // writeHeader or the day's CSV file is new, writes the CSV header line.
  void WriteDeviceList(bool writeHeader);

  // State, for the machine and tests.
  bool IsActive() const;
  bool IsBusOpen() const;
  // True after each complete cycle; false before the first and after a fault.
  bool IsDataValid() const;
  bool IsConvertThreadRunning() const;
  uint32_t GetPortNumber() const;
  std::string GetPortName() const;
  int GetDeviceCount() const;
  std::vector<DeviceEntry> GetDeviceTable() const;
  std::array<OneWireRom, kMaxCouplers> GetCouplers() const;

 private:
  struct Network;  // all state; shared with the conversion thread, which may outlive a close
  std::shared_ptr<Network> net_;
};
