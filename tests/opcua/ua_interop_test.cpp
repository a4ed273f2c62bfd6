// node-opcua peers against our stack: a node-opcua client browses, reads, writes and
// subscribes on our server, and logs in against its user-name login.
#include "test_ports.h"
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "tests/opcua/ua_test_net.h"

namespace {

using namespace std::chrono_literals;

using uatest::patience_ms;
using uatest::peer_start_ms;

// Reads the script's lines until "done" (or an end), keyed by their step name.
std::map<std::string, std::string> collect(uatest::NodeScript& script, const std::string& last, int ms,
                                           const std::function<void(const std::string&)>& on_line = {}) {
  // A step that is reported twice keeps its last line. The time limit applies to each read, not to
  // the whole run, and on_line runs before the next line is read, so a slow callback holds up the
  // reading.
  std::map<std::string, std::string> steps;
  std::string line;
  while (script.line(line, ms)) {
    // The marker is 8 characters long, so in {"step":"read","ok":true} it is found at 1, the name
    // starts at 9 and ends before the next quote, which gives "read". Lines without the marker are
    // skipped.
    size_t a = line.find("\"step\":\"");
    if (a == std::string::npos) continue;
    size_t b = line.find('"', a + 8);
    std::string name = line.substr(a + 8, b - a - 8);
    steps[name] = line;
    if (on_line) on_line(name);
    // A failed script may never reach the wanted step, so its own "fatal" and "timeout" reports
    // end the loop too and stay in the map for the caller to look at.
    if (name == last || name == "fatal" || name == "timeout") break;
  }
  return steps;
}

TEST(UaInterop, NodeOpcuaClientBrowsesReadsWritesAndSubscribes) {
  uatest::Server srv;
  srv.with(uatest::build_plant);
  uatest::NodeScript script("ua_client_peer.js", {srv.url(), "main"});
  ASSERT_TRUE(script.started());
  // Lives outside the callback because it is set at the "subscribed" step and read at the later
  // "change" step.
  std::chrono::steady_clock::time_point written;
  auto steps = collect(script, "done", peer_start_ms, [&](const std::string& name) {
    if (name == "subscribed") {
      // The write must wait for "subscribed": that step carries the 7 the client wrote itself, so
      // the 42 written here can only show up as a change. The script is told afterwards, once the
      // value is in place.
      srv.with([](UA_Server* s) { EXPECT_EQ(uatest::write_int32(s, "T1", 42), UA_STATUSCODE_GOOD); });
      written = std::chrono::steady_clock::now();
      script.send("changed\n");
    } else if (name == "change") {
      // Published at once, not with a keep-alive (10 s); room left for a loaded machine.
      EXPECT_LT(std::chrono::steady_clock::now() - written, 5s);
    }
  });
  ASSERT_FALSE(steps.empty()) << "the node-opcua client did not start";
  ASSERT_EQ(steps.count("fatal"), 0u) << steps["fatal"];
  // Each entry is a piece of text that must occur in the line of its step, so other fields of that
  // line may change freely. Several entries build on earlier ones: "readback" and "subscribed"
  // both expect the value 7.
  const struct {
    const char* step;
    const char* expect;
  } cases[] = {
      {"browse",
       "\"nodeId\":\"ns=1;s=T1\",\"types\":[\"ns=0;i=61\",\"ns=0;i=61\",\"ns=0;i=61\",\"ns=0;i=61\",\"ns=0;i="
       "63\"]"},
      {"namespaces", "\"value\":[\"http://opcfoundation.org/UA/\",\"urn:unconfigured:application\"]"},
      {"limits", "\"value\":10000"},
      {"status", "\"state\":0,\"manufacturer\":\"morvanecore\",\"fresh\":true"},
      {"server_children",
       "\"names\":[\"Auditing\",\"NamespaceArray\",\"ServerArray\",\"ServerCapabilities\","
       "\"ServerRedundancy\",\"ServerStatus\",\"ServiceLevel\"]"},
      {"translate", "\"status\":\"Good\",\"target\":\"ns=1;s=T1\""},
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
  // Looking up a step that was never reported gives an empty line, which holds none of the
  // expected texts, so a missing step fails here under its own name.
  for (const auto& c : cases)
    EXPECT_NE(steps[c.step].find(c.expect), std::string::npos) << c.step << ": " << steps[c.step];
  EXPECT_EQ(script.wait(), 0);
  // Starts at a value the check below refuses, so the 0 has to come from the server and not from
  // the initialisation.
  size_t sessions = 99;
  srv.with([&](UA_Server* s) { sessions = UA_Server_sessionCount(s); });
  EXPECT_EQ(sessions, 0u);
}

TEST(UaInterop, NodeOpcuaClientComesBackWithANewSessionAfterItsSocketIsCut) {
  uatest::Server srv;
  srv.with(uatest::build_plant);
  uatest::NodeScript script("ua_client_peer.js", {srv.url(), "reconnect"});
  ASSERT_TRUE(script.started());
  // The peer may report "subscribed" again after it has reconnected; this flag keeps the second
  // report from cutting the connection once more.
  bool cut = false;
  auto steps = collect(script, "done", peer_start_ms, [&](const std::string& name) {
    if (name != "subscribed" || cut) return;
    cut = true;
    srv.drop_connections();
    // Our side forgets the session with its channel; the peer makes a new one.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
    // Both flags are needed because a count of 1 may still be the old session. With the counts 1,
    // 1, 0, 1 the third sets gone and only the fourth sets back.
    bool gone = false, back = false;
    while (std::chrono::steady_clock::now() < end && !back) {
      size_t n = 0;
      srv.with([&](UA_Server* s) { n = UA_Server_sessionCount(s); });
      gone = gone || n == 0;
      back = gone && n == 1;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(back) << "no new session after the cut";
    std::this_thread::sleep_for(500ms);  // its subscription is made again
    srv.with([](UA_Server* s) { uatest::write_int32(s, "T1", 55); });
  });
  ASSERT_TRUE(cut) << "the node-opcua client did not start";
  // The map holds the last "change" line, so earlier notifications from before the cut don't
  // matter as long as 55 arrives in the end.
  EXPECT_NE(steps["change"].find("\"value\":55"), std::string::npos) << steps["change"];
  EXPECT_EQ(steps.count("done"), 1u);
}

TEST(UaInterop, NodeOpcuaClientLoginIsChecked) {
  // Anonymous access is turned off and one login is added, so the three attempts of the script
  // must end in three different ways: a refused token type, a refused password and a session.
  uatest::Server srv([](UA_ServerConfig* c) {
    c->allowAnonymous = false;
    c->logins.emplace_back("op", "secret");
  });
  srv.with(uatest::build_plant);
  uatest::NodeScript script("ua_client_peer.js", {srv.url(), "login"});
  ASSERT_TRUE(script.started());
  // "right" is the last of the attempts checked here, so reading ends there and not at "done". The
  // script must still exit with 0 below.
  auto steps = collect(script, "right", peer_start_ms);
  ASSERT_FALSE(steps.empty()) << "the node-opcua client did not start";
  EXPECT_NE(steps["anonymous"].find("BadIdentityTokenInvalid"), std::string::npos) << steps["anonymous"];
  EXPECT_NE(steps["wrong"].find("BadUserAccessDenied"), std::string::npos) << steps["wrong"];
  EXPECT_NE(steps["right"].find("\"ok\":true,\"status\":\"Good\""), std::string::npos) << steps["right"];
  EXPECT_EQ(script.wait(), 0);
}

}  // namespace

namespace {

// A port held until the test process ends, so that no other test takes it before the peer has
// bound it or while the peer restarts on it.
uint16_t free_port() { return testports::hold(); }

// Latest value and status for each node name. A name that is absent has had no notification yet,
// which is why callers can wait for the first values with count().
struct Seen {
  std::map<std::string, std::pair<double, UA_StatusCode>> last;
};

// The context arrives as a bare pointer and must be the very pair type that OurClient::subscribe
// passes in. The pair tells which map to fill and under which name, so one callback serves every
// item.
void on_value(UA_Client*, UA_UInt32, void*, UA_UInt32, void* ctx, UA_DataValue* v) {
  auto* name = static_cast<std::pair<Seen*, std::string>*>(ctx);
  // Int32 and Float values are widened to double so that one map can hold both; -1 remains when
  // the value is absent or of another type. A status that was not sent is stored as 0, which is
  // Good.
  double d = -1;
  if (v->hasValue && v->value.type == &UA_TYPES[UA_TYPES_INT32]) d = *static_cast<int32_t*>(v->value.data);
  if (v->hasValue && v->value.type == &UA_TYPES[UA_TYPES_FLOAT]) d = *static_cast<float*>(v->value.data);
  name->first->last[name->second] = {d, v->hasStatus ? v->status : 0};
}

// Our client on one node-opcua server: one subscription and one data-change item per node.
struct OurClient {
  // The object owns the client, and its contexts point at its own seen member. It must therefore
  // stay where it was built: a copy would delete the same client twice and keep writing into the
  // first object's map.
  explicit OurClient(UA_ClientConfig cfg = UA_ClientConfig_default) : client(UA_Client_new(cfg)) {}
  UA_Client* client;
  Seen seen;
  std::pair<Seen*, std::string> ctx_a{&seen, "A"}, ctx_b{&seen, "B"};
  // The client goes before the members are destroyed, so seen and both contexts still exist while
  // it is being deleted.
  ~OurClient() { UA_Client_delete(client); }

  // Can be called again on the same client after a lost connection, since each call attaches a new
  // transport first. The URL stays empty because the port is already settled by then. A null user
  // picks the anonymous login.
  UA_StatusCode connect(uint16_t port, const char* user = nullptr, const char* pw = nullptr) {
    if (!uatest::attach_tcp(client, port)) return UA_STATUSCODE_BADCONNECTIONCLOSED;
    return user ? UA_Client_connect_username(client, "", user, pw) : UA_Client_connect(client, "");
  }
  // Returns void because the ASSERT macros need it. A failed ASSERT leaves only this function, so
  // the calling test goes on and fails later when no value arrives. The context is handed back
  // with each notification and has to live as long as the item.
  void subscribe(const char* node, std::pair<Seen*, std::string>* ctx) {
    UA_CreateSubscriptionRequest r = UA_CreateSubscriptionRequest_default();
    r.requestedPublishingInterval = 100;
    UA_CreateSubscriptionResponse s = UA_Client_Subscriptions_create(client, r, nullptr, nullptr, nullptr);
    ASSERT_EQ(s.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    UA_MonitoredItemCreateRequest m =
        UA_MonitoredItemCreateRequest_default(UA_NODEID_STRING(1, const_cast<char*>(node)));
    m.requestedParameters.samplingInterval = 50;
    UA_MonitoredItemCreateResult res = UA_Client_MonitoredItems_createDataChange(
        client, s.subscriptionId, UA_TIMESTAMPSTORETURN_BOTH, m, ctx, on_value, nullptr);
    ASSERT_EQ(res.statusCode, UA_STATUSCODE_GOOD);
  }
  // The condition is tested before each run and once more at the end, so a change brought by the
  // last run still counts. That also holds when the run fails: a wait for the disconnected state
  // can succeed on the very run that reports the loss.
  bool pump_until(const std::function<bool()>& pred, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      if (UA_Client_runAsync(client, 10) != UA_STATUSCODE_GOOD) return pred();
    }
    return pred();
  }
};

// Lines of other steps are read and dropped on the way, so steps must be waited for in the order
// the script prints them. The text goes to line_out only on a match.
bool wait_step(uatest::NodeScript& s, const std::string& step, std::string* line_out = nullptr,
               int ms = peer_start_ms) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    // Short reads of 200 ms bring the loop back to its deadline even while the script prints
    // nothing.
    if (!s.line(line, 200)) continue;
    if (line.find("\"step\":\"" + step + "\"") != std::string::npos) {
      if (line_out) *line_out = line;
      return true;
    }
    // A fatal report is recorded as a failure with its text, so the log shows the script's own
    // reason and not just a missed step.
    if (line.find("\"step\":\"fatal\"") != std::string::npos) {
      ADD_FAILURE() << line;
      return false;
    }
  }
  return false;
}

TEST(UaInterop, OurClientSubscribesWritesAndReconnectsToNodeOpcuaServer) {
  uint16_t port = free_port();
  // Held by pointer so that the test can end the peer and start another one on the same port
  // halfway through.
  auto server = std::make_unique<uatest::NodeScript>("ua_server_peer.js",
                                                     std::vector<std::string>{std::to_string(port), "anon"});
  ASSERT_TRUE(wait_step(*server, "ready")) << "the node-opcua server did not start";
  OurClient c;
  ASSERT_EQ(c.connect(port), UA_STATUSCODE_GOOD);
  c.subscribe("A", &c.ctx_a);
  c.subscribe("B", &c.ctx_b);
  // Waits for the first notification of both items before changing anything, so the new values
  // below arrive as changes on working subscriptions. count() is used because operator[] would
  // create the entries it is looking for.
  ASSERT_TRUE(c.pump_until([&] { return c.seen.last.count("A") && c.seen.last.count("B"); }, patience_ms));
  server->send("set A 5\nset B 2.5\n");
  EXPECT_TRUE(c.pump_until([&] { return c.seen.last["A"].first == 5 && c.seen.last["B"].first == 2.5; },
                           patience_ms));

  // A value written with a status code arrives with that status.
  int32_t v = 11;
  UA_WriteValue wv{};
  wv.nodeId = UA_NODEID_STRING(1, const_cast<char*>("W"));
  wv.attributeId = UA_ATTRIBUTEID_VALUE;
  UA_Variant_setScalar(&wv.value.value, &v, &UA_TYPES[UA_TYPES_INT32]);
  wv.value.hasValue = true;
  wv.value.status = UA_STATUSCODE_BADOUTOFRANGE;
  wv.value.hasStatus = true;
  // The request is put together from locals, among them v, which must stay alive until the call
  // returns. Only the response is cleared.
  UA_WriteRequest req{};
  req.nodesToWrite = &wv;
  req.nodesToWriteSize = 1;
  UA_WriteResponse resp = UA_Client_Service_write(c.client, req);
  EXPECT_EQ(resp.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
  ASSERT_EQ(resp.resultsSize, 1u);
  // This is the result of the write itself: storing a value that carries a bad status is still a
  // successful write. The carried status is checked in the line the peer prints.
  EXPECT_EQ(resp.results[0], UA_STATUSCODE_GOOD);
  UA_WriteResponse_clear(&resp);
  std::string line;
  ASSERT_TRUE(wait_step(*server, "written", &line, patience_ms));
  EXPECT_NE(line.find("\"value\":11,\"status\":\"BadOutOfRange\""), std::string::npos) << line;

  // A Browse answer of many chunks from the peer: 2000 variables in one folder.
  ua::BrowseRequest bq;
  ua::BrowseDescription bd;
  bd.node = ua::sid(1, "Big");
  bd.reference_type = ua::nid(33);
  bq.nodes.push_back(bd);
  ua::BrowseResponse br;
  ASSERT_EQ(ua::call(c.client, ua::id::BrowseReq, bq, ua::id::BrowseResp, br), UA_STATUSCODE_GOOD);
  size_t refs = br.results.at(0).references.size();
  std::string cp = br.results[0].continuation;
  // Each answer gives the point for the next request, and an empty one ends the loop. Further
  // pages go into nr, so br keeps the first page; the ASSERT leaves the test when a page fails, so
  // the loop can't repeat the same point.
  while (!cp.empty()) {  // the peer may page its answer
    ua::BrowseNextRequest n;
    n.points = {cp};
    ua::BrowseResponse nr;
    ASSERT_EQ(ua::call(c.client, ua::id::BrowseNextReq, n, ua::id::BrowseNextResp, nr), UA_STATUSCODE_GOOD);
    refs += nr.results.at(0).references.size();
    cp = nr.results[0].continuation;
  }
  EXPECT_EQ(refs, 2000u);
  // br still holds just the first page. Encoding it again shows that this single answer was longer
  // than 65535 bytes, which the total of 2000 references alone would not prove if the peer had
  // paged it finely.
  EXPECT_GT(ua::encode(br).size(), 65535u);

  // The server goes away and comes back on the same port: the client notices and reconnects.
  server.reset();
  EXPECT_TRUE(
      c.pump_until([&] { return UA_Client_getState(c.client) == UA_CLIENTSTATE_DISCONNECTED; }, patience_ms));
  server = std::make_unique<uatest::NodeScript>("ua_server_peer.js",
                                                std::vector<std::string>{std::to_string(port), "anon"});
  ASSERT_TRUE(wait_step(*server, "ready"));
  // Drops what the old session delivered, so everything found in the map from here on belongs to
  // the new one.
  c.seen.last.clear();
  ASSERT_EQ(c.connect(port), UA_STATUSCODE_GOOD);
  // The earlier subscriptions went with the lost session, so the item is created again, with the
  // same context. Only A is needed for the check.
  c.subscribe("A", &c.ctx_a);
  server->send("set A 8\n");
  // operator[] may add an entry for A here before any value has come. It holds 0, which can't be
  // mistaken for the 8 that is awaited.
  EXPECT_TRUE(c.pump_until([&] { return c.seen.last["A"].first == 8; }, patience_ms));
  // Closing ends our session on the peer.
  UA_Client_close(c.client);
  server->send("sessions\n");
  ASSERT_TRUE(wait_step(*server, "sessions", &line, patience_ms));
  EXPECT_NE(line.find("\"count\":0"), std::string::npos) << line;
}

TEST(UaInterop, OurClientRenewsItsChannelWithNodeOpcuaServer) {
  uint16_t port = free_port();
  uatest::NodeScript server("ua_server_peer.js", {std::to_string(port), "anon"});
  ASSERT_TRUE(wait_step(server, "ready")) << "the node-opcua server did not start";
  UA_ClientConfig cfg = UA_ClientConfig_default;
  cfg.secureChannelLifeTime = 1200;  // renewed after 900 ms, if the peer grants it
  OurClient c(cfg);
  ASSERT_EQ(c.connect(port), UA_STATUSCODE_GOOD);
  c.subscribe("A", &c.ctx_a);
  auto t0 = std::chrono::steady_clock::now();
  // This is a timed run, so its result is ignored: the condition turns true after 3 s and 3500 ms
  // is only the upper bound. Three seconds span more than two lifetimes of 1200 ms, and the client
  // has to be run all that time to do its renewals.
  c.pump_until([&] { return std::chrono::steady_clock::now() - t0 > 3s; }, 3500);
  ASSERT_EQ(UA_Client_getState(c.client), UA_CLIENTSTATE_SESSION);
  // A session state alone could be stale, so a fresh value must also travel through the
  // subscription that was made before the wait.
  server.send("set A 9\n");
  EXPECT_TRUE(c.pump_until([&] { return c.seen.last["A"].first == 9; }, patience_ms));
}

TEST(UaInterop, OurClientLogsInToNodeOpcuaServerWithUserName) {
  uint16_t port = free_port();
  uatest::NodeScript server("ua_server_peer.js", {std::to_string(port), "user"});
  ASSERT_TRUE(wait_step(server, "ready")) << "the node-opcua server did not start";
  // A null user makes connect() take the anonymous path. That case expects a different code from
  // the wrong password, because it fails for want of a matching token policy and not on the login
  // data.
  const struct {
    const char* name;
    const char* user;
    const char* pw;
    UA_StatusCode expect;
  } cases[] = {
      {"anonymous (no such token policy)", nullptr, nullptr, UA_STATUSCODE_BADINTERNALERROR},
      {"wrong password", "op", "bad", UA_STATUSCODE_BADUSERACCESSDENIED},
      {"right password", "op", "secret", UA_STATUSCODE_GOOD},
  };
  for (const auto& k : cases) {
    // A new client for each case keeps the state left by a refused login out of the next attempt.
    OurClient c;
    EXPECT_EQ(c.connect(port, k.user, k.pw), k.expect) << k.name;
  }
}

}  // namespace

namespace {

std::string unhex(const std::string& h) {
  std::string out;
  // Takes two digits at a time, so "0C02" becomes the bytes 0C and 02; a single digit left at the
  // end is ignored. std::stoi throws on a pair that doesn't start with a number, so callers must
  // filter out other text first.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Records encoded by node-opcua's own encoders decode here, field by field.
TEST(UaInterop, NodeOpcuaEncodingsDecodeWithOurDecoders) {
  uatest::NodeScript script("ua_encode_peer.js", {});
  ASSERT_TRUE(script.started());
  std::map<std::string, std::string> rec;
  std::string line;
  while (script.line(line, peer_start_ms) && line != "end") {
    size_t sp = line.find(' ');
    // A record is a name, one space and hex digits. Lines with a colon are taken for other output
    // and skipped before unhex can stumble over them.
    if (sp != std::string::npos && line.find(':') == std::string::npos)
      rec[line.substr(0, sp)] = unhex(line.substr(sp + 1));
  }
  // Ten is the number of records looked up below. Checking it first matters because rec[...] would
  // quietly supply an empty string for a missing name.
  ASSERT_EQ(rec.size(), 10u) << "the node-opcua encoder script did not run";

  ua::Variant v;
  ASSERT_TRUE(ua::decode(rec["variant_string_array"], v));
  // Encoding the decoded value must give the peer's bytes again, which shows that nothing was lost
  // on the way in and that both sides choose the same form.
  EXPECT_EQ(ua::encode(v), rec["variant_string_array"]);
  std::vector<std::string> strs;
  UA_Variant cv;
  ASSERT_EQ(ua::to_c(v, cv), UA_STATUSCODE_GOOD);
  EXPECT_EQ(cv.arrayLength, 2u);
  EXPECT_EQ(ua::from_c(static_cast<UA_String*>(cv.data)[1]), "bc");
  UA_Variant_clear(&cv);
  double d = 0;
  ASSERT_TRUE(ua::decode(rec["variant_double"], v));
  EXPECT_TRUE(ua::get(v, ua::kDouble, d));
  EXPECT_EQ(d, 2.5);

  ua::DataValue dv;
  ASSERT_TRUE(ua::decode(rec["datavalue"], dv));
  EXPECT_EQ(dv.status, UA_STATUSCODE_BADOUTOFRANGE);
  EXPECT_TRUE(dv.has_src);
  EXPECT_EQ(ua::encode(dv), rec["datavalue"]);

  ua::NodeId type;
  // Shared check for the request records, whatever their type, as long as they have a header. It
  // uses the Reader directly because left() must be 0: a field skipped or read too short would
  // leave bytes over. The peer script gives the requests the same handle 7 and hint 1000.
  auto body = [&](const std::string& name, auto& out) {
    ua::Reader r(rec[name]);
    r(out);
    EXPECT_TRUE(r.ok() && r.left() == 0) << name << " left " << r.left();
    EXPECT_EQ(out.header.handle, 7u) << name;
    EXPECT_EQ(out.header.timeout_hint, 1000u) << name;
  };
  ua::ReadRequest rd;
  body("read", rd);
  ASSERT_EQ(rd.nodes.size(), 2u);
  EXPECT_TRUE(rd.nodes[0].node == ua::sid(1, "T1"));
  EXPECT_TRUE(rd.nodes[1].node == ua::nid(2255));
  EXPECT_EQ(rd.timestamps, 2u);

  ua::WriteRequest wr;
  body("write", wr);
  ASSERT_EQ(wr.nodes.size(), 1u);
  int32_t i = 0;
  EXPECT_TRUE(ua::get(wr.nodes[0].value.value, ua::kInt32, i));
  EXPECT_EQ(i, 9);
  // The value 9 and a bad status come in the same record, so a bad status must not make the
  // decoder drop the value.
  EXPECT_EQ(wr.nodes[0].value.status, UA_STATUSCODE_BADSENSORFAILURE);

  ua::ActivateSessionRequest ar;
  body("activate", ar);
  // The identity arrives as an extension object. Its type id is checked before the body is
  // decoded, since the body alone doesn't say which record it holds.
  EXPECT_TRUE(ar.identity.type.is(ua::id::UserNameToken));
  ua::UserNameIdentityToken tok;
  ASSERT_TRUE(ua::decode(ar.identity.body, tok));
  EXPECT_EQ(tok.user, "op");
  EXPECT_EQ(tok.password, "secret");
  EXPECT_EQ(ar.locales, std::vector<std::string>{"en"});

  ua::CreateMonitoredItemsRequest cm;
  body("create_items", cm);
  ASSERT_EQ(cm.items.size(), 1u);
  EXPECT_EQ(cm.subscription, 3u);
  EXPECT_EQ(cm.items[0].params.handle, 11u);
  EXPECT_EQ(cm.items[0].params.queue, 4u);
  EXPECT_TRUE(cm.items[0].params.filter.type.is(ua::id::DataChangeFilter));
  ua::DataChangeFilter f;
  // The filter is a second record inside the item's parameters and needs its own decode, as the
  // identity token did.
  ASSERT_TRUE(ua::decode(cm.items[0].params.filter.body, f));
  EXPECT_EQ(f.deadband_type, 1u);
  EXPECT_EQ(f.deadband, 0.5);

  ua::PublishRequest pr;
  body("publish", pr);
  ASSERT_EQ(pr.acks.size(), 1u);
  EXPECT_EQ(pr.acks[0].sequence, 12u);

  ua::BrowseRequest br;
  body("browse", br);
  ASSERT_EQ(br.nodes.size(), 1u);
  EXPECT_EQ(br.max_refs, 100u);
  EXPECT_TRUE(br.nodes[0].reference_type == ua::nid(33));
  EXPECT_EQ(br.nodes[0].result_mask, 63u);

  ua::CreateSessionRequest cs;
  body("create_session", cs);
  EXPECT_EQ(cs.name, "s");
  EXPECT_EQ(cs.timeout, 60000.0);
  EXPECT_EQ(cs.client.uri, "urn:x");
  // Asked for last, after the output has been read up to "end"; it catches a script that printed
  // its records and then failed.
  EXPECT_EQ(script.wait(), 0);
}

}  // namespace
