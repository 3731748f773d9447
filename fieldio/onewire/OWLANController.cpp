/*
 * Runs a 1-Wire network of thermometers and A/D converters behind four couplers and hands out
 * their latest readings. OpenBus opens the port, lets SearchAll build the device table and starts
 * a thread; each pass of that thread measures branch by branch into the table (RunCycle), copies
 * the results to a published area (Publish) and logs them. GetVal reads that area under a short
 * lock of its own, so it does not wait for a measurement that holds the bus for seconds. Callers
 * first turn a ROM id into a handle, the row in the table, with the Find functions. Locks are
 * taken in the order lifecycle, bus, data. An Error is reported when it is constructed, so a
 * statement that builds one without `throw` reports and carries on.
 */
#include "fieldio/onewire/OWLANController.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "app/Error.h"
#include "app/LogFile.h"
#include "app/RegistryAccess.h"
#include "fieldio/onewire/OWALayer.h"
#include "platform/Clock.h"
#include "platform/StringFormat.h"
#include "platform/Thread.h"
#include "platform/Waitable.h"

namespace {

constexpr const char kDeviceListPath[] = "logs\\OWLANDevices.txt";
constexpr const char kMeasurementPath[] = "logs\\OWLANMeasurement.csv";

// Who holds the claim of the one active network, process-wide.
struct ProcessClaim {
  // Guards `instance`, so that testing and setting it in the constructor is one step for all
  // threads.
  std::mutex initLock;
  bool instance = false;
};

// A static inside a function is built on first use, and C++ makes that thread-safe; controllers
// created during static initialisation would therefore find it ready.
ProcessClaim& Claim() {
  static ProcessClaim claim;
  return claim;
}

// For a code outside 0..20 the layer leaves `text` alone, so the result is then empty.
std::string CodeText(int32_t code) {
  std::string text;
  OWALayer::OWAGetErrorText(code, text);
  return text;
}

// Folds a to z by hand, independent of the locale. That is enough for the hex texts compared here:
// "0x2a" equals "0x2A".
bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Byte 0 first, without a prefix; RomText writes the same order in upper case with "0x" in front.
std::string LowerHex(const OneWireRom& rom) {
  return platform::StringPrintf("%02x%02x%02x%02x%02x%02x%02x%02x", rom[0], rom[1], rom[2], rom[3], rom[4], rom[5],
                                rom[6], rom[7]);
}

// Date and time as the error log prints them.
std::string TimeStamp() {
  const platform::WallTime t = platform::ToLocal(platform::GetClock().WallMs());
  return platform::StringPrintf("%02d.%02d.%04d %02d:%02d:%02d", t.day, t.month, t.year, t.hour, t.minute, t.second);
}

}  // namespace

// The whole state of a network, kept apart from the controller because the measuring thread shares
// its ownership: if that thread does not end in time, the state stays alive for it after the
// controller is gone.
struct OWLANController::Network {
  explicit Network(std::shared_ptr<OneWireAdapterInterface> adapter, OWLANTimings t)
      : owa(std::move(adapter)), timings(t) {
    owa.SetConversionWaitMs(t.conversionWaitMs);
  }

  // --- Configuration (fixed after construction) ---
  OWALayer owa;
  OWLANTimings timings;
  uint32_t portNumber = 0;
  std::string portName;
  // Without it no port is opened and no device searched; the thread still runs, with an empty
  // table.
  bool active = false;
  bool logActivity = false;
  uint32_t logIntervalS = 10;

  // --- Guarded by busLock ---
  std::recursive_mutex busLock;
  // The slot number from the layer. It can change when HandleFault reopens the port, so it is read
  // anew for each call and not kept elsewhere.
  int32_t handle = -1;
  bool portOpen = false;
  std::array<OneWireRom, kMaxCouplers> couplers{};
  // Rows 0 to deviceCount - 1 are in use. SearchAll appends coupler by coupler, so the devices of
  // a branch lie together. The row number is the handle callers hold, so rows must not move while
  // the bus is open.
  std::array<DeviceEntry, kMaxDevices> table{};
  int deviceCount = 0;
  int64_t lastLineMs = 0;

  // --- Guarded by dataLock: what GetVal reads ---
  std::mutex dataLock;
  // A copy of what callers need from the table. It changes in one step under dataLock, so a reader
  // does not see half a cycle.
  struct Published {
    int count = 0;
    std::array<uint8_t, kMaxDevices> type{};
    std::array<bool, kMaxDevices> present{};
    std::array<Values, kMaxDevices> values{};
  } published;

  // --- Flags ---
  std::atomic<bool> stop{false};
  // True from the end of a good cycle until the next fault or the end of the thread. While it is
  // false GetVal answers -99, even though older values still lie in `published`.
  std::atomic<bool> dataValid{false};
  std::atomic<bool> busOpen{false};
  // Set while this network holds the process-wide claim. Without it, ReleaseInstance could clear
  // the claim of another controller.
  std::atomic<bool> ownsInstance{false};

