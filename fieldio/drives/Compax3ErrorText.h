// The texts of the 16-bit error codes a Compax3 servo drive reports (object 0x603F, and
// 0x2305:5 for the second axis of a gantry): a fixed table of 267 codes. CanMotor uses
// them in its reports, its GetErrorText and its error messages. Thread-safe.
#pragma once
#include <cstdint>
#include <string>

// The code's text (ISO-8859-1; some codes have the empty text); a code not in the table
// gives "undocumented error occured. Error ID: <decimal> (0x<HEX>)".
std::string GetCompax3ErrorText(uint16_t code);
// Whether the code is in the table.
bool IsCompax3ErrorCodeKnown(uint16_t code);
