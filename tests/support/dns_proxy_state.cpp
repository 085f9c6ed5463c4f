/*
 * Builds the state behind a DNS proxy control record, parsing the given address texts into
 * upstream lists; control then bundles that state with a log callback.
 */
#include "support/dns_proxy_state.hpp"

#include <stdexcept>
#include <string>

namespace tvx::test {
namespace {

std::vector<service::SocketAddress> addresses(const std::vector<std::string_view>& texts) {
  std::vector<service::SocketAddress> out;
  for (auto text : texts) {
    auto address = service::parse_socket_address(text);
    // One unreadable text fails the whole construction, with the text in the message. Otherwise
    // order and duplicates are kept, and no texts give an empty list.
    if (!address) throw std::invalid_argument("not an address:port: " + std::string(text));
    out.push_back(*address);
  }
  return out;
}

}  // namespace

DnsProxyState::DnsProxyState(const asio::any_io_executor& executor) : lock(executor) {}

DnsProxyState::DnsProxyState(const asio::any_io_executor& executor, const std::vector<std::string_view>& list,
                             const std::vector<std::string_view>& fallback)
    : lock(executor) {
  upstreams->list = addresses(list);
  upstreams->fallback = addresses(fallback);
}

service::DnsProxyControl DnsProxyState::control(std::function<void(std::string_view)> log) {
  return {lock, proxy, ads_mutex, ads_counter, upstreams, std::move(log)};
}

}  // namespace tvx::test
