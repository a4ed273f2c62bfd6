// Our client against our server in one process over loopback TCP: sessions and the login,
// reads and writes with their checks, subscriptions, messages of many chunks both ways,
// channel renewal, and the polite and the abrupt end of a connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <thread>
#include <vector>

#include "opcua/stack/ua_channel.h"
#include "test_support.h"
#include "tests/opcua/ua_test_net.h"

namespace {

using namespace std::chrono_literals;

using testsupport::wait_until;
using uatest::patience_ms;

// ASSERT_EQ returns from the function it stands in and needs that function to return void, so the
// setup lives in a void function handed to the server's with.
void build_plant(UA_Server* s) {
  UA_NodeId cell = uatest::add_folders(s, {"Plant", "Line1", "Cell"});
  ASSERT_EQ(uatest::add_variable(s, cell, "T1", UA_TYPES_INT32, 3), UA_STATUSCODE_GOOD);
  // The last argument sets the access: T1 and Text get 3 and take writes, RO gets 1 and answers a
  // write with BadNotWritable.
  ASSERT_EQ(uatest::add_variable(s, cell, "RO", UA_TYPES_INT32, 1), UA_STATUSCODE_GOOD);
  ASSERT_EQ(uatest::add_variable(s, cell, "Text", UA_TYPES_STRING, 3), UA_STATUSCODE_GOOD);
  UA_NodeId_clear(&cell);
}

// A client that connects in its constructor and is deleted with the scope. Nothing is thrown when
// the connection or the login is refused: the outcome stays in rc, and a test has to look at it
// before it uses the client. Declare it after the server, so that it goes first.
struct Connected {
  UA_Client* client = nullptr;
  // Only a null user selects the anonymous login; any non-null pointer takes the user-name path.
  explicit Connected(uint16_t port, const char* user = nullptr, const char* pw = nullptr,
                     UA_ClientConfig cfg = UA_ClientConfig_default) {
    client = UA_Client_new(cfg);
    // The socket has to be in place before either connect call below, which then runs the
    // handshake over it.
    EXPECT_TRUE(uatest::attach_tcp(client, port));
    rc = user ? UA_Client_connect_username(client, "", user, pw) : UA_Client_connect(client, "");
  }
  ~Connected() { UA_Client_delete(client); }
  UA_StatusCode rc;
};

// Writes one Value attribute and folds the two levels of result into one code: first that of the
// whole service, then that of the single node. The request only borrows v, id and the stack
// element wv, so it is never cleared; the response is owned here and is.
UA_StatusCode write_variant(UA_Client* c, const char* id, const UA_Variant& v, UA_StatusCode status = 0) {
  UA_WriteValue wv{};
  wv.nodeId = UA_NODEID_STRING(1, const_cast<char*>(id));
  wv.attributeId = UA_ATTRIBUTEID_VALUE;
  wv.value.value = v;
  wv.value.hasValue = true;
  wv.value.status = status;
  // Status 0 is Good, so a plain write carries no status at all and only a non-zero one is sent
  // along with the value.
  wv.value.hasStatus = status != 0;
  UA_WriteRequest req{};
  req.nodesToWrite = &wv;
  req.nodesToWriteSize = 1;
  UA_WriteResponse resp = UA_Client_Service_write(c, req);
  UA_StatusCode rc = resp.responseHeader.serviceResult;
  // The per-node results mean something only once the service itself succeeded. One node was asked
  // for, so any other count of results is reported as an unexpected error.
  if (rc == UA_STATUSCODE_GOOD)
    rc = resp.resultsSize == 1 ? resp.results[0] : UA_STATUSCODE_BADUNEXPECTEDERROR;
  UA_WriteResponse_clear(&resp);
  return rc;
}

// T has to be the C type that UA_TYPES[type] describes, since the variant keeps an untyped pointer
// and the compiler cannot check the pair. The variant points at the parameter value, which lives
// until write_variant has returned.
template <class T>
UA_StatusCode write_scalar(UA_Client* c, const char* id, T value, int type, UA_StatusCode status = 0) {
  UA_Variant v;
  UA_Variant_setScalar(&v, &value, &UA_TYPES[type]);
  return write_variant(c, id, v, status);
}

// Returns -1 both when the read fails and when the value is not an Int32, so -1 alone does not
// tell the two apart; the caller looks at rc.
int32_t read_int32(UA_Client* c, const char* id, UA_StatusCode* rc) {
  UA_Variant v;
  UA_Variant_init(&v);
  *rc = UA_Client_readValueAttribute(c, UA_NODEID_STRING(1, const_cast<char*>(id)), &v);
  int32_t out = -1;
  // The type is compared before the cast because data is a void pointer, and the number is copied
  // out before the variant that owns it is cleared.
  if (*rc == UA_STATUSCODE_GOOD && v.type == &UA_TYPES[UA_TYPES_INT32]) out = *static_cast<int32_t*>(v.data);
  UA_Variant_clear(&v);
  return out;
}

// A node the server cannot add is refused with the code that names the reason.
TEST(UaStack, AddingANodeIsRefusedWithItsReason) {
  UA_ServerConfig* config = UA_ServerConfig_new_base();
  ASSERT_NE(config, nullptr);
  UA_Server* server = UA_Server_new(config);
  ASSERT_NE(server, nullptr);
  const UA_NodeId objects = UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER);
  const UA_NodeId folder_type = UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE);
  const UA_NodeId organizes = UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES);
  // An id that is never added, used once as a parent and once as a type definition, so each of
  // those rows has exactly one thing wrong.
  const UA_NodeId unknown = UA_NODEID_NUMERIC(1, 777777);
  // The order of the rows matters: the first adds ns=1 id 1000, and the second is refused only
  // because that node is there by then. The later rows take fresh ids so that they do not fail on
  // a duplicate.
  const struct {
    const char* what;
    UA_NodeId id, parent, type_definition;
    UA_StatusCode expected;
  } cases[] = {
      {"new", UA_NODEID_NUMERIC(1, 1000), objects, folder_type, UA_STATUSCODE_GOOD},
      {"id taken", UA_NODEID_NUMERIC(1, 1000), objects, folder_type, UA_STATUSCODE_BADNODEIDEXISTS},
      {"unknown parent", UA_NODEID_NUMERIC(1, 1001), unknown, folder_type,
       UA_STATUSCODE_BADPARENTNODEIDINVALID},
      {"unknown type definition", UA_NODEID_NUMERIC(1, 1002), objects, unknown,
       UA_STATUSCODE_BADTYPEDEFINITIONINVALID},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UA_Server_addObjectNode(server, c.id, c.parent, organizes,
                                      UA_QUALIFIEDNAME(1, const_cast<char*>("n")), c.type_definition,
                                      UA_ObjectAttributes_default, nullptr, nullptr),
              c.expected)
        << c.what;
  }
  // The server goes before the configuration it was created with; the two are deleted separately.
  UA_Server_delete(server);
  UA_ServerConfig_delete(config);
}