  // OpenBus, CloseBus and the destructor, one at a time.
  std::recursive_mutex lifecycle;
  // Stays set when a close timed out, which is how CloseBus and OpenBus know that there is still a
  // thread to wait for.
  std::unique_ptr<platform::Thread> thread;

  // The locks wait as long as it takes (a cycle holds the bus lock for seconds); they
  // cannot fail, so the lock-failure reports (3216) of the bus and data locks never occur.
  std::unique_lock<std::recursive_mutex> LockBus() { return std::unique_lock<std::recursive_mutex>(busLock); }
  std::unique_lock<std::mutex> LockData() { return std::unique_lock<std::mutex>(dataLock); }

  void ReleaseInstance() {
    if (!ownsInstance) return;
    std::lock_guard<std::mutex> lock(Claim().initLock);
    Claim().instance = false;
    ownsInstance = false;
  }

  // Table as GetVal sees it (types, presence, count); values go -99. Bus lock held.
  void PublishTable() {
    // Clears all kMaxDevices rows, not just those in use, so that no reading of an earlier table
    // is left behind a new handle.
    auto data = LockData();
    published.count = deviceCount;
    for (int i = 0; i < kMaxDevices; ++i) {
      published.type[i] = table[i].type;
      published.present[i] = table[i].present;
      published.values[i].fill(kNoValue);
    }
  }

  // Switches a coupler; false with the code when it failed.
  int32_t Switch(const OneWireRom& coupler, int32_t command) {
    uint8_t info = 0;
    return owa.OWASwitch2409(coupler, command, handle, info);
  }

  // Rebuilds the table from the bus; needs an open port. The published table is emptied first and
  // filled again at the end, so an error on the way leaves nothing published. The table itself may
  // then be partly filled; OpenBus sets the count back to 0.
  void SearchAll();
  void SetupADC(DeviceEntry& entry);
  // Measures each branch once. Both parameters are references so that they survive an exception:
  // `progress` tells how far the cycle came, `currentBranch` which coupler may still be switched
  // on.
  void RunCycle(int& progress, OneWireRom& currentBranch);
  void Publish();
  void LogMeasurement();
  void WriteDeviceList(bool writeHeader);
  static int ConvertThreadRoutine(const std::shared_ptr<Network>& self);
  void HandleFault(int progress, const OneWireRom& currentBranch, int& faults);
};

// ---------------------------------------------------------------------------- search

void OWLANController::Network::SearchAll() {
  auto bus = LockBus();
  couplers = {};
  table = {};
  deviceCount = 0;
  PublishTable();

  int32_t count = kMaxCouplers;
  int32_t r = owa.OWAGetTypeDevices(handle, couplers, OneWireFamily::DS2409, count);
  if (r != OWALayer::OWA_SUCCESS)
    throw Error(Error::DEBUG, 3201, -1, "OWAGetTypeDevices(Switches) Error Code %d: %s", r, CodeText(r).c_str());

  // A coupler that was not found has an empty id, which the switch refuses: the
  // network needs all four.
  for (const OneWireRom& coupler : couplers) {
    // All branches go off before the first one is searched. With two main lines on at once a
    // search would find the devices of both and enter them under the wrong coupler.
    r = Switch(coupler, OneWireKit::kAllLinesOff);
    if (r != OWALayer::OWA_SUCCESS)
      throw Error(Error::DEBUG, 3201, -1, "OWASwitch2409 Error Code %d: %s", r, CodeText(r).c_str());
  }

  for (const OneWireRom& coupler : couplers) {
    r = Switch(coupler, OneWireKit::kDirectOnMain);
    if (r != OWALayer::OWA_SUCCESS)
      throw Error(Error::DEBUG, 3201, -1, "OWASwitch2409 Error Code %d: %s", r, CodeText(r).c_str());

    std::array<OneWireRom, kMaxThermometers> thermometers{};
    count = kMaxThermometers;
    r = owa.OWAGetTypeDevices(handle, thermometers, OneWireFamily::DS1822, count);
    if (r != OWALayer::OWA_SUCCESS)
      throw Error(Error::DEBUG, 3201, -1, "OWAGetTypeDevices(Thermo) Error Code %d: %s", r, CodeText(r).c_str());
    // At most kMaxDevices - 1 rows are filled; the check comes before the first write, so the
    // table cannot overflow.
    if (deviceCount + count > kMaxDevices - 1) throw Error(3201, "SearchAll Too many devices", Error::DEBUG);
    for (int i = 0; i < count; ++i) {
      DeviceEntry& e = table[static_cast<size_t>(deviceCount++)];
      e.rom = thermometers[static_cast<size_t>(i)];
      e.branch = coupler;
      e.type = kThermometer;
      e.present = true;
    }

    std::array<OneWireRom, kMaxConverters> converters{};
    count = kMaxConverters;
    r = owa.OWAGetTypeDevices(handle, converters, OneWireFamily::DS2450, count);
    if (r != OWALayer::OWA_SUCCESS)
      throw Error(Error::DEBUG, 3201, -1, "OWAGetTypeDevices(ADC) Error Code %d: %s", r, CodeText(r).c_str());
    if (deviceCount + count > kMaxDevices - 1) throw Error(3201, "SearchAll Too many devices", Error::DEBUG);
    for (int i = 0; i < count; ++i) {
      DeviceEntry& e = table[static_cast<size_t>(deviceCount++)];
      e.rom = converters[static_cast<size_t>(i)];
      e.branch = coupler;
      e.type = kConverter;
      e.present = true;
      // Needs the type and branch entered just above. It ends with the branch switched off, which
      // does no harm here: the searches of this branch are finished, and the next call switches it
      // on again.
      SetupADC(e);
    }

    r = Switch(coupler, OneWireKit::kAllLinesOff);
    if (r != OWALayer::OWA_SUCCESS)
      throw Error(Error::DEBUG, 3201, -1, "OWASwitch2409 Error Code %d: %s", r, CodeText(r).c_str());
  }
  PublishTable();
}

