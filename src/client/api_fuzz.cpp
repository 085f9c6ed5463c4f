#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/api.hpp"

// The backend's account answer, read as the client reads it, and the answer mapping.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = tvx::json::read_strict(text)) {
    auto account = tvx::client::read_account_info(*v);
    if (account && account->vpn && account->vpn->username.size() > size) __builtin_trap();
  }
  int status = size ? 100 + data[0] * 2 : 200;
  tvx::http::Response r{status, {}, std::string(text), std::nullopt};
  auto answer = tvx::client::read_api_response(r);
  if (status >= 200 && status <= 299 && !answer) __builtin_trap();
  return 0;
}
