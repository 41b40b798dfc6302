#include "vantorel_bridge/server/conversation.hpp"

#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/log.hpp"
#include "vantorel_bridge/core/printed_form.hpp"
#include "vantorel_bridge/core/readings.hpp"
#include "vantorel_bridge/server/dispatch.hpp"
#include "vantorel_bridge/server/error_replies.hpp"
#include "vantorel_bridge/server/pairing.hpp"
#include "vantorel_bridge/server/session.hpp"

namespace vb::server {
namespace {

using log::SERVER;

// A JSON value that is not an object ends the conversation.
struct NotAnObject : Error {
  NotAnObject() : Error("message is not a JSON object") {}
};

awaitable<void> read_whole_message(std::shared_ptr<Session> s, std::shared_ptr<Message> buffer,
                                   std::shared_ptr<error_code> ec) {
  buffer->reset();
  do {
    // The wait for a new message holds only 1 KiB, so an idle connection costs
    // little; then reads of up to 64 KiB, into a buffer that grows
    // geometrically. (Room as large as the message so far raised a job's peak.)
    auto room = buffer->prepare(buffer->text().empty() ? 1024 : 64 * 1024);
    std::size_t n = co_await s->ws.async_read_some(asio::buffer(room.data(), room.size()),
                                                   asio::redirect_error(asio::use_awaitable, *ec));
    buffer->commit(n);
  } while (!*ec && !s->ws.is_message_done());
}

// Reads one whole message; its kind (text or binary) does not matter. The
// read runs in a task of its own that only the end of the connection ends: a
// cancelled read fails the whole WebSocket stream (Beast 1.81), and the close
// frame could not go out after it. A cancellation of the caller (shutdown)
// ends only its wait, so the session's cleanup need not wait for the browser.
awaitable<void> read_message(Session& s, std::shared_ptr<Message> buffer, error_code& ec) {
  auto result = std::make_shared<error_code>();
  Task reader = spawn(s.executor(), read_whole_message(s.shared_from_this(), std::move(buffer), result));
  co_await reader.wait();
  ec = *result;
}

// A printed form cut short for the log, which the user reads: only known
// names reach a handler, but an unknown one of any size may fail its answer.
std::string shortened_value(const std::optional<Value>& v) {
  constexpr std::size_t SHOWN_MAX = 64;
  std::string text;
  if (PrintedForm(v).next(text, SHOWN_MAX)) text += "...";
  return text;
}

// The request as a log line names it: its "type", and an open's "backend".
std::string request_named(const std::optional<Value>& mtype, const Object& msg) {
  auto text = "request " + shortened_value(mtype);
  if (name_matches(mtype, "open")) text += " backend " + shortened_value(member(msg, "backend"));
  return text;
}

// The conversation on one connection, up to the end of its read loop.
awaitable<void> converse(Session& s, Admission& admission, const std::optional<std::string>& origin) {
  // Shared with the read, which may outlive this frame (see read_message).
  auto buffer = std::make_shared<Message>();
  s.ws.read_message_max(UNPAIRED_MESSAGE_MAX);
  for (;;) {
    if (admission.stopping) co_return;
    error_code ec;
    co_await read_message(s, buffer, ec);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return;  // closed by the browser, lost, or refused by the WebSocket layer

    // The request is read where it lies: the buffer lives until the next read.
    auto doc = buffer->parse();
    if (!doc) {
      co_await send_error(s, "invalid JSON");
      continue;
    }
    if (!doc->is_object()) throw NotAnObject();
    Object msg = *doc;
    auto mtype = member(msg, "type");

    if (!s.authed) {
      if (admission.pairs(origin, mtype, msg)) {
        s.authed = true;
        s.ws.read_message_max(PAIRED_MESSAGE_MAX);
        auto reply = message("hello_ok").text("version", VERSION).str();
        co_await s.send(std::move(reply));
        continue;
      }
      co_await send_error(s, "bad token");
      s.close(websocket::close_reason(static_cast<websocket::close_code>(4401), "unauthorized"));
      co_await s.closed();
      co_return;
    }

    // Named now: a handler may take the message's buffer (a job's Base64 is
    // decoded in place), and the log of its failure comes after.
    auto request = request_named(mtype, msg);
    std::exception_ptr failure;
    s.set_in_dispatch(true);
    try {
      co_await dispatch(s, mtype, msg);
    } catch (...) {
      failure = std::current_exception();
    }
    s.set_in_dispatch(false);
    if (!failure) continue;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
    SERVER.exception("dispatch failed", failure, request);
    // The request is done with: its memory goes before the reply, which may
    // be as large when the failure shows one of its values.
    buffer->reset();
    co_await send_error_text(s, shared_failure_text(failure));
  }
}

}  // namespace

awaitable<void> handle(std::shared_ptr<Session> session, Admission& admission,
                       std::optional<std::string> origin) {
  std::exception_ptr failure;
  try {
    co_await converse(*session, admission, origin);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleanup must run to its end even when the handler was cancelled.
  (co_await asio::this_coro::cancellation_state).clear();
  co_await session->cleanup();
  // A message that is not an object ends the connection here.
  if (failure && !is_cancellation(failure)) session->close(websocket::close_code::policy_error);
}

}  // namespace vb::server
