// node-opcua peers against our stack: a node-opcua client browses, reads, writes and
// subscribes on our server, and logs in against its user-name login.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "tests/opcua/ua_test_net.h"

namespace {

using namespace std::chrono_literals;

// Reads the script's lines until "done" (or an end), keyed by their step name.
std::map<std::string, std::string> collect(uatest::NodeScript& script, const std::string& last, int ms,
                                          const std::function<void(const std::string&)>& on_line = {}) {
  std::map<std::string, std::string> steps;
  std::string line;
  while (script.line(line, ms)) {
    size_t a = line.find("\"step\":\"");
    if (a == std::string::npos) continue;
    size_t b = line.find('"', a + 8);
    std::string name = line.substr(a + 8, b - a - 8);
    steps[name] = line;
    if (on_line) on_line(name);
    if (name == last || name == "fatal" || name == "timeout") break;
  }
  return steps;
}

void build(UA_Server* s) {
  UA_NodeId cell = uatest::add_folders(s, {"Plant", "Line1", "Cell"});
  uatest::add_variable(s, cell, "T1", UA_TYPES_INT32, 3);
  uatest::add_variable(s, cell, "RO", UA_TYPES_INT32, 1);
  uatest::add_variable(s, cell, "Text", UA_TYPES_STRING, 3);
  UA_NodeId_clear(&cell);
  UA_NodeId big = uatest::add_folders(s, {"Big"});
  for (int i = 0; i < 2000; ++i) uatest::add_variable(s, big, "BigVar" + std::to_string(i), UA_TYPES_INT32, 1);
  UA_NodeId_clear(&big);
}

TEST(UaInterop, NodeOpcuaClientBrowsesReadsWritesAndSubscribes) {
  uatest::Server srv;
  srv.with(build);
  uatest::NodeScript script("ua_client_peer.js", {srv.url(), "main"});
  ASSERT_TRUE(script.started());
  std::chrono::steady_clock::time_point written;
  auto steps = collect(script, "done", 20000, [&](const std::string& name) {
    if (name == "subscribed") {
      srv.with([](UA_Server* s) { EXPECT_EQ(uatest::write_int32(s, "T1", 42), UA_STATUSCODE_GOOD); });
      written = std::chrono::steady_clock::now();
      script.send("changed\n");
    } else if (name == "change") {
      EXPECT_LT(std::chrono::steady_clock::now() - written, 1s);
    }
  });
  ASSERT_FALSE(steps.empty()) << "the node-opcua client did not start";
  ASSERT_EQ(steps.count("fatal"), 0u) << steps["fatal"];
  const struct { const char* step; const char* expect; } cases[] = {
      {"browse", "\"nodeId\":\"ns=1;s=T1\",\"types\":[\"ns=0;i=61\",\"ns=0;i=61\",\"ns=0;i=61\",\"ns=0;i=61\",\"ns=0;i=63\"]"},
      {"namespaces", "\"value\":[\"http://opcfoundation.org/UA/\",\"urn:unconfigured:application\"]"},
      {"read", "\"ok\":true,\"value\":0,\"status\":\"Good\""},
      {"write", "\"ok\":true,\"status\":\"Good\""},
      {"readback", "\"value\":7"},
      {"write_double", "\"status\":\"BadTypeMismatch\""},
      {"write_readonly", "\"status\":\"BadNotWritable\""},
      {"big_browse", "\"count\":2000,\"status\":\"Good\""},
      {"big_write", "\"status\":\"Good\",\"length\":150000"},
      {"subscribed", "\"value\":7"},
      {"change", "\"value\":42,\"status\":\"Good\""},
      {"done", "\"step\":\"done\""},
  };
  for (const auto& c : cases)
    EXPECT_NE(steps[c.step].find(c.expect), std::string::npos) << c.step << ": " << steps[c.step];
  EXPECT_EQ(script.wait(), 0);
  size_t sessions = 99;
  srv.with([&](UA_Server* s) { sessions = UA_Server_sessionCount(s); });
  EXPECT_EQ(sessions, 0u);
}

TEST(UaInterop, NodeOpcuaClientLoginIsChecked) {
  uatest::Server srv([](UA_ServerConfig* c) {
    c->allowAnonymous = false;
    c->logins.emplace_back("op", "secret");
  });
  srv.with(build);
  uatest::NodeScript script("ua_client_peer.js", {srv.url(), "login"});
  ASSERT_TRUE(script.started());
  auto steps = collect(script, "right", 20000);
  ASSERT_FALSE(steps.empty()) << "the node-opcua client did not start";
  EXPECT_NE(steps["anonymous"].find("BadIdentityTokenInvalid"), std::string::npos) << steps["anonymous"];
  EXPECT_NE(steps["wrong"].find("BadUserAccessDenied"), std::string::npos) << steps["wrong"];
  EXPECT_NE(steps["right"].find("\"ok\":true,\"status\":\"Good\""), std::string::npos) << steps["right"];
  EXPECT_EQ(script.wait(), 0);
}

}  // namespace
