// Writes the builder-made seed images of the loader's fuzz target into the folder argv[1].
#include <cstdio>
#include <string>

#include "loader_seeds.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  for (const auto& [name, bytes] : engine_test::loader_seed_images()) {
    const std::string path = std::string(argv[1]) + "/" + name + ".bin";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 1;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !ok) return 1;
  }
  return 0;
}
