#include "service/pipe_server.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <expected>
#include <functional>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>
#include <mutex>
#include <optional>
#include <variant>

#include "base/async.hpp"
#include "base/files.hpp"
#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "platform/pipe.hpp"
#include "service/client_slots.hpp"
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
using namespace asio::experimental::awaitable_operators;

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

// What every connection shares: the context, the bounds and the runtime that takes over a
// connection that has to wait.
struct Served {
  Served(std::shared_ptr<ServiceContext> c, const PipeServerOptions& o, asio::any_io_executor ex)
      : ctx(std::move(c)), options(o), slots(options.bounds), executor(std::move(ex)) {}
  std::shared_ptr<ServiceContext> ctx;
  const PipeServerOptions options;
  ClientSlots slots;
  asio::any_io_executor executor;
};

// One admitted connection, as far as it has been served. Not movable: the reader holds the slot,
// whose owner `served` outlives it.
struct Client {
  Client(std::shared_ptr<Served> s, UniqueFd f, platform::PeerIdentity p, ClientSlots::Slot sl)
      : served(std::move(s)), fd(std::move(f)), peer(std::move(p)), slot(std::move(sl)), reader(served->options, slot) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::shared_ptr<Served> served;
  UniqueFd fd;
  platform::PeerIdentity peer;
  ClientSlots::Slot slot;
  LineReader reader;
  std::optional<protocol::Request> request;  // one the runtime answers
  std::string reply;                         // encoded, once known
  std::size_t sent = 0;
};

// Takes the complete line: false when the client gets no reply at all. A ping, a status and a
// bad request are answered at once (`reply`); any other request is left in `request`.
bool take_line(Client& c) {
  if (!text::is_valid_utf8(c.reader.line)) return false;
  auto request = protocol::parse_request(text::trim(c.reader.line));
  // The line is parsed: its bytes are no longer held.
  c.reader.line = std::string();
  c.reader.buffer = std::vector<char>();
  c.slot.drop_bytes();
  if (request && !std::holds_alternative<protocol::Ping>(*request) && !std::holds_alternative<protocol::Status>(*request)) {
    c.request = std::move(request);
    return true;
  }
  c.reply = protocol::write_reply(request ? build_status_reply(*c.served->ctx) : protocol::bad_request_reply());
  return true;
}

// The rest of a connection that has to wait, on the runtime: for the rest of its line (within
// the deadline), for a request that works on the engine, or for a reply the socket did not take
// at once. Only then does the descriptor get a socket of the runtime's reactor.
async::Task<void> finish_client(std::unique_ptr<Client> c) {
  auto executor = co_await asio::this_coro::executor;
  Socket socket(executor);
  auto waitable = [&]() -> bool {
    if (socket.is_open()) return true;
    std::error_code ec;
    socket.assign(asio::local::stream_protocol(), c->fd.get(), ec);
    if (ec) return false;
    c->fd.release();
    return true;
  };
  auto native = [&] { return socket.is_open() ? socket.native_handle() : c->fd.get(); };

  if (!c->request && c->reply.empty()) {
    if (!waitable()) co_return;
    asio::steady_timer deadline(executor, c->served->options.read_deadline);
    auto read = co_await (read_rest(socket, c->reader) || deadline.async_wait(use_awaitable));
    if (read.index() != 0 || !std::get<0>(read)) co_return;  // deadline passed or read failed: no reply
    if (!take_line(*c)) co_return;
  }
  if (c->request) {
    // Only the update asks who the client's session is; that costs a look into /proc.
    const std::uint32_t session = std::holds_alternative<protocol::Update>(*c->request)
                                      ? platform::peer_session(native(), c->peer)
                                      : platform::UNKNOWN_SESSION;
    auto reply = co_await dispatch(*c->request, *c->served->ctx, session);
    c->reply = protocol::write_reply(reply);
  }
  c->sent += write_now(native(), std::string_view(c->reply).substr(c->sent));
  if (c->sent < c->reply.size()) {
    if (!waitable()) co_return;
    co_await asio::async_write(socket, asio::buffer(c->reply) + c->sent, as_tuple(use_awaitable));
  }
  ::shutdown(native(), SHUT_RDWR);
}

