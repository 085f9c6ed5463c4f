/*
 * Sends HTTP and HTTPS requests through libcurl and reports them as either an answer or a failure.
 * `Client::stream` parses the address, fixes one deadline and then loops: each pass runs
 * `perform_hop`, which makes a new easy handle, sets its options and blocks in
 * `curl_easy_perform`. During that call libcurl feeds the header and body callbacks, which share a
 * `Transfer` and pass the head and body pieces on to the caller. Redirects are judged in the loop,
 * not by libcurl. `Client::send` is built on `stream` and collects the pieces in memory. The
 * process-wide libcurl set-up must succeed before a transfer starts.
 */
#include "base/http.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <curl/curl.h>

#include "base/text.hpp"

namespace tvx::http {
namespace {

using Clock = std::chrono::steady_clock;

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;
using Url = std::unique_ptr<CURLU, UrlFree>;

std::once_flag g_init_once;
// Written only inside the `call_once` below, so a read after that call sees the finished result
// from any thread.
CURLcode g_init_rc = CURLE_FAILED_INIT;

// Runs the process-wide set-up once and hands the same result to later callers; a failed set-up is
// remembered, not tried again.
CURLcode global_init() {
  std::call_once(g_init_once, [] { g_init_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return g_init_rc;
}

Failure failure(Stage stage, std::string url, CauseKind kind, std::string text) {
  return Failure{stage, std::move(url), {Cause{kind, std::move(text)}}};
}

// Where a request may go: the parsed address and the parts that decide "same host".
struct Target {
  // Owned handle. libcurl reads it during a transfer through CURLOPT_CURLU, so the target must
  // outlive the hop that uses it.
  Url url;
  std::string text, scheme, host, port;
};

// Copies one part of the address into a string and returns libcurl's buffer with `curl_free`;
// nullopt when the part is absent or cannot be extracted.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// Parses `text`, relative to `base` when given (a redirect's Location).
std::expected<Target, std::string> parse_target(std::string_view text, const Target* base) {
  Url u(base ? curl_url_dup(base->url.get()) : curl_url());
  if (!u) return std::unexpected("out of memory");
  std::string s(text);
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(std::string("invalid address: ") + curl_url_strerror(rc));
  Target t;
  auto full = url_part(u.get(), CURLUPART_URL);
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!full || !scheme || !host || !port) return std::unexpected("invalid address: incomplete");
  t.text = std::move(*full);
  // Lower case here lets the later scheme and host comparisons use plain string equality.
  t.scheme = text::to_lower_ascii(*scheme);
  t.host = text::to_lower_ascii(*host);
  t.port = std::move(*port);
  if (t.scheme != "https" && t.scheme != "http")
    return std::unexpected("unsupported scheme \"" + t.scheme + "\"");
  t.url = std::move(u);
  return t;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 0x61. Bytes from 0x80 up
  // keep their high bit and fall outside the range, so non-ASCII letters are refused.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return text::iequals_ascii(h.name, name); });
}

// Every header line to send, checked before anything goes out.
std::expected<Slist, std::string> header_list(const std::vector<Header>& headers,
                                              const std::optional<std::string>& user_agent) {
  std::vector<Header> all;
  // The client's user agent goes first, then the caller's headers in their given order.
  if (user_agent) all.push_back({"User-Agent", *user_agent});
  all.insert(all.end(), headers.begin(), headers.end());
  Slist list;
  auto append = [&](const std::string& line) {
    // Returns the head of the extended list, which is the old head unless the list was empty. On
    // failure it returns null and leaves the old list alone, still owned by `list`.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    (void)list.release();
    // The old pointer had to be released first: `reset` frees what it held, and that is normally
    // the very list `next` points to.
    list.reset(next);
    return true;
  };
  for (const auto& h : all) {
    // The name is checked before the value, so the message about a bad value can quote the name as
    // it is, while a bad name first has to be made printable.
    if (!is_valid_header_name(h.name)) return std::unexpected("invalid header name \"" + text::utf8_lossy(h.name) + "\"");
    if (!is_valid_header_value(h.value)) return std::unexpected("invalid value of header \"" + h.name + "\"");
    // "Name;" is how libcurl sends a header with an empty value.
    if (!append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) return std::unexpected("out of memory");
  }
  // No "Expect: 100-continue" round trip; no form content type that the caller did not ask for.
  if (!append("Expect:")) return std::unexpected("out of memory");
  // A name with a colon and nothing after it tells libcurl to leave out the header it would add by
  // itself. For a body set through POSTFIELDS that would be application/x-www-form-urlencoded.
  if (!has_header(headers, "Content-Type") && !append("Content-Type:"))
    return std::unexpected("out of memory");
  return list;
}

// Other 3xx codes, such as 304, are not followed and reach the caller as ordinary answers.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the callbacks of one transfer share.
struct Transfer {
  // The three pointers are borrowed and are used only by the callbacks while `curl_easy_perform`
  // runs.
  CURL* easy = nullptr;
  const HeadFn* on_head = nullptr;
  const DataFn* on_data = nullptr;
  Head head;
  // Marks the line between "no answer" and "an answer": once set, later errors count as body
  // errors.
  bool head_done = false;
  bool redirect = false;  // stopped at a redirect's head
  bool stopped = false;   // stopped by a callback
};

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The line ending is stripped as well, because libcurl passes header lines with their CR LF. A
  // value of blanks only becomes empty.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// libcurl calls this once per header line, and the data has no terminating NUL. Returning anything
// but the line's length makes libcurl abort the transfer, so 0 is the way to stop, and ignored
// lines must still return `n`.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {  // a new answer begins (after an interim 1xx answer)
    // Without this, headers of an interim answer would leak into the final one: a Link sent with a
    // 103 would appear among the headers of the 200 that follows.
    t.head.headers.clear();
    return n;
  }
  // The blank line ends a head, so the header list is complete here and the status can be judged.
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return n;  // interim answer; the final one follows
    t.head.status = static_cast<int>(code);
    t.head_done = true;
    // A redirect status without a Location cannot be followed and goes to `on_head` like any other
    // answer.
    if (is_redirect(t.head.status) && t.head.header("Location")) {
      // The caller's `on_head` is not called for a redirect that may be followed; `stream` decides
      // what happens next. The flag also tells `perform_hop` that the abort caused by returning 0
      // was intended.
      t.redirect = true;
      return 0;
    }
    if (!(*t.on_head)(t.head)) {
      t.stopped = true;
      return 0;
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t.head.headers.push_back({std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  return n;
}

std::size_t on_body_piece(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Body bytes reach the caller only after `on_head` has accepted the final head; otherwise the
  // transfer is aborted.
  if (!t.head_done || t.redirect || t.stopped) return 0;
  if (!(*t.on_data)(std::string_view(data, n))) {
    t.stopped = true;
    return 0;
  }
  return n;
}

// Groups name resolution, connection and TLS handshake errors as Connect. libcurl reports an
// expired connect limit with the same code as an expired total limit, so both come out as Timeout.
CauseKind cause_of(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return CauseKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return CauseKind::Timeout;
    default:
      return CauseKind::Other;
  }
}

// Tells set-up errors from sending errors. It is asked only when no answer head arrived, and
// decides between `Stage::Build` and `Stage::Send`.
bool is_build_error(CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_FAILED_INIT:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
      return true;
    default:
      return false;
  }
}

// Adds the handle's own error detail in brackets when there is one and it says more than the
// general text.
std::string curl_text(CURLcode rc, const char* detail) {
  std::string s = curl_easy_strerror(rc);
  if (detail && *detail && s != detail) s += std::string(" (") + detail + ")";
  return s;
}

// One exchange with the server, without following redirects.
struct Hop {
  std::string method;
  // Borrowed from the request, which must stay alive until the hop ends; null means that there is
  // no body.
  const std::string* body = nullptr;
};

struct HopResult {
  std::optional<Failure> failure;
  Transfer transfer;
  std::optional<std::string> body_error;
};

// Returns a failure when no head arrived, and otherwise the transfer with its head and, where
// reading the body broke off, a body error. A redirect is only flagged here.
HopResult perform_hop(const ClientOptions& options, const Target& target, const Hop& hop,
                      const std::vector<Header>& headers, Clock::duration remaining,
                      const HeadFn& on_head, const DataFn& on_data) {
  HopResult r;
  auto fail = [&](Stage stage, CauseKind kind, std::string text) {
    r.failure = failure(stage, target.text, kind, std::move(text));
    return std::move(r);
  };
  Easy easy(curl_easy_init());
  if (!easy) return fail(Stage::Build, CauseKind::Other, "cannot create a transfer");
  auto list = header_list(headers, options.user_agent);
  if (!list) return fail(Stage::Build, CauseKind::Other, list.error());

  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  r.transfer.easy = h;
  r.transfer.on_head = &on_head;
  r.transfer.on_data = &on_data;
  auto ms = [](Clock::duration d) {
    // Rounds down to milliseconds but never below 1, because libcurl reads 0 as "no limit" or "use
    // the default". With 0.4 ms left, the limit is 1 ms rather than none.
    return static_cast<long>(std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  };

  bool ok = curl_easy_setopt(h, CURLOPT_CURLU, target.url.get()) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK;
  // Keeps libcurl from using signals for its time limits, which would not work with transfers on
  // several threads.
  ok &= curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  // Redirects stay with `stream`, which checks the host, port and scheme before any header is sent
  // again.
  ok &= curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  // Keeps a proxy's answer to CONNECT away from `on_header_line`, which could otherwise take it
  // for the server's head.
  ok &= curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_HTTPHEADER, list->get()) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line) == CURLE_OK;
  // libcurl keeps this address, so `r` must stay in place until the transfer has finished.
  ok &= curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.transfer) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_piece) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.transfer) == CURLE_OK;
  ok &= curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms(remaining)) == CURLE_OK;
  if (options.connect_timeout)
    ok &= curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms(*options.connect_timeout)) == CURLE_OK;
  if (options.ca_file) ok &= curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str()) == CURLE_OK;
  if (hop.body) {
    // The explicit size lets a body contain NUL bytes; otherwise libcurl would measure it with
    // `strlen`. POSTFIELDS does not copy, so the string must live through the transfer.
    ok &= curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size())) == CURLE_OK;
    ok &= curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body->data()) == CURLE_OK;
    // POSTFIELDS already implies POST; any other method only replaces the word in the request
    // line.
    if (hop.method != "POST") ok &= curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str()) == CURLE_OK;
  } else if (hop.method == "HEAD") {
    // NOBODY also tells libcurl not to wait for a body, which merely renaming the method to HEAD
    // would not do.
    ok &= curl_easy_setopt(h, CURLOPT_NOBODY, 1L) == CURLE_OK;
  } else if (hop.method == "POST") {
    // A POST without a body is sent with length zero. Without POSTFIELDS, libcurl would ask its
    // read callback for data.
    ok &= curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}) == CURLE_OK;
    ok &= curl_easy_setopt(h, CURLOPT_POSTFIELDS, "") == CURLE_OK;
  } else {
    ok &= curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    if (hop.method != "GET") ok &= curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str()) == CURLE_OK;
  }
  if (!ok) return fail(Stage::Build, CauseKind::Other, "the HTTP library refused an option");

  CURLcode rc = curl_easy_perform(h);
  // The head decides, not `rc`: a redirect or a callback's stop also makes libcurl return an
  // error, and neither is one here.
  if (r.transfer.head_done) {
    // An answer arrived. Whatever failed from here on concerns the body only.
    if (rc != CURLE_OK && !r.transfer.redirect && !r.transfer.stopped)
      r.body_error = "error reading the answer body: " + curl_text(rc, errbuf);
    return r;
  }
  if (rc == CURLE_OK) return fail(Stage::Send, CauseKind::Other, "the answer ended without a head");
  const Stage stage = is_build_error(rc) ? Stage::Build : Stage::Send;
  return fail(stage, cause_of(rc), curl_text(rc, errbuf));
}

}  // namespace

