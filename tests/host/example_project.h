// The README's example project (examples/sine.json) as the primary copy of a project folder.
#pragma once

#include "runtime_harness.h"
#include "tools/image_builder.h"

namespace mvtest {

// Builds examples/sine.json with the image builder into dir/fl1014.bin.
inline ::testing::AssertionResult write_example_project(const fs::path& dir) {
  const std::string json = source_file("examples/sine.json");
  if (json.empty()) return ::testing::AssertionFailure() << "examples/sine.json under MORVANE_SOURCE_DIR";
  std::vector<uint8_t> bytes;
  std::string error;
  if (!imgb::build_json(json, bytes, error)) return ::testing::AssertionFailure() << error;
  write_file(dir / "fl1014.bin", bytes);
  return ::testing::AssertionSuccess();
}

}  // namespace mvtest
