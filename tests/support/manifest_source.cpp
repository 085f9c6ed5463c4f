/*
 * Pairs a function that fetches and reads a release manifest over HTTP with one that judges a
 * version string.
 */
#include "support/manifest_source.hpp"

#include "client/api.hpp"

namespace tvx::test {

// Until the updates module's manifest reader is at hand: the same request, read loosely.
client::ManifestSource manifest_source() {
  return {
      [](const http::Client& client, std::string_view base) -> std::expected<client::ReleaseOffer, std::string> {
        http::Request r;
        r.url = std::string(base) + "/v1/update/windows";
        r.timeout = std::chrono::seconds(20);
        auto answer = client.send(r);
        if (!answer || answer->status != 200) return std::unexpected("no manifest");
        auto v = json::read_strict(answer->body);
        // Only the presence of "size" matters here. A missing "version" turns into null through
        // operator[] and so fails is_string as well.
        if (!v || !v->is_object() || !v->contains("size") || !(*v)["version"].is_string()) return std::unexpected("bad");
        // An absent "notes" becomes a JSON null.
        return client::ReleaseOffer{(*v)["version"].get<std::string>(), v->value("notes", json::OrderedJson(nullptr))};
      },
      [](std::string_view version) { return version > std::string_view("1.1.15") && version != "1.1.9"; },
  };
}

}  // namespace tvx::test