// Serves one accepted connection on the accepting thread as far as it can without waiting: most
// clients have sent their line by now and ask for a status, answered here and now. The rest is
// handed to the runtime.
void serve_accepted(UniqueFd fd, const std::shared_ptr<Served>& served) {
  // Who connected decides, before a byte is read, whether the connection is served at all.
  auto peer = platform::identify_peer(fd.get());
  if (!peer || !platform::admitted(*peer)) return;
  auto slot = served->slots.take(peer->uid);
  if (!slot) return;
  auto c = std::make_unique<Client>(served, std::move(fd), std::move(*peer), std::move(slot));
  switch (read_arrived(c->fd.get(), c->reader)) {
    case LineReader::Step::failed: return;
    case LineReader::Step::more: break;
    case LineReader::Step::complete:
      if (!take_line(*c)) return;
      if (!c->request) {
        c->sent = write_now(c->fd.get(), c->reply);
        if (c->sent == c->reply.size()) {
          ::shutdown(c->fd.get(), SHUT_RDWR);
          return;
        }
      }
      break;
  }
  asio::co_spawn(served->executor, finish_client(std::move(c)), asio::detached);
}

// Threads that accept on the listener and serve inline, as a bare accept loop does: each
// blocks in accept, a connection wakes one of them, and a status is answered on the thread that
// took it, sparing each connection the runtime's hand-over to another thread.
class AcceptThreads {
 public:
  // `listener` is blocking; it is shut down, not closed, to end the threads.
  AcceptThreads(int listener, std::shared_ptr<Served> served, std::function<void(std::string)> on_failure)
      : listener_(listener), served_(std::move(served)), on_failure_(std::move(on_failure)) {}
  AcceptThreads(const AcceptThreads&) = delete;
  AcceptThreads& operator=(const AcceptThreads&) = delete;
  // Ends them all: a blocked accept returns once the listener is shut down, a thread that is
  // serving finishes that client first; none is left running.
  ~AcceptThreads() {
    stopping_.store(true);
    ::shutdown(listener_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
  }

  std::expected<void, std::string> start(std::size_t count) {
    try {
      for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) threads_.emplace_back([this] { run(); });
    } catch (const std::system_error& ex) {
      return std::unexpected(ex.what());
    }
    return {};
  }

 private:
  void run() {
    ::pthread_setname_np(::pthread_self(), "tvx-pipe");
    while (!stopping_.load()) {
      UniqueFd client(::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (client) {
        try {
          serve_accepted(std::move(client), served_);
        } catch (const std::exception&) {
          // That one client goes unanswered (its descriptor is closed); the others are served.
        }
        continue;
      }
      const int error = errno;
      if (stopping_.load()) return;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // A moment without descriptors or memory passes; waiting a little is all that helps.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      } else if (error != EINTR && error != ECONNABORTED && error != EPROTO) {
        // A client that gave up is no failure, a broken listener is.
        if (!failed_.exchange(true)) on_failure_(std::error_code(error, std::system_category()).message());
        return;
      }
    }
  }

  const int listener_;
  const std::shared_ptr<Served> served_;
  const std::function<void(std::string)> on_failure_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  std::vector<std::thread> threads_;
};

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
    end_previous_run(*ctx);  // the pipe is ours: no other service of this machine runs
    // The accepting threads block in accept, as a bare loop does: a wait of their own on the
    // listener would cost every connection another system call.
    if (int flags = ::fcntl(listener->fd(), F_GETFL); flags < 0 || ::fcntl(listener->fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      failure = files::errno_text("fcntl", errno);
      co_return;
    }
    auto broken = std::make_shared<async::Event>();
    std::mutex failure_mutex;  // the threads report while this coroutine may be starting them
    auto report = [&](std::string why) {
      {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::move(why);
      }
      broken->set();
    };
    AcceptThreads threads(listener->fd(), std::make_shared<Served>(ctx, options, executor), report);
    if (auto started = threads.start(options.accept_threads); !started) report(started.error());
    // Until the listener breaks, or the stop signal cancels this wait; the threads end before the
    // listener closes.
    co_await broken->wait();
  };

  if (!stop_signal->is_set()) co_await (serve() || stop_signal->wait());
  if (failure) service_log("pipe server stopped: " + *failure);
  co_await handle_disconnect(*ctx);
}

}  // namespace tvx::service
