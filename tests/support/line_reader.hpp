#pragma once
// Reads a child's output line by line with a time limit, for tests that talk to programs.
#include <chrono>
#include <string>

#include "base/unique_fd.hpp"

namespace tvx::test {

class LineReader {
 public:
  explicit LineReader(UniqueFd fd) : fd_(std::move(fd)) {}
  // The next line without its line feed; empty when none came within the limit or the output ended.
  std::string line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::string pending_;
};

}  // namespace tvx::test
