// The systemd-resolved backend over D-Bus (sd-bus): the tunnel link's DNS servers, the routing
// domain "~." and the default route; reverting the link undoes all three.
#include <arpa/inet.h>
#include <net/if.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "base/files.hpp"
#include "platform/dns.hpp"

namespace tvx::platform {
namespace {

// A well-known object path of the resolver, passed together with kManager and kResolvedName to
// every manager call made through call().
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
// Applied both as the default of the connection and explicitly on each call, so the two
// NameHasOwner and manager paths are bounded alike: five seconds per call, not per sequence of
// calls.
constexpr std::uint64_t kCallTimeoutUs = 5'000'000;  // a resolver that hangs never holds the service

// Flushing before closing lets messages still queued go out; a plain unref alone would not promise
// that.
struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// sd-bus returns failures as negative errno values, hence the -r. A D-Bus error sent by the other
// side says more than the number, so it wins when it is set. The text begins with `what`, which
// lets callers and tests see which method failed.
std::string bus_failure(std::string_view what, int r, const sd_bus_error* error = nullptr) {
  std::string text = std::string(what) + ": ";
  if (error && sd_bus_error_is_set(error)) return text + error->name + (error->message ? std::string(": ") + error->message : "");
  return text + files::errno_text(-r);
}

// An empty address means the system bus. Any other address is set up by hand, and each step runs
// only if the one before succeeded, so `r` holds the first failure.
std::expected<Bus, std::string> open_bus(const std::string& address) {
  sd_bus* raw = nullptr;
  int r;
  if (address.empty()) {
    r = sd_bus_open_system(&raw);
  } else {
    r = sd_bus_new(&raw);
    if (r >= 0) r = sd_bus_set_address(raw, address.c_str());
    // Marks the peer as a message bus, so that starting the connection does the Hello handshake
    // and obtains a unique name; without it the link would be treated as a direct peer connection.
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_start(raw);
  }
  // Ownership is taken before `r` is looked at, so a connection that failed halfway is released
  // too.
  Bus bus(raw);
  if (r < 0) return std::unexpected(bus_failure("system bus", r));
  sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutUs);
  return bus;
}

// Calls one method of the resolver's manager; `fill` appends the arguments.
template <class Fill>
std::expected<void, std::string> call(sd_bus* bus, const char* method, Fill&& fill) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, kResolvedName.data(), kPath, kManager, method);
  // Owned before `fill` runs: if appending an argument fails, the half-built message is freed and
  // never sent.
  Message m(raw);
  if (r >= 0) r = fill(m.get());
  if (r < 0) return std::unexpected(bus_failure(method, r));
  sd_bus_error error{};  // SD_BUS_ERROR_NULL is a C compound literal, which clang refuses in C++
  sd_bus_message* reply = nullptr;
  // Only success or failure counts here; the reply is owned just to be released, and its contents
  // are not read.
  r = sd_bus_call(bus, m.get(), kCallTimeoutUs, &error, &reply);
  Message owned_reply(reply);
  if (r < 0) {
    auto text = bus_failure(method, r, &error);
    sd_bus_error_free(&error);
    return std::unexpected(text);
  }
  return {};
}

