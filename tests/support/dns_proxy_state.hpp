#pragma once
// What the service keeps for its DNS proxy, held by a test or a benchmark that starts and stops
// the proxy itself: the proxy with its lock, the ads counter with its mutex, the upstreams.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "service/dnsproxy.hpp"

namespace tvx::test {

struct DnsProxyState {
  // The upstreams as the service starts them: none pushed, the public resolvers as fallback.
  explicit DnsProxyState(const asio::any_io_executor& executor);
  // `list` as the pushed upstreams and `fallback` as the fallback ("address:port" each).
  DnsProxyState(const asio::any_io_executor& executor, const std::vector<std::string_view>& list,
                const std::vector<std::string_view>& fallback);

  // The record start_dns_proxy and stop_dns_proxy take, over this state; `listen` and `limits`
  // at their defaults.
  service::DnsProxyControl control(std::function<void(std::string_view)> log);

  async::AsyncMutex lock;
  std::optional<service::DnsProxy> proxy;
  std::mutex ads_mutex;
  std::shared_ptr<service::BlockedCounter> ads_counter;
  std::shared_ptr<service::DnsUpstreams> upstreams = std::make_shared<service::DnsUpstreams>();
};

}  // namespace tvx::test