TEST(UaStack, ReadsAndWritesWithTheirChecks) {
  uatest::Server srv;
  srv.with(build_plant);
  Connected c(srv.port());
  ASSERT_EQ(c.rc, UA_STATUSCODE_GOOD);
  UA_StatusCode rc;
  EXPECT_EQ(read_int32(c.client, "T1", &rc), 0);  // zero before anyone wrote it
  EXPECT_EQ(rc, UA_STATUSCODE_GOOD);

  // Each write is a closure, so it runs in the loop below and not while the table is built. The
  // order counts: the first row stores 7 in T1, and the refused rows after it must leave that 7 in
  // place.
  struct Case {
    const char* name;
    const char* node;
    std::function<UA_StatusCode()> write;
    UA_StatusCode expect;
  } cases[] = {
      {"int32 to rw", "T1", [&] { return write_scalar<int32_t>(c.client, "T1", 7, UA_TYPES_INT32); },
       UA_STATUSCODE_GOOD},
      {"double to int32", "T1", [&] { return write_scalar<double>(c.client, "T1", 1.5, UA_TYPES_DOUBLE); },
       UA_STATUSCODE_BADTYPEMISMATCH},
      {"int64 to string", "Text", [&] { return write_scalar<int64_t>(c.client, "Text", 5, UA_TYPES_INT64); },
       UA_STATUSCODE_BADTYPEMISMATCH},
      {"to read-only", "RO", [&] { return write_scalar<int32_t>(c.client, "RO", 1, UA_TYPES_INT32); },
       UA_STATUSCODE_BADNOTWRITABLE},
      {"unknown node", "Nope", [&] { return write_scalar<int32_t>(c.client, "Nope", 1, UA_TYPES_INT32); },
       UA_STATUSCODE_BADNODEIDUNKNOWN},
      {"array to scalar", "T1",
       [&] {
         // The element type is right here, so only the shape, two elements where the node holds a
         // scalar, can cause the mismatch.
         int32_t arr[2] = {1, 2};
         UA_Variant v;
         UA_Variant_init(&v);
         v.type = &UA_TYPES[UA_TYPES_INT32];
         v.data = arr;
         v.arrayLength = 2;
         // The data is the stack array above; NODELETE marks it as borrowed, so that nobody frees
         // it through the variant.
         v.storageType = UA_VARIANT_DATA_NODELETE;
         return write_variant(c.client, "T1", v);
       },
       UA_STATUSCODE_BADTYPEMISMATCH},
  };
  for (const Case& k : cases) EXPECT_EQ(k.write(), k.expect) << k.name;
  // Refused writes were not stored.
  EXPECT_EQ(read_int32(c.client, "T1", &rc), 7);
  // The refused row tried to write 1, so a 0 shows that RO still has its initial value.
  EXPECT_EQ(read_int32(c.client, "RO", &rc), 0);

  // A write with a status code keeps it: the read reports the status.
  EXPECT_EQ(write_scalar<int32_t>(c.client, "T1", 9, UA_TYPES_INT32, UA_STATUSCODE_BADOUTOFRANGE),
            UA_STATUSCODE_GOOD);
  // The number returned is ignored: with a bad status read_int32 gives -1, and the point is the
  // code it puts in rc.
  read_int32(c.client, "T1", &rc);
  EXPECT_EQ(rc, UA_STATUSCODE_BADOUTOFRANGE);
}

