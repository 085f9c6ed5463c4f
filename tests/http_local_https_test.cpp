// The shared HTTP layer against a real local HTTPS server with a test CA.
#include "base/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_backend.hpp"

namespace tvx::http {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::FakeBackend;
using test::ServerCert;
using testing::HasSubstr;

// Options that let a client accept this backend: its own CA file is the one thing that makes the
// certificate check pass. Callers get a copy, so a test can shorten the timeout, drop the user
// agent or swap the CA without touching other tests.
ClientOptions trusting(const FakeBackend& backend) {
  ClientOptions o;
  o.user_agent = "Tester/1";
  o.connect_timeout = 5s;
  o.timeout = 10s;
  o.ca_file = backend.ca_file();
  return o;
}

// The method stays at the default of Request, which the tests rely on being GET; tests that post
// set it afterwards. The path is appended to the base as it is, so it has to begin with a slash.
Request get(const FakeBackend& backend, const std::string& path) {
  Request r;
  r.url = backend.base() + path;
  return r;
}

TEST(HttpLayer, SendsHeadersAndBodyAndReadsTheAnswer) {
  FakeBackend backend;
  backend.on("POST", "/echo", {.status = 201, .body = "made", .headers = {{"X-Answer", "yes"}}});
  Client client(trusting(backend));
  Request r = get(backend, "/echo");
  r.method = "POST";
  r.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}};
  r.body = R"({"a":1})";

  auto response = client.send(r);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "made");
  EXPECT_FALSE(response->body_error);
  // The backend sends X-Answer and the lookup asks for x-answer, so finding it must not depend on
  // letter case. The extra parentheses keep the comma inside the braces from splitting the macro's
  // arguments.
  EXPECT_EQ((Head{response->status, response->headers}.header("x-answer")), "yes");

  auto seen = backend.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("User-Agent"), "Tester/1");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // A header with an empty value must still go out, not be dropped.
  EXPECT_EQ(seen[0].header("X-Empty"), "");
  // An Expect header would ask the server for an interim answer before the body is sent, so a
  // request with a body must go out without one.
  EXPECT_FALSE(seen[0].header("Expect"));
}

TEST(HttpLayer, NoUserAgentWhenNoneIsSetAndNoFormTypeOnEmptyPost) {
  FakeBackend backend;
  backend.on("POST", "/p", {.status = 200});
  ClientOptions o = trusting(backend);
  // An unset user agent means no header at all, which differs from sending an empty one.
  o.user_agent.reset();
  Request r = get(backend, "/p");
  r.method = "POST";
  ASSERT_TRUE(Client(o).send(r));
  auto seen = backend.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].header("User-Agent"));
  EXPECT_FALSE(seen[0].header("Content-Type"));
  // The empty POST still states its length, which tells the server that no body follows.
  EXPECT_EQ(seen[0].header("Content-Length"), "0");
}

TEST(HttpLayer, EveryRequestOpensAFreshConnection) {
  FakeBackend backend;
  backend.on("GET", "/a", {.status = 200});
  Client client(trusting(backend));
  ASSERT_TRUE(client.send(get(backend, "/a")));
  ASSERT_TRUE(client.send(get(backend, "/a")));
  auto seen = backend.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Both requests go through one Client, so a kept-alive connection would show the same client
  // port twice. Different ports prove that the second request did not reuse the first one's
  // connection.
  EXPECT_NE(seen[0].client_port, seen[1].client_port);
}

