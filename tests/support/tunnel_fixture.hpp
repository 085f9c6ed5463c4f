#pragma once
// A real tunnel for end-to-end tests: an OpenVPN server (PKI made at test time, login
// alice/secret) in one namespace, the real service (and its engine) in another, joined by veth,
// driven over the service's real socket.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/process.hpp"
#include "support/netns.hpp"
#include "support/service_process.hpp"

namespace tvx::test {

// Addresses outside every local-network range, so the kill switch judges them.
inline constexpr const char* SERVER_IP = "198.18.77.1";
inline constexpr const char* CLIENT_IP = "198.18.77.2";
inline constexpr const char* TUNNEL_SERVER_IP = "10.8.0.1";  // the server's end of the tunnel; pushed as DNS
inline constexpr std::uint16_t ECHO_PORT = 7777;
inline constexpr std::uint16_t SERVER_PORT = 1194;

class TunnelFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The client configuration for the server; `port` names one where nobody answers.
  std::string client_config(std::uint16_t port = SERVER_PORT) const;
  json::OrderedJson request(const json::Json& req);
  json::OrderedJson connect(const std::string& password, bool kill_switch, bool block_ads = false);
  json::OrderedJson status();
  // Polls the status until `done` holds, for at most `limit`.
  json::OrderedJson wait_for(const std::function<bool(const json::OrderedJson&)>& done, std::chrono::seconds limit);
  Probe probe_server(const char* address = SERVER_IP);
  // Waits until the server's tunnel device carries TUNNEL_SERVER_IP (bounded); true when it does.
  bool wait_for_server_tunnel();

  // What is left in the client namespace: the names of its nftables tables and of its processes
  // other than the service itself.
  std::vector<std::string> client_tables() const;
  std::vector<std::string> client_processes() const;
  // The service's engine work folder, reached through its mount namespace.
  std::filesystem::path service_work_dir() const;

  std::unique_ptr<NetNs> server_ns, client_ns;
  std::filesystem::path dir;
  std::string ca;
  std::optional<platform::ChildProcess> server;
  std::unique_ptr<testing::ServiceProcess> service;
  std::unique_ptr<EchoServer> echo;

 private:
  void make_pki();
  void start_server();
};

}  // namespace tvx::test