// Switches the converter's branch on, writes its control block and switches the branch off. The
// block is kept in the entry because every later conversion passes it on to work out the volts.
// The flags 0 and 1 mean outputs off and the 5.12 V range.
void OWLANController::Network::SetupADC(DeviceEntry& entry) {
  if (!active) return;
  auto bus = LockBus();
  if (entry.type != kConverter) throw Error(3213, "Wrong Sensor Type", Error::DEBUG);
  int32_t r = Switch(entry.branch, OneWireKit::kDirectOnMain);
  if (r != OWALayer::OWA_SUCCESS)
    throw Error(Error::DEBUG, 3201, -1, "OWASwitch2409 Error Code %d: %s", r, CodeText(r).c_str());
  r = owa.OWASetupADC2450(handle, entry.rom, 0, 1, entry.control);
  if (r != OWALayer::OWA_SUCCESS) {
    // One more attempt after a pause; only the second failure ends the search.
    platform::SleepMs(timings.setupRetryWaitMs, false);
    r = owa.OWASetupADC2450(handle, entry.rom, 0, 1, entry.control);
  }
  if (r != OWALayer::OWA_SUCCESS) {
    std::string kitText;
    // Takes the newest error off the driver's stack, so a second call would return an older one or
    // 0.
    OWALayer::OWAGetKitErrorText(owa.OWAGetLastKitError(), kitText);
    throw Error(Error::DEBUG, 3201, -1, "OWASetupADC2450 Error Code %d: %s LowLevelErrorString: %s", r,
                CodeText(r).c_str(), kitText.c_str());
  }
  r = Switch(entry.branch, OneWireKit::kAllLinesOff);
  if (r != OWALayer::OWA_SUCCESS)
    throw Error(Error::DEBUG, 3201, -1, "OWASwitch2409 Error Code %d: %s", r, CodeText(r).c_str());
}

// ---------------------------------------------------------------------------- cycle