// Walks one client by hand through the stages that a normal connect hides: channel only, session
// created, session activated. The same read is tried at each stage and must get a different
// answer.
TEST(UaStack, ServicesNeedASessionActivatedOnTheSameChannel) {
  uatest::Server srv;
  srv.with(build_plant);
  UA_Client* raw = UA_Client_new(UA_ClientConfig_default);
  ASSERT_TRUE(uatest::attach_tcp(raw, srv.port()));
  ASSERT_EQ(UA_Client_connectAttached(raw, true, false), UA_STATUSCODE_GOOD);  // channel, no session
  // Sends the read with whatever token the client itself holds, which for raw stays empty
  // throughout the test.
  auto read = [](UA_Client* c) {
    ua::ReadRequest q;
    q.nodes.push_back(ua::ReadValueId{ua::sid(1, "T1"), 13, {}, {}});
    ua::ReadResponse resp;
    return ua::call(c, ua::id::ReadReq, q, ua::id::ReadResp, resp);
  };
  EXPECT_EQ(read(raw), UA_STATUSCODE_BADSESSIONIDINVALID);

  // A session created but never activated (the login skipped) serves nothing.
  ua::CreateSessionRequest cs;
  cs.timeout = 60000;
  ua::CreateSessionResponse csr;
  ASSERT_EQ(ua::call(raw, ua::id::CreateSessionReq, cs, ua::id::CreateSessionResp, csr), UA_STATUSCODE_GOOD);
  EXPECT_EQ(csr.token.kind, 4);  // a random guid, not a counter
  EXPECT_EQ(csr.nonce.size(), 32u);
  // client_call puts the client's own (empty) token in; send the new one by hand.
  ua::RequestHeader h;
  ua::ReadRequest q;
  q.nodes.push_back(ua::ReadValueId{ua::sid(1, "T1"), 13, {}, {}});
  std::string bytes;
  UA_StatusCode rc = ua::client_call(
      raw, ua::id::ReadReq, h,
      [&](ua::Writer& w) {
        // The header is copied inside the callback, when the request is being written, and then
        // only the token is replaced; the other header fields stay as they are in h.
        q.header = h;
        q.header.token = csr.token;
        w(q);
      },
      ua::id::ReadResp, bytes);
  // A different code from the one above: the server now finds a session for the token, but it has
  // not been activated.
  EXPECT_EQ(rc, UA_STATUSCODE_BADSESSIONNOTACTIVATED);

  // Activated on its own channel it serves; its token used from another channel does not.
  ua::ActivateSessionRequest act;
  act.identity =
      ua::extension(ua::id::AnonymousToken, ua::AnonymousIdentityToken{"open62541-anonymous-policy"});
  ua::ActivateSessionResponse actr;
  rc = ua::client_call(
      raw, ua::id::ActivateReq, h,
      [&](ua::Writer& w) {
        act.header = h;
        act.header.token = csr.token;
        w(act);
      },
      ua::id::ActivateResp, bytes);
  ASSERT_EQ(rc, UA_STATUSCODE_GOOD);
  // Reuses q and h for a read on any client with any token, which lets one channel present the
  // token of another's session.
  auto read_with = [&](UA_Client* c, const ua::NodeId& token) {
    return ua::client_call(
        c, ua::id::ReadReq, h,
        [&](ua::Writer& w) {
          q.header = h;
          q.header.token = token;
          w(q);
        },
        ua::id::ReadResp, bytes);
  };
  EXPECT_EQ(read_with(raw, csr.token), UA_STATUSCODE_GOOD);
  Connected other(srv.port());
  ASSERT_EQ(other.rc, UA_STATUSCODE_GOOD);
  // The control for the next line: this channel serves reads with its own token, so the refusal
  // that follows can only come from the foreign one.
  EXPECT_EQ(read(other.client), UA_STATUSCODE_GOOD);
  EXPECT_EQ(read_with(other.client, csr.token), UA_STATUSCODE_BADSESSIONIDINVALID);
  UA_Client_delete(raw);
}

