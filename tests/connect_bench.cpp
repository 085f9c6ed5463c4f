// Connect time of the service against the engine started by hand, against a local OpenVPN
// server in network namespaces made for the run (as root). Service: from the pipe's connect
// request to a status saying "connected" (polled every 0.2 ms). By hand: /usr/sbin/openvpn with the
// very files and arguments the service gives it, in the same client namespace, until it prints
// "Initialization Sequence Completed". Rounds alternate between the two after one warm-up each.
// The steps of the connect reply are then timed one by one with the service's own functions,
// and so are the rule-set work the engine's "device opened" line sets off and the system DNS
// that line sets off beside it on a thread of its own (both done before the state says "connected").
//
//   connect_bench [--rounds N] [--program PATH]   (10 rounds unless given; PATH: another build's
//                                                  executable, to compare it with this one)
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/dns.hpp"
#include "platform/engine_cgroup.hpp"
#include "platform/filter_engine.hpp"
#include "service/config_filter.hpp"
#include "service/engine.hpp"
#include "service/engine_paths.hpp"
#include "service/firewall.hpp"
#include "support/tunnel.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tvx;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr auto ROUND_LIMIT = std::chrono::seconds(20);
// A status round trip takes the service some 40 us on an accept thread of the pipe's own: a poll
// this often costs the connect nothing, and what it adds to the figure (half of it, on average)
// stays small next to the engine's own time.
constexpr auto POLL_EVERY = std::chrono::microseconds(200);

struct Sample {
  double reply_ms = 0;      // service only: the connect request's reply
  double connected_ms = 0;  // connected, or the engine's "Initialization Sequence Completed"
  double device_to_up_ms = 0;  // by hand only: from "TUN/TAP device ... opened" to that line
  double push_to_device_ms = 0;  // by hand only: from the "PUSH_REPLY" line to the device's
};

// The service's way: connect request, then status polls until the state leaves "connecting".
std::optional<Sample> service_round(test::Tunnel& tunnel) {
  auto start = Clock::now();
  auto reply = tunnel.connect("secret", false);
  Sample s{.reply_ms = Ms(Clock::now() - start).count()};
  auto status = tunnel.wait_for([](const json::OrderedJson& st) { return st.value("state", "") != "connecting"; },
                                ROUND_LIMIT, POLL_EVERY);
  s.connected_ms = Ms(Clock::now() - start).count();
  bool ok = status.value("state", "") == "connected";
  if (!ok) std::fprintf(stderr, "service round: %s / %s\n", reply.dump().c_str(), status.dump().c_str());
  tunnel.request({{"cmd", "disconnect"}});
  if (!ok) return std::nullopt;
  return s;
}

// The work folder of the engine started by hand: the same conn.ovpn and login file the service
// writes for this request (0600 in a 0700 folder).
std::optional<fs::path> hand_work_dir(const test::Tunnel& tunnel) {
  auto filtered = service::sanitize_config(tunnel.client_config());
  if (!filtered) {
    std::fprintf(stderr, "config refused: %s\n", filtered.error().c_str());
    return std::nullopt;
  }
  auto work = tunnel.dir / "hand";
  fs::create_directory(work);
  fs::permissions(work, fs::perms::owner_all);
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream(work / name) << text;
    fs::permissions(work / name, fs::perms::owner_read | fs::perms::owner_write);
  };
  write("conn.ovpn", service::linux_conn_ovpn(service::conn_ovpn_text(*filtered, false)));
  write("auth.txt", "alice\nsecret\n");
  return work;
}

// Reads the engine's output into `buffer` until the line that says it is up; false on exit or
// time-out. `push` and `device` are when the lines of the server's push and of its device opened
// arrived.
bool wait_for_initialization(int fd, Clock::time_point until, std::string& buffer,
                             std::optional<Clock::time_point>& push, std::optional<Clock::time_point>& device) {
  char chunk[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    auto n = ::read(fd, chunk, sizeof(chunk));
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (!push && buffer.find("PUSH_REPLY") != std::string::npos) push = Clock::now();
    if (!device && buffer.find("TUN/TAP device ") != std::string::npos) device = Clock::now();
    if (buffer.find("Initialization Sequence Completed") != std::string::npos) return true;
    if (auto lf = buffer.rfind('\n'); lf != std::string::npos && buffer.size() > 65536) buffer.erase(0, lf + 1);
  }
}

std::optional<Sample> hand_round(test::Tunnel& tunnel, const fs::path& work) {
  auto args = service::linux_engine_arguments(service::engine_arguments("unused"));
  auto start = Clock::now();
  std::expected<platform::ChildProcess, std::string> child;
  {
    test::InNetNs in(*tunnel.client_ns);  // the engine starts inside, as the service's does
    child = platform::spawn_process({.program = test::OPENVPN, .args = args, .work_dir = work});
  }
  if (!child) {
    std::fprintf(stderr, "cannot start openvpn: %s\n", child.error().c_str());
    return std::nullopt;
  }
  auto out = child->take_stdout();
  std::string output;
  std::optional<Clock::time_point> push, device;
  bool up = wait_for_initialization(out.get(), start + ROUND_LIMIT, output, push, device);
  const auto now = Clock::now();
  Sample s{.connected_ms = Ms(now - start).count(),
           .device_to_up_ms = device ? Ms(now - *device).count() : 0,
           .push_to_device_ms = push && device ? Ms(*device - *push).count() : 0};
  ::kill(child->pid(), SIGTERM);
  if (!child->wait_for(std::chrono::seconds(5))) {
    child->terminate();
    child->wait();
  }
  if (!up) {
    std::fprintf(stderr, "openvpn by hand did not come up:\n%s\n", output.c_str());
    return std::nullopt;
  }
  return s;
}

