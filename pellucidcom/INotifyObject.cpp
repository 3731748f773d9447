#include "pellucidcom/INotifyObject.h"

void INotifyObject::OnRecord(int, const void*) {}
void INotifyObject::OnJob(unsigned char, RECT, CSize) {}
void INotifyObject::OnDatastrip(unsigned char, unsigned char, int32_t, int32_t, int32_t, int32_t, int32_t) {}
void INotifyObject::OnCurvestrip(unsigned char, unsigned char, int32_t, int32_t, int32_t) {}
void INotifyObject::OnSyncstrip(unsigned char, unsigned char, int32_t, int32_t, int32_t) {}
void INotifyObject::OnHeadpositionstrip(unsigned char, unsigned char, int32_t, int32_t, int32_t) {}
void INotifyObject::OnMeasurestrip(unsigned char, unsigned char, int32_t, int32_t, int32_t) {}
void INotifyObject::OnFocusFix(unsigned char, unsigned char, unsigned char, int32_t, int32_t) {}
void INotifyObject::OnNrbTrigger(unsigned char, int32_t, int32_t, unsigned char) {}
void INotifyObject::OnLaserMin(unsigned char, int32_t, int32_t) {}
void INotifyObject::OnLaserMax(unsigned char, int32_t, int32_t) {}
void INotifyObject::OnLaserInc(unsigned char, int32_t, int32_t) {}
void INotifyObject::OnLaserDec(unsigned char, int32_t, int32_t) {}
void INotifyObject::OnLaserStrobe(unsigned char, int32_t, int32_t) {}
INotifyObject::~INotifyObject() = default;
