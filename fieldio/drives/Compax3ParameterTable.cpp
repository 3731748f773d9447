/*
 * Holds the parameter rows of a Compax3 axis as compile-time constants and builds one shared table
 * from them. Callers either take the raw rows as a span, to build a table of their own, or use the
 * shared table, which is built on the first call and is const from then on. A row's position
 * matters: it is how entries are addressed, and it becomes the index of a row whose object is
 * given as -1.
 */
#include "fieldio/drives/Compax3ParameterTable.h"

#include <iterator>

namespace {

using namespace ParameterAccess;
// Short names that keep the rows below narrow. K3 marks rows whose value text is shown as it was
// read, without scaling.
constexpr int32_t K1 = ParameterKind::kNumeric1;
constexpr int32_t K2 = ParameterKind::kNumeric2;
constexpr int32_t K3 = ParameterKind::kAsRead;

// Units are ISO-8859-1 ("m/s\xB2" is m/s squared, "\xB5m" micrometres).
constexpr ParameterDefinition kDefinitions[] = {
    {K1, "Software Version", "0", false, -1, 0, kNone, "", 1},
    {K1, "MotorVersion", "0", false, -1, 0, kNone, "", 1},
    {K2, "Actual Speed", "1000", false, 0x76E, 2, kMotor, "m/s", 1000},
    {K2, "Maximum Speed", "1000", true, -1, 0, kMotor, "m/s", 1000},
    {K2, "Manual Speed", "1000", true, -1, 0, kMotor, "m/s", 1000},
    {K2, "Acceleration", "3000", true, 0x772, 1, kMotor, "m/s\xB2", 1000},
    {K2, "Deceleration", "3000", true, 0x772, 2, kMotor, "m/s\xB2", 1000},
    {K2, "Jerk", "20000", true, 0x772, 3, kMotor, "m/s\xB3", 1000},
    {K2, "DecJerk", "20000", true, 0x772, 4, kMotor, "m/s\xB3", 1000},
    {K2, "OffsetXaXb (Registry 2Byte)", "0", true, 0x2302, 5, kMotor, "\xB5m", 10},
    {K2, "OffsetXaXb (Registry 4Byte)", "0", true, 0x2301, 32, kMotor, "\xB5m", 10},
    {K2, "Virtual zero position", "0", false, 0x2302, 4, kSdo16, "\xB5m", 10},
    {K2, "Controlword", "0", false, 0x6040, 0, kSdo16, "", 1},
    {K2, "Statusword", "0", false, 0x6041, 0, kSdo16, "", 1},
    {K2, "Error Xb", "0", false, 0x2305, 5, kSdo16, "", 1},
    {K2, "I/O Reset Mask", "0", false, 0x2303, 1, kSdo16, "", 1},
    {K2, "I/O Enable Mask", "0", false, 0x2303, 2, kSdo16, "", 1},
    {K2, "Stiffness", "0", false, 0x2100, 2, kSdo16, "%", 1},
    {K2, "Moment of inertia", "0", false, 0x2100, 4, kSdo16, "%", 1},
    {K2, "filter actual vel.", "0", false, 0x2100, 5, kSdo16, "\xB5s", 1},
    {K2, "velocity loop d-term", "0", false, 0x2100, 7, kSdo16, "%", 1},
    {K2, "filter2 actual vel.", "0", false, 0x2100, 4, kSdo16, "\xB5s", 1},
    {K2, "accel. feed-forw.", "0", false, 0x2101, 2, kSdo16, "%", 1},
    {K2, "current feed-forw.", "0", false, 0x2101, 4, kSdo16, "%", 1},
    {K2, "jerk feed-forward", "0", false, 0x2101, 5, kSdo16, "%", 1},
    {K2, "Frequency filter 1", "0", true, 0x866, 1, kObjectRequest, "Hz", 1},
    {K2, "Bandwidth filter 1", "0", true, 0x866, 2, kObjectRequest, "Hz", 1},
    {K3, "Depth filter 1", "0", false, 0x866, 3, kObjectRequest, " ", 1},
    {K2, "Frequency filter 2", "0", true, 0x866, 4, kObjectRequest, "Hz", 1},
    {K2, "Bandwidth filter 2", "0", true, 0x866, 5, kObjectRequest, "Hz", 1},
    {K3, "Depth filter 2", "0", false, 0x866, 6, kObjectRequest, " ", 1},
};
// Stops the build when a row is added or lost, since either would shift the numbers of the rows
// after it.
static_assert(std::size(kDefinitions) == 31, "the Compax3 table has 31 rows");

}  // namespace

// The span points at static data, so it stays valid for the whole run and can be kept.
std::span<const ParameterDefinition> Compax3ParameterDefinitions() { return kDefinitions; }

const ParameterTable& Compax3MotorTable() {
  // Initialisation of a local static runs once even when several threads arrive together. The
  // lambda sets the name while the table can still be changed; afterwards it is reachable only as
  // const.
  static const ParameterTable table = [] {
    ParameterTable t(kDefinitions);
    t.name = "Compax3 CAN Motor table";
    return t;
  }();
  return table;
}
