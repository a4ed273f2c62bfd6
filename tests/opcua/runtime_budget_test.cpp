// The real runtime's OPC UA server against anonymous peers that try to take its memory or its
// slots: sixty connections that send chunks of a message they never finish (an OpenSecureChannel,
// a request on a channel without a session, a request on an activated anonymous session) keep
// the process's peak memory growth small while a node-opcua client is served; a full channel
// table gives a newcomer the slot of the channel that has been idle the longest; channel ids and
// tokens are not handed out in sequence.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <set>
#include <thread>

#include "host/runtime_harness.h"
#include "opcua/stack/ua_channel.h"
#include "tests/opcua/glue_support.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM), or -1.
long status_kib(int pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// A peer that speaks UA TCP and the SecurityPolicy None secure channel by hand, so that it can
// stop half-way through a message.
struct raw_peer {
  int fd = -1;
  uint32_t channel = 0, token = 0, seq = 1, request = 1, handle = 1;
  ua::NodeId auth;
  std::string in;  // bytes received and not yet taken

  explicit raw_peer(uint16_t port) : fd(uatest::raw_connect(port)) {}
  ~raw_peer() { close(); }
  raw_peer(const raw_peer&) = delete;
  raw_peer& operator=(const raw_peer&) = delete;
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  bool send_all(const std::string& b, int ms = uatest::patience_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    size_t off = 0;
    while (fd >= 0 && off < b.size() && Clock::now() < end) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      off += size_t(n);
    }
    return off == b.size();
  }
  // The next whole chunk (type and all its bytes); false at the end of the stream or time-out.
  bool next_chunk(std::string& out, int ms = uatest::patience_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (in.size() >= 8) {
        const uint32_t size = uint32_t(uint8_t(in[4])) | uint32_t(uint8_t(in[5])) << 8 |
                              uint32_t(uint8_t(in[6])) << 16 | uint32_t(uint8_t(in[7])) << 24;
        if (size >= 8 && in.size() >= size) {
          out = in.substr(0, size);
          in.erase(0, size);
          return true;
        }
      }
      const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (fd < 0 || left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, size_t(n));
    }
  }
  // True when the server has closed the connection (what it sent first is skipped).
  bool closed_by_server(int ms) {
    std::string c;
    while (next_chunk(c, ms)) {}
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char b;
    return ::recv(fd, &b, 1, MSG_DONTWAIT) == 0;
  }

  std::string chunk(const char* type, const std::string& body, bool final = true) {
    ua::Writer w;
    w.buf.append(type, 3);
    w.u8(final ? 'F' : 'C');
    w.u32(0);
    w.u32(channel);
    if (std::string(type) == "OPN") {
      w.str(ua::kPolicyNone);
      w.i32(-1);
      w.i32(-1);
    } else {
      w.u32(token);
    }
    w.u32(seq++);
    w.u32(request);
    w.buf += body;
    w.put_u32_at(4, uint32_t(w.buf.size()));
    return w.buf;
  }

  bool hello(uint16_t port) {
    ua::Hello h;
    h.recv = h.send = 65535;
    h.url = "opc.tcp://127.0.0.1:" + std::to_string(port);
    std::string ack;
    return send_all(ua::encode_hello(h)) && next_chunk(ack) && ack.compare(0, 3, "ACK") == 0;
  }
  // Sends one request and decodes the answer of the same request id into resp.
  template <class Q, class R>
  bool call(const char* type, uint32_t req_id, Q q, uint32_t resp_id, R& resp) {
    q.header.token = auth;
    q.header.handle = handle++;
    const uint32_t id = request;
    if (!send_all(chunk(type, ua::body(req_id, q)))) return false;
    ++request;
    std::string c;
    while (next_chunk(c)) {
      ua::Chunk ck;
      if (!ua::parse_chunk(reinterpret_cast<const uint8_t*>(c.data()), c.size(), ck) || ck.request != id)
        continue;
      ua::Reader r(ck.body, ck.body_len);
      ua::NodeId t;
      r(t);
      if (!t.is(resp_id)) return false;
      r(resp);
      if (ck.is("OPN")) {
        channel = ck.channel;
      }
      return r.ok();
    }
    return false;
  }
  bool open() {
    ua::OpenRequest q;
    q.lifetime = 600000;
    ua::OpenResponse resp;
    if (!call("OPN", ua::id::OpenReq, q, ua::id::OpenResp, resp)) return false;
    channel = resp.token.channel;
    token = resp.token.token;
    return true;
  }
  bool session(bool activate) {
    ua::CreateSessionRequest cs;
    cs.name = "raw peer " + std::to_string(fd);
    cs.timeout = 600000;
    ua::CreateSessionResponse csr;
    if (!call("MSG", ua::id::CreateSessionReq, cs, ua::id::CreateSessionResp, csr) || csr.header.result != 0)
      return false;
    auth = csr.token;
    if (!activate) return true;
    ua::ActivateSessionRequest act;
    act.identity =
        ua::extension(ua::id::AnonymousToken, ua::AnonymousIdentityToken{"open62541-anonymous-policy"});
    ua::ActivateSessionResponse actr;
    return call("MSG", ua::id::ActivateReq, act, ua::id::ActivateResp, actr) && actr.header.result == 0;
  }
  // Reads the namespace array; true when the answer is Good.
  bool read() {
    ua::ReadRequest q;
    q.nodes.push_back(ua::ReadValueId{ua::nid(2255), 13, {}, {}});
    ua::ReadResponse resp;
    return call("MSG", ua::id::ReadReq, q, ua::id::ReadResp, resp) && resp.header.result == 0 &&
           resp.results.size() == 1;
  }
};

