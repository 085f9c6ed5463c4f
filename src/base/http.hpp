#pragma once
// The shared HTTP(S) layer. One fresh connection per request (nothing is kept for reuse),
// certificate and host checks always on, a connect limit and a whole-request limit, a cap on
// buffered bodies and a streaming read for large downloads.
//
// A request ends in one of two ways, and callers rely on the difference:
// - no answer (`Failure`): the request could not be built, sent, or its answer head never
//   arrived; the failure carries a chain of causes (connect failure, time-out, other);
// - an answer (`Response` / `StreamOutcome`): the status and head arrived; reading the body
//   may still have failed, which is reported beside the status, never as "no answer".
//
// Calls block the calling thread; tasks run them on the runtime's blocking pool. A `Client`
// holds no connection state, so any number of threads may send on one client at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvx::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct Request {
  std::string method = "GET";
  std::string url{};
  std::vector<Header> headers{};     // sent in this order, after the client's user agent
  std::optional<std::string> body{};  // sent as it stands (set "Content-Type" in `headers`)
  // Limit for the whole request, answer body included; replaces the client's limit.
  std::optional<std::chrono::milliseconds> timeout{};
  std::optional<std::size_t> max_body{};  // replaces the client's cap for `send`
};

// Where a request without an answer stopped.
enum class Stage {
  Build,     // never sent: invalid header value, address that cannot be parsed, client set-up
  Send,      // sent, or being connected, and no answer head arrived
  Redirect,  // the answer was a redirect that is not followed (another host, not https, loop)
};

enum class CauseKind {
  Connect,  // the connection could not be set up: name resolution, refused, unreachable, TLS
  Timeout,  // a time limit ran out
  Other,
};

struct Cause {
  CauseKind kind;
  std::string text;
};

struct Failure {
  Stage stage;
  std::string url;
  std::vector<Cause> causes;  // outermost first

  bool has_cause(CauseKind k) const;
  // One line: what failed, then each cause, joined by ": ".
  std::string text() const;
};

struct Head {
  int status = 0;
  std::vector<Header> headers;  // as received, in order
  std::optional<std::string_view> header(std::string_view name) const;  // first match, any case
};

// An answer with its body read into memory.
struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::string body;                       // what arrived (possibly partial when body_error)
  std::optional<std::string> body_error;  // the body could not be read whole (time-out, cap, ...)
};

// An answer whose body went to the caller piece by piece.
struct StreamOutcome {
  Head head;
  bool stopped = false;                   // the caller's callback ended the read
  std::optional<std::string> body_error;  // the transfer failed while the body was read
};

// Called once the final answer's head has arrived; false ends the request without the body.
using HeadFn = std::function<bool(const Head&)>;
// Called for every piece of the body as it arrives; false ends the read.
using DataFn = std::function<bool(std::string_view)>;

struct ClientOptions {
  std::optional<std::string> user_agent{};               // none: no user agent header
  std::optional<std::chrono::milliseconds> connect_timeout{};
  std::optional<std::chrono::milliseconds> timeout{};    // whole request, answer body included
  std::size_t max_body = 8 * 1024 * 1024;                // cap of `send`'s buffered body
  std::optional<std::string> ca_file{};                  // trust these roots instead of the system's
  int max_redirects = 5;                                 // same host over https only
};

class Client {
 public:
  // Fails when the HTTP library cannot be initialised or lacks TLS.
  static std::expected<std::shared_ptr<Client>, std::string> create(ClientOptions options);

  explicit Client(ClientOptions options);

  const ClientOptions& options() const { return options_; }

  // Sends and reads the whole body, up to the cap.
  std::expected<Response, Failure> send(const Request& request) const;

  // Sends and hands the answer to the callbacks; the body is never buffered here.
  std::expected<StreamOutcome, Failure> stream(const Request& request, const HeadFn& on_head,
                                               const DataFn& on_data) const;

 private:
  ClientOptions options_;
};

// A header value may hold any byte but the control characters (tab excepted) and DEL; in
// particular no CR or LF, which would let a value start a header of its own.
bool is_valid_header_value(std::string_view value);
// A header name is a non-empty token.
bool is_valid_header_name(std::string_view name);

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view reason_phrase(int status);
// "404 Not Found": the code, a blank and its reason phrase.
std::string status_text(int status);

}  // namespace tvx::http