TEST(HttpLayer, CertificateChecksRefuseTheConnection) {
  struct Case {
    const char* name;
    ServerCert cert;
    bool other_ca;
  };
  // Each case breaks one half of the check: first a good certificate judged against a CA that did
  // not sign it, then the right CA with a certificate made for another name.
  for (const Case& c : {Case{"untrusted CA", ServerCert::Trusted, true}, Case{"wrong host name", ServerCert::WrongName, false}}) {
    SCOPED_TRACE(c.name);
    FakeBackend backend(c.cert);
    backend.on("GET", "/a", {.status = 200});
    ClientOptions o = trusting(backend);
    if (c.other_ca) o.ca_file = test::TestPki::get().other_ca_file;
    auto response = Client(o).send(get(backend, "/a"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().stage, Stage::Send);
    // A failed certificate check counts as a connect failure, because it ends the handshake before
    // the request is sent; hence the backend has recorded nothing.
    EXPECT_TRUE(response.error().has_cause(CauseKind::Connect)) << response.error().text();
    EXPECT_TRUE(backend.requests().empty());
  }
}

TEST(HttpLayer, RefusedConnectionIsAConnectFailure) {
  Client client(ClientOptions{.connect_timeout = 5s, .timeout = 10s});
  // No CA file is needed here, since nothing listens on the port and the attempt ends before TLS
  // begins.
  auto response = client.send(Request{.url = "https://127.0.0.1:" + std::to_string(test::closed_port()) + "/"});
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().has_cause(CauseKind::Connect)) << response.error().text();
}

TEST(HttpLayer, TimeLimits) {
  FakeBackend backend;
  backend.on("GET", "/slow", {.status = 200, .body = "late", .delay = 3s});
  backend.on("GET", "/bit-slow", {.status = 200, .body = "fine", .delay = 400ms});
  backend.on("GET", "/stall", {.status = 200, .body = "0123456789", .stall_after_head = true});
  ClientOptions o = trusting(backend);
  // 150 ms lies below both delays, 400 ms and 3 s, so /bit-slow can succeed further down only if
  // its own 10 s limit really replaces this one.
  o.timeout = 150ms;
  Client client(o);

  // Nothing arrived in time: no answer.
  auto slow = client.send(get(backend, "/slow"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().stage, Stage::Send);
  EXPECT_TRUE(slow.error().has_cause(CauseKind::Timeout)) << slow.error().text();

  // The head arrived, the body did not: an answer whose body failed.
  auto stall = client.send(get(backend, "/stall"));
  ASSERT_TRUE(stall) << stall.error().text();
  EXPECT_EQ(stall->status, 200);
  ASSERT_TRUE(stall->body_error);
  // Leaving out the first letter matches both "Timeout" and "timeout".
  EXPECT_THAT(*stall->body_error, HasSubstr("imeout"));

  // A request's own limit replaces the client's.
  Request r = get(backend, "/bit-slow");
  r.timeout = 10s;
  auto own = client.send(r);
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(own->body, "fine");
}

TEST(HttpLayer, InvalidHeaderValueIsRefusedBeforeSending) {
  FakeBackend backend;
  backend.on("GET", "/a", {.status = 200});
  Client client(trusting(backend));
  // A line break inside a value would end the header and let the rest pass as another one. The
  // explicit length 3 keeps the NUL and the b after it; without it the string would end at "a".
  for (const std::string& value : std::vector<std::string>{"a\r\nX-Injected: 1", "a\nb", "a\rb", std::string("a\0b", 3), "a\x7f"}) {
    Request r = get(backend, "/a");
    r.headers = {{"Authorization", value}};
    auto response = client.send(r);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().stage, Stage::Build);
  }
  Request bad_name = get(backend, "/a");
  bad_name.headers = {{"Bad Name", "x"}};
  ASSERT_FALSE(client.send(bad_name));
  Request bad_url;
  bad_url.url = "not an address";
  auto unparsed = client.send(bad_url);
  ASSERT_FALSE(unparsed);
  EXPECT_EQ(unparsed.error().stage, Stage::Build);
  // The header cases used a valid address of a running backend, so an empty record shows they were
  // stopped before sending.
  EXPECT_TRUE(backend.requests().empty());
}

TEST(HttpLayer, BodyCap) {
  FakeBackend backend;
  backend.on("GET", "/big", {.status = 200, .body = std::string(100, 'x')});
  Client client(trusting(backend));
  Request r = get(backend, "/big");
  // The cap is inclusive: 100 bytes pass with a limit of 100, while a limit of 99 yields an answer
  // that keeps its status but carries a body error.
  r.max_body = 100;
  auto exact = client.send(r);
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->body_error);
  EXPECT_EQ(exact->body.size(), 100u);

  r.max_body = 99;
  auto over = client.send(r);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 200);
  ASSERT_TRUE(over->body_error);
  EXPECT_THAT(*over->body_error, HasSubstr("larger than 99"));
}

