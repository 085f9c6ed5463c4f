#include "support/squatter.hpp"

#include <chrono>

#include "support/line_reader.hpp"

namespace tvx::test {

namespace {

constexpr const char* kSquat = R"(
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind('\0' + sys.argv[1])
s.listen(0)
queued = []
for i in range(64):
    c = socket.socket(socket.AF_UNIX)
    c.setblocking(False)
    try:
        c.connect('\0' + sys.argv[1])
    except BlockingIOError:
        break
    queued.append(c)
print('full' if queued else 'nothing queued', flush=True)
time.sleep(120)
)";

}  // namespace

std::expected<platform::ChildProcess, std::string> squat_abstract_socket(const std::string& name) {
  auto squatter = platform::spawn_process({.program = "/usr/bin/setpriv",
                                           .args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                                                    "/usr/bin/python3", "-c", kSquat, name},
                                           .work_dir = "/tmp"});
  if (!squatter) return std::unexpected(squatter.error());
  LineReader out(squatter->take_stdout());
  if (auto said = out.line(std::chrono::seconds(10)); said != "full") {
    return std::unexpected("the squatter did not fill its queue: " + said);
  }
  return std::move(*squatter);
}

}  // namespace tvx::test
