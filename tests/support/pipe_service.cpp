/*
 * Runs the pipe server as a coroutine on a runtime inside the calling process, and ends both again
 * in the destructor.
 */
#include "support/pipe_service.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "service/context.hpp"
#include "service/pipe_server.hpp"

namespace tvx::testing {

namespace fs = std::filesystem;

InProcessPipe::InProcessPipe(std::size_t threads)
    : dir_(fs::temp_directory_path() / ("tvx-bench-" + std::to_string(::getpid()))), runtime_(threads) {
  // The folder is named after the pid, so two of these at once in one process would share it.
  // ProgramData is set before the server starts and stays set afterwards.
  fs::create_directories(dir_);
  ::setenv("ProgramData", dir_.c_str(), 1);
  path_ = (dir_ / "run" / "TunvexorService").string();
  served_ = asio::co_spawn(runtime_.context(),
                           service::run_pipe_server(stop_, std::make_shared<service::ServiceContext>(runtime_.executor()),
                                                    {.path = path_, .accept_threads = threads}),
                           asio::use_future);
  // Gives the socket about 5 seconds to appear; running out raises no error.
  for (int i = 0; i < 5000 && !fs::exists(path_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

InProcessPipe::~InProcessPipe() {
  stop_->set();
  served_.wait();  // as the service does: its threads end before the runtime
  runtime_.shutdown();
  fs::remove_all(dir_);
}

}  // namespace tvx::testing
