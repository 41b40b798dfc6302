#include "vantorel_bridge/server/conversation.hpp"

#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/json/readings.hpp"
#include "vantorel_bridge/core/json/writer.hpp"
#include "vantorel_bridge/core/log.hpp"
#include "vantorel_bridge/server/dispatch.hpp"
#include "vantorel_bridge/server/error_replies.hpp"
#include "vantorel_bridge/server/failure_report.hpp"
#include "vantorel_bridge/server/pairing.hpp"
#include "vantorel_bridge/server/session.hpp"

#include <array>
#include <cstring>

namespace vb::server {
namespace {

using log::SERVER;

// A JSON value that is not an object ends the conversation.
struct NotAnObject : Error {
  NotAnObject() : Error("message is not a JSON object") {}
};

// What the connection's reader hands to the conversation: one whole message
// at a time, in two buffers that take turns, so that the next message is read
// while the conversation handles one.
struct Inbox {
  explicit Inbox(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  IncomingMessage buffers[2];
  std::array<char, 128> start;       // the room a new message begins in
  IncomingMessage* ready = nullptr;  // read whole, not yet taken by the conversation
  bool reading = true;               // false once the connection's reads have ended
  bool listening = true;             // false once the conversation is over
  // Wakes whichever side waits: the conversation for a message, or the
  // reader for the conversation to take the one it holds. Never both.
  asio::steady_timer wake;
};

// The connection's one reader, for its whole life. It reads on while a
// request is handled, so that Beast sees the browser's answers to its pings
// and its close frame whatever the request waits on; it holds at most one
// message ahead, and the browser's TCP window holds the rest. Nothing but the
// socket's closing outright (Session::abort) cancels it: a cancelled read
// fails the whole WebSocket stream (Beast 1.81), and the close frame could not
// go out after it. It ends with the connection, whose close then starts (if
// the browser's close frame has not started it).
//
// Each message is read whole; its kind (text or binary) does not matter. The
// wait for a new one reads into the inbox's small room, so that an idle
// connection holds no buffer (Beast 1.81 cannot wait with an empty one: its
// UTF-8 check of a text frame reads through the null pointer), and in this
// frame, not a function's of its own, since every frame an idle connection
// waits in costs memory. A message that does not fit goes on in reads of
// 1 KiB, then of up to 64 KiB, into a buffer that grows geometrically. (Room
// as large as the message so far raised a job's peak.)
awaitable<void> read_loop(std::shared_ptr<Session> s, std::shared_ptr<Inbox> in) {
  auto& ws = s->ws;
  error_code ec;
  auto until_abort = asio::bind_cancellation_slot(s->reads_slot(), asio::redirect_error(asio::use_awaitable, ec));
  for (int turn = 0;; turn ^= 1) {
    IncomingMessage& buffer = in->buffers[turn];
    buffer.reset();
    std::size_t n = co_await ws.async_read_some(asio::buffer(in->start), until_abort);
    if (ec) break;  // closed by the browser or by us, lost, or refused by the WebSocket layer
    if (n) {
      std::memcpy(buffer.prepare(ws.is_message_done() ? n : 1024).data(), in->start.data(), n);
      buffer.commit(n);
    }
    while (!ec && !ws.is_message_done()) {
      auto room = buffer.prepare(buffer.text().size() < 1024 ? 1024 : 64 * 1024);
      n = co_await ws.async_read_some(asio::buffer(room.data(), room.size()), until_abort);
      buffer.commit(n);
    }
    if (ec) break;
    // The upgrade request's buffer, once the WebSocket has taken what followed it.
    if (auto& first = ws.next_layer().buffer(); first.capacity() && !first.size()) first.shrink_to_fit();
    if (!in->listening) {
      buffer.reset();  // after the conversation: read on only to see the close
      continue;
    }
    in->ready = &buffer;
    in->wake.cancel();
    while (in->ready && in->listening) {
      error_code woken;
      co_await in->wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
  }
  in->reading = false;
  in->wake.cancel();
  s->close(websocket::close_code::normal);
}

// Gives a message's memory back once it has been handled, whichever way the
// handling ended: an idle connection holds none.
struct Handled {
  IncomingMessage& m;
  ~Handled() { m.reset(); }
};

// The conversation on one connection: every message the reader hands over,
// until the reads end or the connection starts closing (which cancels it).
awaitable<void> converse(Session& s, Inbox* in, Admission& admission, const std::optional<std::string>& origin) {
  for (;;) {
    if (admission.stopping) co_return;
    // The next message (here, not in a function of its own: an idle
    // connection waits here, and every frame it waits in costs memory).
    while (!in->ready && in->reading) {
      error_code woken;
      co_await in->wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
      co_await check_cancelled();
    }
    if (!in->ready) co_return;  // the reads have ended
    // The buffer taken before this one is the reader's again from here on.
    IncomingMessage* buffer = std::exchange(in->ready, nullptr);
    in->wake.cancel();
    Handled handled{*buffer};

    // The request is read where it lies: the buffer lives until the next message.
    auto doc = buffer->parse();
    if (!doc) {
      co_await send_error(s, "invalid JSON");
      continue;
    }
    auto object = doc->object();
    if (!object) throw NotAnObject();
    const Object& msg = *object;
    auto mtype = msg.member("type");

    if (!s.authed) {
      if (admission.pairs(origin, mtype, msg)) {
        // Before anything waits: only then does the reader begin the next message.
        s.authed = true;
        s.ws.read_message_max(PAIRED_MESSAGE_MAX);
        s.clear_deadline();  // the one for pairing
        auto reply = outgoing("hello_ok").text("version", VERSION).str();
        co_await s.send(std::move(reply));
        continue;
      }
      co_await send_error(s, "bad token");
      s.close(websocket::close_reason(static_cast<websocket::close_code>(4401), "unauthorized"));
      co_return;
    }

    // Named now: a handler may take the message's buffer (a job's Base64 is
    // decoded in place), and the log of its failure comes after.
    auto request = request_named(s, mtype, msg);
    std::exception_ptr failure;
    try {
      co_await dispatch(s, mtype, msg);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
    SERVER.exception("dispatch failed", failure, {request.text, failure_hint(request.device, failure)});
    // The request is done with: its memory goes before the reply, which may
    // be as large when the failure shows one of its values.
    buffer->reset();
    co_await send_error_text(s, shared_failure_text(failure));
  }
}

}  // namespace

awaitable<void> handle(std::shared_ptr<Session> session, Admission& admission, std::optional<std::string> origin) {
  auto ex = session->executor();
  auto in = std::make_shared<Inbox>(ex);
  session->ws.read_message_max(UNPAIRED_MESSAGE_MAX);
  asio::co_spawn(ex, read_loop(session, in), asio::detached);
  std::exception_ptr failure;
  try {
    co_await converse(*session, in.get(), admission, origin);
  } catch (...) {
    failure = std::current_exception();
  }
  // The cleanup, once begun, runs to its end whatever cancels this task
  // (Session::cleanup); to begin it the cancellation that ended the
  // conversation is cleared. From here on a close does not cancel this task,
  // which waits for the connection's end after it (serve).
  session->end_with_close(Task());
  (co_await asio::this_coro::cancellation_state).clear();
  in->listening = false;
  in->wake.cancel();
  co_await session->cleanup();
  // A message that is not an object ends the connection here.
  if (failure && !is_cancellation(failure)) session->close(websocket::close_code::policy_error);
}

}  // namespace vb::server
