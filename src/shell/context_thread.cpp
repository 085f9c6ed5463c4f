// The configuration thread: generate_context on an 8 MiB stack.
#include "shell/context_thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

namespace tvx::shell {

namespace {

// Lives on the caller's stack and is shared without a lock: the caller reads it only after the
// join. `failure` counts only when `context` is empty.
struct Job {
  std::span<const Asset> assets;
  std::optional<AppContext> context;
  std::string failure;
};

// Turns every C++ exception into text, because one that left a thread's entry function would end
// the process instead of reaching the caller.
void* context_thread_main(void* raw) {
  auto* job = static_cast<Job*>(raw);
  try {
    job->context = generate_context(job->assets);
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

std::expected<AppContext, std::string> build_context_on_thread(std::span<const Asset> assets) {
  Job job{assets, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    started = pthread_attr_setstacksize(&attr, kContextThreadStack) == 0 &&
              pthread_create(&thread, &attr, context_thread_main, &job) == 0;
    // Needed whether or not the thread started; a running thread does not depend on its attributes
    // object.
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.context) return std::unexpected(job.failure);
  return std::move(*job.context);
}

}  // namespace tvx::shell
