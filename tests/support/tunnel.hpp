#pragma once
// A real tunnel for end-to-end tests and benchmarks: an OpenVPN server (PKI made at start, login
// alice/secret) in one namespace, the real service (and its engine) in another, joined by veth,
// driven over the service's real socket. Plain C++: the GoogleTest fixture and the benchmarks
// both build on it.
#include <chrono>
#include <cstdint>
#include <expected>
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
inline constexpr const char* OPENVPN = "/usr/sbin/openvpn";

class Tunnel {
 public:
  Tunnel() = default;
  virtual ~Tunnel() { stop(); }
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Namespaces, PKI, server, echo server and service; what went wrong otherwise.
  std::expected<void, std::string> start();
  // Takes everything down again, service first (also done on destruction).
  void stop();
  // Starts the service (again) on the same layer over /etc: it finds what an earlier one left.
  std::expected<void, std::string> start_service();
  // Starts the servers (again, after a test took them down to drop the tunnel).
  std::expected<void, std::string> start_server();

  // The client configuration for the server; `port` names one where nobody answers.
  std::string client_config(std::uint16_t port = SERVER_PORT) const;
  json::OrderedJson request(const json::Json& req);
  json::OrderedJson connect(const std::string& password, bool kill_switch, bool block_ads = false);
  json::OrderedJson status();
  // Polls the status every `every` until `done` holds, for at most `limit`.
  json::OrderedJson wait_for(const std::function<bool(const json::OrderedJson&)>& done,
                             std::chrono::milliseconds limit,
                             std::chrono::microseconds every = std::chrono::milliseconds(100));
  Probe probe_server(const char* address = SERVER_IP);
  // Waits until the server's tunnel device carries TUNNEL_SERVER_IP (bounded); true when it does.
  bool wait_for_server_tunnel();

  // What is left in the client namespace: its nftables tables that packets pass through (see
  // hooked_tables) and its processes other than the service itself.
  std::vector<std::string> client_tables() const;
  std::vector<std::string> client_processes() const;
  // The service's engine work folder, reached through its mount namespace.
  std::filesystem::path service_work_dir() const;

  // Set before start(): the servers take the authority and TLS key in this folder (ca.crt, ca.key,
  // ta.key, as the build makes them) and speak what the product's template asks for, on UDP and
  // TCP port 80. Empty: a PKI of the test's own and UDP on SERVER_PORT.
  std::filesystem::path product_authority;
  // The service's executable (set before start()); the one built when empty.
  std::string program;
  // Further options the server pushes (set before start()).
  std::vector<std::string> server_pushes;
  // How the service is started (set before start_service()); its network namespace, its layer
  // over /etc, its engine folder and its pipe's folder are the tunnel's own, kept across restarts.
  testing::ServiceProcess::Options service_options;
  // The client's end of the link to the server, outside the tunnel.
  static constexpr const char* CLIENT_LINK = "vc";

  std::unique_ptr<NetNs> server_ns, client_ns;
  std::filesystem::path dir;
  std::string ca;
  std::optional<platform::ChildProcess> server;
  std::optional<platform::ChildProcess> tcp_server;  // with product_authority only
  std::unique_ptr<testing::ServiceProcess> service;
  std::unique_ptr<EchoServer> echo;

 protected:
  // A request that got no valid reply; the test fixture turns it into a test failure.
  virtual void on_failure(const std::string& what);

 private:
  std::expected<void, std::string> make_pki();
};

}  // namespace tvx::test
