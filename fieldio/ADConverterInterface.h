// ADConverterInterface: one channel of an A/D converter (the 1-Wire converters, through
// their proxy). The same five operations as TempSensorInterface; GetValue is the
// converted voltage of the channel. Deleted through the concrete class only.
#pragma once
#include <string>

class ADConverterInterface {
 public:
  virtual float GetValue() = 0;
  virtual bool GetIsActive() = 0;
  virtual std::string GetName() = 0;
  // +1 above the upper level, -1 below the lower level (both strict), else 0; 0 inactive.
  virtual int CheckLevel() = 0;
  virtual int GetMessageLevel() = 0;

 protected:
  ADConverterInterface() = default;
  ~ADConverterInterface() = default;
  ADConverterInterface(const ADConverterInterface&) = default;
  ADConverterInterface& operator=(const ADConverterInterface&) = default;
};
