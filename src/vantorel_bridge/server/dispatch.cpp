#include "vantorel_bridge/server/dispatch.hpp"

#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/json/printed_form.hpp"
#include "vantorel_bridge/core/json/readings.hpp"
#include "vantorel_bridge/core/json/writer.hpp"
#include "vantorel_bridge/server/error_replies.hpp"
#include "vantorel_bridge/server/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <unordered_map>

namespace vb::server {
namespace {

// Handlers by name. A name longer than the longest of them names none and
// is never copied: a browser may send one of any size.
struct RouteTable {
  std::unordered_map<std::string_view, Handler> handlers;
  std::size_t longest = 0;

  void add(std::string_view name, Handler handler) {
    handlers.emplace(name, handler);
    longest = std::max(longest, name.size());
  }
  // The handler that `name`, a string, names; nothing for any other value.
  Handler find(const std::optional<Value>& name) const {
    if (!name || !name->is_string()) return nullptr;
    auto text = name->text_within(longest);
    if (!text) return nullptr;
    auto found = handlers.find(*text);
    return found == handlers.end() ? nullptr : found->second;
  }
};

// The request handlers by "type", and the open handlers by "backend": apart,
// so that no "type" reaches an open handler ("open:serial" is unknown).
struct RouteTables {
  RouteTable requests, opens;
};

const RouteTables& routes() {
  static const auto tables = [] {
    constexpr std::string_view OPEN = "open:";
    RouteTables t;
    for (auto list : {device_routes(), serial_routes(), ruida_routes(), jcz_routes()})
      for (const auto& r : list) {
        if (r.type.starts_with(OPEN))
          t.opens.add(r.type.substr(OPEN.size()), r.handler);
        else
          t.requests.add(r.type, r.handler);
      }
    return t;
  }();
  return tables;
}

}  // namespace

awaitable<void> dispatch(Session& session, std::optional<Value> mtype, Object msg) {
  if (name_matches(mtype, "close")) {
    co_await session.cleanup();
    auto reply = outgoing("closed").text("reason", "closed by request").str();
    co_await session.send(std::move(reply));
    co_return;
  }
  bool open = name_matches(mtype, "open");
  auto name = open ? msg.member("backend") : mtype;
  const auto& table = open ? routes().opens : routes().requests;
  if (Handler known = table.find(name)) {
    co_await known(session, msg);
    co_return;
  }
  co_await send_error_showing(session, open ? "unknown backend " : "unknown message ", name);
}

std::string device_path(std::string path, std::string_view member) {
  if (path.find('\0') != std::string::npos) throw Error(fmt::format("NUL byte in {}", member));
  return path;
}

void refuse_overlong_name(const std::optional<Value>& v, boost::system::error_code refusal) {
  // Far beyond any system's longest path (Linux: 4096 bytes, Windows: 32767
  // characters) and any host name (253).
  constexpr std::size_t LONGEST = 64 * 1024;
  if (!v || v->is_string()) return;
  PrintedForm form(v);
  std::string piece;
  std::size_t size = 0;
  for (bool more = true; more;) {
    piece.clear();
    more = form.next(piece, 16 * 1024);
    size += piece.size();
    if (size > LONGEST) throw SystemError(refusal);
  }
}

}  // namespace vb::server
