#include "fieldio/can/canopen/CCanSyncManager.h"

CCanSyncManager::CCanSyncManager(CCanBus* bus, uint32_t periodMs) : CCanService(bus), period_(periodMs) {}

CCanSyncManager::~CCanSyncManager() = default;

bool CCanSyncManager::EnableSyncTimer(bool /*enable*/) { return false; }

CanError CCanSyncManager::SendSyncMessage() { return send(CanFrame::Make(cob::kSync, nullptr, 0)); }
