// A bare MQTT 3.1.1 client on a blocking loopback socket, for the tests and the benchmark that
// play a broker's other clients: connect, subscribe, publish at QoS 0 (one message or a whole
// burst in one write), and read the PUBLISH packets that arrive, split or packed as they come.
// One thread uses one client. Header-only so that the benchmark, built without the tests, can
// use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace mqtt_raw {

inline void put_length(std::string& out, size_t n) {
  do {
    uint8_t b = static_cast<uint8_t>(n % 128);
    n /= 128;
    if (n) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n);
}
inline void put_text(std::string& out, const std::string& s) {
  out.push_back(static_cast<char>(s.size() >> 8));
  out.push_back(static_cast<char>(s.size() & 0xFF));
  out += s;
}
// A QoS 0 PUBLISH packet.
inline std::string publish_packet(const std::string& topic, const std::string& payload, bool retain = false) {
  std::string body;
  put_text(body, topic);
  body += payload;
  std::string p(1, static_cast<char>(retain ? 0x31 : 0x30));
  put_length(p, body.size());
  return p + body;
}

struct message {
  std::string topic;
  std::string payload;
  bool retained = false;
};

class client {
 public:
  ~client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Connects to 127.0.0.1:port and completes the MQTT connect; false on any failure.
  bool connect(uint16_t port, const std::string& id, int timeout_ms = 5000) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    std::string body;
    put_text(body, "MQTT");
    body += std::string("\x04\x02\x00\x3c", 4);  // level 4, clean session, keep-alive 60
    put_text(body, id);
    std::string p("\x10", 1);
    put_length(p, body.size());
    if (!send_all(p + body)) return false;
    std::string pk;
    return next_packet(&pk, timeout_ms) && pk.size() >= 4 && static_cast<uint8_t>(pk[0]) == 0x20 &&
           pk[3] == 0;
  }

  // Subscribes at QoS 0 and waits for the SUBACK; messages read meanwhile are kept.
  bool subscribe(const std::string& filter, int timeout_ms = 5000) {
    std::string body("\x00\x01", 2);
    put_text(body, filter);
    body.push_back(0);
    std::string p("\x82", 1);
    put_length(p, body.size());
    if (!send_all(p + body)) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string pk;
    while (next_packet(&pk, left(end))) {
      if (static_cast<uint8_t>(pk[0]) == 0x90) return pk.size() >= 5 && static_cast<uint8_t>(pk[4]) != 0x80;
      keep(pk);
    }
    return false;
  }

  bool publish(const std::string& topic, const std::string& payload, bool retain = false) {
    return send_all(publish_packet(topic, payload, retain));
  }
  bool send_all(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The next PUBLISH received, within timeout_ms; false when none came.
  bool next(message* out, int timeout_ms) {
    if (!kept_.empty()) {
      *out = kept_.front();
      kept_.erase(kept_.begin());
      return true;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string pk;
    while (next_packet(&pk, left(end))) {
      if (decode(pk, out)) return true;
    }
    return false;
  }

 private:
  static int left(std::chrono::steady_clock::time_point end) {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
  }
  static bool decode(const std::string& pk, message* out) {
    if ((static_cast<uint8_t>(pk[0]) & 0xF0) != 0x30) return false;
    size_t at = 1;
    while (at < pk.size() && (static_cast<uint8_t>(pk[at]) & 0x80)) ++at;
    ++at;
    if (at + 2 > pk.size()) return false;
    size_t tl = static_cast<size_t>(static_cast<uint8_t>(pk[at]) << 8 | static_cast<uint8_t>(pk[at + 1]));
    at += 2;
    if (at + tl > pk.size()) return false;
    out->topic = pk.substr(at, tl);
    at += tl;
    if ((static_cast<uint8_t>(pk[0]) & 0x06) != 0) at += 2;  // packet id of QoS 1 and 2
    out->payload = at <= pk.size() ? pk.substr(at) : std::string();
    out->retained = (pk[0] & 1) != 0;
    return true;
  }
  void keep(const std::string& pk) {
    message m;
    if (decode(pk, &m)) kept_.push_back(m);
  }
  // One whole packet from the stream, within timeout_ms.
  bool next_packet(std::string* out, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (in_.size() >= 2) {
        size_t rem = 0, mul = 1, at = 1;
        bool whole = false;
        while (at < in_.size() && at <= 4) {
          uint8_t b = static_cast<uint8_t>(in_[at++]);
          rem += (b & 0x7F) * mul;
          mul *= 128;
          if (!(b & 0x80)) {
            whole = true;
            break;
          }
        }
        if (whole && in_.size() >= at + rem) {
          *out = in_.substr(0, at + rem);
          in_.erase(0, at + rem);
          return true;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      int ms = left(end);
      if (fd_ < 0 || ::poll(&p, 1, ms) <= 0) return false;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in_.append(buf, static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  std::string in_;
  std::vector<message> kept_;
};

}  // namespace mqtt_raw
