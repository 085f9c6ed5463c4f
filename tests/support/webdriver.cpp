// The WebDriver client: libcurl to the driver on 127.0.0.1, the W3C protocol's few calls we use.
#include "support/webdriver.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.hpp"
#include "support/desktop.hpp"

namespace tvx::test {

namespace {

// Binding to port 0 lets the kernel choose a free port, which getsockname() then reads back. The
// socket is closed again so that the driver can bind the port itself. 0 means that none was found.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// libcurl may deliver one answer in several pieces, so each is appended. Returning another number
// than the bytes given would make it abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The WebDriver value of an answer, or its error text (an error comes with a status other than 200).
std::expected<json::Json, std::string> value_of(const json::Json& answer) {
  if (!answer.is_object() || !answer.contains("value")) return std::unexpected("not a WebDriver answer");
  const auto& v = answer["value"];
  // "status" is the HTTP code that request() put next to "value".
  if (answer.value("status", 200) != 200) {
    if (v.is_object() && v.contains("error")) {
      return std::unexpected(v["error"].dump() + ": " + v.value("message", std::string{}));
    }
    return std::unexpected("HTTP status " + std::to_string(answer.value("status", 0)));
  }
  return v;
}

}  // namespace

std::expected<std::unique_ptr<WebDriver>, std::string> WebDriver::start(const std::string& binary,
                                                                        const std::vector<std::string>& args,
                                                                        std::chrono::seconds limit) {
  // From here every path out ends what was started: the record's destructor ends the tree.
  std::unique_ptr<WebDriver> d(new WebDriver());
  // The port goes into the driver's arguments and into every URL request() builds, so it is fixed
  // before either.
  d->port_ = free_loopback_port();
  if (d->port_ == 0) return std::unexpected("no free loopback port");
  auto driver = platform::spawn_process({.program = "/usr/bin/WebKitWebDriver",
                                         .args = {"--port=" + std::to_string(d->port_), "--host=127.0.0.1"},
                                         .work_dir = std::filesystem::current_path(),
                                         .env = d->tree_.environment(),
                                         .new_session = true});
  if (!driver) return std::unexpected("cannot start WebKitWebDriver: " + driver.error());
  d->driver_ = std::move(*driver);
  // Both pipes are read from the start: a full pipe would block the driver, and the messages below
  // quote what it printed.
  d->drain(d->driver_.take_stdout());
  d->drain(d->driver_.take_stderr());

  // The driver listens shortly after it starts (later on a loaded machine).
  const auto t0 = std::chrono::steady_clock::now();
  auto since = [&t0] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // Cut to tenths, not rounded: 2340 ms gives 2, then 340 / 100 = 3, so "2.3 s".
    return std::to_string(ms.count() / 1000) + "." + std::to_string(ms.count() % 1000 / 100) + " s";
  };
  // Any JSON object counts as listening, even one with an error status, since request() does not
  // judge the status. A driver that has ended is noticed between two tries, without waiting out
  // the 20 s.
  while (!d->request("GET", "/status", nullptr, std::chrono::seconds(2))) {
    if (d->driver_.try_wait()) return std::unexpected("WebKitWebDriver ended at start:\n" + d->output());
    if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(20)) {
      return std::unexpected("WebKitWebDriver did not listen within " + since() + "\n" + d->output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // The JSON library turns a list of pairs that begin with a string into an object, which is why
  // each level has its double braces.
  json::Json caps = {{"capabilities",
                      {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  auto answer = d->request("POST", "/session", &caps, limit);
  if (!answer) return std::unexpected("no session after " + since() + ": " + answer.error() + "\n" + d->output());
  auto value = value_of(*answer);
  if (!value) return std::unexpected("no session after " + since() + ": " + value.error() + "\n" + d->output());
  d->session_ = (*value)["sessionId"].get<std::string>();
  // With several children the last one listed is taken. With none browser_ stays -1, and the
  // destructor skips its wait for the application.
  for (pid_t child : children_of(d->driver_.pid())) d->browser_ = child;
  return d;
}

// The order matters: the session is closed while the driver can still answer, then the processes
// end, and the reader threads are joined last, because they use members of this object and a
// thread that is not joined would terminate the program.
WebDriver::~WebDriver() {
  // The session id is empty when start() failed before it had one; then there is nothing to close.
  if (!session_.empty()) (void)request("DELETE", "/session/" + session_, nullptr, std::chrono::seconds(10));
  // The application ends with the session; one that is still there after a moment is ended
  // with everything else the driver started.
  if (browser_ > 0) {
    auto running = [this] {
      const auto left = tree_.members();
      return std::find(left.begin(), left.end(), browser_) != left.end();
    };
    // At most 50 rounds of 100 ms, so about 5 s.
    for (int i = 0; i < 50 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  (void)tree_.end();
  driver_.terminate();
  driver_.wait_for(std::chrono::seconds(5));
  // Every writer is gone, so the readers see the end; the flag bounds them if one is not.
  stop_ = true;
  for (auto& t : drains_) t.join();
}

void WebDriver::drain(UniqueFd fd) {
  // The thread owns the descriptor and closes it when the lambda is destroyed. The other things it
  // touches belong to this object, which therefore must not go before the join.
  drains_.emplace_back([this, fd = std::move(fd)] {
    char buf[4096];
    pollfd p{fd.get(), POLLIN, 0};
    while (!stop_) {
      // The 100 ms limit lets a silent pipe come back to look at stop_. A time-out and an
      // interrupted poll both just go round again.
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      // Zero bytes mean that every process holding the other end has closed it.
      if (n <= 0) return;
      std::lock_guard l(output_mutex_);
      output_.append(buf, static_cast<std::size_t>(n));
    }
  });
}

std::string WebDriver::output() const {
  // The copy is made under the lock because the readers may be appending at this moment.
  std::lock_guard l(output_mutex_);
  return output_;
}

pid_t WebDriver::browser_pid() const { return browser_; }

// Uses a new curl handle per call, so no connection or option carries over. An error here means
// that no JSON object came back; an HTTP error status still counts as an answer and is left to
// value_of().
std::expected<json::Json, std::string> WebDriver::request(const std::string& method, const std::string& path,
                                                          const json::Json* body, std::chrono::seconds limit) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected("no curl handle");
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  // libcurl keeps only a pointer to the body, so this string has to live until the transfer is
  // over.
  std::string sent = body ? body->dump() : std::string{};
  std::string received;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Keeps a proxy named in the environment from getting requests meant for the loopback address.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Bounds the whole transfer, connecting included: 2 s become 2000 ms. libcurl takes 0 as no
  // limit at all.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count() * 1000));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(sent.size()));
  }
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::unexpected(method + " " + path + ": " + curl_easy_strerror(rc));
  // With exceptions off, bad input gives a discarded value; at most 200 bytes of it go into the
  // message.
  auto parsed = json::Json::parse(received, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return std::unexpected(method + " " + path + ": not JSON: " + received.substr(0, 200));
  }
  parsed["status"] = status;
  return parsed;
}

std::expected<json::Json, std::string> WebDriver::session_call(const std::string& method, const std::string& path,
                                                               const json::Json* body) {
  // WebDriver wants a JSON object with every POST, so a call without parameters, such as a click,
  // sends {}. GET calls go without a body.
  json::Json empty = json::Json::object();
  auto answer = request(method, "/session/" + session_ + path, body ? body : (method == "POST" ? &empty : nullptr),
                        std::chrono::seconds(30));
  if (!answer) return std::unexpected(answer.error());
  return value_of(*answer);
}

std::expected<json::Json, std::string> WebDriver::execute(const std::string& script, json::Json args) {
  json::Json body = {{"script", script}, {"args", std::move(args)}};
  return session_call("POST", "/execute/sync", &body);
}

std::expected<json::Json, std::string> WebDriver::execute_async(const std::string& script, json::Json args) {
  json::Json body = {{"script", script}, {"args", std::move(args)}};
  return session_call("POST", "/execute/async", &body);
}

// An error counts as "not yet", so a page that is still loading does not end the wait. Only the
// boolean true ends it: a script returning 1 or a text runs on to the limit. The deadline is
// checked between scripts, so a slow one can overrun it.
bool WebDriver::wait_until(const std::string& script, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto v = execute(script);
    if (v && v->is_boolean() && v->get<bool>()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::expected<std::string, std::string> WebDriver::find(const std::string& css) {
  json::Json body = {{"using", "css selector"}, {"value", css}};
  auto v = session_call("POST", "/element", &body);
  if (!v) return std::unexpected(v.error());
  // The answer is an object with a single entry, the key being the protocol's fixed name for
  // elements, so the first value is the id.
  for (const auto& [key, id] : v->items()) return id.get<std::string>();
  return std::unexpected("no element id");
}

std::expected<void, std::string> WebDriver::click(const std::string& element) {
  auto v = session_call("POST", "/element/" + element + "/click");
  if (!v) return std::unexpected(v.error());
  return {};
}

std::expected<void, std::string> WebDriver::navigate(const std::string& url_, std::chrono::milliseconds limit) {
  // The limit is set in the session first, so that the driver itself reports a load that takes too
  // long. The default of 20 s runs out before the 30 s that session_call() allows. The setting
  // stays for later loads.
  json::Json timeouts = {{"pageLoad", limit.count()}};
  if (auto t = session_call("POST", "/timeouts", &timeouts); !t) return std::unexpected(t.error());
  json::Json body = {{"url", url_}};
  auto v = session_call("POST", "/url", &body);
  if (!v) return std::unexpected(v.error());
  return {};
}

std::expected<std::string, std::string> WebDriver::url() {
  auto v = session_call("GET", "/url");
  if (!v) return std::unexpected(v.error());
  return v->get<std::string>();
}

std::expected<void, std::string> WebDriver::switch_to_frame(const std::string& element) {
  // The inner double braces make an object with one entry, the form in which WebDriver expects an
  // element; a single pair would become an array of two strings.
  json::Json body = {{"id", {{"element-6066-11e4-a52e-4f735466cecf", element}}}};
  auto v = session_call("POST", "/frame", &body);
  if (!v) return std::unexpected(v.error());
  return {};
}

std::expected<void, std::string> WebDriver::switch_to_top() {
  // A null id selects the top frame from any depth of nesting.
  json::Json body = {{"id", nullptr}};
  auto v = session_call("POST", "/frame", &body);
  if (!v) return std::unexpected(v.error());
  return {};
}

std::expected<std::string, std::string> WebDriver::screenshot_png() {
  auto v = session_call("GET", "/screenshot");
  if (!v) return std::unexpected(v.error());
  auto png = base64::decode(v->get<std::string>());
  if (!png) return std::unexpected("the screenshot is not Base64");
  return *png;
}

std::expected<std::string, std::string> WebDriver::save_screenshot(const std::string& name) {
  // What is on screen once the page has painted its current state.
  (void)execute_async("const done = arguments[arguments.length - 1];"
                      "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 100)));");
  auto png = screenshot_png();
  if (!png) return std::unexpected(png.error());
  const auto path = artefact_dir() / (name + ".png");
  // An existing picture of the same name is replaced.
  std::ofstream(path, std::ios::binary) << *png;
  return path.string();
}

}  // namespace tvx::test
