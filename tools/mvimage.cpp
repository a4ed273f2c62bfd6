// mvimage: builds a program image from a readable project description, or prints an image.
//   mvimage build [--strict] desc.json out.bin
//   mvimage dump image.bin
//   mvimage json image.bin        (the description of an image, to stdout)
//   mvimage types [NAME]       (the block reference)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/image_builder.h"
#include "types/block_reference.h"

#ifndef MORVANE_VERSION
// Stands in when the compiler command line does not define the macro; a definition given there has
// to be something that can be streamed, since main prints it with <<.
#define MORVANE_VERSION "unknown"
#endif

namespace {

// Inclusive limit: a file of exactly 67108864 bytes is still read. The type matches what tellg
// yields, so the comparison in read_file is between signed values.
constexpr std::streamoff max_input = 64 * 1024 * 1024;

const char* const usage_text =
    "usage: mvimage build [--strict] DESCRIPTION.json IMAGE.bin\n"
    "       mvimage dump IMAGE.bin\n"
    "       mvimage json IMAGE.bin\n"
    "       mvimage types [NAME | CODE | --markdown]\n"
    "       mvimage --help | --version\n";

int usage() {
  // Goes to stderr with exit code 2, so a script can tell a wrong command line from a failed job
  // (1), and stdout stays free for results.
  std::cerr << usage_text << "(mvimage --help says more)\n";
  return 2;
}

int help() {
  std::cout
      << usage_text
      << "build   writes the program image of a project description (exit 1 on a fault); warns of what\n"
         "        will not run as written (--strict: such warnings refuse the image, exit 1)\n"
         "dump    lists every record and field of an image with its offset (exit 1 on a fault)\n"
         "json    writes the description of an image, which builds the same image again\n"
         "types   the block reference: every type (or one) with its code, type data, inputs, outputs,\n"
         "        parameters and wiring; --markdown writes docs/blocks.md\n";
  return 0;
}

// Loads the whole file into out. On false the message has already been printed, so callers just
// return 1.
bool read_file(const char* path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::cerr << "mvimage: cannot open " << path << "\n";
    return false;
  }
  f.seekg(0, std::ios::end);
  std::streamoff size = f.tellg();
  // tellg gives -1 when the seek failed; catching it here keeps the cast to size_t below from
  // turning it into a huge allocation.
  if (size < 0 || size > max_input) {
    std::cerr << "mvimage: " << path << " is not a readable file of at most " << max_input << " bytes\n";
    return false;
  }
  f.seekg(0, std::ios::beg);
  out.assign(static_cast<size_t>(size), '\0');
  // An empty file skips the read and succeeds with an empty string, leaving the verdict to the
  // parser. A file that yields fewer bytes than measured sets the fail state and is reported.
  if (size > 0 && !f.read(out.data(), size)) {
    std::cerr << "mvimage: cannot read " << path << "\n";
    return false;
  }
  return true;
}

// Writes the image of a description; its warnings go to stderr, and with strict they refuse it.
int build(const char* in, const char* out, bool strict) {
  std::string text;
  if (!read_file(in, text)) return 1;
  imgb::image img;
  std::vector<uint8_t> bytes;
  std::string error;
  // The || stops at the first failure, so build only sees a fully parsed image and error holds the
  // message of the step that failed.
  if (!imgb::from_json(text, img, error) || !img.build(bytes, error)) {
    std::cerr << "mvimage: " << in << ": " << error << "\n";
    return 1;
  }
  const std::vector<std::string> warnings = imgb::check(img);
  for (const std::string& w : warnings) std::cerr << "mvimage: " << in << ": warning: " << w << "\n";
  // Decided after every warning is printed but before the output is opened: opening truncates, so
  // a refusal leaves an existing image untouched.
  if (strict && !warnings.empty()) {
    std::cerr << "mvimage: " << in << ": " << warnings.size() << " warning"
              << (warnings.size() == 1 ? "" : "s") << " with --strict: no image written\n";
    return 1;
  }
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  // The explicit flush brings out write errors, such as a full disk, while they can still change
  // the exit code; the destructor would drop them.
  if (!f ||
      !f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())) ||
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
  // Printed whatever rc says, so text produced before a fault is still shown.
  std::cout << text;
  std::cout.flush();
  return rc;
}

int json(const char* in) {
  std::string bytes;
  if (!read_file(in, bytes)) return 1;
  std::string text, error;
  // Unlike dump, nothing reaches stdout on failure, so a redirected description is never a partial
  // one.
  if (!imgb::to_json(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), text, error)) {
    std::cerr << "mvimage: " << in << ": " << error << "\n";
    return 1;
  }
  std::cout << text;
  std::cout.flush();
  return 0;
}

// The block reference: every type, one type by name (or code), or the whole as Markdown.
int types(const char* which) {
  if (which == nullptr) {
    for (const fbref::type_ref& t : fbref::all_types()) std::cout << fbref::type_text(t);
    return 0;
  }
  const std::string w = which;
  if (w == "--markdown") {
    std::cout << fbref::markdown();
    return 0;
  }
  // The name is tried first; only a word that matches none is read as a code.
  const fbref::type_ref* t = fbref::find_type(w);
  if (!t) {
    char* end = nullptr;
    const unsigned long code = std::strtoul(which, &end, 0);
    // Base 0 takes 16 and 0x10 alike, and reads 010 as 8. The tests refuse an empty word and
    // trailing characters, and the bound keeps 256 from wrapping to code 0 in the cast.
    if (*which && !*end && code < 256) t = fbref::find_type(static_cast<uint8_t>(code));
  }
  if (!t) {
    std::cerr << "mvimage: no block type " << w << " (mvimage types lists them)\n";
    return 1;
  }
  std::cout << fbref::type_text(*t);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Each form is matched with its exact argument count, so a missing or surplus word falls through
  // to usage.
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) return help();
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << "mvimage " << MORVANE_VERSION << "\n";
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "build") return build(argv[2], argv[3], false);
  if (argc == 5 && std::string(argv[1]) == "build" && std::string(argv[2]) == "--strict")
    return build(argv[3], argv[4], true);
  if (argc == 3 && std::string(argv[1]) == "dump") return dump(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "json") return json(argv[2]);
  if (argc == 2 && std::string(argv[1]) == "types") return types(nullptr);
  if (argc == 3 && std::string(argv[1]) == "types") return types(argv[2]);
  return usage();
}
