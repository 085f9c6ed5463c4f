#pragma once
// The dispatcher the window shell hands every page call to.
#include <asio/any_io_executor.hpp>

#include "client/app_shell.hpp"
#include "client/commands/call.hpp"

namespace tvx::client {

// Called on the main thread for each call from the page. Returns false, leaving the call
// unanswered for the shell to refuse, when no command has exactly that name. A task command is
// started on `runtime` as a task of its own and true returned at once; an inline command is
// answered before this returns. Every call it takes is answered exactly once: the reply, the
// command's CommandError object, or a refusal text.
bool invoke_handler(const AppHandle& app, const asio::any_io_executor& runtime, InvokeCall call);

}  // namespace tvx::client
