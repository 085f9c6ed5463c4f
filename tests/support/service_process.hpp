#pragma once
// Runs the real `tunvexor --service` for a test: in a private mount namespace whose
// /run/tunvexor is a fresh tmpfs (so the production socket path is used, yet tests never meet
// each other), whose /etc is a layer of the test's own over the host's (what the service writes
// there, /etc/resolv.conf above all, never reaches the host), with ProgramData in a folder of
// the test's own.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tvx::testing {

class ServiceProcess {
 public:
  struct Options {
    std::vector<std::string> env;  // "NAME=value" entries added to the test's environment
    std::string netns;             // run in this network namespace (/run/netns/NAME)
    std::string prelude;           // shell commands run in the new mount namespace first
    std::string program;           // the executable to run; the one built when empty
    // The folder of the writable layer over /etc; a service started again on the same one sees
    // what the last one left. Empty: a fresh one, removed with the record.
    std::filesystem::path etc_layer;
    // The writable layer over /etc on a tmpfs of this size ("256k"), private to the service, so
    // that a test can fill it. Empty: in the layer's folder.
    std::string etc_size;
    // A folder (root's, 0700) that is the service's engine folder /run/Tunvexor; a service started
    // again on the same one sees what the last one left. Empty: a fresh tmpfs.
    std::filesystem::path engine_dir;
    // A folder (root's, 0755) that is the pipe's folder /run/tunvexor, so that a program started
    // in the service's mount namespace reaches a service started again on the same one. Empty: a
    // fresh tmpfs.
    std::filesystem::path pipe_dir;
    // In a pid namespace of its own with its own /proc, as in a container (the service is its
    // first process).
    bool pid_namespace = false;
  };
  ServiceProcess() : ServiceProcess(Options{}) {}
  explicit ServiceProcess(Options options);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }
  // The service's socket, reached through the process's own mount namespace.
  std::string socket_path() const;
  const std::filesystem::path& program_data() const { return program_data_; }
  // The service's /etc/resolv.conf as it sees it (through its own mount namespace).
  std::filesystem::path resolv_conf() const;
  std::string log() const;

  // Sends SIGTERM and waits for the exit; the exit status, or none on time-out.
  std::optional<int> stop(std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Ends the service with SIGKILL, as a crash would, and reaps it; its files and its engine stay.
  // (The record's end, without this, also ends the engines the service left.)
  void kill();

 private:
  bool reaped(int* status);

  std::filesystem::path program_data_;
  std::filesystem::path own_etc_layer_;  // made here, removed here
  pid_t pid_ = -1;       // the service
  pid_t started_ = -1;   // the process started here, reaped here: the service, or its namespace's keeper
};

// One exchange on a Unix socket: connect, write `request` as given (then end the data when
// `end_data`), read to the end or until `read_limit`; an error only when the connect failed.
std::expected<std::string, std::string> try_exchange(const std::string& socket_path, const std::string& request,
                                                     std::chrono::milliseconds read_limit = std::chrono::seconds(15),
                                                     bool end_data = false);
// The same for GoogleTest tests (service_fixture.cpp): a connect error fails the current test.
std::string exchange(const std::string& socket_path, const std::string& request,
                     std::chrono::milliseconds read_limit = std::chrono::seconds(15), bool end_data = false);

// A connected stream socket to the path (close-on-exec), or -1 with errno set.
int connect_to(const std::string& socket_path);
// True when something accepts connections at the path.
bool accepts(const std::string& socket_path);

// The processes, in any namespace, whose current folder is `folder` (an engine runs in its
// service's engine folder).
std::vector<pid_t> processes_working_in(const std::filesystem::path& folder);

// A unique folder for the current test under /tmp, removed by the caller.
std::filesystem::path test_folder(const std::string& tag);

}  // namespace tvx::testing