// The runtime with a project whose OPC UA server (no connection limit) holds one variable that
// the diagram writes.
struct runtime_server {
  mvtest::TempDir sys, proj;
  uint16_t port = gluetest::free_port();
  std::unique_ptr<mvtest::Runtime> rt;

  runtime_server() {
    imgb::image img;
    img.target = imgb::target_info{};
    img.blocks({
        imgb::system_block(1, 1000),
        imgb::task_block(2, 100),
        {0x8c, 0, 3, 100, {imgb::u16(port), imgb::u8(0), imgb::u8(0), imgb::text(""), imgb::text("")}},
        {0x0b, 0, 4, 100, {imgb::u8(2), imgb::u8(0)}},
        {0x8d,
         0,
         5,
         100,
         {imgb::text("Answer"), imgb::text("Answer"), imgb::text(""), imgb::text("Plant"), imgb::u8(5)}},
    });
    img.links({{1, 3, 1, 5, 1}, {2, 4, 1, 5, 2}});
    img.params({imgb::param_int(1, 4, 1, 1234)});
    mvtest::write_file(proj.path / "plant.bin", img.bytes());
    rt = std::make_unique<mvtest::Runtime>(
        std::vector<std::string>{"-n", "t", "-f", (proj.path / "plant.bin").string()},
        std::vector<std::string>{"MORVANECORE_SYSDIR=" + sys.str()});
  }
  bool up() {
    if (!rt->wait_for("System started...\r\n", std::chrono::milliseconds(gluetest::peer_start_ms)))
      return false;
    // Served once, so that the baseline holds what a first client costs.
    raw_peer p(port);
    for (int i = 0; i < 200 && p.fd < 0; ++i) {
      std::this_thread::sleep_for(50ms);
      p.fd = uatest::raw_connect(port);
    }
    return p.hello(port) && p.open() && p.session(true) && p.read();
  }
  ~runtime_server() {
    rt->signal(SIGINT);
    rt->wait_exit(std::chrono::milliseconds(gluetest::patience_ms));
  }
};

// node-opcua reads the diagram's value: true when it got 1234 with Good.
bool node_client_reads(uint16_t port, std::string& seen) {
  uatest::NodeScript peer("uaglue_server_peer.js",
                          {"opc.tcp://127.0.0.1:" + std::to_string(port), "read", "Answer"});
  if (!peer.started()) return false;
  const bool ok =
      gluetest::wait_line(peer, {"\"read\"", "\"value\":1234", "\"Good\""}, gluetest::peer_start_ms, &seen);
  return ok && peer.wait() == 0;
}

