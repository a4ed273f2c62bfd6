// Images for the loader's fuzz target to start from, made with the project-image builder.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace engine_test {
std::vector<std::pair<std::string, std::vector<uint8_t>>> loader_seed_images();
}

namespace engine_test {
// Images of the program's own block types (computing blocks with links and parameters).
std::vector<std::pair<std::string, std::vector<uint8_t>>> program_seed_images();
// The block-library type codes, whose exec a fuzz target may run without any driver.
bool is_library_code(uint8_t code);
}  // namespace engine_test