TEST(UaStack, FullSessionTableGivesANewcomerTheSlotOfASessionNeverActivated) {
  // One peer on one channel fills the session table with sessions it never activates (they
  // were kept for their time-out, up to an hour, and every other client got
  // BadTooManySessions); a newcomer's session takes the place of the oldest of them, and a
  // session that works keeps its place.
  uatest::Server srv;
  srv.with(build_plant);
  // The worker's session is the oldest of all, so its survival shows that having been activated
  // protects it, not being recent.
  Connected worker(srv.port());
  ASSERT_EQ(worker.rc, UA_STATUSCODE_GOOD);
  UA_Client* raw = UA_Client_new(UA_ClientConfig_default);
  ASSERT_TRUE(uatest::attach_tcp(raw, srv.port()));
  ASSERT_EQ(UA_Client_connectAttached(raw, true, false), UA_STATUSCODE_GOOD);
  size_t made = 0;
  // A refusal ends the loop early, and made then tells how many sessions were accepted before it.
  for (; made < 200; ++made) {
    ua::CreateSessionRequest cs;
    // One hour in milliseconds, far longer than the test runs, so no session leaves the table by
    // timing out.
    cs.timeout = 3600000;
    ua::CreateSessionResponse csr;
    if (ua::call(raw, ua::id::CreateSessionReq, cs, ua::id::CreateSessionResp, csr) != UA_STATUSCODE_GOOD)
      break;
  }
  EXPECT_EQ(made, 200u);  // each one beyond the table took the place of an older one
  // With the worker, 201 sessions were created and 100 remain: the worker's and 99 never
  // activated, so 101 were displaced.
  size_t sessions = 0;
  srv.with([&](UA_Server* s) { sessions = UA_Server_sessionCount(s); });
  EXPECT_EQ(sessions, 100u);
  Connected newcomer(srv.port());
  ASSERT_EQ(newcomer.rc, UA_STATUSCODE_GOOD);
  UA_StatusCode rc;
  EXPECT_EQ(read_int32(newcomer.client, "T1", &rc), 0);
  EXPECT_EQ(rc, UA_STATUSCODE_GOOD);
  read_int32(worker.client, "T1", &rc);
  EXPECT_EQ(rc, UA_STATUSCODE_GOOD);
  UA_Client_delete(raw);
}

TEST(UaStack, FullChannelTableClosesTheSessionWhoseLastRequestIsTheOldest) {
  // Forty activated sessions fill the channel table (the first one's last request the oldest);
  // a newcomer is served, the first one's channel goes, every other session keeps working.
  uatest::Server srv;
  srv.with(build_plant);
  // Held by pointer, so that a growing vector moves only the pointers and each client is deleted
  // once.
  std::vector<std::unique_ptr<Connected>> sessions;
  for (int i = 0; i < 40; ++i) {
    sessions.push_back(std::make_unique<Connected>(srv.port()));
    ASSERT_EQ(sessions.back()->rc, UA_STATUSCODE_GOOD) << i;
  }
  UA_StatusCode rc;
  // Starts at 1 on purpose: every session but the first sends a newer request, which leaves the
  // login of session 0 as the oldest activity.
  for (size_t i = 1; i < sessions.size(); ++i) {
    read_int32(sessions[i]->client, "T1", &rc);
    ASSERT_EQ(rc, UA_STATUSCODE_GOOD) << i;
  }
  Connected newcomer(srv.port());
  ASSERT_EQ(newcomer.rc, UA_STATUSCODE_GOOD);
  read_int32(newcomer.client, "T1", &rc);
  EXPECT_EQ(rc, UA_STATUSCODE_GOOD);
  read_int32(sessions[0]->client, "T1", &rc);
  // Only the failure is checked, not a certain code, since what the client reports for a channel
  // closed by the peer is not what this test is about.
  EXPECT_NE(rc, UA_STATUSCODE_GOOD);
  for (size_t i = 1; i < sessions.size(); ++i) {
    read_int32(sessions[i]->client, "T1", &rc);
    EXPECT_EQ(rc, UA_STATUSCODE_GOOD) << i;
  }
}

