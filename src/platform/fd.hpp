#pragma once
// The old name of base's descriptor holder, for the files that still spell it platform::UniqueFd.
#include "base/unique_fd.hpp"

namespace tvx::platform {

using tvx::UniqueFd;

}  // namespace tvx::platform
