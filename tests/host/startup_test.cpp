// Start-up of the real binary on project fixtures: which copy is loaded, the target check,
// single-file mode, the log sequence of each path.
#include "example_project.h"
#include "tools/image_builder.h"

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <iterator>

namespace {

using namespace mvtest;

// Selects what the image says about its target device; project() turns the value into image
// fields. The startup must accept ours, empty_text and none, and refuse other_number and
// malformed.
enum class Target { ours, other_number, empty_text, none, malformed };

// A project with a system block and one task block.
std::vector<uint8_t> project(Target target = Target::ours, bool system_block = true, bool task_block = true) {
  imgb::image img;
  switch (target) {
    case Target::ours: img.target = imgb::target_info{}; break;
    case Target::other_number: img.target = imgb::target_info{.number = 0x10003}; break;
    // The number is the same foreign one as in other_number, so a project that passes can do so
    // only because its text is empty.
    case Target::empty_text: img.target = imgb::target_info{.number = 0x10003, .text = ""}; break;
    case Target::none: break;
    case Target::malformed: {
      // 20 bytes, L = 0, number, a text length of 200 in an info of 40 bytes
      std::vector<uint8_t> info(40, 0);
      // The number is stored low byte first: 0x02 at 22 and 0x01 at 24 make 0x10002. The length
      // 200 at 26 reaches far beyond the end of the 40 bytes, so a reader that trusts it would run
      // out of the info.
      info[22] = 0x02;
      info[24] = 0x01;
      info[26] = 200;
      img.info = info;
      break;
    }
  }
  std::vector<imgb::block> blocks;
  if (system_block) blocks.push_back(imgb::system_block(1, 1000));
  if (task_block) blocks.push_back(imgb::task_block(2, 100));
  // Added in all variants, so an image without a system or task block still has a block to load.
  blocks.push_back({.type = 0x05, .task = 0, .id = 3, .period = 100, .data = {imgb::u8(1)}});
  img.blocks(blocks);
  return img.bytes();
}

std::vector<std::string> env(const TempDir& sys) { return {"MORVANECORE_SYSDIR=" + sys.str()}; }

// Expected log endings, compared character by character, including the mix of "\n" and "\r\n". The
// first is the log when no project is run and the runtime goes to Tuning mode, the last that of a
// project with a task.
const std::string fallback = "Change Normal mode to Tuning mode\nSystem started...\r\n";
const std::string mismatch = "Project does not match target device.\n";
const std::string running = "!!! ExSys Task started !!!\nSystem started...\r\n";

TEST(Startup, TwoCopyFixtures) {
  // Two ways to damage a copy: three bytes missing at the end, and a wrong first byte. Both must
  // lead to the passive copy with the same log.
  auto truncated = project();
  truncated.resize(truncated.size() - 3);
  auto bad_magic = project();
  bad_magic[0] = 0;
  struct Case {
    const char* what;
    std::optional<uint32_t> flags;  // state file, none: no file
    std::vector<uint8_t> primary, secondary;
    std::string log;  // after "Normal mode\n"
    std::optional<uint32_t> flags_after;
  };
  // The flags are bits: 0x01 primary active, 0x02 secondary active, 0x08 and 0x10 for the trial. A
  // waiting trial, 0x19, loses 0x10 at its start and leaves 0x09; a start that finds 0x09 takes
  // the trial as failed and goes back to 0x01. Where the choice of copy is tested, the other copy
  // is often built for a foreign target, so picking the wrong one shows up as a mismatch line.
  const Case cases[] = {
      {"good project, primary active", 0x01, project(), {}, running, 0x01},
      {"missing state file reads the primary copy",
       std::nullopt,
       project(),
       {},
       "Corrupt flash state config. Set active primary config.\r\n" + running,
       std::nullopt},
      {"secondary active", 0x02, project(Target::other_number), project(), running, 0x02},
      {"waiting project starts its trial", 0x19, project(Target::other_number), project(), running, 0x09},
      {"unconfirmed trial falls back", 0x09, project(), project(Target::other_number), running, 0x01},
      {"both active bits: bit 4 cleared only", 0x13, project(Target::other_number), project(), running, 0x03},
      {"both active bits: secondary bit cleared", 0x03, project(), project(Target::other_number), running,
       0x01},
      {"bad active copy, good passive copy", 0x01, bad_magic, project(),
       "Corrupt flash active config.\r\nLoad passive config.\r\n" + running, 0x01},
      {"truncated active copy", 0x01, truncated, project(),
       "Corrupt flash active config.\r\nLoad passive config.\r\n" + running, 0x01},
      {"trial copy for another target: the previous copy runs", 0x19, project(),
       project(Target::other_number),
       mismatch + "Trial config cannot be run. Return to the previous config.\r\n" + running, 0x01},
      {"other target number", 0x01, project(Target::other_number), {}, mismatch + fallback, 0x01},
      {"malformed target text", 0x01, project(Target::malformed), {}, mismatch + fallback, 0x01},
      {"empty target text passes", 0x01, project(Target::empty_text), {}, running, 0x01},
      {"no target fields pass", 0x01, project(Target::none), {}, running, 0x01},
      {"no system block",
       0x01,
       project(Target::ours, false),
       {},
       "Not find config info.\r\n" + fallback,
       0x01},
      {"no task block still starts",
       0x01,
       project(Target::ours, true, false),
       {},
       "System started...\r\n",
       0x01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir sys, proj;
    // An absent file is part of the case: no flags means no state file, and an empty vector means
    // that this copy does not exist.
    if (c.flags) write_file(proj.path / "fl1012.bin", state_file(*c.flags));
    if (!c.primary.empty()) write_file(proj.path / "fl1014.bin", c.primary);
    if (!c.secondary.empty()) write_file(proj.path / "fl1017.bin", c.secondary);
    Runtime rt({"-n", "t", "-f", proj.str()}, env(sys));
    // All expected logs end with this line, so waiting for it makes sure that the log is complete
    // before it is compared.
    ASSERT_TRUE(rt.wait_for("System started...\r\n"));
    EXPECT_EQ(rt.log_lines(), "Normal mode\n" + c.log);
    if (c.flags_after) {
      EXPECT_EQ(read_file(proj.path / "fl1012.bin"), state_file(*c.flags_after));
    } else {
      // A start without a state file falls back to the primary copy but must not create the file.
      EXPECT_FALSE(fs::exists(proj.path / "fl1012.bin"));
    }
    rt.signal(SIGINT);
    EXPECT_EQ(rt.wait_exit(3000ms), 0);
  }
}

TEST(Startup, SingleFileMode) {
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    std::string log;
    int exit;  // -1: keeps running
  };
  // Here a project that cannot run ends the process with 255, while the same faults in a project
  // folder lead to Tuning mode.
  const Case cases[] = {
      {"good project", project(), "Normal mode\n" + running, -1},
      {"no system block ends the process", project(Target::ours, false),
       "Normal mode\nNot find config info.\r\n", 255},
      {"other target ends the process", project(Target::other_number), "Normal mode\n" + mismatch, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir sys, proj;
    write_file(proj.path / "plant.bin", c.image);
    Runtime rt({"-n", "t", "-f", (proj.path / "plant.bin").string()}, env(sys));
    // Both branches wait for the process to end before the log is read, so a late line cannot be
    // missed.
    if (c.exit >= 0) {
      EXPECT_EQ(rt.wait_exit(), c.exit);
    } else {
      ASSERT_TRUE(rt.wait_for("System started...\r\n"));
      rt.signal(SIGINT);
      EXPECT_EQ(rt.wait_exit(3000ms), 0);
    }
    EXPECT_EQ(rt.log_lines(), c.log);
    // single-file mode never writes project files
    EXPECT_FALSE(fs::exists(proj.path / "fl1012.bin"));
    EXPECT_FALSE(fs::exists(proj.path / "fl1014.bin"));
  }
}

TEST(Startup, ExampleProjectRuns) {
  TempDir sys, proj;
  ASSERT_TRUE(write_example_project(proj.path));
  Runtime rt({"-n", "sine", "-f", proj.str()}, env(sys));
  ASSERT_TRUE(rt.wait_for("System started...\r\n"));
  // The message about the state config is expected, as the example is run without a usable state
  // file.
  EXPECT_EQ(rt.log_lines(),
            "Normal mode\nCorrupt flash state config. Set active primary config.\r\n" + running);
  // The other tests stop the runtime with SIGINT; SIGTERM must end it just as cleanly, with status
  // 0.
  rt.signal(SIGTERM);
  EXPECT_EQ(rt.wait_exit(3000ms), 0);
}

// The project's debug address and port take the log once the program is built: the start-up
// lines after that point arrive as datagrams and no longer on the console.
TEST(Startup, LogGoesToTheProjectsDebugAddress) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back. The socket is bound
  // before the runtime starts, so early datagrams wait in its buffer instead of being lost.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t port = ntohs(a.sin_port);

  imgb::image img;
  img.target = imgb::target_info{};
  img.blocks({imgb::system_block(1, 1000, "127.0.0.1", port), imgb::task_block(2, 100)});
  TempDir sys, proj;
  write_file(proj.path / "fl1014.bin", img.bytes());
  write_file(proj.path / "fl1012.bin", state_file(0x01));
  Runtime rt({"-n", "t", "-f", proj.str()}, env(sys));

  std::string got;
  const auto end = std::chrono::steady_clock::now() + 5s;
  // Datagrams are joined until the last start line is found or 5 s have passed. The short poll
  // timeout lets the loop check the deadline even when nothing arrives.
  while (got.find("System started...\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) {
      char buf[2048];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, size_t(n));
    }
  }
  ::close(fd);
  // Every line passes until the project's level is applied: the threads' start lines too.
  std::string kept;
  for (size_t pos = 0; pos < got.size();) {
    const size_t nl = got.find('\n', pos);
    const size_t end = nl == std::string::npos ? got.size() : nl + 1;
    // Drops the start lines of threads and keeps the rest with their line ends. The compared
    // prefix has 17 characters, counting the opening quote.
    if (got.compare(pos, 17, "starting thread \"") != 0) kept += got.substr(pos, end - pos);
    pos = end;
  }
  EXPECT_EQ(kept, running);
  ASSERT_TRUE(rt.wait_for("Normal mode\n", 2000ms));
  // What was written before the program was built stays on the console, and nothing may follow it
  // there.
  EXPECT_EQ(rt.log_lines(), "Normal mode\n");
  rt.signal(SIGINT);
  EXPECT_EQ(rt.wait_exit(3000ms), 0);
}

