#include "client/account.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "client/vpn_status.hpp"

namespace tvx::client {
namespace {


constexpr std::uint32_t kDefaultMaxDevices = 3;

void fill_random(std::array<unsigned char, 16>& bytes) {
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "could not retrieve random bytes for uuid: %s\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
}

// Copies the record into the settings: the plan end and the login only while premium, so a
// login of an earlier plan is dropped.
void apply_account(AppConfig& c, const AccountInfo& info) {
  c.account_number = info.number;
  c.premium_until = info.premium ? info.premium_until : std::nullopt;
  c.vpn.reset();
  if (info.premium && info.vpn) {
    c.vpn = VpnLogin{info.vpn->username, info.vpn->password, info.vpn->l2tp_psk, info.vpn->expires_at};
  }
  c.device_limit = info.device_limit;
  c.max_devices = info.max_devices;
  c.devices = info.devices;
  c.assistant = info.assistant;
}

// One account creation at a time, process-wide: a second first-start sync waits and then finds
// the number the first one stored.
std::mutex creating_account;

// The stored number, or a new account's number stored and saved. Blocks (runs on the pool).
std::optional<std::string> stored_or_created_number(AppState& state, const std::string& base) {
  std::lock_guard one_at_a_time(creating_account);
  if (auto stored = state.config.lock()->account_number) return stored;
  auto created = create_account(*state.http, base);
  if (!created) return std::nullopt;
  auto c = state.config.lock();
  // A link that landed while the request ran wins; the new account stays unused.
  if (c->account_number) return c->account_number;
  c->account_number = *created;
  (void)save_config(*c, state.settings_files);
  return std::move(*created);
}

// Under one settings lock: when the stored number is still `fetched_with`, applies `change`,
// saves and gives the view; otherwise (a link or another flow replaced the account meanwhile)
// leaves everything alone and gives nothing.
template <class Change>
std::optional<AccountView> update_if_current(AppState& state, const std::string& fetched_with, Change change) {
  auto c = state.config.lock();
  if (c->account_number != fetched_with) return std::nullopt;
  change(*c);
  (void)save_config(*c, state.settings_files);
  return build_account_view(*c, true);
}

}  // namespace

json::OrderedJson account_view_json(const AccountView& v) {
  json::OrderedJson o = json::OrderedJson::object();
  o["number"] = v.number ? json::OrderedJson(*v.number) : json::OrderedJson(nullptr);
  o["premium"] = v.premium;
  o["premiumUntil"] = v.premium_until ? json::OrderedJson(*v.premium_until) : json::OrderedJson(nullptr);
  o["online"] = v.online;
  o["deviceLimit"] = v.device_limit;
  o["maxDevices"] = v.max_devices;
  json::OrderedJson devices = json::OrderedJson::array();
  for (const auto& d : v.devices) devices.push_back(device_info_json(d));
  o["devices"] = std::move(devices);
  o["assistant"] = v.assistant;
  return o;
}

AccountView build_account_view(const AppConfig& c, bool online, std::uint64_t now) {
  AccountView v;
  v.number = c.account_number;
  v.premium = c.premium_until && now < *c.premium_until;
  v.premium_until = c.premium_until;
  v.online = online;
  v.device_limit = v.premium && c.device_limit;
  v.max_devices = c.max_devices.value_or(kDefaultMaxDevices);
  v.devices = c.devices;
  v.assistant = c.assistant;
  return v;
}

std::string new_device_id() {
  std::array<unsigned char, 16> b{};
  fill_random(b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

std::string ensure_device_id(AppState& state) {
  auto c = state.config.lock();
  if (!c->device_id) {
    c->device_id = new_device_id();
    (void)save_config(*c, state.settings_files);
  }
  return *c->device_id;
}

AccountView store_account(AppState& state, const AccountInfo& info) {
  auto c = state.config.lock();
  apply_account(*c, info);
  (void)save_config(*c, state.settings_files);
  return build_account_view(*c, true);
}

async::Task<void> check_plan_end(const AccountFlow& flow) {
  if (flow.state.status.lock()->phase != VpnPhase::connected) co_return;
  const VpnStatus left = co_await flow.disconnect();
  if (left.phase != VpnPhase::disconnected) co_return;  // an attempt under way was only cancelled
  VpnStatus copy;
  {
    auto s = flow.state.status.lock();
    if (!(*s == left)) co_return;  // a connect or another writer came after the disconnect
    s->notice = "plan_ended";
    copy = *s;
  }
  flow.broadcast_status(copy);
}

AccountFlow account_flow(const AppHandle& app) {
  return AccountFlow{registered_state(app), lane(app.outside), [app]() { return perform_disconnect(app); },
                     [app](const VpnStatus& s) { broadcast_status(app, s); }};
}

async::Task<AccountView> run_account_sync(const AccountFlow& flow) {
  AppState& state = flow.state;
  std::string base;
  std::optional<std::string> number;
  {
    auto c = state.config.lock();
    base = base_url(c->api_base);
    number = c->account_number;
  }
  if (!number) {
    // (g++ 12 destroys a temporary of a co_await expression twice: the lambdas passed in one
    // capture references only.)
    auto created = co_await async::run_blocking(flow.pool, [&state, &base] { return stored_or_created_number(state, base); });
    number = std::move(created);
    if (!number) co_return build_account_view(state.config.copy(), false);
  }
  const std::string device_id = ensure_device_id(state);
  auto fetched = co_await async::run_blocking(
      flow.pool, [&state, &base, &device_id, &number] { return fetch_account(*state.http, base, device_id, *number); });

  if (!fetched && fetched.error().kind != ApiError::Kind::NotFound) {
    co_return build_account_view(state.config.copy(), false);
  }
  std::optional<AccountView> view;
  if (fetched) {
    view = update_if_current(state, *number, [&](AppConfig& c) { apply_account(c, *fetched); });
  } else {
    // Deleted on the backend: the next run creates a new account. Devices and flags stay.
    view = update_if_current(state, *number, [](AppConfig& c) {
      c.account_number.reset();
      c.premium_until.reset();
      c.vpn.reset();
    });
  }
  // Superseded by a link or another flow: their account stands, and its plan is theirs to judge.
  if (!view) co_return build_account_view(state.config.copy(), true);
  if (!view->premium) co_await check_plan_end(flow);
  co_return std::move(*view);
}

}  // namespace tvx::client
