// A mosquitto broker for one test: its own configuration file on a free loopback port (plain,
// or TLS with a certificate made at test time from the fixture CA), its log in the test's
// directory, and the mosquitto_pub / mosquitto_sub clients against it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/sock_peer.h"

namespace mqtt_test {

using namespace sock_test;

struct broker {
  temp_dir dir;
  peer_process proc;
  uint16_t port = 0;
  bool tls = false;
  std::string extra;  // further configuration lines

  // Writes the configuration and starts the broker; false (with a test failure) when it
  // does not listen within 20 s.
  bool start(uint16_t fixed_port = 0) {
    port = fixed_port ? fixed_port : free_tcp_port();
    std::ofstream cfg(dir.file("mosquitto.conf"));
    cfg << "listener " << port << " 127.0.0.1\n"
        << "allow_anonymous true\n"
        << "persistence false\n"
        << "log_dest stderr\n"
        << "log_type all\n"
        << "connection_messages true\n";
    if (tls) {
      std::string ca = fixture("sock_ca.pem");
      if (!make_server_cert(dir.path(), "srv", "localhost", "DNS:localhost,IP:127.0.0.1", ca,
                            fixture("sock_ca.key"))) {
        ADD_FAILURE() << "openssl cannot make the broker's certificate";
        return false;
      }
      // When run as root, mosquitto drops to its own user, which must read these files.
      namespace fs = std::filesystem;
      std::error_code ec;
      fs::permissions(dir.path(),
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec,
                      ec);
      fs::permissions(
          dir.file("srv.key"),
          fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
          ec);
      cfg << "cafile " << ca << "\ncertfile " << dir.file("srv.pem") << "\nkeyfile " << dir.file("srv.key")
          << "\ntls_version tlsv1.2\n";
    }
    cfg << extra;
    cfg.close();
    if (!proc.start({"mosquitto", "-c", dir.file("mosquitto.conf")}, dir.file("broker.out"))) {
      ADD_FAILURE() << "mosquitto cannot start";
      return false;
    }
    if (!wait_tcp_listen_state(port, 20000)) {
      ADD_FAILURE() << "mosquitto does not listen: " << read_file(dir.file("broker.out"));
      return false;
    }
    return true;
  }
  void stop() { proc.stop(); }
  std::string log() { return read_file(dir.file("broker.out")); }

  std::vector<std::string> client_args(const char* tool) {
    std::vector<std::string> a = {tool, "-h", "127.0.0.1", "-p", std::to_string(port), "-V", "mqttv311"};
    if (tls) {
      a.insert(a.end(), {"--cafile", fixture("sock_ca.pem")});
    }
    return a;
  }
  bool pub(const std::string& topic, const std::string& msg, bool retain = false) {
    auto a = client_args("mosquitto_pub");
    a.insert(a.end(), {"-t", topic, "-m", msg});
    if (retain) a.push_back("-r");
    return run_command(a);
  }
  bool pub_file(const std::string& topic, const std::string& path) {
    auto a = client_args("mosquitto_pub");
    a.insert(a.end(), {"-t", topic, "-f", path});
    return run_command(a);
  }
  // The first message on topic (retained ones included) as "retain payload", within 5 s.
  // The client ends by itself: at the first message (a retained one can come at once) or
  // after the 5 s.
  std::string sub_one(const std::string& topic) {
    auto a = client_args("mosquitto_sub");
    std::string out = dir.file("sub.out");
    a.insert(a.end(), {"-t", topic, "-C", "1", "-W", "5", "-F", "%r %p"});
    const bool ok = run_command(a, out);
    std::string s = read_file(out);
    if (!ok && s.empty()) return "<mosquitto_sub got nothing>";
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
};

}  // namespace mqtt_test