void OWLANController::Network::RunCycle(int& progress, OneWireRom& currentBranch) {
  for (int i = 0; i < deviceCount; ++i) {
    progress = i;
    const DeviceEntry& device = table[static_cast<size_t>(i)];
    // The branch was served at its first row. With three devices in rows 0 to 2, row 0 measures
    // all three, and rows 1 and 2 only pause, with the bus lock still held.
    if (device.branch == currentBranch) {
      platform::SleepMs(timings.deviceSleepMs, true);
      continue;
    }
    currentBranch = device.branch;
    const std::string branchText = OWLANController::RomText(currentBranch);

    // Row numbers, not copies, so that the readings can be written back to the table.
    std::vector<int> thermometers, converters;
    for (int j = 0; j < deviceCount; ++j) {
      progress = j;
      const DeviceEntry& e = table[static_cast<size_t>(j)];
      if (e.branch != currentBranch) continue;
      if (e.type == kThermometer) thermometers.push_back(j);
      if (e.type == kConverter) converters.push_back(j);
    }
    if (thermometers.empty() && converters.empty()) continue;

    progress = 40;
    int32_t r = Switch(currentBranch, OneWireKit::kDirectOnMain);
    if (r != OWALayer::OWA_SUCCESS)
      throw Error(Error::DEBUG, 3201, -1, "OWASwitch2409 Branch:%s Error Code %d: %s", branchText.c_str(), r,
                  CodeText(r).c_str());

    progress = 60;
    if (!thermometers.empty()) {
      std::vector<OneWireRom> roms;
      for (int j : thermometers) roms.push_back(table[static_cast<size_t>(j)].rom);
      // The layer leaves the output of an unreadable thermometer as it was, so what starts at -99
      // and is still -99 afterwards was not read. This is also why the exact comparison of floats
      // below works; the value lies outside the sensor's range.
      std::vector<float> readings(thermometers.size(), kNoValue);
      int32_t failed = 0;
      const int32_t n = static_cast<int32_t>(thermometers.size());
      r = owa.OWAConvertAndRead1822(handle, n, roms, readings, failed);
      // A conversion that failed before any read leaves every thermometer unread.
      if (r != OWALayer::OWA_SUCCESS && (r != OWALayer::OWA_1822_READ_OUT_FAILED || failed >= n))
        throw Error(Error::DEBUG, 3201, -1, "OWLAN 1822 Convert Error Branch: %s Code %d: %s", branchText.c_str(),
                    r, CodeText(r).c_str());
      // Reached when at least one thermometer was read. With three on the branch, two failures are
      // reported singly and the cycle goes on; three failures, or a code such as 18, have thrown
      // above.
      for (size_t k = 0; k < thermometers.size(); ++k) {
        DeviceEntry& e = table[static_cast<size_t>(thermometers[k])];
        if (readings[k] == kNoValue)
          Error(Error::DEBUG, 3201, -1, "Broken Temperature sensor: %s OWLAN 1822 Convert Error Code %d: %s",
                OWLANController::RomText(e.rom).c_str(), r, CodeText(r).c_str());
        // Shifts from the oldest end, or a value would be overwritten before it is moved. After
        // readings 20, 21, 22 and 23, `values[0]` is 23 and `earlier` holds 22, 21, 20.
        e.earlier[2][0] = e.earlier[1][0];
        e.earlier[1][0] = e.earlier[0][0];
        e.earlier[0][0] = e.values[0];
        e.values[0] = readings[k];
      }
    }

    progress = 90;
    // All converters of the branch start at -99: those skipped after a failure read as
    // "no value" for this cycle instead of repeating an old reading as if it were new.
    for (int j : converters)
      std::fill(table[static_cast<size_t>(j)].values.begin() + 1, table[static_cast<size_t>(j)].values.end(), kNoValue);
    for (int j : converters) {
      DeviceEntry& e = table[static_cast<size_t>(j)];
      std::array<float, 4> volts{};
      r = owa.OWAConvertAndRead2450(handle, e.rom, e.control, volts);
      if (r != OWALayer::OWA_SUCCESS) {
        Error(Error::DEBUG, 3201, -1, "OWAConvertAndRead2450 ID:%s Error Code %d: %s",
              OWLANController::RomText(e.rom).c_str(), r, CodeText(r).c_str());
        // Not a bus fault: the cycle still counts as good. If the second of three converters
        // fails, the first has new volts and the other two show -99.
        break;  // the rest of the branch waits for the next cycle
      }
      std::copy(volts.begin(), volts.end(), e.values.begin() + 1);
    }

    // Must happen before the next branch goes on, so that one branch at a time is connected.
    progress = 100;
    r = Switch(currentBranch, OneWireKit::kAllLinesOff);
    if (r != OWALayer::OWA_SUCCESS)
      throw Error(Error::DEBUG, 3201, -1, "OWASwitch2409 Error Branch: %s Code %d: %s", branchText.c_str(), r,
                  CodeText(r).c_str());
  }
}

// Thermometers use slot 0 and converters slots 1 to 4; the other slots keep the -99 from
// PublishTable. Runs under the bus lock and adds the data lock just for the copy.
void OWLANController::Network::Publish() {
  auto data = LockData();
  for (int i = 0; i < deviceCount; ++i) {
    const DeviceEntry& e = table[static_cast<size_t>(i)];
    Values& out = published.values[static_cast<size_t>(i)];
    if (e.type == kThermometer)
      out[0] = e.values[0];
    else if (e.type == kConverter)
      std::copy(e.values.begin() + 1, e.values.end(), out.begin() + 1);
  }
}

// Closes and reopens the port after a failed cycle; throws when the faults do not stop, which ends
// the thread. The device table is kept, so the handles of callers stay valid.
void OWLANController::Network::HandleFault(int progress, const OneWireRom& currentBranch, int& faults) {
  Error(Error::WARNING, 2029, -1, "OWLAN: Bus Fault. Trying to reopen connection. (Error at line: %d)", progress);
  // The first fault after a good cycle is not counted, because dataValid is still true. With a
  // limit of 3, faults 2, 3 and 4 in a row are counted and the fifth throws; a network without any
  // good cycle yet throws at the fourth. A good cycle sets the count back to 0.
  if (!dataValid) {
    if (faults >= kMaxConsecutiveFaults)
      throw Error(3201, "OWLAN: Onrecoverable Bus Fault. Shutting down.", Error::WARNING);
    ++faults;
  }
  dataValid = false;
  // The port is reset right after; a coupler that does not answer now is reported, not
  // thrown, so that the reopened port gets its chance.
  if (currentBranch != OneWireRom{}) {
    const int32_t r = Switch(currentBranch, OneWireKit::kAllLinesOff);
    if (r != OWALayer::OWA_SUCCESS)
      Error(Error::DEBUG, 3201, -1, "OWASwitch2409 Error Code %d: %s", r, CodeText(r).c_str());
  }
  if (portOpen) {
    const int32_t r = owa.OWACloseBus(handle);
    portOpen = false;
    if (r != OWALayer::OWA_SUCCESS)
      Error(Error::DEBUG, 3201, -1, "OWACLoseBus Error Code %d: %s", r, CodeText(r).c_str());
  }
  // An unplugged adapter does not open: that is reported and the next cycles try again
  // (each a counted fault), so the network comes back by itself once the adapter does.
  const int32_t r = owa.OWAOpenBus(portName, handle);
  if (r != OWALayer::OWA_SUCCESS) {
    Error(Error::WARNING, 3201, -1, "Open ComPort Error Code %d: %s", r, CodeText(r).c_str());
    platform::SleepMs(timings.openRetryWaitMs, true);
    // portOpen is still false, so the next cycle throws at once and comes back here for another
    // attempt.
    return;
  }
  portOpen = true;
}

