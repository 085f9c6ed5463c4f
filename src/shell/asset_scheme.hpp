#pragma once
// The web context of the shell's views: our own URI scheme, registered as secure, serves the
// compiled-in assets with the content security policy as a header of every response.
#include "shell/app_context.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace tvx::shell {

// `context` must outlive the returned web context (the shell keeps both for the process's life).
WebKitWebContext* make_web_context(const AppContext& context, bool automation);

}  // namespace tvx::shell
