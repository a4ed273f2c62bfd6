// Writes the builder-made seed images of the loader's fuzz target into the folder argv[1], and
// those of the program fuzz target into argv[2] when given.
#include <cstdio>
#include <string>

#include "loader_seeds.h"

namespace {
bool write_all(const std::string& dir,
               const std::vector<std::pair<std::string, std::vector<uint8_t>>>& images) {
  for (const auto& [name, bytes] : images) {
    const std::string path = dir + "/" + name + ".bin";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !ok) return false;
  }
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return 2;
  if (!write_all(argv[1], engine_test::loader_seed_images())) return 1;
  if (argc == 3 && !write_all(argv[2], engine_test::program_seed_images())) return 1;
  return 0;
}
