// mvimage: builds a program image from a readable project description, or prints an image.
//   mvimage build desc.json out.bin
//   mvimage dump image.bin
//   mvimage json image.bin        (the description of an image, to stdout)
//   mvimage types
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/image_builder.h"

#ifndef MORVANE_VERSION
#define MORVANE_VERSION "unknown"
#endif

namespace {

constexpr std::streamoff max_input = 64 * 1024 * 1024;

const char* const usage_text =
    "usage: mvimage build DESCRIPTION.json IMAGE.bin\n"
    "       mvimage dump IMAGE.bin\n"
    "       mvimage json IMAGE.bin\n"
    "       mvimage types\n"
    "       mvimage --help | --version\n";

int usage() {
  std::cerr << usage_text << "(mvimage --help says more)\n";
  return 2;
}

int help() {
  std::cout << usage_text
            << "build   writes the program image of a project description (exit 1 on a fault)\n"
               "dump    lists every record and field of an image with its offset (exit 1 on a fault)\n"
               "json    writes the description of an image, which builds the same image again\n"
               "types   lists every block type with its code and type-data fields\n";
  return 0;
}

bool read_file(const char* path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::cerr << "mvimage: cannot open " << path << "\n";
    return false;
  }
  f.seekg(0, std::ios::end);
  std::streamoff size = f.tellg();
  if (size < 0 || size > max_input) {
    std::cerr << "mvimage: " << path << " is not a readable file of at most " << max_input << " bytes\n";
    return false;
  }
  f.seekg(0, std::ios::beg);
  out.assign(static_cast<size_t>(size), '\0');
  if (size > 0 && !f.read(out.data(), size)) {
    std::cerr << "mvimage: cannot read " << path << "\n";
    return false;
  }
  return true;
}

int build(const char* in, const char* out) {
  std::string text;
  if (!read_file(in, text)) return 1;
  std::vector<uint8_t> bytes;
  std::string error;
  if (!imgb::build_json(text, bytes, error)) {
    std::cerr << "mvimage: " << in << ": " << error << "\n";
    return 1;
  }
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  if (!f || !f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())) ||
      !f.flush()) {
    std::cerr << "mvimage: cannot write " << out << "\n";
    return 1;
  }
  return 0;
}

int dump(const char* in) {
  std::string bytes;
  if (!read_file(in, bytes)) return 1;
  std::string text;
  int rc = imgb::dump(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), text);
  std::cout << text;
  std::cout.flush();
  return rc;
}

int json(const char* in) {
  std::string bytes;
  if (!read_file(in, bytes)) return 1;
  std::string text, error;
  if (!imgb::to_json(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), text, error)) {
    std::cerr << "mvimage: " << in << ": " << error << "\n";
    return 1;
  }
  std::cout << text;
  std::cout.flush();
  return 0;
}

const char* kind_name(imgb::layout_kind k) {
  switch (k) {
    case imgb::layout_kind::u8: return "u8";
    case imgb::layout_kind::u16: return "u16";
    case imgb::layout_kind::u32: return "u32";
    case imgb::layout_kind::f32: return "f32";
    case imgb::layout_kind::value_type: return "value type";
    case imgb::layout_kind::text: return "text";
    case imgb::layout_kind::blob16: return "u16 length + bytes";
  }
  return "?";
}

// Every registered block type with its code and the named fields of its type data.
int types() {
  for (int code = 0; code < 256; ++code) {
    const char* name = imgb::type_name(static_cast<uint8_t>(code));
    if (!name) continue;
    std::vector<imgb::layout_field> layout;
    imgb::type_layout(static_cast<uint8_t>(code), layout);
    char head[16];
    std::snprintf(head, sizeof head, "0x%02X ", code);
    std::cout << head << name << ":";
    if (layout.empty()) std::cout << " no type data";
    for (size_t i = 0; i < layout.size(); ++i)
      std::cout << (i ? ", " : " ") << layout[i].name << " (" << kind_name(layout[i].kind) << ")";
    std::cout << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) return help();
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << "mvimage " << MORVANE_VERSION << "\n";
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "build") return build(argv[2], argv[3]);
  if (argc == 3 && std::string(argv[1]) == "dump") return dump(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "json") return json(argv[2]);
  if (argc == 2 && std::string(argv[1]) == "types") return types();
  return usage();
}
