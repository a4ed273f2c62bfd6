// The fixture of the mvtune tests: the README's example project running in the real runtime
// binary, and the mvtune binary run against it with its output collected.
#pragma once

#include "host/example_project.h"

#include <cstdlib>
#include <cstring>
#include <regex>

namespace mvtest {

struct run_result {
  int rc = -1;
  std::string out, err;
};

inline std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

// Runs a tool of the build with arguments; its standard input is the output of the shell
// commands of input (or nothing).
inline run_result run_tool(const std::string& tool, const std::string& args, const fs::path& dir,
                           const std::string& input = "") {
  const std::string bin = std::string(std::getenv("MORVANE_BINARY_DIR")) + "/tools/" + tool;
  const std::string call =
      "'" + bin + "' " + args + " >'" + (dir / "stdout").string() + "' 2>'" + (dir / "stderr").string() + "'";
  const std::string cmd = (input.empty() ? call + " </dev/null" : "(" + input + ") | " + call) +
                          "; echo $? >'" + (dir / "rc").string() + "'";
  run_result r;
  if (std::system(cmd.c_str()) != 0) return r;
  r.rc = std::stoi(read_text(dir / "rc"));
  r.out = read_text(dir / "stdout");
  r.err = read_text(dir / "stderr");
  return r;
}

// The example project running in a runtime of its own, and mvtune speaking to it.
class Mvtune : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sys_ = new TempDir;
    proj_ = new TempDir;
    ASSERT_TRUE(write_example_project(proj_->path));
    rt_ = new Runtime({"-n", "mvtune", "-f", proj_->str()}, {"MORVANECORE_SYSDIR=" + sys_->str()});
    ASSERT_TRUE(rt_->wait_for("System started...\r\n")) << rt_->output();
  }
  static void TearDownTestSuite() {
    delete rt_;
    delete proj_;
    delete sys_;
  }
  void SetUp() override { ASSERT_TRUE(rt_ && rt_->started()); }

  // -t 10000: the tuning port opens just after the start, and a tool that has just left keeps
  // the place a moment.
  run_result mvtune(const std::string& args, const std::string& input = "") {
    return run_tool("mvtune", "-p " + std::to_string(rt_->port()) + " -t 10000 " + args, work_.path, input);
  }

  TempDir work_;
  static TempDir *sys_, *proj_;
  static Runtime* rt_;
};
inline TempDir* Mvtune::sys_ = nullptr;
inline TempDir* Mvtune::proj_ = nullptr;
inline Runtime* Mvtune::rt_ = nullptr;

}  // namespace mvtest