bool Failure::has_cause(CauseKind k) const {
  return std::any_of(causes.begin(), causes.end(), [k](const Cause& c) { return c.kind == k; });
}

std::string Failure::text() const {
  std::string s;
  switch (stage) {
    case Stage::Build: s = "cannot build the request for " + url; break;
    case Stage::Send: s = "error sending request for " + url; break;
    case Stage::Redirect: s = "redirect not followed from " + url; break;
  }
  for (const auto& c : causes) {
    s += ": ";
    if (c.kind == CauseKind::Connect) s += "connection failed: ";
    if (c.kind == CauseKind::Timeout) s += "timed out: ";
    s += c.text;
  }
  return s;
}

// The view points into this head's `headers` and is valid only while they are unchanged.
std::optional<std::string_view> Head::header(std::string_view name) const {
  for (const auto& h : headers)
    if (text::iequals_ascii(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::expected<std::shared_ptr<Client>, std::string> Client::create(ClientOptions options) {
  if (CURLcode rc = global_init(); rc != CURLE_OK)
    return std::unexpected(std::string("libcurl: ") + curl_easy_strerror(rc));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // Refuses a libcurl without TLS up front, before a client exists.
  if (!info || !(info->features & CURL_VERSION_SSL)) return std::unexpected("libcurl: built without TLS");
  return std::make_shared<Client>(std::move(options));
}

// Can be called without `create`, and a constructor cannot report the result here; `stream`
// therefore checks it again before sending.
Client::Client(ClientOptions options) : options_(std::move(options)) { global_init(); }

std::expected<StreamOutcome, Failure> Client::stream(const Request& request, const HeadFn& on_head,
                                                      const DataFn& on_data) const {
  auto target = parse_target(request.url, nullptr);
  if (!target) return std::unexpected(failure(Stage::Build, request.url, CauseKind::Other, target.error()));
  if (!is_token(request.method))
    return std::unexpected(failure(Stage::Build, request.url, CauseKind::Other, "invalid method"));
  if (global_init() != CURLE_OK)
    return std::unexpected(failure(Stage::Build, request.url, CauseKind::Other, "libcurl is not initialised"));

  const auto limit = request.timeout ? request.timeout : options_.timeout;
  // Fixed once for all hops: with a 10 s limit, a first hop of 4 s leaves 6 s for the next. The
  // request's own limit wins over the client's.
  const auto deadline = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
  // Copies, because `target` is replaced at each redirect while every hop is compared with the
  // first address.
  const std::string origin_host = target->host, origin_port = target->port;

  Hop hop{request.method, request.body ? &*request.body : nullptr};
  std::vector<Header> headers = request.headers;
  for (int hops = 0;; ++hops) {
    // libcurl has no "no limit" below its own default; a day stands for it.
    Clock::duration remaining = std::chrono::hours(24);
    if (deadline) {
      remaining = *deadline - Clock::now();
      // Also ends a request whose limit is zero or negative before anything is sent.
      if (remaining <= Clock::duration::zero())
        return std::unexpected(failure(Stage::Send, target->text, CauseKind::Timeout, "time limit reached"));
    }
    HopResult r = perform_hop(options_, *target, hop, headers, remaining, on_head, on_data);
    if (r.failure) return std::unexpected(std::move(*r.failure));
    if (!r.transfer.redirect)
      return StreamOutcome{std::move(r.transfer.head), r.transfer.stopped, std::move(r.body_error)};

    // Follow only to the same host and port over https, so that authorisation and device
    // headers never reach another party or travel in the clear.
    const int status = r.transfer.head.status;
    // The dereference holds because `redirect` is set only when a Location was found. The view
    // points into `r`, which lives until the end of this pass.
    auto next = parse_target(*r.transfer.head.header("Location"), &*target);
    auto refuse = [&](std::string why) {
      return std::unexpected(failure(Stage::Redirect, target->text, CauseKind::Other,
                                     status_text(status) + ": " + std::move(why)));
    };
    if (!next) return refuse(next.error());
    if (next->scheme != "https") return refuse("redirect to a plain http address");
    if (next->host != origin_host || next->port != origin_port) return refuse("redirect to another host");
    // With a maximum of 5, redirects are followed while `hops` is 0 to 4 and the sixth is refused;
    // a maximum of 0 refuses the first.
    if (hops + 1 > options_.max_redirects) return refuse("too many redirects");
    // These cases go on as a GET without the body, so its Content-Type is dropped too. Otherwise
    // method and body are repeated, as for 307, 308 or a PUT answered with 301.
    if (status == 303 || ((status == 301 || status == 302) && hop.method == "POST")) {
      hop = Hop{"GET", nullptr};
      std::erase_if(headers, [](const Header& h) { return text::iequals_ascii(h.name, "Content-Type"); });
    }
    target = std::move(next);
  }
}

std::expected<Response, Failure> Client::send(const Request& request) const {
  const std::size_t cap = request.max_body.value_or(options_.max_body);
  Response response;
  auto out = stream(
      request, [](const Head&) { return true; },
      [&](std::string_view piece) {
        // The body never exceeds the cap, so the subtraction cannot wrap, whereas a sum might.
        // With a cap of 10 and 8 bytes held, a piece of 3 is refused whole and the body stays at
        // 8; a piece of 2 just fits.
        if (piece.size() > cap - response.body.size()) {
          response.body_error = "answer body larger than " + std::to_string(cap) + " bytes";
          return false;
        }
        response.body.append(piece);
        return true;
      });
  if (!out) return std::unexpected(std::move(out.error()));
  response.status = out->head.status;
  response.headers = std::move(out->head.headers);
  // Overwrites only when there is a transfer error. After a stop at the cap `stream` reports none,
  // and the message set in the callback remains.
  if (out->body_error) response.body_error = std::move(out->body_error);
  return response;
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // Without the cast, bytes from 0x80 up would be negative where `char` is signed and would be
    // refused as control characters.
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool is_valid_header_name(std::string_view name) { return is_token(name); }

// The views refer to string literals, so they stay valid for the whole run.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string status_text(int status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

}  // namespace tvx::http
