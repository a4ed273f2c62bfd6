// Images for the loader's fuzz target to start from, made with the project-image builder.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace engine_test {
std::vector<std::pair<std::string, std::vector<uint8_t>>> loader_seed_images();
}