int append_servers(sd_bus_message* m, const std::vector<std::string>& servers) {
  int r = sd_bus_message_open_container(m, 'a', "(iay)");
  for (const auto& s : servers) {
    unsigned char bytes[16];
    int family = ::inet_pton(AF_INET, s.c_str(), bytes) == 1 ? AF_INET : AF_INET6;
    // Text that is neither family ends the build with containers still open; that is fine because
    // call() drops the message on a negative result.
    if (family == AF_INET6 && ::inet_pton(AF_INET6, s.c_str(), bytes) != 1) return -EINVAL;
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iay");
    if (r >= 0) r = sd_bus_message_append(m, "i", family);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', bytes, family == AF_INET ? 4 : 16);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Undoes all per-link settings in one call, so it suits a half-applied link as well as a complete
// one.
std::expected<void, std::string> revert_link(sd_bus* bus, int ifindex) {
  return call(bus, "RevertLink", [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", ifindex); });
}

// "ifindex name", so a start after a crash reverts the link only while it is still the same one.
void record_link(const DnsPlace& place, const AppliedDns& applied) {
  if (place.resolved_record.empty()) return;
  (void)files::write_file_atomic(place.resolved_record, std::to_string(applied.ifindex) + " " + applied.link + "\n");
}

// A record that does not exist is no error, so this may be called repeatedly.
void drop_record(const DnsPlace& place) {
  if (place.resolved_record.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(place.resolved_record, ignored);
}

// Reads back what record_link wrote. "7 tun0\n" splits at the first space into index 7 and link
// "tun0", the newline being trimmed. An absent, unreadable or malformed record gives nullopt.
std::optional<AppliedDns> read_record(const DnsPlace& place) {
  if (place.resolved_record.empty()) return std::nullopt;
  auto text = files::read_file(place.resolved_record, 256);
  if (!text) return std::nullopt;
  auto space = text->find(' ');
  int ifindex = 0;
  if (space == std::string::npos) return std::nullopt;
  auto [end, ec] = std::from_chars(text->data(), text->data() + space, ifindex);
  // The number must fill everything before the space: "7x tun0" stops at the x and is refused, as
  // are an empty number, zero and negatives.
  if (ec != std::errc{} || end != text->data() + space || ifindex <= 0) return std::nullopt;
  std::string link = text->substr(space + 1);
  while (!link.empty() && link.back() == '\n') link.pop_back();
  return AppliedDns{.backend = DnsBackend::Resolved, .ifindex = ifindex, .link = link};
}

}  // namespace

// Three outcomes: an error when the bus cannot be reached or asked, false when the bus answers
// that nobody owns the name, true when somebody does.
std::expected<bool, std::string> resolved_running(const std::string& bus_address) {
  auto bus = open_bus(bus_address);
  if (!bus) return std::unexpected(bus.error());
  sd_bus_error error{};  // SD_BUS_ERROR_NULL is a C compound literal, which clang refuses in C++
  sd_bus_message* reply = nullptr;
  // NameHasOwner never starts the resolver on demand.
  int r = sd_bus_call_method(bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", &error, &reply, "s", kResolvedName.data());
  Message owned(reply);
  if (r < 0) {
    auto text = bus_failure("NameHasOwner", r, &error);
    sd_bus_error_free(&error);
    return std::unexpected(text);
  }
  // sd-bus stores a D-Bus boolean into an int, so a C++ bool here would be overwritten past its
  // end.
  int has = 0;
  if (r = sd_bus_message_read(reply, "b", &has); r < 0) return std::unexpected(bus_failure("NameHasOwner", r));
  return has != 0;
}

std::expected<AppliedDns, std::string> resolved_apply(const DnsPlace& place, const std::string& link,
                                                      const std::vector<std::string>& servers) {
  if (servers.empty()) return std::unexpected(std::string("no DNS server to apply"));
  // if_nametoindex returns 0 on failure and sets errno, which the next line reports.
  int ifindex = static_cast<int>(::if_nametoindex(link.c_str()));
  if (ifindex <= 0) return std::unexpected(files::errno_text("interface " + link, errno));
  auto bus = open_bus(place.bus_address);
  if (!bus) return std::unexpected(bus.error());
  AppliedDns applied{.backend = DnsBackend::Resolved, .ifindex = ifindex, .link = link};
  record_link(place, applied);  // before the first change: a crash in between is still undone

  auto done = call(bus->get(), "SetLinkDNS", [&](sd_bus_message* m) {
    int r = sd_bus_message_append(m, "i", ifindex);
    return r < 0 ? r : append_servers(m, servers);
  });
  // The routing domain "~." (the root, for routing only): every name goes to this link.
  if (done) done = call(bus->get(), "SetLinkDomains", [&](sd_bus_message* m) {
    // The arguments after the index are the array length 1, then its single element: the domain
    // "." and true for routing only.
    return sd_bus_message_append(m, "ia(sb)", ifindex, 1, ".", 1);
  });
  if (done) done = call(bus->get(), "SetLinkDefaultRoute", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ib", ifindex, 1);
  });
  if (!done) {
    // Half a setting is undone at once; the record goes only once the link is reverted.
    if (revert_link(bus->get(), ifindex)) drop_record(place);
    return std::unexpected(done.error());
  }
  return applied;
}

// Compares the name as well as the index, because the kernel may give a freed index to another
// interface. If index 7 was recorded as tun0 and now belongs to eth1, nothing is reverted and only
// the record is dropped.
std::expected<void, std::string> resolved_revert(const DnsPlace& place, const AppliedDns& applied) {
  // A link that is gone took its settings with it.
  char name[IF_NAMESIZE] = {};
  if (!::if_indextoname(static_cast<unsigned>(applied.ifindex), name) || applied.link != name) {
    drop_record(place);
    return {};
  }
  auto bus = open_bus(place.bus_address);
  if (!bus) return std::unexpected(bus.error());
  auto reverted = revert_link(bus->get(), applied.ifindex);
  // After a failed revert the record stays, so recover_tunnel_dns can try again at the next start.
  if (reverted) drop_record(place);
  return reverted;
}

// An unreachable bus and a resolver that is not running both lead to the resolv.conf backend. A
// failure inside resolved_apply is returned as it is, without falling back to the file.
std::expected<AppliedDns, std::string> apply_tunnel_dns(const DnsPlace& place, const std::string& link,
                                                        const std::vector<std::string>& servers) {
  auto running = resolved_running(place.bus_address);
  if (running && *running) return resolved_apply(place, link, servers);
  return resolv_conf_apply(place, link, servers);
}

// Goes by the backend stored at apply time, not by what runs now, so a resolver started or stopped
// meanwhile does not change which setting is undone.
std::expected<void, std::string> restore_tunnel_dns(const DnsPlace& place, const AppliedDns& applied) {
  if (applied.backend == DnsBackend::Resolved) return resolved_revert(place, applied);
  return resolv_conf_restore(place);
}

// Needs no AppliedDns: both backends are undone from what they left on disk. A failure of the
// first does not stop the second, and each adds its own text to the result.
std::vector<std::string> recover_tunnel_dns(const DnsPlace& place) {
  std::vector<std::string> failures;
  if (auto kept = resolv_conf_restore(place); !kept) failures.push_back(kept.error());
  if (auto link = read_record(place)) {
    if (auto reverted = resolved_revert(place, *link); !reverted) failures.push_back(reverted.error());
  } else {
    // Covers a record that exists but cannot be parsed; it would otherwise be found again at every
    // start.
    drop_record(place);
  }
  return failures;
}

}  // namespace tvx::platform