TEST(UaStack, UnsupportedAndOversizedRequestsGetAServiceFault) {
  uatest::Server srv;
  Connected c(srv.port());
  ASSERT_EQ(c.rc, UA_STATUSCODE_GOOD);
  const struct {
    const char* name;
    uint32_t type;
  } cases[] = {
      {"Call", 712}, {"HistoryRead", 664}, {"Cancel", 479}, {"SetTriggering", 775}, {"AddNodes", 488}};
  for (const auto& k : cases) {
    // The response type asked for is the request type plus 3, for example 712 and 715 for Call.
    // All rows send the same short body, because the refusal is expected for the type alone.
    ua::RequestHeader h;
    std::string bytes;
    UA_StatusCode rc = ua::client_call(
        c.client, k.type, h,
        [&](ua::Writer& w) {
          w(h);
          w.u32(0);
        },
        k.type + 3, bytes);
    EXPECT_EQ(rc, UA_STATUSCODE_BADSERVICEUNSUPPORTED) << k.name;
  }
  // Too many operations in one request: refused before any is served.
  ua::ReadRequest big;
  // One node over the limit. The same request cut to 10000 must succeed below, which pins the
  // limit as inclusive.
  big.nodes.assign(10001, ua::ReadValueId{ua::nid(2255), 13, {}, {}});
  ua::ReadResponse big_resp;
  EXPECT_EQ(ua::call(c.client, ua::id::ReadReq, big, ua::id::ReadResp, big_resp),
            UA_STATUSCODE_BADTOOMANYOPERATIONS);
  big.nodes.resize(10000);
  EXPECT_EQ(ua::call(c.client, ua::id::ReadReq, big, ua::id::ReadResp, big_resp), UA_STATUSCODE_GOOD);
  EXPECT_EQ(big_resp.results.size(), 10000u);
  // The session is still usable afterwards.
  UA_Variant v;
  UA_Variant_init(&v);
  EXPECT_EQ(UA_Client_readValueAttribute(c.client, UA_NODEID_NUMERIC(0, 2259), &v), UA_STATUSCODE_GOOD);
  UA_Variant_clear(&v);
}

TEST(UaStack, LoginMatrix) {
  // The login flag picks the server, so the same credentials can be tried against both
  // configurations: op with secret gets in on one and is denied on the other.
  struct Case {
    const char* name;
    bool login;
    const char* user;
    const char* pw;
    UA_StatusCode expect;
  } cases[] = {
      {"login: anonymous", true, nullptr, nullptr, UA_STATUSCODE_BADIDENTITYTOKENINVALID},
      {"login: wrong password", true, "op", "bad", UA_STATUSCODE_BADUSERACCESSDENIED},
      {"login: right password", true, "op", "secret", UA_STATUSCODE_GOOD},
      {"login: empty user and password", true, "", "", UA_STATUSCODE_BADIDENTITYTOKENINVALID},
      {"no login: anonymous", false, nullptr, nullptr, UA_STATUSCODE_GOOD},
      {"no login: empty user name entry", false, "", "", UA_STATUSCODE_BADIDENTITYTOKENINVALID},
      {"no login: some user", false, "op", "secret", UA_STATUSCODE_BADUSERACCESSDENIED},
  };
  uatest::Server with_login([](UA_ServerConfig* c) {
    c->allowAnonymous = false;
    c->logins.emplace_back("op", "secret");
  });
  // allowAnonymous keeps its default here, and the anonymous row expects to be let in.
  uatest::Server without([](UA_ServerConfig* c) { c->logins.emplace_back("", ""); });
  for (const Case& k : cases) {
    uatest::Server& srv = k.login ? with_login : without;
    // A new client for every row, gone at the end of the iteration, so a refused login leaves
    // nothing behind for the next one.
    Connected c(srv.port(), k.user, k.pw);
    EXPECT_EQ(c.rc, k.expect) << k.name;
    // A refused login must end fully disconnected, not with a channel left open and no session.
    EXPECT_EQ(UA_Client_getState(c.client),
              k.expect == 0 ? UA_CLIENTSTATE_SESSION : UA_CLIENTSTATE_DISCONNECTED)
        << k.name;
  }
}

// The notifications in the order they arrived, each with its value and status. The vector has no
// lock, so it has to be filled on the thread that reads it.
struct Changes {
  std::vector<std::pair<int32_t, UA_StatusCode>> seen;
};

// Copies what the test needs out of v during the call. A missing value or another type is recorded
// as -1 and a missing status as 0, so an unexpected notification still counts and shows up in the
// checks.
void on_change(UA_Client*, UA_UInt32, void*, UA_UInt32, void* ctx, UA_DataValue* v) {
  auto* ch = static_cast<Changes*>(ctx);
  int32_t val =
      v->hasValue && v->value.type == &UA_TYPES[UA_TYPES_INT32] ? *static_cast<int32_t*>(v->value.data) : -1;
  ch->seen.emplace_back(val, v->hasStatus ? v->status : 0);
}

