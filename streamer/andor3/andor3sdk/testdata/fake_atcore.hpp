// A vendor library for tests, made of plain functions: records every call
// as text ("GetInt(7, SensorWidth)"), returns the status set for the
// function (0 by default) and writes the configured out values.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "streamer/andor3/andor3sdk/atcore.hpp"

namespace lumrake::andor3sdk::testutil {

struct FakeAtcore {
  std::vector<std::string> calls;
  // Status by call as recorded, else by vendor function name without "AT_".
  std::map<std::string, int> status;
  AT_H handle = 7;       // of camera 0; camera i gets handle + i
  bool writeOut = true;  // false: leave the out place as the binding prepared it
  AT_64 intValue = 0;
  double floatValue = 0;
  int intOut = 0;  // flags, enum indexes and counts
  std::vector<AT_WC> text;
  bool textBufferZeroed = false;  // the last text read got a zeroed buffer
  AT_U8* waitData = nullptr;
  int waitSize = 0;
  std::vector<std::pair<AT_U8*, int>> queued;
};

// Makes fake the vendor library of every binding call while it lives.
class ScopedFakeAtcore {
 public:
  explicit ScopedFakeAtcore(FakeAtcore& fake);
  ~ScopedFakeAtcore();
  ScopedFakeAtcore(const ScopedFakeAtcore&) = delete;
  ScopedFakeAtcore& operator=(const ScopedFakeAtcore&) = delete;
};

}  // namespace lumrake::andor3sdk::testutil
