// Xvfb, trayer and private XDG folders for tests that need a desktop.
#include "support/xvfb.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/process.hpp"
#include "support/line_reader.hpp"
#include "support/netns.hpp"

namespace tvx::test {

// Owns one helper program, its two output pipes and the thread that empties them. first_line() has
// to come before drain(), because both read the same standard output. After drain(), the last part
// of what was printed is available from output(), also once the program has ended.
class Helper {
 public:
  explicit Helper(platform::ChildProcess child)
      : child_(std::move(child)), out_(child_.take_stdout()), err_(child_.take_stderr()) {}
  // The program is ended before the join, so that the reader sees its pipes close; stop_ ends the
  // reader within about 100 ms if something else still holds them open. Without a drain() there is
  // no thread to join.
  ~Helper() {
    stop_ = true;
    child_.terminate();
    child_.wait_for(std::chrono::seconds(5));
    if (reader_.joinable()) reader_.join();
  }

  // The first line of standard output, empty when none came within the limit.
  std::string first_line(std::chrono::milliseconds limit) { return out_.line(limit); }

  // From here on a thread reads both pipes until the program ends.
  void drain() {
    reader_ = std::thread([this] {
      pollfd fds[2] = {{out_.fd(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
      while (!stop_) {
        if (::poll(fds, 2, 100) <= 0) continue;
        bool open = false;
        for (auto& p : fds) {
          // poll() skips a negative descriptor, so -1 marks a finished pipe. The descriptor itself
          // stays with its owner, which closes it later.
          if (p.fd < 0) continue;
          // Nothing to read now, but the pipe has not ended, so the loop must go on.
          if (!(p.revents & (POLLIN | POLLHUP))) {
            open = true;
            continue;
          }
          char buffer[4096];
          const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
          if (n <= 0) {
            p.fd = -1;
            continue;
          }
          open = true;
          std::lock_guard lock(mutex_);
          tail_.append(buffer, static_cast<std::size_t>(n));
          // Keeps the newest 16384 bytes: 16000 held and 1000 new make 17000, so the first 616 go.
          if (tail_.size() > 16384) tail_.erase(0, tail_.size() - 16384);
        }
        // Reached with open still false only when both pipes have ended.
        if (!open) break;
      }
    });
  }

  bool running() {
    child_.try_wait();
    return child_.running();
  }
  std::string output() const {
    std::lock_guard lock(mutex_);
    return tail_;
  }

 private:
  platform::ChildProcess child_;
  LineReader out_;
  UniqueFd err_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string tail_;
};

namespace {

std::unique_ptr<Helper> start(const std::string& program, std::vector<std::string> args) {
  platform::SpawnOptions options;
  // Through setpriv, so that the helper also dies with a test that crashes.
  options.program = "/usr/bin/setpriv";
  // setpriv replaces itself with the program, so the child and its pipes are the helper's own.
  // Linux sends this signal when the thread that created the process ends, so a helper belongs in
  // a thread that outlives it.
  options.args = {"--pdeathsig", "KILL", "--", program};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.work_dir = "/";
  auto child = platform::spawn_process(options);
  // The callers are constructors, which can report a failure only by throwing.
  if (!child) throw std::runtime_error("cannot start " + program + ": " + child.error());
  return std::make_unique<Helper>(std::move(*child));
}

}  // namespace

XServer::XServer() {
  // -displayfd 1: Xvfb takes the first free display and writes its number to standard output.
  helper_ = start("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
  const std::string number = helper_->first_line(std::chrono::seconds(10));
  if (number.empty()) throw std::runtime_error("Xvfb did not report its display");
  // The number 99 becomes the display name ":99".
  display_ = ":" + number;
  helper_->drain();
}

// Defined here, where Helper is a complete type, so that destroying helper_ can end the program.
XServer::~XServer() = default;

TrayHost::TrayHost(const std::string& display) {
  helper_ = start("/usr/bin/trayer", {"--display", display, "--edge", "top", "--align", "right", "--widthtype",
                                      "request", "--height", "32", "--transparent", "false", "--tint", "0x303846",
                                      "--SetDockType", "true", "--SetPartialStrut", "true"});
  helper_->drain();
}

TrayHost::~TrayHost() = default;
bool TrayHost::running() const { return helper_->running(); }
std::string TrayHost::output() const { return helper_->output(); }

WindowManager::WindowManager(const std::string& display) {
  // openbox gets no display argument and goes by its environment; the display given here serves
  // the check below.
  helper_ = start("/usr/bin/openbox", {"--sm-disable"});
  helper_->drain();
  // The manager owns the screen once it has set its check window on the root.
  for (int i = 0; i < 100; ++i) {
    if (sh_output("DISPLAY=" + display + " xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") !=
        std::string::npos) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("openbox did not take the screen within 5 s");
}

WindowManager::~WindowManager() = default;

// Changes the environment of the whole process, so it has to come before anything that reads these
// variables. With isolated set, the system-wide data and configuration folders are replaced by
// empty ones too.
PrivateXdgFolders::PrivateXdgFolders(bool isolated) {
  static std::atomic<int> counter{0};
  root_ = std::filesystem::temp_directory_path() /
          ("tvx-xdg-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Process ids are reused, so a folder of the same name may be left from an earlier run.
  std::filesystem::remove_all(root_);
  std::vector<std::pair<const char*, const char*>> vars = {
      {"XDG_RUNTIME_DIR", "runtime"}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"}};
  if (isolated) {
    vars.emplace_back("XDG_DATA_DIRS", "system-data");
    vars.emplace_back("XDG_CONFIG_DIRS", "system-config");
  }
  for (const auto& [name, sub] : vars) {
    const char* old = std::getenv(name);
    // The old value is copied before setenv() can invalidate the pointer. An unset variable is
    // kept apart from an empty one, so that the destructor can unset it again.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    std::filesystem::create_directories(root_ / sub);
    ::setenv(name, (root_ / sub).c_str(), 1);
  }
  // The XDG rules want the runtime folder open to its owner only, while a new folder gets the
  // wider rights the umask leaves.
  std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
}

PrivateXdgFolders::~PrivateXdgFolders() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // The error code keeps a file that cannot be deleted from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

SessionBus::SessionBus() {
  // --nofork keeps the daemon as our direct child, which Helper can end; the address comes as a
  // line on descriptor 1, standard output.
  helper_ = start("/usr/bin/dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"});
  address_ = helper_->first_line(std::chrono::seconds(10));
  if (address_.empty()) throw std::runtime_error("dbus-daemon did not report its address");
  helper_->drain();
  // The environment is touched only after everything that can fail on the daemon's side, since the
  // destructor would not run to restore it after a throw.
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

// The variable is restored first; the daemon ends after this body, when helper_ is destroyed.
SessionBus::~SessionBus() {
  if (saved_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

// config_home has to be the folder the panel's settings service uses as XDG_CONFIG_HOME, or the
// layout is not found.
PanelHost::PanelHost(const std::filesystem::path& config_home) {
  const auto folder = config_home / "xfce4/xfconf/xfce-perchannel-xml";
  std::filesystem::create_directories(folder);
  // The temporary stream closes at the end of this statement, so the whole file is written before
  // the panel starts. It describes one panel whose single plugin is the system tray.
  std::ofstream(folder / "xfce4-panel.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";
  helper_ = start("/usr/bin/xfce4-panel", {"--disable-wm-check"});
  helper_->drain();
}

PanelHost::~PanelHost() = default;
bool PanelHost::running() const { return helper_->running(); }
std::string PanelHost::output() const { return helper_->output(); }

WaylandCompositor::WaylandCompositor() {
  // The name is the same for every compositor of this process, so a runtime folder holds one at a
  // time.
  socket_ = "wayland-tvx-" + std::to_string(::getpid());
  // weston puts its socket in this folder, so a PrivateXdgFolders has to exist before the
  // compositor.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime) throw std::runtime_error("no XDG_RUNTIME_DIR for the Wayland socket");
  // The desktop shell, as on a desktop: windows keep their own size (its clients end with it).
  helper_ = start("/usr/bin/weston", {"--backend=headless-backend.so", "--use-pixman", "--socket=" + socket_,
                                      "--idle-time=0", "--width=1024", "--height=768"});
  // Reading starts before the wait, so that the message below can say what weston printed.
  helper_->drain();
  const auto path = std::filesystem::path(runtime) / socket_;
  // 200 rounds of 50 ms are the 10 s of the message.
  for (int i = 0; i < 200; ++i) {
    if (std::filesystem::exists(path)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("weston did not open its socket within 10 s: " + helper_->output());
}

WaylandCompositor::~WaylandCompositor() = default;
std::string WaylandCompositor::output() const { return helper_->output(); }

}  // namespace tvx::test