// A TCP port held by this test (as another program would hold it), on every address.
struct held_port {
  int fd = -1;
  uint16_t port = 0;
  // The port stays 0 unless every step worked, so a test needs to check only port. Binding to any
  // address makes a later listener on this port fail with EADDRINUSE, whichever local address it
  // uses.
  held_port() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  void release() {
    if (fd >= 0) ::close(fd);
    // Marks the socket as closed, so the destructor after an explicit release() does not close a
    // descriptor number that may have been given out again.
    fd = -1;
  }
  ~held_port() { release(); }
};

TEST(Startup, TakenTuningAndOpcuaPortsAreLoggedWithAProjectLoaded) {
  held_port tuning, opcua;
  ASSERT_NE(tuning.port, 0);
  ASSERT_NE(opcua.port, 0);
  // The project's level is 0 (its system block has no level parameter): only lines said
  // whatever the level can show the taken ports.
  imgb::image img;
  img.target = imgb::target_info{};
  img.blocks({
      imgb::system_block(1, 100),
      imgb::task_block(2, 100),
      {0x8c, 0, 3, 100, {imgb::u16(opcua.port), imgb::u8(2), imgb::u8(0), imgb::text(""), imgb::text("")}},
  });
  TempDir sys, proj;
  write_file(proj.path / "fl1014.bin", img.bytes());
  write_file(proj.path / "fl1012.bin", state_file(0x01));
  Runtime rt({"-n", "t", "-f", proj.str(), "-p", std::to_string(tuning.port)}, env(sys));
  ASSERT_TRUE(rt.wait_for("System started...\r\n", 10000ms)) << rt.output();
  EXPECT_NE(rt.output().find("!!! ExSys Task started !!!\n"), std::string::npos) << rt.output();
  // The reason is taken from strerror in the test instead of being written out, so it follows the
  // C library's own text.
  const std::string reason = std::string(": ") + std::strerror(EADDRINUSE) + "\n";
  // The lines are waited for rather than looked up, because the ports may be tried after the start
  // has been logged.
  for (uint16_t port : {tuning.port, opcua.port}) {
    const std::string line =
        "Error: listening socket on port " + std::to_string(port) + " cannot be opened" + reason;
    EXPECT_TRUE(rt.wait_for(line, 5000ms)) << line << rt.output();
  }
  EXPECT_TRUE(rt.wait_for("Error create tuning port\n", 5000ms)) << rt.output();
  // Said once more when the ports are free and listened on.
  tuning.release();
  opcua.release();
  for (uint16_t port : {tuning.port, opcua.port}) {
    const std::string line = "Listening socket on port " + std::to_string(port) + " is open\n";
    // The runtime is not told that the ports are free. It has to try again by itself, so the wait
    // is long enough for a later attempt.
    EXPECT_TRUE(rt.wait_for(line, 12000ms)) << line << rt.output();
    // Still a single error line per port, although the port stayed taken for a while and was tried
    // again: repeated failures are not logged anew.
    EXPECT_EQ(rt.count("Error: listening socket on port " + std::to_string(port) + " cannot be opened"), 1u);
  }
  rt.signal(SIGINT);
  EXPECT_EQ(rt.wait_exit(5000ms), 0);
}

