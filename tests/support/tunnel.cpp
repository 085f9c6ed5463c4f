#include "support/tunnel.hpp"

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace tvx::test {

namespace fs = std::filesystem;

namespace {

// What both kinds of test server share: no client certificate, the login checked by a script
// (alice/secret), a quick end of a vanished client.
constexpr const char* kServerCommon =
    "ca ca.crt\ncert server.crt\nkey server.key\ndh none\ntopology subnet\nverify-client-cert none\n"
    "username-as-common-name\nscript-security 2\nauth-user-pass-verify ./check.sh via-file\n"
    "push \"ping 1\"\npush \"ping-exit 4\"\nping 1\nverb 3\n";

void write_login_check(const fs::path& dir) {
  std::ofstream(dir / "check.sh") << "#!/bin/sh\n[ \"$(sed -n 2p \"$1\")\" = secret ]\n";
  fs::permissions(dir / "check.sh", fs::perms::owner_all);
}

}  // namespace

std::expected<void, std::string> Tunnel::start() {
  server_ns = std::make_unique<NetNs>(unique_name("tvxes"));
  client_ns = std::make_unique<NetNs>(unique_name("tvxec"));
  add_veth(*server_ns, "vs", {std::string(SERVER_IP) + "/24"}, *client_ns, "vc", {std::string(CLIENT_IP) + "/24"});
  echo = std::make_unique<EchoServer>(*server_ns, std::vector<std::uint16_t>{ECHO_PORT});
  dir = testing::test_folder("e2e");
  if (auto made = make_pki(); !made) return made;
  if (auto started = start_server(); !started) return started;
  return start_service();
}

std::expected<void, std::string> Tunnel::start_service() {
  auto options = service_options;
  options.netns = client_ns->name();
  if (options.program.empty()) options.program = program;
  options.etc_layer = dir / "etc";
  options.engine_dir = dir / "engine";
  options.pipe_dir = dir / "pipe";
  std::error_code ec;
  fs::create_directories(options.engine_dir, ec);
  fs::permissions(options.engine_dir, fs::perms::owner_all, ec);
  fs::create_directories(options.pipe_dir, ec);
  fs::permissions(options.pipe_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec, ec);
  service = std::make_unique<testing::ServiceProcess>(options);
  if (!service->wait_ready()) return std::unexpected("the service did not start: " + service->log());
  return {};
}

void Tunnel::stop() {
  service.reset();
  server.reset();
  tcp_server.reset();
  echo.reset();
  client_ns.reset();
  server_ns.reset();
  if (!dir.empty()) fs::remove_all(dir);
  dir.clear();
}

std::expected<void, std::string> Tunnel::make_pki() {
  const std::string d = dir.string();
  if (product_authority.empty()) {
    if (sh("cd " + d +
           " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key"
           " -out ca.crt -days 2 -subj /CN=test-ca 2>/dev/null") != 0) {
      return std::unexpected("cannot make the authority in " + d);
    }
  } else {
    std::error_code ec;
    for (const char* name : {"ca.crt", "ca.key", "ta.key"}) {
      fs::copy_file(product_authority / name, dir / name, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected("cannot copy " + (product_authority / name).string() + ": " + ec.message());
    }
  }
  // nsCertType for the product's "ns-cert-type server", the usages for "remote-cert-tls server".
  if (sh("cd " + d +
         " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key"
         " -out server.csr -subj /CN=server 2>/dev/null"
         " && printf 'nsCertType=server\\nextendedKeyUsage=serverAuth\\nkeyUsage=digitalSignature,keyAgreement\\n' > ext"
         " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2"
         " -extfile ext -out server.crt 2>/dev/null") != 0) {
    return std::unexpected("cannot sign the server's certificate in " + d);
  }
  std::ifstream in(dir / "ca.crt");
  ca.assign(std::istreambuf_iterator<char>(in), {});
  write_login_check(dir);
  // The logs go to files: nobody reads the servers' pipes, which would fill and stall them.
  std::string pushes = std::string("push \"dhcp-option DNS ") + TUNNEL_SERVER_IP + "\"\n";
  for (const auto& option : server_pushes) pushes += "push \"" + option + "\"\n";
  if (product_authority.empty()) {
    std::ofstream(dir / "server.conf") << "dev tun\nproto udp\nlocal " << SERVER_IP << "\nport " << SERVER_PORT
                                       << "\nserver 10.8.0.0 255.255.255.0\n" << pushes << kServerCommon
                                       << "log server.log\n";
    return {};
  }
  const std::string product = std::string("local ") + SERVER_IP + "\nport 80\ntls-auth ta.key 0\ncomp-lzo\n" + kServerCommon;
  std::ofstream(dir / "server.conf") << "dev tun\nproto udp\nserver 10.8.0.0 255.255.255.0\n" << pushes << product
                                     << "log server.log\n";
  std::ofstream(dir / "server-tcp.conf") << "dev tun\nproto tcp-server\nserver 10.9.0.0 255.255.255.0\n" << pushes
                                         << product << "log server-tcp.log\n";
  return {};
}

std::expected<void, std::string> Tunnel::start_server() {
  auto start = [&](const char* config) {
    return platform::spawn_process({.program = "/usr/bin/nsenter",
                                    .args = {"--net=" + server_ns->path(), "--", OPENVPN, "--config", config},
                                    .work_dir = dir});
  };
  auto child = start("server.conf");
  if (!child) return std::unexpected("cannot start the server: " + child.error());
  server = std::move(*child);
  if (!product_authority.empty()) {
    auto tcp = start("server-tcp.conf");
    if (!tcp) return std::unexpected("cannot start the TCP server: " + tcp.error());
    tcp_server = std::move(*tcp);
  }
  return {};
}

std::string Tunnel::client_config(std::uint16_t port) const {
  return std::string("client\ndev tun\nproto udp\nremote ") + SERVER_IP + " " + std::to_string(port) +
         "\nnobind\nremote-cert-tls server\nverb 3\n<ca>\n" + ca + "</ca>\n";
}

json::OrderedJson Tunnel::request(const json::Json& req) {
  auto line = testing::try_exchange(service->socket_path(), json::write_compact(req) + "\n");
  if (!line) {
    on_failure(line.error());
    return {};
  }
  auto reply = json::read_strict(*line);
  if (!reply) on_failure("no valid reply (" + reply.error() + "): " + *line);
  return reply ? *reply : json::OrderedJson{};
}

void Tunnel::on_failure(const std::string& what) { std::cerr << "tunnel: " << what << "\n"; }

json::OrderedJson Tunnel::connect(const std::string& password, bool kill_switch, bool block_ads) {
  return request({{"cmd", "connect"},
                  {"config", client_config()},
                  {"username", "alice"},
                  {"password", password},
                  {"kill_switch", kill_switch},
                  {"block_ads", block_ads}});
}

json::OrderedJson Tunnel::status() { return request({{"cmd", "status"}}); }

json::OrderedJson Tunnel::wait_for(const std::function<bool(const json::OrderedJson&)>& done,
                                   std::chrono::milliseconds limit, std::chrono::microseconds every) {
  auto until = std::chrono::steady_clock::now() + limit;
  json::OrderedJson s = status();
  while (!done(s) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(every);
    s = status();
  }
  return s;
}

Probe Tunnel::probe_server(const char* address) {
  InNetNs in(*client_ns);
  return tcp_probe(address, ECHO_PORT);
}

bool Tunnel::wait_for_server_tunnel() {
  for (int i = 0; i < 100; ++i) {
    if (server_ns->sh("ip -o -4 addr show | grep -q \" " + std::string(TUNNEL_SERVER_IP) + "/\"") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

namespace {

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

std::vector<std::string> Tunnel::client_tables() const { return hooked_tables(client_ns->sh_output("nft list ruleset")); }

std::vector<std::string> Tunnel::client_processes() const {
  std::vector<std::string> names;
  for (const auto& pid : words(sh_output("ip netns pids " + client_ns->name()))) {
    if (pid == std::to_string(service->pid())) continue;
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

fs::path Tunnel::service_work_dir() const {
  return "/proc/" + std::to_string(service->pid()) + "/root/run/Tunvexor";
}

}  // namespace tvx::test