// Takes the shared pointer, not the controller, so it does not touch an object that may be gone. A
// failed cycle is handled inside the loop; what HandleFault throws leaves the loop and ends the
// thread. busOpen then stays true, but GetVal returns false with -99.
int OWLANController::Network::ConvertThreadRoutine(const std::shared_ptr<Network>& self) {
  Network& n = *self;
  // Runs however the routine is left, by return or by exception, so readings do not pass as
  // current once nobody renews them.
  struct InvalidOnExit {
    Network& n;
    ~InvalidOnExit() { n.dataValid = false; }
  } invalid{n};
  try {
    int faults = 0;
    while (!n.stop) {
      auto bus = n.LockBus();
      // Asked again because the wait for the bus lock can be long and CloseBus may have set the
      // flag meanwhile.
      if (n.stop) break;
      int progress = 0;
      OneWireRom currentBranch{};
      try {
        if (n.active && !n.portOpen) throw Error(Error::DEBUG, 3201, -1, "OWLAN: the port is not open");
        n.RunCycle(progress, currentBranch);
        progress = 120;
        n.Publish();
        progress = 130;
        n.LogMeasurement();
        n.dataValid = true;
        faults = 0;
      } catch (const Error&) {
        n.HandleFault(progress, currentBranch, faults);
      }
      // Released before the pause; this is the gap in which the Find functions and the table
      // getters get the bus.
      bus.unlock();
      platform::SleepMs(n.timings.cycleSleepMs, true);
    }
  } catch (const Error&) {
    Error(3217, "OW ConvertThreadRoutine going down", Error::FATAL);
  } catch (...) {
    // An exit request arrives as an exception as well. It is passed on here, so an ordinary close
    // is not reported as a fatal error.
    platform::RethrowIfThreadExit();
    Error(3217, "OW ConvertThreadRoutine going down after system error", Error::FATAL);
  }
  return 0;
}

// ---------------------------------------------------------------------------- logs

void OWLANController::Network::WriteDeviceList(bool writeHeader) {
  if (!logActivity || !active) return;
  LogFile list(kDeviceListPath, 't');
  list << "\nOne Wire LAN Device List:\n";
  LogFile csv(kMeasurementPath, kRegistryRootKey);
  // The header is written on request or into a new file; otherwise lines are added below the
  // existing one.
  const bool header = writeHeader || csv.IsNewFile();
  if (header) csv << "Date time;";
  for (int i = 0; i < deviceCount; ++i) {
    const DeviceEntry& e = table[static_cast<size_t>(i)];
    const std::string type =
        e.type == kConverter ? "AD  " : e.type == kThermometer ? "Temp" : platform::StringPrintf("%02x  ", e.type);
    list << "Id: " << LowerHex(e.rom) << "  Branch: " << LowerHex(e.branch) << "  type: " << type
         << " valid: " << (e.present ? 1 : 0) << "\n";
    if (header) {
      const std::string name = OWLANController::DescribeSensor(OWLANController::RomText(e.rom));
      // Four columns for a converter and one for a thermometer, in table order, matching the
      // values LogMeasurement writes.
      if (e.type == kConverter)
        csv << name << " 1;" << name << " 2;" << name << " 3;" << name << " 4;";
      else
        csv << name << ";";
    }
  }
  if (header) csv << "\n";
}

// Adds one line of readings when the interval has passed. It is asked once per cycle, so the
// interval is a minimum: with 10 s and a cycle of 3 s the lines come every 12 s. The constructor
// sets the start time, so the first line also waits a full interval.
void OWLANController::Network::LogMeasurement() {
  if (!logActivity || !active) return;
  const int64_t now = platform::GetClock().NowMs();
  // Widened to 64 bits first; the product in 32 bits would wrap from 4294968 seconds on.
  if (now - lastLineMs < static_cast<int64_t>(logIntervalS) * 1000) return;
  lastLineMs = now;
  LogFile csv(kMeasurementPath, kRegistryRootKey);
  if (csv.IsNewFile()) WriteDeviceList(true);
  std::string line = TimeStamp() + ";";
  for (int i = 0; i < deviceCount; ++i) {
    const DeviceEntry& e = table[static_cast<size_t>(i)];
    // The header has no such test. The columns still agree because SearchAll marks every row it
    // fills as present.
    if (!e.present) continue;
    if (e.type == kConverter)
      line +=
          platform::StringPrintf("%05.3f;%05.3f;%05.3f;%05.3f;", e.values[1], e.values[2], e.values[3], e.values[4]);
    else if (e.type == kThermometer)
      line += platform::StringPrintf("%04.2f;", e.values[0]);
  }
  line += "\n";
  csv << line;
}