TEST(Startup, UnwritableProjectFolderIsReportedAtStart) {
  TempDir sys, proj;
  write_file(proj.path / "fl1014.bin", project());
  write_file(proj.path / "fl1012.bin", state_file(0x01));
  // The files must be written before any permission is taken away. Making them read-only as well
  // closes the way of overwriting them in place, which a read-only folder alone would still allow.
  fs::permissions(proj.path / "fl1014.bin",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(proj.path / "fl1012.bin",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Enter and read, never write; root writes anyway, so then the runtime runs as nobody.
  fs::permissions(proj.path, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  std::vector<std::string> args{"-n", "t", "-f", proj.str(), "-p", std::to_string(free_port())};
  std::string program = runtime_path();
  if (::geteuid() == 0) {
    // setpriv expects its own options first, then the program and its arguments, so the runtime's
    // path goes between them. This must happen before program is set to setpriv, or the path would
    // be lost.
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
    program = "/usr/bin/setpriv";
  }
  Runtime rt(args, env(sys), program);
  ASSERT_TRUE(rt.wait_for("System started...\r\n", 10000ms)) << rt.output();
  const std::string line =
      "Error: the project folder " + proj.str() + " is not writable: " + std::strerror(EACCES) + "\n";
  // The error must already be in the output when the start is complete, and the project runs in
  // spite of it.
  EXPECT_NE(rt.output().find(line), std::string::npos) << rt.output();
  EXPECT_NE(rt.output().find("!!! ExSys Task started !!!\n"), std::string::npos) << "the project still runs";
  rt.signal(SIGINT);
  EXPECT_EQ(rt.wait_exit(5000ms), 0);
}

}  // namespace
