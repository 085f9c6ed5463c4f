#pragma once
// The service's pipe server run inside the calling process on a runtime of its own, for
// benchmarks that measure the server rather than the process around it. Its folder (and with it
// the socket) lives under the temporary folder and is removed with the record.
#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "base/async.hpp"

namespace tvx::testing {

class InProcessPipe {
 public:
  explicit InProcessPipe(std::size_t threads);
  ~InProcessPipe();
  InProcessPipe(const InProcessPipe&) = delete;
  InProcessPipe& operator=(const InProcessPipe&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
  async::Runtime runtime_;
  std::shared_ptr<async::Event> stop_ = std::make_shared<async::Event>();
  std::future<void> served_;
};

}  // namespace tvx::testing