TEST(UaStack, SubscriptionDeliversChangesInOrderAcrossChannelRenewals) {
  uatest::Server srv;
  srv.with(build_plant);
  UA_ClientConfig cfg = UA_ClientConfig_default;
  cfg.secureChannelLifeTime = 1000;  // renewed every 750 ms
  Connected c(srv.port(), nullptr, nullptr, cfg);
  ASSERT_EQ(c.rc, UA_STATUSCODE_GOOD);
  UA_CreateSubscriptionRequest req = UA_CreateSubscriptionRequest_default();
  req.requestedPublishingInterval = 100;
  req.requestedMaxKeepAliveCount = 100;  // keep-alives only every 10 s
  UA_CreateSubscriptionResponse sr = UA_Client_Subscriptions_create(c.client, req, nullptr, nullptr, nullptr);
  ASSERT_EQ(sr.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
  Changes changes;
  UA_MonitoredItemCreateRequest item =
      UA_MonitoredItemCreateRequest_default(UA_NODEID_STRING(1, const_cast<char*>("T1")));
  item.requestedParameters.samplingInterval = 50;
  // At a sampling interval of 50 ms and a publishing interval of 100 ms about two samples fall
  // into one cycle, so a queue of 10 has ample room.
  item.requestedParameters.queueSize = 10;
  UA_MonitoredItemCreateResult mr = UA_Client_MonitoredItems_createDataChange(
      c.client, sr.subscriptionId, UA_TIMESTAMPSTORETURN_BOTH, item, &changes, on_change, nullptr);
  ASSERT_EQ(mr.statusCode, UA_STATUSCODE_GOOD);
  // A refused item must not disturb the good one in the same subscription. Its context is null,
  // and on_change would dereference that, so the callback must never run for it.
  UA_MonitoredItemCreateRequest bad =
      UA_MonitoredItemCreateRequest_default(UA_NODEID_STRING(1, const_cast<char*>("Nope")));
  EXPECT_EQ(UA_Client_MonitoredItems_createDataChange(c.client, sr.subscriptionId, UA_TIMESTAMPSTORETURN_BOTH,
                                                      bad, nullptr, on_change, nullptr)
                .statusCode,
            UA_STATUSCODE_BADNODEIDUNKNOWN);

  // Runs the client until the condition holds or the time is up. Running out of time is not
  // reported, and a failed ASSERT leaves only the lambda, so callers check the condition again
  // afterwards.
  auto pump = [&](const std::function<bool()>& until, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!until() && std::chrono::steady_clock::now() < end)
      ASSERT_EQ(UA_Client_runAsync(c.client, 5), UA_STATUSCODE_GOOD);
  };
  pump([&] { return !changes.seen.empty(); }, patience_ms);
  ASSERT_EQ(changes.seen.size(), 1u);  // the initial value at once
  EXPECT_EQ(changes.seen[0].first, 0);
  // Each value differs from the one before it, beginning from the initial 0, so every step is a
  // change to report. The middle one also carries a bad status, which must arrive together with
  // its value.
  const struct {
    int32_t v;
    UA_StatusCode st;
  } steps[] = {{1, 0}, {2, UA_STATUSCODE_BADSENSORFAILURE}, {3, 0}};
  for (const auto& s : steps) {
    // Taken before the write, so the limit below covers the whole way. A keep-alive is due only
    // every 100 times 100 ms, that is 10 s, so a change that waited for one would normally miss
    // the 5 s.
    auto t0 = std::chrono::steady_clock::now();
    srv.with([&](UA_Server* server) {
      EXPECT_EQ(uatest::write_int32(server, "T1", s.v, s.st), UA_STATUSCODE_GOOD);
    });
    // Taking the count after the write loses nothing, because the client is run only inside pump.
    size_t before = changes.seen.size();
    pump([&] { return changes.seen.size() > before; }, patience_ms);
    ASSERT_GT(changes.seen.size(), before);
    // Published at once, not with a keep-alive; room left for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(changes.seen.back().first, s.v);
    EXPECT_EQ(changes.seen.back().second, s.st);
  }
  // Keep the session busy across at least two channel renewals.
  auto t0 = std::chrono::steady_clock::now();
  // With a renewal every 750 ms, 1800 ms takes in those at 750 and 1500 ms; 2500 ms is just the
  // upper bound for the loop.
  pump([&] { return std::chrono::steady_clock::now() - t0 > 1800ms; }, 2500);
  srv.with([](UA_Server* server) { uatest::write_int32(server, "T1", 4); });
  size_t before = changes.seen.size();
  pump([&] { return changes.seen.size() > before; }, patience_ms);
  ASSERT_GT(changes.seen.size(), before);
  EXPECT_EQ(changes.seen.back().first, 4);
  EXPECT_EQ(UA_Client_getState(c.client), UA_CLIENTSTATE_SESSION);
}