TEST(runtime_budget, UnfinishedMessagesOfAnonymousPeersKeepPeakMemoryGrowthSmall) {
  enum stage { hello_only, channel_only, activated };
  struct Case {
    const char* what;
    stage at;
    const char* type;  // of the unfinished chunks
  };
  const Case cases[] = {
      {"OpenSecureChannel chunks before any channel", hello_only, "OPN"},
      {"request chunks on channels without a session", channel_only, "MSG"},
      {"request chunks on activated anonymous sessions", activated, "MSG"},
  };
  constexpr int peers = 60;
  constexpr size_t each = 17u << 20;  // more than the largest message the server takes
  constexpr long budget_kib = 96 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runtime_server srv;
    ASSERT_TRUE(srv.up()) << srv.rt->output();
    const int pid = srv.rt->pid();
    const long base_rss = status_kib(pid, "VmRSS");
    ASSERT_GT(base_rss, 0);

    // A peer that sends an unfinished OpenSecureChannel must name the channel in its later
    // chunks: the ids that follow one it has seen, were they handed out in sequence.
    uint32_t seen_id = 0;
    if (c.at == hello_only) {
      raw_peer probe(srv.port);
      ASSERT_TRUE(probe.hello(srv.port) && probe.open());
      seen_id = probe.channel;
    }
    std::vector<std::unique_ptr<raw_peer>> ps;
    for (int i = 0; i < peers; ++i) {
      auto p = std::make_unique<raw_peer>(srv.port);
      bool ok = p->fd >= 0 && p->hello(srv.port);
      if (ok && c.at == hello_only) {
        // The first chunk makes the channel (were channels made before the request is whole):
        // sent in turn, and given time to arrive, so that the ids follow the peers' order.
        p->channel = seen_id + 1 + uint32_t(i);
        ok = p->send_all(p->chunk(c.type, std::string(60000, 'x'), false));
        std::this_thread::sleep_for(30ms);
      }
      if (ok && c.at >= channel_only) ok = p->open();
      if (ok && c.at == activated) ok = p->session(true);
      if (ok) ps.push_back(std::move(p));
    }
    ASSERT_GE(ps.size(), 40u) << srv.rt->output();

    // Every peer sends chunks of one message that never ends, until it has sent more than the
    // server's largest message or the server has closed it; a node-opcua client is served
    // meanwhile.
    std::atomic<bool> flooding{true};
    std::atomic<int> closed{0};
    std::thread flood([&] {
      const std::string filler(60000, 'x');
      std::vector<size_t> sent(ps.size(), 0);
      std::vector<std::string> pending(ps.size());
      const auto end = Clock::now() + 90s;
      size_t live = ps.size();
      while (live > 0 && Clock::now() < end) {
        std::vector<pollfd> fds;
        std::vector<size_t> which;
        for (size_t i = 0; i < ps.size(); ++i) {
          if (ps[i]->fd < 0) continue;
          fds.push_back({ps[i]->fd, POLLOUT | POLLIN, 0});
          which.push_back(i);
        }
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (size_t k = 0; k < fds.size(); ++k) {
          raw_peer& p = *ps[which[k]];
          const size_t i = which[k];
          bool done = (fds[k].revents & (POLLIN | POLLERR | POLLHUP)) != 0;  // an error, or the close
          if (!done && (fds[k].revents & POLLOUT)) {
            if (pending[i].empty()) {
              if (sent[i] >= each) {
                done = true;
              } else {
                pending[i] = p.chunk(c.type, filler, false);
              }
            }
            if (!done) {
              const ssize_t n =
                  ::send(p.fd, pending[i].data(), pending[i].size(), MSG_NOSIGNAL | MSG_DONTWAIT);
              if (n > 0) {
                pending[i].erase(0, size_t(n));
                sent[i] += size_t(n);
              } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                done = true;
              }
            }
          }
          if (done) {
            if (sent[i] < each) ++closed;
            p.close();
            --live;
          }
        }
      }
      flooding = false;
    });
    std::this_thread::sleep_for(500ms);
    std::string seen;
    const bool served = node_client_reads(srv.port, seen);
    flood.join();
    const long peak = status_kib(pid, "VmHWM");
    ps.clear();
    std::this_thread::sleep_for(3s);
    const long after = status_kib(pid, "VmRSS");
    std::printf(
        "%s: baseline %ld KiB, peak %ld KiB (+%ld), after the peers left %ld KiB; %d of %zu closed early\n",
        c.what, base_rss, peak, peak - base_rss, after, closed.load(), size_t(peers));
    EXPECT_TRUE(served) << seen << srv.rt->output();
    EXPECT_LT(peak - base_rss, budget_kib);
    EXPECT_LT(after - base_rss, 32 * 1024) << "what the peers made the process take stays with it";
  }
}