// ---------------------------------------------------------------------------- controller

OWLANController::OWLANController(std::shared_ptr<OneWireAdapterInterface> adapter, OWLANTimings timings)
    : net_(std::make_shared<Network>(std::move(adapter), timings)) {
  // Reads the configuration and claims the process's one active network; the port is not touched
  // before OpenBus. A port number above 16 or a missing switch is fatal.
  Network& n = *net_;
  const std::string key = std::string(kKey) + "\\";
  RegistryAccess registry;
  uint32_t port = 0;
  registry.ReadDword(key, "ComPort", port, true);
  if (port > 16) throw Error(3200, "Invalid ComPort Registry Value", Error::FATAL);
  n.portNumber = port;
  n.portName = platform::StringPrintf("com%u", port);

  uint32_t value = 0;
  if (!registry.ReadDword(key, "IsActive[bool]", value, true))
    throw Error(3200, std::string(kKey) + "IsActive[bool]", Error::FATAL);
  n.active = value != 0;
  n.lastLineMs = platform::GetClock().NowMs();
  // An inactive controller takes no claim, so several of them can exist beside an active one.
  if (!n.active) return;

  if (!registry.ReadDword(key, "LogActivity[bool]", value, true))
    throw Error(3200, std::string(kKey) + "LogActivity[bool]", Error::FATAL);
  n.logActivity = value != 0;
  if (!registry.ReadDword(key, "LogInterval[s]", value, true))
    throw Error(3200, std::string(kKey) + "LogInterval[s]", Error::FATAL);
  n.logIntervalS = value;

  // The claim comes last: when a constructor throws, the destructor does not run, so an error
  // after this point would leave the claim taken for the rest of the process.
  std::lock_guard<std::mutex> init(Claim().initLock);
  if (Claim().instance) throw Error(3201, "Multiple instances", Error::DEBUG);
  Claim().instance = true;
  n.ownsInstance = true;
}

// Closes what is still open and then gives the claim back. No exception may leave a destructor, so
// errors of the close end in the handlers here.
OWLANController::~OWLANController() {
  try {
    if (net_->busOpen || net_->thread) CloseBus();
  } catch (const Error&) {
    // Reported when it was made.
  } catch (...) {
    try {
      platform::RethrowIfThreadExit();
      Error(10001, "System errror while deleting 'OWLANController'", Error::WARNING);
    } catch (const platform::ThreadExit&) {
      // Cannot leave a destructor; the exit request stays set for the next wait.
    }
  }
  net_->ReleaseInstance();
}

// Opens the port, searches the devices and starts the thread; does nothing when already open. Both
// locks are held to the end, retry wait included, so calls that need the bus wait until the table
// is complete. A failure to initialise, open, search or start the thread gives up the claim and
// throws.
void OWLANController::OpenBus() {
  Network& n = *net_;
  std::lock_guard<std::recursive_mutex> lifecycle(n.lifecycle);
  if (n.busOpen) return;
  // A close whose thread did not end in time is finished first (or fails again).
  if (n.thread) CloseBus();
  auto bus = n.LockBus();

  if (n.active) {
    int32_t r = n.owa.OWAInit();
    // Code 13 is normal when the bus is opened again: OWADestruct does nothing, so the layer stays
    // initialised after a close.
    if (r != OWALayer::OWA_SUCCESS && r != OWALayer::OWA_ALREADY_INITIALIZED) {
      n.ReleaseInstance();
      throw Error(Error::FATAL, 3201, -1, "OWAInit Error Code %d: %s", r, CodeText(r).c_str());
    }
    r = n.owa.OWAOpenBus(n.portName, n.handle);
    if (r != OWALayer::OWA_SUCCESS) {
      Error(Error::WARNING, 3201, -1, "Open ComPort failed. (Error Code %d: %s) Starting retry.", r,
            CodeText(r).c_str());
      platform::SleepMs(n.timings.openRetryWaitMs, false);
      r = n.owa.OWAOpenBus(n.portName, n.handle);
    }
    if (r != OWALayer::OWA_SUCCESS) {
      n.ReleaseInstance();
      n.owa.OWADestruct();
      throw Error(Error::FATAL, 3201, -1, "Open ComPort Error Code %d: %s", r, CodeText(r).c_str());
    }
    n.portOpen = true;
    try {
      n.SearchAll();
    } catch (...) {
      // Undoes the open: claim, table and port. The exception of the search is then passed on,
      // unless closing the port fails too, in which case that error takes its place.
      n.ReleaseInstance();
      n.deviceCount = 0;
      n.PublishTable();
      const int32_t c = n.owa.OWACloseBus(n.handle);
      n.portOpen = false;
      if (c != OWALayer::OWA_SUCCESS)
        throw Error(Error::FATAL, 3201, -1, "OWACLoseBus Error Code %d: %s", c, CodeText(c).c_str());
      n.owa.OWADestruct();
      throw;
    }
  }

  try {
    n.WriteDeviceList(false);
  } catch (const Error&) {
    // The device list is for information only.
  }

  // An earlier CloseBus left the flag true; without this reset the new thread would end at its
  // first check.
  n.stop = false;
  n.dataValid = false;
  // The thread function captures this copy instead of `this`, which is what keeps the network
  // alive for as long as the thread runs.
  std::shared_ptr<Network> shared = net_;
  n.thread = std::make_unique<platform::Thread>(
      "OWLANConvert", [shared] { return Network::ConvertThreadRoutine(shared); }, platform::Priority::BelowNormal);
  if (!n.thread->Started()) {
    n.thread.reset();
    n.ReleaseInstance();
    throw Error(3201, "ConvertThread", Error::FATAL);
  }
  // The bus lock is still held here, so the thread's first cycle begins after busOpen is true.
  n.busOpen = true;
}

