// The CANopen library of Orvix (target orvix_canopen, depending on platform/ only): the
// program reaches the CAN bus through these classes and nothing else.
//
//   CCanBus            the attachment to the bus, opened by application name and bit rate
//   CCanService        base of the services below
//   CCanNmtManager     network management (start nodes, pre-operational)
//   CCanSdoClient      SDO client, expedited and segmented transfers
//   CCanPdoProducer    a PDO this program sends;   CDigitalOutput: its bits as outputs
//   CCanPdoConsumer    a PDO this program receives; CDigitalInput: its bits as inputs
//   CDigitalBackplane  parameters of the I/O modules behind a bus coupler
//   CCanSyncManager    SYNC producer
//   CCanSerManager, CCanPcpManager  serial lines of a bus coupler (IAtomicSerial)
//   CanError, GetCanErrorString     results and their texts
//
// Transports (CanTransportInterface): VirtualCanBus in one process, CanSocketServer and
// UnixCanTransport across processes, SocketCanTransport on a real interface.
//
// Conventions this library fixes (each class's header has the details):
// - Frames are CANopen frames with 11-bit identifiers; NMT on 0x000, SYNC on 0x080 with
//   no data, SDO after CiA 301 (expedited and segmented, little endian). The predefined
//   connection set (cob:: in CanFrame.h) is what the simulated nodes use by default; the
//   program takes every SDO and PDO identifier from its settings.
// - A PDO's data image: bit b is bit (b mod 8) of byte (b / 8); digital views count
//   their bits from 0.
// - Plain numbers the program passes to constructors: CCanNmtManager (bus, 0): the
//   master's own node id, none; CCanSdoClient (bus, rx, tx, 0, 2000): reserved flags
//   and the answer time-out in ms; CCanPdoConsumer (bus, id, 0): reserved flags;
//   CCanPdoProducer (bus, id, 0): the PDO length, 0 for 8 bytes; CDigitalOutput
//   (producer, 0, 0): the first byte and the number of bytes of the view, 0 for all;
//   CCanSyncManager (bus, 250): the period of a SYNC timer, which is not offered.
// - The digital backplane's messages: CDigitalBackplane.h; the serial lines' objects:
//   CCanSerialChannel.h, CCanSerManager.h, CCanPcpManager.h; SSerialConfig's bytes:
//   IAtomicSerial.h; the error codes: CanError.h.
#pragma once
#include "fieldio/can/canopen/CCanBus.h"
#include "fieldio/can/canopen/CCanNmtManager.h"
#include "fieldio/can/canopen/CCanPcpManager.h"
#include "fieldio/can/canopen/CCanPdoConsumer.h"
#include "fieldio/can/canopen/CCanPdoProducer.h"
#include "fieldio/can/canopen/CCanSdoClient.h"
#include "fieldio/can/canopen/CCanSerManager.h"
#include "fieldio/can/canopen/CCanService.h"
#include "fieldio/can/canopen/CCanSyncManager.h"
#include "fieldio/can/canopen/CDigitalBackplane.h"
#include "fieldio/can/canopen/CDigitalInput.h"
#include "fieldio/can/canopen/CDigitalOutput.h"
#include "fieldio/can/canopen/CanError.h"
#include "fieldio/can/canopen/CanFrame.h"
#include "fieldio/can/canopen/IAtomicSerial.h"