// A new connection when the channel table (40) is full: the channel without a session that has
// been idle the longest goes, else the session whose last request is the oldest; the log says
// which.
TEST(runtime_budget, FullChannelTableGivesANewcomerTheSlotOfTheLongestIdle) {
  struct Case {
    const char* what;
    bool last_without_session;  // the 40th peer opens a channel and makes no session
    size_t victim;
    const char* log;
  };
  const Case cases[] = {
      {"40 activated sessions: the one whose last request is the oldest", false, 0, "of session"},
      {"a channel without a session goes first, however recent", true, 39, "without a session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runtime_server srv;
    ASSERT_TRUE(srv.up()) << srv.rt->output();
    std::vector<std::unique_ptr<raw_peer>> ps;
    for (size_t i = 0; i < 40; ++i) {
      auto p = std::make_unique<raw_peer>(srv.port);
      ASSERT_TRUE(p->hello(srv.port) && p->open()) << i << srv.rt->output();
      if (!(c.last_without_session && i == 39)) {
        ASSERT_TRUE(p->session(true)) << i;
      }
      ps.push_back(std::move(p));
    }
    // Each session's request of its 20 s cadence, the first peer's long ago (it sends none now).
    for (size_t i = 1; i < 40; ++i) {
      if (!(c.last_without_session && i == 39)) {
        ASSERT_TRUE(ps[i]->read()) << i;
      }
    }

    const auto start = Clock::now();
    raw_peer newcomer(srv.port);
    ASSERT_TRUE(newcomer.hello(srv.port));
    ASSERT_TRUE(newcomer.open()) << srv.rt->output();
    ASSERT_TRUE(newcomer.session(true));
    ASSERT_TRUE(newcomer.read());
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 1000);

    EXPECT_TRUE(ps[c.victim]->closed_by_server(uatest::patience_ms)) << srv.rt->output();
    const std::string line = "closed channel " + std::to_string(ps[c.victim]->channel) + " ";
    EXPECT_TRUE(srv.rt->wait_for(line, 5000ms)) << line << srv.rt->output();
    EXPECT_NE(srv.rt->output().find(c.log), std::string::npos) << srv.rt->output();
    newcomer.close();
    // Nobody else lost its place, and a node-opcua client is served too.
    for (size_t i = 1; i < 40; ++i) {
      if (i != c.victim && !(c.last_without_session && i == 39)) {
        EXPECT_TRUE(ps[i]->read()) << i;
      }
    }
    std::string seen;
    EXPECT_TRUE(node_client_reads(srv.port, seen)) << seen << srv.rt->output();
  }
}

// Channel ids and tokens cannot be guessed from those handed out before.
TEST(runtime_budget, ChannelIdsAndTokensAreNotInSequence) {
  runtime_server srv;
  ASSERT_TRUE(srv.up()) << srv.rt->output();
  std::vector<uint32_t> ids, tokens;
  for (int i = 0; i < 8; ++i) {
    raw_peer p(srv.port);
    ASSERT_TRUE(p.hello(srv.port) && p.open()) << srv.rt->output();
    ids.push_back(p.channel);
    tokens.push_back(p.token);
  }
  for (const std::vector<uint32_t>* v : {&ids, &tokens}) {
    std::set<uint32_t> sorted(v->begin(), v->end());
    ASSERT_EQ(sorted.size(), v->size());
    for (auto it = sorted.begin(); std::next(it) != sorted.end(); ++it)
      EXPECT_GT(*std::next(it) - *it, 1000u) << "handed out in sequence";
  }
}

}  // namespace
