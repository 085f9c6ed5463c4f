/*
 * Runs a dbus-daemon in a test's folder and serves the resolve1 manager object on it from a
 * background thread. The address from PrivateBus goes to ResolvedStandIn, whose thread connects,
 * adds the methods, claims the name and then processes messages until told to stop. Each method
 * handler turns its arguments into one line of text and passes it to answer, which records the
 * line and sends the reply. The test thread reads the lines through calls, so the list is guarded
 * by a mutex.
 */
#pragma once
// For tests: a private message bus (dbus-daemon with a configuration of its own, in a folder of
// the test's own) and a stand-in for systemd-resolved on it that records every call, methods and
// arguments, and fails the methods it is told to. The host's buses and resolver are never used.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tvx::testing {

class PrivateBus {
 public:
  // Unavailable (address() empty) when dbus-daemon is missing.
  explicit PrivateBus(const std::filesystem::path& dir) {
    // The folder has to exist already, and its path must be short enough for a Unix socket address
    // (108 bytes on Linux), or the daemon cannot listen there.
    auto socket = dir / "bus";
    auto conf = dir / "bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << socket.string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
    std::string config = "--config-file=" + conf.string();
    // With --nofork the daemon stays the direct child, so pid_ is the process that the destructor
    // stops and reaps.
    char* argv[] = {const_cast<char*>("dbus-daemon"), config.data(), const_cast<char*>("--nofork"),
                    const_cast<char*>("--nosyslog"), nullptr};
    posix_spawn_file_actions_t quiet;
    ::posix_spawn_file_actions_init(&quiet);
    ::posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    int spawned = ::posix_spawnp(&pid_, "dbus-daemon", &quiet, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&quiet);
    // posix_spawnp returns the error number itself. On failure pid_ may hold anything, so it is
    // set back to -1.
    if (spawned != 0) {
      pid_ = -1;
      return;
    }
    // Waits for the socket for about 2 s at most (200 rounds of 10 ms). If it does not appear,
    // address_ stays empty, but pid_ is kept so the daemon is still stopped.
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (std::filesystem::exists(socket)) address_ = "unix:path=" + socket.string();
  }
  ~PrivateBus() {
    // The check matters: kill with -1 would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Two copies would both signal and wait for the same process.
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Owns org.freedesktop.resolve1 on the bus and records each call as one line, e.g.
// "SetLinkDNS 1 [2 10.8.0.1, 10 fd00::1]", "SetLinkDomains 1 [. true]", "RevertLink 1".
class ResolvedStandIn {
 public:
  explicit ResolvedStandIn(std::string address, std::set<std::string> failing = {})
      : address_(std::move(address)), failing_(std::move(failing)) {
    // Started in the constructor's body, when the members that serve uses are already initialised.
    thread_ = std::thread([this] { serve(); });
    // Returns as soon as the name is claimed, or after about 2 s without it; ready() tells which.
    for (int i = 0; i < 200 && !ready_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~ResolvedStandIn() {
    stop_ = true;
    // serve uses this object's members, so it has to end before they are destroyed. It sees stop_
    // within about 50 ms when the bus is idle.
    thread_.join();
  }
  ResolvedStandIn(const ResolvedStandIn&) = delete;
  ResolvedStandIn& operator=(const ResolvedStandIn&) = delete;

  bool ready() const { return ready_; }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  static ResolvedStandIn& self(void* userdata) { return *static_cast<ResolvedStandIn*>(userdata); }

  int answer(sd_bus_message* m, sd_bus_error* error, const std::string& call) {
    std::string method = sd_bus_message_get_member(m);
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    // The failing set holds bare method names such as "SetLinkDNS", not whole lines. The call is
    // already recorded here, so a method told to fail still shows up in calls().
    if (failing_.contains(method)) return sd_bus_error_set(error, "org.freedesktop.resolve1.Failed", "told to fail");
    return sd_bus_reply_method_return(m, "");
  }

  static int set_dns(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    int ifindex = 0;
    std::string call = "SetLinkDNS ";
    int r = sd_bus_message_read(m, "i", &ifindex);
    call += std::to_string(ifindex) + " [";
    if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "(iay)");
    bool first = true;
    // Entering a container gives 1 for another server entry and 0 at the end of the array, which
    // ends the loop without an error.
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "iay")) > 0) {
      int family = 0;
      const void* bytes = nullptr;
      std::size_t size = 0;
      if ((r = sd_bus_message_read(m, "i", &family)) < 0) break;
      if ((r = sd_bus_message_read_array(m, 'y', &bytes, &size)) < 0) break;
      char text[INET6_ADDRSTRLEN] = "?";
      if (size == (family == AF_INET ? 4u : 16u)) ::inet_ntop(family, bytes, text, sizeof text);
      call += (first ? "" : ", ") + std::to_string(family) + " " + text;
      first = false;
      if ((r = sd_bus_message_exit_container(m)) < 0) break;
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
    // A negative result makes sd-bus send an error reply; a message that cannot be read is
    // therefore not recorded.
    if (r < 0) return r;
    return self(userdata).answer(m, error, call + "]");
  }

  static int set_domains(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    int ifindex = 0;
    int r = sd_bus_message_read(m, "i", &ifindex);
    std::string call = "SetLinkDomains " + std::to_string(ifindex) + " [";
    if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "(sb)");
    bool first = true;
    const char* domain = nullptr;
    // sd-bus stores a D-Bus boolean in an int, so a bool variable would be too small for it.
    int routing = 0;
    while (r >= 0 && (r = sd_bus_message_read(m, "(sb)", &domain, &routing)) > 0) {
      // The string belongs to the message, so it is copied into the line at once.
      call += std::string(first ? "" : ", ") + domain + (routing ? " true" : " false");
      first = false;
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
    return self(userdata).answer(m, error, call + "]");
  }

  static int set_default_route(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    int ifindex = 0, on = 0;
    if (int r = sd_bus_message_read(m, "ib", &ifindex, &on); r < 0) return r;
    return self(userdata).answer(m, error,
                                 "SetLinkDefaultRoute " + std::to_string(ifindex) + (on ? " true" : " false"));
  }

  static int revert(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    int ifindex = 0;
    if (int r = sd_bus_message_read(m, "i", &ifindex); r < 0) return r;
    return self(userdata).answer(m, error, "RevertLink " + std::to_string(ifindex));
  }

  void serve() {
    // Static because sd-bus keeps using the table after it is added instead of copying it.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", set_dns, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", set_domains, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", set_default_route, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("RevertLink", "i", "", revert, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    sd_bus* bus = nullptr;
    // The connection is made, used and closed on this one thread, since an sd_bus object must not
    // be shared between threads without locking.
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address_.c_str());
    // Makes sd-bus send the Hello call that a message bus expects first from a client.
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/resolve1",
                                             "org.freedesktop.resolve1.Manager", vtable, this);
    // Claimed last, so a client that sees the name also finds the methods.
    if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.resolve1", 0);
    ready_ = r >= 0;
    while (r >= 0 && !stop_) {
      // A positive result means there may be more to do, so the loop goes round at once. Only at 0
      // does it wait, for up to 50,000 microseconds, before looking at stop_ again.
      r = sd_bus_process(bus, nullptr);
      if (r == 0) r = sd_bus_wait(bus, 50'000);
    }
    // Sends replies still queued before closing; a null bus is accepted too.
    sd_bus_flush_close_unref(bus);
  }

  std::string address_;
  std::set<std::string> failing_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  // Shared by the two threads without the mutex, hence atomic.
  std::atomic<bool> ready_ = false, stop_ = false;
  std::thread thread_;
};

}  // namespace tvx::testing
