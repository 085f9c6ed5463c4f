#pragma once
// Runs the real `tunvexor --service` for a test: in a private mount namespace whose
// /run/tunvexor is a fresh tmpfs (so the production socket path is used, yet tests never meet
// each other), with ProgramData in a folder of the test's own.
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
  std::string log() const;

  // Sends SIGTERM and waits for the exit; the exit status, or none on time-out.
  std::optional<int> stop(std::chrono::milliseconds limit = std::chrono::seconds(15));

 private:
  std::filesystem::path program_data_;
  pid_t pid_ = -1;
};

// One exchange on a Unix socket: connect, write `request` as given (then end the data when
// `end_data`), read to the end or until `read_limit`; an error only when the connect failed.
std::expected<std::string, std::string> try_exchange(const std::string& socket_path, const std::string& request,
                                                     std::chrono::milliseconds read_limit = std::chrono::seconds(15),
                                                     bool end_data = false);
// The same for GoogleTest tests (service_fixture.cpp): a connect error fails the current test.
std::string exchange(const std::string& socket_path, const std::string& request,
                     std::chrono::milliseconds read_limit = std::chrono::seconds(15), bool end_data = false);

// True when something accepts connections at the path.
bool accepts(const std::string& socket_path);

// A unique folder for the current test under /tmp, removed by the caller.
std::filesystem::path test_folder(const std::string& tag);

}  // namespace tvx::testing
