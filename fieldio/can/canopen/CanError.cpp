#include "fieldio/can/canopen/CanError.h"

const char* GetCanErrorString(CanError code) {
  switch (code) {
    case CAN_OK: return "CAN_OK: no error";
    case CAN_ERR_PARAMETER: return "CAN_ERR_PARAMETER: argument out of range";
    case CAN_ERR_NOT_OPEN: return "CAN_ERR_NOT_OPEN: CAN bus not open";
    case CAN_ERR_UNKNOWN_CHANNEL: return "CAN_ERR_UNKNOWN_CHANNEL: no CAN channel of that name";
    case CAN_ERR_TRANSPORT: return "CAN_ERR_TRANSPORT: CAN channel cannot be opened";
    case CAN_ERR_BITRATE: return "CAN_ERR_BITRATE: bit rate not supported";
    case CAN_ERR_ALREADY_CREATED: return "CAN_ERR_ALREADY_CREATED: CAN bus already created";
    case CAN_SDO_TIMEOUT: return "CAN_SDO_TIMEOUT: SDO server did not answer";
    case CAN_SDO_ABORTED: return "CAN_SDO_ABORTED: SDO transfer aborted by the server";
    case CAN_SDO_PROTOCOL: return "CAN_SDO_PROTOCOL: SDO answer out of protocol";
    case CAN_SDO_TOO_LONG: return "CAN_SDO_TOO_LONG: SDO data too long";
    case CAN_SERIAL_NOT_OPEN: return "CAN_SERIAL_NOT_OPEN: serial channel not initialised";
    case CAN_SERIAL_OVERFLOW: return "CAN_SERIAL_OVERFLOW: serial channel buffer full";
    case CAN_SERIAL_BAD_ANSWER: return "CAN_SERIAL_BAD_ANSWER: serial channel answer malformed";
    case CAN_OUTGOING_TX_TIMEOUT: return "CAN_OUTGOING_TX_TIMEOUT: frame not acknowledged";
    default: return "unknown CAN error";
  }
}
