// The update check against a local HTTPS backend: exact reply bytes for every outcome.
#include "client/updates.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "client/api.hpp"
#include "support/fake_backend.hpp"

namespace tvx::client {
namespace {

// The notes go into the body as raw JSON, so a caller passes a quoted string or an object, not
// plain text. Without notes the key is left out altogether, which is not the same input as
// "notes":null.
std::string manifest_body(const std::string& version, const std::optional<std::string>& notes) {
  std::string body = R"({"version":")" + version + R"(","size":10,"sha256":"00","signature":"AA==")";
  if (notes) body += R"(,"notes":)" + *notes;
  return body + "}";
}

using namespace std::chrono_literals;
using test::Answer;
using test::FakeBackend;

TEST(UpdateCheck, Replies) {
  const char* none = R"({"available":null,"current":"1.1.15"})";
  // "1.1.9" sorts after "1.1.15" as text, so the "older" case fails if versions are compared as
  // strings rather than number by number. The object notes go in with "z" before "a" and come back
  // sorted, because the whole reply is compared as one string.
  struct Case {
    const char* name;
    std::optional<Answer> answer;  // none: nothing listens
    const char* reply;
  } cases[] = {
      {"unreachable", std::nullopt, none},
      {"404", Answer{.status = 404, .body = R"({"error":"not_found"})"}, none},
      {"not a manifest", Answer{.body = R"({"version":"9.0.0"})"}, none},
      {"same version", Answer{.body = manifest_body("1.1.15", R"("x")")}, none},
      {"older", Answer{.body = manifest_body("1.1.9", R"("x")")}, none},
      {"newer with notes", Answer{.body = manifest_body("1.1.16", R"({"z":1,"a":["fixes"]})")},
       R"({"available":{"notes":{"a":["fixes"],"z":1},"version":"1.1.16"},"current":"1.1.15"})"},
      {"newer without notes", Answer{.body = manifest_body("1.2.0", std::nullopt)},
       R"({"available":{"notes":null,"version":"1.2.0"},"current":"1.1.15"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Directory, backend and state are new in each round, so the request count below belongs to
    // this case alone.
    tvx::testing::TempDir dir;
    FakeBackend backend;
    http::ClientOptions o = backend_client_options(backend.ca_file());
    o.timeout = 2s;
    auto state = load_app_state(std::make_shared<http::Client>(o), {dir.path(), dir / "protect.key"});
    if (c.answer) {
      backend.on("GET", "/v1/update/windows", *c.answer);
      // Merely appending the path to this base would request "///v1/update/windows", which is not
      // the path registered above.
      state->config.lock()->api_base = backend.base() + "//";
    } else {
      state->config.lock()->api_base = "https://127.0.0.1:" + std::to_string(test::closed_port());
    }
    asio::thread_pool pool(1);
    async::Runtime runtime(1);
    const auto source = builtin_manifest_source();
    json::Json reply = runtime.block_on(update_check(*state, pool, source));
    EXPECT_EQ(json::write_compact(reply), c.reply);
    if (c.answer) {
      ASSERT_EQ(backend.requests().size(), 1u);
      EXPECT_EQ(backend.requests()[0].path, "/v1/update/windows") << "trailing slashes of api_base dropped";
      EXPECT_EQ(backend.requests()[0].header("User-Agent"), "Tunvexor/1.1.15");
    }
    // The runtime is declared after the pool and so destroyed before it; joining here ends the
    // pool's threads while the runtime still exists.
    pool.join();
  }
}

}  // namespace
}  // namespace tvx::client