// Ends the thread, then closes the port and empties the table. Can be called repeatedly; a call
// after a timeout takes up the wait for the same thread. The lifecycle lock is held during the
// wait, which cannot block the thread, since it does not take that lock.
void OWLANController::CloseBus() {
  Network& n = *net_;
  std::lock_guard<std::recursive_mutex> lifecycle(n.lifecycle);
  if (!n.busOpen && !n.thread) return;  // closed, and no thread left from an earlier close
  // Cleared first, so that GetVal answers false from now on, even if the thread turns out not to
  // end.
  n.busOpen = false;
  n.stop = true;
  if (n.thread) {
    // The thread leaves its waits at once; the bus lock is not held here meanwhile, so
    // a cycle in progress can end.
    n.thread->RequestExit();
    // A thread that does not end keeps the port (and the network state, which it
    // shares); a later CloseBus or OpenBus or the destructor tries again.
    if (!n.thread->Join(n.timings.threadEndMs))
      throw Error(3216, "Destructor: Convertthread is not shutting down", Error::DEBUG);
    n.thread.reset();
  }
  auto bus = n.LockBus();
  if (n.active) {
    if (n.portOpen) {
      const int32_t r = n.owa.OWACloseBus(n.handle);
      n.portOpen = false;
      if (r != OWALayer::OWA_SUCCESS)
        throw Error(Error::DEBUG, 3201, -1, "OWACLoseBus Error Code %d: %s", r, CodeText(r).c_str());
    }
    const int32_t r = n.owa.OWADestruct();
    if (r != OWALayer::OWA_SUCCESS)
      throw Error(Error::DEBUG, 3201, -1, "OWADestruct Error Code %d: %s", r, CodeText(r).c_str());
  }
  n.deviceCount = 0;
  n.PublishTable();
}

// Gives the table row of a thermometer. An inactive network gives -1 without an error; an unknown
// id, a closed bus or a converter's id throws, also with -1. May wait for a running cycle, so look
// the handle up once and keep it until the bus is closed.
void OWLANController::FindTempSensor(const OneWireRom& rom, int& handle) {
  Network& n = *net_;
  handle = -1;
  if (!n.active) return;
  auto bus = n.LockBus();
  const int count = n.busOpen ? n.deviceCount : 0;
  for (int i = 0; i < count; ++i) {
    const DeviceEntry& e = n.table[static_cast<size_t>(i)];
    if (e.rom != rom) continue;
    if (e.type != kThermometer) throw Error(3213, "Wrong Sensor Type", Error::DEBUG);
    handle = i;
    return;
  }
  throw Error(3213, "ID not found", Error::DEBUG);
}

// The counterpart for converters, with two differences: an inactive network leaves `handle` as the
// caller set it, and a closed bus gives -1 without throwing.
void OWLANController::FindADConverter(const OneWireRom& rom, int& handle) {
  Network& n = *net_;
  if (!n.active) return;
  if (!n.busOpen) {
    handle = -1;
    return;
  }
  auto bus = n.LockBus();
  for (int i = 0; i < n.deviceCount; ++i) {
    const DeviceEntry& e = n.table[static_cast<size_t>(i)];
    if (e.rom != rom) continue;
    if (e.type != kConverter) {
      handle = -1;
      throw Error(3213, "Wrong Sensor Type", Error::DEBUG);
    }
    handle = i;
    return;
  }
  handle = -1;
  throw Error(3213, "ID not found", Error::DEBUG);
}