TEST(UaStack, ChannelWhoseTokenRunsOutIsClosed) {
  uatest::Server srv;
  UA_ClientConfig cfg = UA_ClientConfig_default;
  cfg.secureChannelLifeTime = 1000;
  Connected c(srv.port(), nullptr, nullptr, cfg);
  ASSERT_EQ(c.rc, UA_STATUSCODE_GOOD);
  // No renew (runAsync is never called): a little after the lifetime the server closes it.
  EXPECT_TRUE(wait_until(
      [&] {
        // Starts at 1, so the wait cannot succeed unless the count was really taken. The sum is 0
        // only when both the channel and its session are gone.
        size_t n = 1;
        srv.with([&](UA_Server* s) { n = UA_Server_channelCount(s) + UA_Server_sessionCount(s); });
        return n == 0;
      },
      patience_ms));
  UA_Variant v;
  UA_Variant_init(&v);
  EXPECT_NE(UA_Client_readValueAttribute(c.client, UA_NODEID_NUMERIC(0, 2255), &v), UA_STATUSCODE_GOOD);
}

TEST(UaStack, MessagesOfManyChunksCrossBothWays) {
  uatest::Server srv;
  srv.with([](UA_Server* s) {
    UA_NodeId big = uatest::add_folders(s, {"Big"});
    // Enough variables to push the Browse response over 65535 bytes, which the encoded size is
    // checked against below.
    for (int i = 0; i < 2000; ++i) uatest::add_variable(s, big, "Var" + std::to_string(i), UA_TYPES_INT32, 1);
    UA_NodeId_clear(&big);
    build_plant(s);
  });
  Connected c(srv.port());
  ASSERT_EQ(c.rc, UA_STATUSCODE_GOOD);
  ua::BrowseRequest q;
  ua::BrowseDescription d;
  d.node = ua::sid(1, "Big");
  d.reference_type = ua::nid(33);
  q.nodes.push_back(d);
  ua::BrowseResponse resp;
  ASSERT_EQ(ua::call(c.client, ua::id::BrowseReq, q, ua::id::BrowseResp, resp), UA_STATUSCODE_GOOD);
  ASSERT_EQ(resp.results.size(), 1u);
  size_t vars = 0;
  // Each comparison adds 0 or 1, so references to nodes of another class are not counted.
  for (const auto& r : resp.results[0].references) vars += r.node_class == UA_NODECLASS_VARIABLE;
  EXPECT_EQ(vars, 2000u);
  EXPECT_GT(ua::encode(resp).size(), 65535u);  // it needed more than one chunk

  // And a request larger than one chunk: a 200 kB string written and read back.
  std::string text(200000, 'x');
  text[12345] = 'y';
  // This copy is released after the write; the variant v only points at it and therefore is not
  // cleared itself.
  UA_String s = ua::to_c(text);
  UA_Variant v;
  UA_Variant_setScalar(&v, &s, &UA_TYPES[UA_TYPES_STRING]);
  EXPECT_EQ(write_variant(c.client, "Text", v), UA_STATUSCODE_GOOD);
  UA_String_clear(&s);
  UA_Variant back;
  UA_Variant_init(&back);
  ASSERT_EQ(UA_Client_readValueAttribute(c.client, UA_NODEID_STRING(1, const_cast<char*>("Text")), &back),
            UA_STATUSCODE_GOOD);
  EXPECT_EQ(ua::from_c(*static_cast<UA_String*>(back.data)), text);
  UA_Variant_clear(&back);

  // Browse with a small maximum pages through continuation points.
  q.max_refs = 700;
  ASSERT_EQ(ua::call(c.client, ua::id::BrowseReq, q, ua::id::BrowseResp, resp), UA_STATUSCODE_GOOD);
  size_t total = resp.results[0].references.size();
  std::string cp = resp.results[0].continuation;
  // The first page came with the Browse response itself, so the count starts at 1 and the loop
  // adds those fetched with BrowseNext.
  int pages = 1;
  while (!cp.empty()) {
    ua::BrowseNextRequest n;
    n.points = {cp};
    ua::BrowseResponse nr;
    ASSERT_EQ(ua::call(c.client, ua::id::BrowseNextReq, n, ua::id::BrowseNextResp, nr), UA_STATUSCODE_GOOD);
    // at(0) throws if the response has no result, so the plain index on the next line is reached
    // only when there is one.
    total += nr.results.at(0).references.size();
    cp = nr.results[0].continuation;
    ++pages;
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(total, 2000u);
}

TEST(UaStack, CloseEndsTheSessionOnThePeerAndADroppedSocketToo) {
  uatest::Server srv;
  srv.with(build_plant);
  {
    // The inner scope deletes this client before the next one connects, so the second half starts
    // with no session left from the first.
    Connected c(srv.port());
    ASSERT_EQ(c.rc, UA_STATUSCODE_GOOD);
    size_t n = 0;
    srv.with([&](UA_Server* s) { n = UA_Server_sessionCount(s); });
    EXPECT_EQ(n, 1u);
    UA_Client_close(c.client);
    srv.with([&](UA_Server* s) { n = UA_Server_sessionCount(s); });
    EXPECT_EQ(n, 0u);  // CloseSession went out before the socket closed
  }
  // This client is never closed politely. shutdown ends the traffic but leaves the descriptor
  // open, so it is still the client's to close when d is deleted.
  Connected d(srv.port());
  ASSERT_EQ(d.rc, UA_STATUSCODE_GOOD);
  // Cut the socket under the client: the server reaps the connection and its session.
  ::shutdown(UA_Client_getConnection(d.client)->sockfd, SHUT_RDWR);
  EXPECT_TRUE(wait_until(
      [&] {
        // Both start at 1, so the condition cannot hold before the server has been asked.
        size_t n = 1, ch = 1;
        srv.with([&](UA_Server* s) {
          n = UA_Server_sessionCount(s);
          ch = UA_Server_channelCount(s);
        });
        return n == 0 && ch == 0;
      },
      patience_ms));
}

// Collects bytes until the peer closes, an error occurs or nothing arrives for ms milliseconds.
// The time is for each wait, not for the whole, and whatever came before the end is returned in
// every case.
std::string read_all(int fd, int ms) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    // Appended by length, because the protocol is binary and the data may contain zero bytes.
    out.append(buf, size_t(n));
  }
  return out;
}

