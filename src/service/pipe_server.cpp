#include "service/pipe_server.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

#include "base/async.hpp"
#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "platform/pipe.hpp"
#include "protocol/reply.hpp"
#include "protocol/request.hpp"
#include "service/engine.hpp"
#include "service/log.hpp"
#include "service/status_reply.hpp"
#include "service/updater.hpp"

namespace tvx::service {
namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
using namespace asio::experimental::awaitable_operators;

// The clients being served, counted in all and per uid, and the request bytes they hold.
class ClientSlots {
 public:
  explicit ClientSlots(const PipeServerOptions& o) : options_(o) {}

  // A client's place; giving it back when dropped.
  class Slot {
   public:
    Slot() = default;
    Slot(ClientSlots* owner, uid_t uid) : owner_(owner), uid_(uid) {}
    Slot(Slot&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), uid_(o.uid_), bytes_(std::exchange(o.bytes_, 0)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->release(uid_, bytes_);
    }
    explicit operator bool() const { return owner_ != nullptr; }
    // Counts `n` more bytes held for this client; false when that would pass the bound.
    bool hold(std::size_t n) {
      if (!owner_->reserve(n)) return false;
      bytes_ += n;
      return true;
    }
    void drop_bytes() { owner_->reserve_back(std::exchange(bytes_, 0)); }

   private:
    ClientSlots* owner_ = nullptr;
    uid_t uid_ = 0;
    std::size_t bytes_ = 0;
  };

  Slot take(uid_t uid) {
    std::lock_guard lock(mutex_);
    auto& mine = per_uid_[uid];
    if (clients_ >= options_.max_clients || mine >= options_.max_clients_per_uid) {
      if (mine == 0) per_uid_.erase(uid);
      return {};
    }
    ++clients_;
    ++mine;
    return Slot(this, uid);
  }

 private:
  bool reserve(std::size_t n) {
    std::lock_guard lock(mutex_);
    if (buffered_ + n > options_.max_buffered) return false;
    buffered_ += n;
    return true;
  }
  void reserve_back(std::size_t n) {
    std::lock_guard lock(mutex_);
    buffered_ -= n;
  }
  void release(uid_t uid, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    --clients_;
    buffered_ -= bytes;
    if (auto it = per_uid_.find(uid); it != per_uid_.end() && --it->second == 0) per_uid_.erase(it);
  }

  const PipeServerOptions options_;
  std::mutex mutex_;
  std::size_t clients_ = 0;
  std::size_t buffered_ = 0;
  std::map<uid_t, std::size_t> per_uid_;
};

// The request line as it is read: up to and including the first line feed, the end of the
// client's data, or the limit, whichever comes first. The buffer is made at the first read, so
// a client that sends nothing holds none.
struct LineReader {
  LineReader(const PipeServerOptions& o, ClientSlots::Slot& s) : options(o), slot(s) {}

  enum class Step { more, complete, failed };

  // Takes one chunk (n bytes in the buffer, or the read's error).
  Step take(const std::error_code& ec, std::size_t n) {
    if (ec == asio::error::eof) return Step::complete;
    if (ec) return Step::failed;
    std::string_view chunk(buffer.data(), n);
    auto lf = chunk.find('\n');
    if (lf != std::string_view::npos) chunk = chunk.substr(0, lf + 1);
    if (!slot.hold(chunk.size())) return Step::failed;  // the service holds all it may
    line.append(chunk);
    if (lf != std::string_view::npos) return Step::complete;
    return line.size() < options.read_limit ? Step::more : Step::complete;
  }
  asio::mutable_buffer next() {
    if (buffer.empty()) buffer.resize(options.read_buffer);
    return asio::buffer(buffer.data(), std::min(buffer.size(), options.read_limit - line.size()));
  }