// Copies the latest values of a sensor and writes just the slots of its type: 0 for a thermometer,
// 1 to 4 for a converter. An inactive network returns true and leaves `values` alone; a closed bus
// returns false and leaves them too.
bool OWLANController::GetVal(int handle, std::span<float, kValueCount> values) {
  Network& n = *net_;
  if (!n.active) return true;
  if (!n.busOpen) return false;
  auto data = n.LockData();
  if (handle < 0 || handle >= n.published.count) throw Error(3207, "GetVal: Bad Sensor Handle", Error::DEBUG);
  const size_t h = static_cast<size_t>(handle);
  // True means that the last cycle was good, not that this sensor was read: a single broken sensor
  // gives true with -99. Without valid data all slots become -99 and the result is false.
  if (n.published.present[h] && n.dataValid) {
    const Values& v = n.published.values[h];
    if (n.published.type[h] == kThermometer)
      values[0] = v[0];
    else if (n.published.type[h] == kConverter)
      std::copy(v.begin() + 1, v.end(), values.begin() + 1);
    else
      values[0] = kNoValue;
    return true;
  }
  std::fill(values.begin(), values.end(), kNoValue);
  return false;
}

// Looks for the ROM id among the configured sensors and returns a readable name, such as "Head1:
// Lamp"; the first match wins, and an id that is not configured comes back as it was passed. The
// registry is read on each call, so changes there show in the next header.
std::string OWLANController::DescribeSensor(const std::string& romText) {
  struct Known {
    const char* key;
    const char* first;
    const char* second;  // null: the first word alone
  };
  static constexpr Known kKnown[] = {
      {"Heads\\FirstHead\\LampTemp", "Head1", "Lamp"},
      {"Heads\\SecondHead\\LampTemp", "Head2", "Lamp"},
      {"Heads\\FirstHead\\DMDTemp", "Head1", "DMD"},
      {"Heads\\SecondHead\\DMDTemp", "Head2", "DMD"},
      {"Heads\\FirstHead\\LensTemp", "Head1", "Lens"},
      {"Heads\\FirstHead\\UpperLampFan", "Head1", "Fan"},
      {"Heads\\SecondHead\\LensTemp", "Head2", "Lens"},
      {"Heads\\FirstHead\\AirTemp", "Head1", "Air"},
      {"Heads\\SecondHead\\AirTemp", "Head2", "Air"},
      {"Heads\\SecondHead\\UpperLampFan", "Head2", "Fan"},
      {"PlateTemp", "Flatbed", nullptr},
  };
  RegistryAccess registry;
  for (const Known& k : kKnown) {
    const std::string key = std::string("Software\\Corvane\\Halvane\\IO-Config\\") + k.key + "\\";
    OneWireRom rom{};
    if (!registry.ReadBinary(key, "ID", rom.data(), static_cast<uint32_t>(rom.size()), false)) continue;
    // An entry of another length is passed over; a shorter one would leave zeros at the end of
    // `rom` and be compared as if it were an id.
    if (registry.LastSize() != rom.size()) continue;
    if (!EqualNoCase(RomText(rom), romText)) continue;
    return k.second != nullptr ? platform::StringPrintf("%s: %s", k.first, k.second) : std::string(k.first);
  }
  return romText;
}

// The form used in reports and for the comparison in DescribeSensor: "0x" and 16 digits, byte 0
// first.
std::string OWLANController::RomText(const OneWireRom& rom) {
  return platform::StringPrintf("0x%02X%02X%02X%02X%02X%02X%02X%02X", rom[0], rom[1], rom[2], rom[3], rom[4], rom[5],
                                rom[6], rom[7]);
}

void OWLANController::WriteDeviceList(bool writeHeader) {
  auto bus = net_->LockBus();
  net_->WriteDeviceList(writeHeader);
}

// These three need no lock: `active` is fixed after construction and the other two are atomic.
bool OWLANController::IsActive() const { return net_->active; }
bool OWLANController::IsBusOpen() const { return net_->busOpen; }
bool OWLANController::IsDataValid() const { return net_->dataValid; }
bool OWLANController::IsConvertThreadRunning() const {
  // Protects the thread pointer, which OpenBus and CloseBus replace; during a close this waits
  // until the close is done or has timed out.
  std::lock_guard<std::recursive_mutex> lifecycle(net_->lifecycle);
  return net_->thread && !net_->thread->Ended();
}
uint32_t OWLANController::GetPortNumber() const { return net_->portNumber; }
std::string OWLANController::GetPortName() const { return net_->portName; }

int OWLANController::GetDeviceCount() const {
  auto bus = net_->LockBus();
  return net_->deviceCount;
}

// Returns a copy of the rows in use, taken between two cycles, so the caller can work with it
// without holding the bus.
std::vector<OWLANController::DeviceEntry> OWLANController::GetDeviceTable() const {
  auto bus = net_->LockBus();
  return std::vector<DeviceEntry>(net_->table.begin(), net_->table.begin() + net_->deviceCount);
}

std::array<OneWireRom, OWLANController::kMaxCouplers> OWLANController::GetCouplers() const {
  auto bus = net_->LockBus();
  return net_->couplers;
}