TEST(UaStack, FramingFaultsGetAnErrorAndTheConnectionEnds) {
  uatest::Server srv;
  // Buffers of 65535 make this hello acceptable, so rows that start with it fail on what follows.
  // The row with 1024 is below the 8192 bytes that OPC UA over TCP requires.
  ua::Hello h{0, 65535, 65535, 0, 0, ""};
  std::string hello = ua::encode_hello(h);
  // The size field is little-endian, so these bytes announce 0x0FFFFFFF, or 268435455, while only
  // 24 are sent. The server has to refuse on the header, without waiting for the rest.
  std::string huge = "MSGF" + std::string("\xFF\xFF\xFF\x0F", 4) + std::string(16, '\0');
  std::string open_then_skip;
  // The sizes in the other rows are true: 0x18 is 24, from 4 bytes of type, 4 of size and 16 of
  // body, and 0x10 is 16 with a body of 8. The explicit length 4 keeps the zero bytes, at which a
  // plain literal would end.
  struct Case {
    const char* name;
    std::string bytes;
    UA_StatusCode error;
  } cases[] = {
      {"message before hello", "MSGF" + std::string("\x18\0\0\0", 4) + std::string(16, '\0'),
       UA_STATUSCODE_BADTCPMESSAGETYPEINVALID},
      {"chunk larger than the buffer", hello + huge, UA_STATUSCODE_BADTCPMESSAGETOOLARGE},
      {"unknown message type", "XYZF" + std::string("\x10\0\0\0", 4) + std::string(8, '\0'),
       UA_STATUSCODE_BADTCPMESSAGETYPEINVALID},
      {"hello with tiny buffers", ua::encode_hello(ua::Hello{0, 1024, 1024, 0, 0, ""}),
       UA_STATUSCODE_BADCONNECTIONREJECTED},
      {"message without a channel", hello + "MSGF" + std::string("\x18\0\0\0", 4) + std::string(16, '\0'),
       UA_STATUSCODE_BADTCPSECURECHANNELUNKNOWN},
  };
  // Every row opens its own connection to the same server, which must therefore go on accepting
  // after each fault.
  for (const Case& k : cases) {
    int fd = uatest::raw_connect(srv.port());
    ASSERT_GE(fd, 0) << k.name;
    ASSERT_EQ(::send(fd, k.bytes.data(), k.bytes.size(), 0), ssize_t(k.bytes.size()));
    std::string got = read_all(fd, patience_ms);  // until the server ends the connection
    // Searched for and not expected at the start, since a row with a valid hello can get an
    // acknowledgement first.
    size_t at = got.find("ERRF");
    ASSERT_NE(at, std::string::npos) << k.name;
    // Skips the 4 bytes of type and the 4 of size; the error code is the first field of the body.
    ua::Reader r(got.data() + at + 8, got.size() - at - 8);
    EXPECT_EQ(r.u32(), k.error) << k.name;
    ::close(fd);
  }
}

}  // namespace
