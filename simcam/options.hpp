// The simulator's configuration, parsed from LUMRAKE_SIM-style text:
// comma-separated key=value items (cameras, width, height, row_padding, and
// fault, which may be repeated).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lumrake::simcam {

// fault=<Function>[:<Feature>]@<N>=<code> or ...@<N>+=<code>: the N-th
// matching call (counted from 1 over the process) returns code instead of
// doing its work; with andLater every later matching call does too.
struct Fault {
  std::string function;  // without the AT_ prefix, e.g. "WaitBuffer"
  std::string feature;   // empty: any feature (or a function without one)
  std::wstring wideFeature;
  std::uint64_t call = 1;
  bool andLater = false;
  int code = 0;
};

struct Options {
  int cameras = 1;
  int width = 2560;
  int height = 2160;
  int rowPadding = 0;
  std::vector<Fault> faults;
};

// Limits that keep every frame buffer below 2^31 bytes (the vendor interface
// passes sizes as int) even at 4 bytes per pixel with the widest padding.
inline constexpr int kMaxCameras = 64;
inline constexpr int kMaxSensorSide = 16384;
inline constexpr int kMaxRowPadding = 4096;

// Empty items are skipped; later items override earlier ones, faults add up.
// An unknown key or a bad value fails with
//   invalid LUMRAKE_SIM item "<item>": <reason>
base::Result<Options> ParseOptions(std::string_view text);

// The vendor functions a fault may name, and whether they take a feature.
bool IsFaultableFunction(std::string_view function, bool* takesFeature);

}  // namespace lumrake::simcam
