#include "vantorel_bridge/server/error_replies.hpp"

#include "vantorel_bridge/core/json/printed_form.hpp"
#include "vantorel_bridge/core/json/writer.hpp"
#include "vantorel_bridge/server/session.hpp"

#include <functional>
#include <utility>

namespace vb::server {
namespace {

constexpr std::size_t ERROR_FRAME = 64 * 1024;

// The text is `start`, then what `more` appends piece by piece (about `until`
// bytes, ending after a whole character), false after the last piece.
using TextPieces = std::function<bool(std::string& piece, std::size_t until)>;

awaitable<void> send_error_in_frames(Session& s, std::string_view start, TextPieces more) {
  auto head = outgoing("error").text("message", start).str();
  head.resize(head.size() - 2);  // the message's text goes on: no closing "}
  std::string piece;
  // Named first: GCC 12 may destroy a temporary inside a co_await twice.
  std::function<bool(std::string&)> next = [&, first = true](std::string& frame) mutable {
    if (std::exchange(first, false)) frame = std::move(head);
    piece.clear();
    bool rest = more(piece, ERROR_FRAME);
    append_json_escaped(frame, piece);
    if (!rest) frame += "\"}";
    return rest;
  };
  co_await s.send_pieces(std::move(next));
}

}  // namespace

awaitable<void> send_error(Session& s, std::string_view text) {
  auto reply = outgoing("error").text("message", text).str();
  co_await s.send(std::move(reply));
}

awaitable<void> send_error_text(Session& s, std::shared_ptr<const std::string> text) {
  if (text->size() <= ERROR_FRAME) {
    co_await send_error(s, *text);
    co_return;
  }
  TextPieces rest = [text, at = std::size_t{0}](std::string& piece, std::size_t until) mutable {
    std::string_view left = std::string_view(*text).substr(at);
    auto n = whole_characters(left, until);
    piece.append(left.substr(0, n));
    at += n;
    return at < text->size();
  };
  co_await send_error_in_frames(s, {}, std::move(rest));
}

awaitable<void> send_error_showing(Session& s, std::string_view text, const std::optional<Value>& v) {
  TextPieces form = [form = PrintedForm(v)](std::string& piece, std::size_t until) mutable {
    return form.next(piece, until);
  };
  co_await send_error_in_frames(s, text, std::move(form));
}

}  // namespace vb::server