TEST(HttpLayer, RedirectsOnlyToTheSameHostOverHttps) {
  FakeBackend backend;
  const std::string port = std::to_string(backend.port());
  // Status 307 requires the method and body to be repeated, and the relative Location has to be
  // resolved against the address of the request.
  backend.on("POST", "/same", {.status = 307, .headers = {{"Location", "/moved"}}});
  backend.on("POST", "/moved", {.status = 200, .body = "here"});
  // The port is the backend's own and only the host name changes, so the refusal has to come from
  // comparing names.
  backend.on("GET", "/other-host", {.status = 302, .headers = {{"Location", "https://localhost:" + port + "/stolen"}}});
  backend.on("GET", "/plain", {.status = 301, .headers = {{"Location", "http://127.0.0.1:" + port + "/stolen"}}});
  // This target passes the host and https rules, so only a guard against endless redirects can end
  // it.
  backend.on("GET", "/loop", {.status = 302, .headers = {{"Location", "/loop"}}});
  backend.on("GET", "/stolen", {.status = 200});
  Client client(trusting(backend));

  Request same = get(backend, "/same");
  same.method = "POST";
  same.body = "b";
  same.headers = {{"Authorization", "Account 1"}, {"X-Device-Id", "d"}};
  auto followed = client.send(same);
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(followed->body, "here");
  auto seen = backend.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/moved");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "b");
  EXPECT_EQ(seen[1].header("Authorization"), "Account 1");

  for (const char* path : {"/other-host", "/plain", "/loop"}) {
    SCOPED_TRACE(path);
    Request r = get(backend, path);
    r.headers = {{"Authorization", "Account 1"}, {"X-Device-Id", "d"}};
    auto refused = client.send(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().stage, Stage::Redirect);
  }
  // Neither the other host nor the plain address was ever asked, with or without the headers.
  for (const auto& req : backend.requests()) EXPECT_NE(req.path, "/stolen");
}

TEST(HttpLayer, StreamingReadHandsOverPiecesAndStopsOnRequest) {
  FakeBackend backend;
  std::string big(200000, 'z');
  backend.on("GET", "/file", {.status = 200, .body = big});
  backend.on("GET", "/missing", {.status = 404, .body = "nope"});
  Client client(trusting(backend));

  std::string got;
  int pieces = 0;
  // The first callback sees the head and decides whether the body is read at all; the second takes
  // each piece and returns false to stop.
  auto all = client.stream(get(backend, "/file"), [](const Head& h) { return h.status == 200; },
                           [&](std::string_view p) {
                             got.append(p);
                             ++pieces;
                             return true;
                           });
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->stopped);
  EXPECT_FALSE(all->body_error);
  EXPECT_EQ(got, big);
  EXPECT_GT(pieces, 1);

  bool body_read = false;
  auto head_only = client.stream(get(backend, "/missing"), [](const Head& h) { return h.status == 200; },
                                 [&](std::string_view) { return body_read = true; });
  ASSERT_TRUE(head_only);
  EXPECT_EQ(head_only->head.status, 404);
  // Declining the body after the head also counts as stopped, not as an error.
  EXPECT_TRUE(head_only->stopped);
  EXPECT_FALSE(body_read);

  std::size_t count = 0;
  auto cut = client.stream(get(backend, "/file"), [](const Head&) { return true; }, [&](std::string_view p) {
    count += p.size();
    // Pieces of 600 bytes, for instance, would give 600 (go on) and then 1200 (stop). Ending the
    // read this way must not be reported as a body error.
    return count < 1000;
  });
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->stopped);
  EXPECT_FALSE(cut->body_error);
}

TEST(HttpLayer, CloseWithoutAnswerIsNoAnswer) {
  FakeBackend backend;
  backend.on("GET", "/gone", {.close_without_answer = true});
  auto response = Client(trusting(backend)).send(get(backend, "/gone"));
  ASSERT_FALSE(response);
  // No head ever arrived, so this is a failed send; once a head is there, as with /stall, the
  // result is an answer with a body error.
  EXPECT_EQ(response.error().stage, Stage::Send);
}

}  // namespace
}  // namespace tvx::http
