#include "service/updater.hpp"

#include "service/service.hpp"

namespace tvx::service {

void read_relaunch() {}

async::Task<ServiceReply> install_update(ServiceContext&, std::uint32_t, bool) {
  service_log("update: updates are not part of this build");
  ServiceReply r;
  r.ok = false;
  r.error = "update_failed";
  co_return r;
}

}  // namespace tvx::service
