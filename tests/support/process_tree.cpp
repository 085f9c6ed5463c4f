// Process trees marked through the environment, found by reading /proc/PID/environ.
#include "support/process_tree.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <thread>

extern char** environ;

namespace tvx::test {

namespace {

// Guards the set of trees, and is also held while they are ended, so no tree can disappear during
// that.
std::mutex registry_mutex;
std::set<const ProcessTree*>& registry() {
  static auto* trees = new std::set<const ProcessTree*>();  // outlives static destruction
  return *trees;
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether a NUL-separated block (an environment) holds `entry` as one of its items.
bool holds_item(const std::string& block, const std::string& entry) {
  // Compares whole items: "A=1" is found in neither "A=12" nor "BA=1". A last item without its NUL
  // is compared too.
  for (std::size_t at = 0; at < block.size();) {
    const std::size_t end = block.find('\0', at);
    const std::size_t stop = end == std::string::npos ? block.size() : end;
    if (block.compare(at, stop - at, entry) == 0) return true;
    at = stop + 1;
  }
  return false;
}

}  // namespace

ProcessTree::ProcessTree() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  // The counter separates trees of one process. The random number separates them from those of an
  // earlier process that had the same pid, whose leftovers must not be taken for members.
  mark_ = "TVX_TEST_TREE=" + std::to_string(::getpid()) + "." + std::to_string(counter++) + "." +
          std::to_string(random());
  std::lock_guard lock(registry_mutex);
  registry().insert(this);
}

ProcessTree::~ProcessTree() {
  // Held across end(), so this may block other trees' constructors and destructors for as long as
  // the killing takes.
  std::lock_guard lock(registry_mutex);
  (void)end();
  registry().erase(this);
}

std::vector<std::string> ProcessTree::environment() const {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(mark_);
  return env;
}

// Looks for members before it looks at the clock, so a limit of zero kills nothing and only tells
// whether the tree is empty. A killed process may take a moment to go, hence the pause between
// rounds.
bool ProcessTree::end(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = members();
    if (left.empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A member may fork meanwhile: the next round finds its child.
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<pid_t> all_processes() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Entries of /proc with purely numeric names are processes; others, such as "self" or
    // "meminfo", are passed over.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid != ::getpid()) out.push_back(pid);
  }
  return out;
}

// The kernel lists children under the thread that started them, so every task has to be read. A
// process that is already gone gives an empty list.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

std::vector<pid_t> descendants_of(pid_t pid) {
  std::vector<pid_t> out = children_of(pid);
  // The list grows while it is walked, which is why it goes by index: an insert may move the
  // elements. If 10 started 11 and 12, and 11 started 13, the result is 11, 12, 13.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto below = children_of(out[i]);
    out.insert(out.end(), below.begin(), below.end());
  }
  return out;
}

std::vector<pid_t> marked_processes(const std::string& mark) {
  std::vector<pid_t> out;
  for (pid_t pid : all_processes()) {
    // An environment that cannot be read comes back empty and does not match, so processes of
    // other users may be passed over. The file shows the block given at exec, so a mark set later
    // with setenv is not seen.
    if (holds_item(read_whole("/proc/" + std::to_string(pid) + "/environ"), mark)) out.push_back(pid);
  }
  return out;
}

std::string describe_processes(const std::vector<pid_t>& pids) {
  std::string text;
  for (pid_t pid : pids) {
    std::string cmdline = read_whole("/proc/" + std::to_string(pid) + "/cmdline");
    // The arguments are separated by NUL, which would garble the message. A process that has ended
    // meanwhile keeps its line, with nothing after the pid.
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    text += std::to_string(pid) + ": " + cmdline + "\n";
  }
  return text;
}

void end_all_process_trees() {
  std::lock_guard lock(registry_mutex);
  // Each tree gets up to 5 seconds in turn, so three that do not end take about 15.
  for (const ProcessTree* tree : registry()) (void)tree->end(std::chrono::seconds(5));
}

}  // namespace tvx::test
