#include "heads/PosConverter.h"

#include "app/Error.h"

PosConvertInterface& PosConverter::Target() {
  if (target_ == nullptr) throw Error(2040, "", Error::FATAL);
  return *target_;
}

void PosConverter::ToHeadCoordinates(int32_t x, int32_t y, int32_t& headX, int32_t& headY) {
  Target().ToHeadCoordinates(x, y, headX, headY);
}

void PosConverter::ToMotorCoordinates(double x, double y, double& motorX, double& motorY) {
  Target().ToMotorCoordinates(x, y, motorX, motorY);
}

void PosConverter::ToMotorCoordinates(int32_t x, int32_t y, int32_t& motorX, int32_t& motorY) {
  Target().ToMotorCoordinates(x, y, motorX, motorY);
}