  const PipeServerOptions& options;
  ClientSlots::Slot& slot;
  std::vector<char> buffer;
  std::string line;
};

// Takes what has already arrived without waiting: a client writes its line right after it
// connects, so most requests are complete here and need no timer.
LineReader::Step read_arrived(int fd, LineReader& reader) {
  for (;;) {
    auto buffer = reader.next();
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return LineReader::Step::more;
    std::error_code ec;
    if (n < 0) ec = std::error_code(errno, asio::error::get_system_category());
    if (n == 0) ec = asio::error::eof;
    auto step = reader.take(ec, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (step != LineReader::Step::more) return step;
  }
}

// Writes what the socket takes at once: a reply fits its buffer, so it goes out here, without a
// wait whose completion could hand the rest of the connection to another thread. The count sent.
std::size_t write_now(int fd, std::string_view data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // would block: the rest waits; any other error shows there as well
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// Waits for the rest of the line; false on a read error.
async::Task<bool> read_rest(Socket& socket, LineReader& reader) {
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(reader.next(), as_tuple(use_awaitable));
    auto step = reader.take(ec, n);
    if (step != LineReader::Step::more) co_return step == LineReader::Step::complete;
  }
}

async::Task<protocol::Reply> answer_status(ServiceContext& ctx) { co_return build_status_reply(ctx); }

async::Task<protocol::Reply> answer_disconnect(ServiceContext& ctx) {
  co_await handle_disconnect(ctx);
  co_return build_status_reply(ctx);
}

async::Task<protocol::Reply> answer_update(ServiceContext& ctx, std::uint32_t session) {
  protocol::Reply status;
  {
    // Read between, never inside, the operations that change the engine.
    auto serial = co_await ctx.operation_lock->lock();
    status = build_status_reply(ctx);
  }
  const bool reconnect = status.state == "connected" || status.state == "connecting";
  co_return co_await install_update(std::move(status), session, reconnect);
}

// One handler per kind of request: a kind without its own does not compile. The handlers start
// nothing; the caller awaits the returned task while `request` and `ctx` live.
async::Task<protocol::Reply> dispatch(const protocol::Request& request, ServiceContext& ctx, std::uint32_t session) {
  return std::visit(Overloaded{
                        [&](const protocol::Ping&) { return answer_status(ctx); },
                        [&](const protocol::Status&) { return answer_status(ctx); },
                        [&](const protocol::Disconnect&) { return answer_disconnect(ctx); },
                        [&](const protocol::Connect& c) { return start_engine(ctx, c); },
                        [&](const protocol::Protect& p) { return handle_protect(ctx, p.kill_switch); },
                        [&](const protocol::Update&) { return answer_update(ctx, session); },
                    },
                    request);
}

// Serves one connection. Most of it runs on the bare descriptor: only a client that has to be
// waited for gets a socket of the runtime's reactor (registering one costs more than a status).
async::Task<void> handle_pipe_client(UniqueFd fd, std::shared_ptr<ServiceContext> ctx, PipeServerOptions options,
                                     std::shared_ptr<ClientSlots> slots) {
  // Who connected decides, before a byte is read, whether the connection is served at all.
  auto peer = platform::identify_peer(fd.get());
  if (!peer || !platform::admitted(*peer)) co_return;
  auto slot = slots->take(peer->uid);
  if (!slot) co_return;

  auto executor = co_await asio::this_coro::executor;
  Socket socket(executor);
  auto waitable = [&]() -> bool {
    if (socket.is_open()) return true;
    std::error_code ec;
    socket.assign(asio::local::stream_protocol(), fd.get(), ec);
    if (ec) return false;
    fd.release();
    return true;
  };
  auto native = [&] { return socket.is_open() ? socket.native_handle() : fd.get(); };

  LineReader reader(options, slot);
  auto step = read_arrived(fd.get(), reader);
  if (step == LineReader::Step::more) {
    if (!waitable()) co_return;
    asio::steady_timer deadline(executor, options.read_deadline);
    auto read = co_await (read_rest(socket, reader) || deadline.async_wait(use_awaitable));
    if (read.index() != 0) co_return;  // deadline passed: closed without a reply
    step = std::get<0>(read) ? LineReader::Step::complete : LineReader::Step::failed;
  }
  if (step == LineReader::Step::failed || !text::is_valid_utf8(reader.line)) co_return;

  auto request = protocol::parse_request(text::trim(reader.line));
  // (no co_await inside a conditional expression: g++ 12 miscompiles it)
  protocol::Reply reply = protocol::bad_request_reply();
  if (request) {
    // The line is parsed: its bytes are no longer held.
    reader.line = std::string();
    reader.buffer = std::vector<char>();
    slot.drop_bytes();
    // Only the update asks who the client's session is; that costs a look into /proc.
    const std::uint32_t session =
        std::holds_alternative<protocol::Update>(*request) ? platform::peer_session(native(), *peer) : platform::UNKNOWN_SESSION;
    reply = co_await dispatch(*request, *ctx, session);
  }

  auto encoded = protocol::write_reply(reply);
  if (std::size_t sent = write_now(native(), encoded); sent < encoded.size()) {
    if (!waitable()) co_return;
    co_await asio::async_write(socket, asio::buffer(encoded) + sent, as_tuple(use_awaitable));
  }
  ::shutdown(native(), SHUT_RDWR);
}

bool is_transient_accept_error(const std::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == std::errc::too_many_files_open_in_system;
}

}  // namespace

async::Task<void> run_pipe_server(std::shared_ptr<async::Event> stop_signal, std::shared_ptr<ServiceContext> ctx,
                                  PipeServerOptions options) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<std::string> failure;

  auto serve = [&]() -> async::Task<void> {
    auto listener = platform::create_pipe_listener(options.path);
    if (!listener) {
      failure = listener.error();
      co_return;
    }
    Acceptor acceptor(executor, asio::local::stream_protocol(), listener->release_fd());
    auto slots = std::make_shared<ClientSlots>(options);
    end_previous_run(*ctx);  // the pipe is ours: no other service of this machine runs
    // Set once here, so the loops below never change the acceptor's state, only queue on it.
    std::error_code unused;
    acceptor.non_blocking(true, unused);
    // Accepted sockets are registered with a reactor that no thread runs, and taken out of it at
    // once: a status is answered on the bare descriptor, and no thread of the runtime wakes when
    // its line arrives or its client leaves (registered there, each would wake one).
    asio::io_context parking;
    auto accept_loop = [&]() -> async::Task<void> {
      for (;;) {
        auto [ec, accepted] = co_await acceptor.async_accept(parking, as_tuple(use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;  // the stop signal won the race
        if (ec && is_transient_accept_error(ec)) {
          // A client that gave up, or a moment without descriptors: wait a little and go on.
          co_await async::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        if (ec) {
          failure = ec.message();
          acceptor.close(unused);  // ends the other accept loops too
          co_return;
        }
        UniqueFd client(accepted.release(ec));
        if (!client) continue;
        // A continuation of the accept: it runs here and now instead of waking another thread,
        // which costs more than a status request itself; a request that waits frees the loop.
        asio::co_spawn(asio::prefer(executor, asio::execution::relationship.continuation),
                       handle_pipe_client(std::move(client), ctx, options, slots), asio::detached);
      }
    };
    // Four accepts outstanding at once: clients that arrive together are taken and served by
    // several threads instead of one after another.
    co_await (accept_loop() && accept_loop() && accept_loop() && accept_loop());
  };

  if (!stop_signal->is_set()) co_await (serve() || stop_signal->wait());
  if (failure) service_log("pipe server stopped: " + *failure);
  co_await handle_disconnect(*ctx);
}

}  // namespace tvx::service
