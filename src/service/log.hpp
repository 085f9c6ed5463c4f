#pragma once
// The service's folder and its log files: service.log, and engine.log for the engine monitor.
#include <filesystem>
#include <string_view>

#include "base/unique_fd.hpp"

namespace tvx::service {

// "Tunvexor" under $ProgramData (/var/lib when unset, empty or not UTF-8). Every call creates
// the folder (root-owned, not writable by others) and ignores a failure to do so.
std::filesystem::path service_data_dir();

// Opens a file of the service's folder for writing, refusing links: a root service must not be
// led to write elsewhere. `truncate` empties it, else it is appended to.
UniqueFd open_service_file(std::string_view name, bool truncate);

// Appends "[{unix_now}] {message}\n" to service.log; never fails towards the caller.
void service_log(std::string_view message);

}  // namespace tvx::service
