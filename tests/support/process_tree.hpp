#pragma once
// The processes a test starts through another program (a driver that starts our application,
// which starts its web processes) are marked by one environment variable they all inherit, so the
// test can end all of them, however they were re-parented or whatever session they made.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tvx::test {

// Every process this one can see, but itself.
std::vector<pid_t> all_processes();
// The children of a process (of each of its threads), and every process below it.
std::vector<pid_t> children_of(pid_t pid);
std::vector<pid_t> descendants_of(pid_t pid);

// The live processes whose environment holds `mark` ("NAME=value"), and a listing of them with
// their command lines, one a line, for a failure message.
std::vector<pid_t> marked_processes(const std::string& mark);
std::string describe_processes(const std::vector<pid_t>& pids);

class ProcessTree {
 public:
  ProcessTree();
  // Ends whatever of the tree is still running.
  ~ProcessTree();
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  // "NAME=value": the mark to put into the environment of the tree's first process.
  const std::string& mark() const { return mark_; }
  // This process's environment with the mark added.
  std::vector<std::string> environment() const;

  // The live processes that carry the mark (zombies have no environment left, so they are not).
  std::vector<pid_t> members() const { return marked_processes(mark_); }
  // Kills every member until none is left, at most `limit`; true when none is.
  bool end(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::string mark_;
};

// Every tree that exists now: what a test's deadline ends before the test process goes.
void end_all_process_trees();

}  // namespace tvx::test