// The work of the connect reply, step by step, with the service's own functions in the same
// client namespace: the rule set (built from scratch, as after a disconnect), the engine folder
// and its two files, and the engine's start (its group and the process, not its connection);
// then the adapter's permit and DNS block that follow once the engine has opened it, and the
// system's DNS set beside that permit (resolv.conf, a file of the bench's own), and the two together.
struct Phases {
  std::vector<double> firewall, firewall_cpu, files, spawn, adapter, dns, both;
};

// CPU time of this thread: with the wall time it tells work in our process from waiting.
double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

bool measure_phases(test::Tunnel& tunnel, int rounds, Phases& out) {
  auto filtered = service::sanitize_config(tunnel.client_config());
  const fs::path root = fs::path("/run") / ("tvx-connect-bench-" + std::to_string(::getpid()));
  fs::create_directory(root);
  fs::permissions(root, fs::perms::owner_all);
  test::InNetNs in(*tunnel.client_ns);
  auto& filters = platform::system_filter_engine();
  const auto apps = service::firewall_app_paths();
  const auto args = service::linux_engine_arguments(service::engine_arguments("unused"));
  const platform::DnsPlace dns_place{.resolv_conf = tunnel.dir / "resolv.conf"};
  std::ofstream(dns_place.resolv_conf) << "nameserver 192.0.2.53\n";
  bool ok = filtered.has_value();
  for (int round = 0; ok && round <= rounds; ++round) {
    // As after a disconnect: the kernel ends the removed set's rules in a work of its own, and only
    // then does a new set find connection tracking off and turn it on again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = Clock::now();
    const double cpu0 = thread_cpu_ms();
    auto set = service::apply_firewall(filters, false, false, apps);
    const double cpu1 = thread_cpu_ms();
    auto t1 = Clock::now();
    if (!set) {
      std::fprintf(stderr, "rule set: %s\n", set.error().c_str());
      ok = false;
      break;
    }
    // What the engine's "device opened" line costs the monitor before it reads on: the adapter's
    // permit and the block of DNS outside it, one transaction on the rule set.
    auto a0 = Clock::now();
    auto permitted = service::permit_tunnel(*set, test::Tunnel::CLIENT_LINK,
                                            service::OutsideDnsRequest{{fs::path(test::OPENVPN)}});
    auto a1 = Clock::now();
    if (!permitted) {
      std::fprintf(stderr, "adapter: %s\n", permitted.error().c_str());
      ok = false;
      break;
    }
    service::remove_firewall(std::move(*set));

    // What the adapter's line sets off on a thread of its own, beside the permit.
    auto d0 = Clock::now();
    auto dns_set = platform::resolv_conf_apply(dns_place, test::Tunnel::CLIENT_LINK, {"10.8.0.1"});
    auto d1 = Clock::now();
    if (!dns_set || !platform::resolv_conf_restore(dns_place)) {
      std::fprintf(stderr, "system DNS: %s\n", dns_set ? "restore failed" : dns_set.error().c_str());
      ok = false;
      break;
    }

    // Both as the monitor runs them: the DNS on its thread, the permit on the monitor's, and the
    // state waits for the two.
    auto second = service::apply_firewall(filters, false, false, apps);
    if (!second) {
      std::fprintf(stderr, "rule set: %s\n", second.error().c_str());
      ok = false;
      break;
    }
    auto b0 = Clock::now();
    auto beside = std::async(std::launch::async, [&] {
      return platform::resolv_conf_apply(dns_place, test::Tunnel::CLIENT_LINK, {"10.8.0.1"});
    });
    permitted = service::permit_tunnel(*second, test::Tunnel::CLIENT_LINK,
                                       service::OutsideDnsRequest{{fs::path(test::OPENVPN)}});
    dns_set = beside.get();
    auto b1 = Clock::now();
    service::remove_firewall(std::move(*second));
    if (!permitted || !dns_set || !platform::resolv_conf_restore(dns_place)) {
      std::fprintf(stderr, "permit beside the system DNS failed\n");
      ok = false;
      break;
    }

    auto t2 = Clock::now();
    auto dir = service::make_engine_work_dir(root);
    auto written = dir ? service::write_engine_file(*dir, "conn.ovpn", service::linux_conn_ovpn(service::conn_ovpn_text(*filtered, false)))
                       : std::unexpected(dir.error());
    if (written) written = service::write_engine_file(*dir, "auth.txt", "alice\nsecret\n");
    auto t3 = Clock::now();
    if (!written) {
      std::fprintf(stderr, "engine files: %s\n", written.error().c_str());
      ok = false;
      break;
    }

    auto t4 = Clock::now();
    platform::SpawnOptions spawn{.program = test::OPENVPN, .args = args, .work_dir = *dir};
    if (auto group = platform::app_group_for(test::OPENVPN, platform::default_app_group_root())) {
      if (group->cgroup_dir) spawn.cgroup = group->cgroup_dir;
      else spawn.group_id = group->gid;
    }
    auto child = platform::spawn_process(spawn);
    auto t5 = Clock::now();
    if (!child) {
      std::fprintf(stderr, "engine start: %s\n", child.error().c_str());
      ok = false;
      break;
    }
    ::kill(child->pid(), SIGTERM);
    if (!child->wait_for(std::chrono::seconds(5))) {
      child->terminate();
      child->wait();
    }
    // As the engine's stop does: the next connect writes the two files anew (a file left in place
    // is truncated instead, which on ext4 costs some 0.25 ms more each).
    for (const char* name : {"conn.ovpn", "auth.txt"}) service::delete_engine_file(*dir, name);
    if (round == 0) continue;  // warm-up
    out.firewall.push_back(Ms(t1 - t0).count());
    out.firewall_cpu.push_back(cpu1 - cpu0);
    out.files.push_back(Ms(t3 - t2).count());
    out.spawn.push_back(Ms(t5 - t4).count());
    out.adapter.push_back(Ms(a1 - a0).count());
    out.dns.push_back(Ms(d1 - d0).count());
    out.both.push_back(Ms(b1 - b0).count());
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return ok;
}

// Nearest-rank percentile of a non-empty list.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size()) + 0.999999);
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void print_row(const char* what, const std::vector<double>& values) {
  std::printf("%-52s %9.1f %9.1f\n", what, percentile(values, 50), percentile(values, 90));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 10;
  std::string program;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (std::string_view(argv[i]) == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--program PATH]\n", argv[0]);
      return 2;
    }
  }
  if (rounds < 1 || rounds > 1000) {
    std::fprintf(stderr, "rounds: 1 to 1000\n");
    return 2;
  }
  if (::geteuid() != 0 || !fs::exists(test::OPENVPN)) {
    std::fprintf(stderr, "needs root and %s\n", test::OPENVPN);
    return 2;
  }

  test::Tunnel tunnel;
  tunnel.program = program;
  if (auto started = tunnel.start(); !started) {
    std::fprintf(stderr, "set-up: %s\n", started.error().c_str());
    return 1;
  }
  if (!tunnel.wait_for_server_tunnel()) {
    std::fprintf(stderr, "the server did not come up\n");
    return 1;
  }
  auto work = hand_work_dir(tunnel);
  if (!work) return 1;

  std::vector<double> service_reply, service_connected, hand_connected, hand_device_to_up, hand_push_to_device,
      round_ratio;
  for (int round = 0; round <= rounds; ++round) {  // round 0 warms up
    auto s = service_round(tunnel);
    auto h = hand_round(tunnel, *work);
    if (!s || !h) return 1;
    if (round == 0) continue;
    service_reply.push_back(s->reply_ms);
    service_connected.push_back(s->connected_ms);
    hand_connected.push_back(h->connected_ms);
    hand_device_to_up.push_back(h->device_to_up_ms);
    hand_push_to_device.push_back(h->push_to_device_ms);
    round_ratio.push_back(s->connected_ms / h->connected_ms);
  }

  Phases phases;
  if (!measure_phases(tunnel, rounds, phases)) return 1;

  std::printf("connect time over %d rounds, ms                       median       p90\n", rounds);
  print_row("service: connect request -> \"connected\"", service_connected);
  print_row("  of which the connect request's reply", service_reply);
  print_row("    in it: the rule set built (one transaction)", phases.firewall);
  print_row("      of which CPU time in this process", phases.firewall_cpu);
  print_row("    in it: the engine folder and its two files", phases.files);
  print_row("    in it: the engine's group and process started", phases.spawn);
  print_row("  after it: the adapter's permit and DNS block", phases.adapter);
  print_row("  beside it: the system's DNS (resolv.conf)", phases.dns);
  print_row("  the two together, as the monitor waits for them", phases.both);
  print_row("openvpn by hand -> \"Initialization Sequence Completed\"", hand_connected);
  // What the adapter's permit overlaps with: longer than this, and it delays the line after.
  print_row("  of which from its device opened to that line", hand_device_to_up);
  print_row("  before it: from \"PUSH_REPLY\" to its device opened", hand_push_to_device);
  std::printf("%-52s %9.2f %9.2f\n", "ratio service / by hand",
              percentile(service_connected, 50) / percentile(hand_connected, 50),
              percentile(service_connected, 90) / percentile(hand_connected, 90));
  // The server's pace changes from run to run more than from round to round: each round's own
  // ratio, against the engine started by hand right after it, is the steadier figure.
  std::printf("%-52s %9.2f %9.2f\n", "ratio, each round against its own by-hand round",
              percentile(round_ratio, 50), percentile(round_ratio, 90));
  return 0;
}
