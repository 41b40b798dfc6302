#include "vantorel_bridge/server/http_answers.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace vb::server;

namespace {

const std::string STATUS_JSON = R"({"name": "Vantorel Bridge", "version": ")" VB_VERSION R"("})";
const std::string PAGE_POLICY = "default-src 'none'; script-src 'self'; style-src 'self'; "
                                "connect-src ws://127.0.0.1:8722 ws://localhost:8722; "
                                "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct Case {
  std::string_view name;
  std::string_view method;
  std::string_view target;
  std::vector<std::string_view> hosts;  // one Host field each; none for a request without
  std::map<std::string, std::string> headers;
  // 0: goes on to the WebSocket upgrade.
  unsigned status;
  // Headers the answer must have ("" for one it must not have).
  std::map<std::string, std::string> expect;
};

// The values of every attribute that begins with one of `starts` (such as
// `src="`), in the order they stand. (std::regex is not used here: GCC 12's
// libstdc++ <regex> trips -Wmaybe-uninitialized under -fsanitize=address.)
std::vector<std::string> attribute_values(const std::string& html, std::initializer_list<std::string_view> starts) {
  std::vector<std::string> values;
  for (auto start : starts)
    for (auto at = html.find(start); at != std::string::npos; at = html.find(start, at + 1)) {
      auto from = at + start.size(), to = html.find('"', from);
      values.push_back(html.substr(from, to - from));
    }
  return values;
}

// The first inline event handler (a blank, "on", letters, blanks, "="), or "".
std::string inline_handler(const std::string& html) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  for (std::size_t i = 0; i + 3 < html.size(); ++i) {
    if (!blank(html[i]) || html.compare(i + 1, 2, "on") != 0) continue;
    auto j = i + 3;
    while (j < html.size() && html[j] >= 'a' && html[j] <= 'z') ++j;
    if (j == i + 3) continue;
    auto k = j;
    while (k < html.size() && blank(html[k])) ++k;
    if (k < html.size() && html[k] == '=') return html.substr(i + 1, k - i);
  }
  return "";
}

HttpRequest request(const Case& c) {
  HttpRequest req;
  req.method_string(c.method);
  req.target(c.target);
  req.version(11);
  for (auto h : c.hosts) req.insert(http::field::host, h);
  for (const auto& [k, v] : c.headers) req.set(k, v);
  return req;
}

// A table laid out by hand, a case or a row of cases to a line.
// clang-format off
const std::map<std::string, std::string> UPGRADE = {
    {"Connection", "Upgrade"}, {"Upgrade", "websocket"},
    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}};
// clang-format on

std::map<std::string, std::string> with(std::map<std::string, std::string> a,
                                        const std::map<std::string, std::string>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// A table laid out by hand, a case or a row of cases to a line.
// clang-format off
const std::vector<Case> CASES = {
    // What the bridge serves.
    {"status", "GET", "/status", {"127.0.0.1:8722"}, {}, 200,
     {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", "*"},
      {"Cache-Control", "no-store"}, {"Connection", "close"}, {"Content-Length", "47"}}},
    {"status with a query", "GET", "/status?t=1", {"localhost:8722"}, {}, 200,
     {{"Access-Control-Allow-Origin", "*"}}},
    {"head of status", "HEAD", "/status", {"127.0.0.1:8722"}, {}, 200, {{"Content-Length", "47"}}},
    {"page", "GET", "/", {"LocalHost:8722"}, {}, 200,
     {{"Content-Type", "text/html; charset=utf-8"}, {"Access-Control-Allow-Origin", ""},
      {"Content-Security-Policy", PAGE_POLICY}, {"X-Content-Type-Options", "nosniff"},
      {"Cross-Origin-Resource-Policy", "same-origin"}, {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Referrer-Policy", "no-referrer"}, {"Cache-Control", "no-store"}}},
    {"page's script", "GET", "/checkup.js", {"127.0.0.1:8722"}, {}, 200,
     {{"Content-Type", "text/javascript; charset=utf-8"}, {"Access-Control-Allow-Origin", ""},
      {"Content-Security-Policy", PAGE_POLICY}, {"X-Content-Type-Options", "nosniff"},
      {"Cross-Origin-Resource-Policy", "same-origin"}, {"Cache-Control", "no-store"}}},
    {"page's style", "GET", "/checkup.css?v=1", {"localhost:8722"}, {}, 200,
     {{"Content-Type", "text/css; charset=utf-8"}, {"Cross-Origin-Resource-Policy", "same-origin"}}},
    {"head of the page's script", "HEAD", "/checkup.js", {"127.0.0.1:8722"}, {}, 200,
     {{"Content-Type", "text/javascript; charset=utf-8"}}},
    {"preflight", "OPTIONS", "/status", {"127.0.0.1:8722"},
     {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "GET"},
      {"Access-Control-Request-Headers", "x-probe"}},
     204,
     {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
      {"Access-Control-Allow-Headers", "*"}, {"Access-Control-Allow-Private-Network", ""},
      {"Allow", "GET, HEAD, OPTIONS"}}},
    {"private network preflight", "OPTIONS", "/status", {"127.0.0.1:8722"},
     {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "GET"},
      {"Access-Control-Request-Private-Network", "true"}},
     204, {{"Access-Control-Allow-Private-Network", "true"}, {"Access-Control-Allow-Origin", "*"}}},
    {"options of the page", "OPTIONS", "/", {"127.0.0.1:8722"}, {}, 204,
     {{"Allow", "GET, HEAD, OPTIONS"}, {"Access-Control-Allow-Origin", ""}}},
    // What it does not serve.
    {"post", "POST", "/status", {"127.0.0.1:8722"}, {{"Content-Length", "5"}}, 405,
     {{"Allow", "GET, HEAD, OPTIONS"}, {"Content-Type", "text/plain; charset=utf-8"},
      {"Access-Control-Allow-Origin", ""}}},
    {"unknown method", "PROPFIND", "/", {"127.0.0.1:8722"}, {}, 405, {{"Allow", "GET, HEAD, OPTIONS"}}},
    {"other path", "GET", "/favicon.ico", {"127.0.0.1:8722"}, {}, 404,
     {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}}},
    {"other path and method", "DELETE", "/devices", {"127.0.0.1:8722"}, {}, 404, {}},
    {"status under a prefix", "GET", "/status/", {"127.0.0.1:8722"}, {}, 404, {}},
    {"the page by its file name", "GET", "/index.html", {"127.0.0.1:8722"}, {}, 404, {}},
    {"a file's name in capitals", "GET", "/CHECKUP.JS", {"127.0.0.1:8722"}, {}, 404, {}},
    {"under a file's name", "GET", "/checkup.js/", {"127.0.0.1:8722"}, {}, 404, {}},
    {"post to a file", "POST", "/checkup.js", {"127.0.0.1:8722"}, {}, 405, {{"Allow", "GET, HEAD, OPTIONS"}}},
    {"a file on a rebound name", "GET", "/checkup.js", {"evil.example:8722"}, {}, 421, {}},
    {"body over the bound", "POST", "/status", {"127.0.0.1:8722"}, {{"Content-Length", "65537"}}, 413, {}},
    {"body at the bound", "GET", "/status", {"127.0.0.1:8722"}, {{"Content-Length", "65536"}}, 200, {}},
    // The WebSocket upgrade goes on, on any path, as before.
    {"upgrade", "GET", "/", {"127.0.0.1:8722"}, UPGRADE, 0, {}},
    {"upgrade on a path", "GET", "/status", {"localhost:8722"}, UPGRADE, 0, {}},
    {"upgrade, name in capitals", "GET", "/", {"LOCALHOST:8722"}, UPGRADE, 0, {}},
    {"upgrade with a huge body", "GET", "/", {"127.0.0.1:8722"},
     with(UPGRADE, {{"Content-Length", "1000000"}}), 413, {}},
    // Names the bridge does not own, for plain requests and upgrades alike.
    {"rebound name", "GET", "/status", {"evil.example:8722"}, {}, 421,
     {{"Access-Control-Allow-Origin", ""}, {"Content-Type", "text/plain; charset=utf-8"}}},
    {"rebound name, upgrade", "GET", "/", {"evil.example:8722"}, UPGRADE, 421, {}},
    {"rebound name, preflight", "OPTIONS", "/status", {"evil.example:8722"},
     {{"Access-Control-Request-Method", "GET"}}, 421, {{"Access-Control-Allow-Origin", ""}}},
    {"no port", "GET", "/status", {"127.0.0.1"}, {}, 421, {}},
    {"no port, upgrade", "GET", "/", {"localhost"}, UPGRADE, 421, {}},
    {"other port", "GET", "/status", {"localhost:80"}, {}, 421, {}},
    {"longer port", "GET", "/status", {"127.0.0.1:87220"}, {}, 421, {}},
    {"IPv6 loopback", "GET", "/status", {"[::1]:8722"}, UPGRADE, 421, {}},
    {"trailing dot", "GET", "/status", {"localhost.:8722"}, {}, 421, {}},
    {"name inside another", "GET", "/status", {"localhost.evil.example:8722"}, {}, 421, {}},
    {"sub-domain of localhost", "GET", "/status", {"a.localhost:8722"}, {}, 421, {}},
    {"user info", "GET", "/status", {"x@127.0.0.1:8722"}, {}, 421, {}},
    {"empty", "GET", "/status", {""}, {}, 421, {}},
    {"no Host", "GET", "/status", {}, UPGRADE, 421, {}},
    {"two Hosts", "GET", "/status", {"127.0.0.1:8722", "evil.example:8722"}, {}, 421, {}},
    {"two good Hosts", "GET", "/status", {"127.0.0.1:8722", "127.0.0.1:8722"}, {}, 421, {}},
    {"unknown path on a rebound name", "GET", "/nope", {"evil.example:8722"}, {}, 421, {}},
};
// clang-format on

TEST(HttpAnswers, EveryRequestGetsItsAnswer) {
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    auto answer = answer_http(request(c));
    if (c.status == 0) {
      EXPECT_FALSE(answer) << answer->response.result_int();
      continue;
    }
    ASSERT_TRUE(answer);
    const auto& res = answer->response;
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res["Connection"], "close");
    EXPECT_EQ(res["Server"], "vantorel-bridge/" VB_VERSION);
    for (const auto& [k, v] : c.expect) EXPECT_EQ(res[k], v) << k;
    EXPECT_EQ(answer->head_only, c.method == "HEAD");
    if (c.method == "HEAD") {
      EXPECT_EQ(res.body(), "");
    } else if (res.result() != http::status::no_content) {
      EXPECT_EQ(res["Content-Length"], std::to_string(res.body().size()));
    }
  }
}

TEST(HttpAnswers, BodiesSayWhatTheyMust) {
  auto body = [](std::string_view method, std::string_view target, std::string_view host) {
    return answer_http(request({"", method, target, {host}, {}, 0, {}}))->response.body();
  };
  EXPECT_EQ(body("GET", "/status", "127.0.0.1:8722"), STATUS_JSON);
  EXPECT_EQ(body("GET", "/nope", "127.0.0.1:8722"), "not found\n");
  EXPECT_EQ(body("PUT", "/", "127.0.0.1:8722"), "method not allowed\n");
  EXPECT_EQ(body("GET", "/", "evil.example:8722"), "misdirected request\n");

  // The page: name, version, where the token is, the browsers' prompts, the
  // check-up; it loads its own two files and nothing else, and holds no
  // script or style of its own.
  auto page = body("GET", "/", "127.0.0.1:8722");
  for (auto part : {"<title>Vantorel Bridge</title>", "Version " VB_VERSION, "running on this computer",
                    "Laser &rarr; Control", "never on this page", "Apps on device", "Safari", "Brave", "Check-up",
                    R"(<script src="/checkup.js" defer></script>)", R"(<link rel="stylesheet" href="/checkup.css">)"})
    EXPECT_NE(page.find(part), std::string::npos) << part;
  EXPECT_EQ(page.find("<script"), page.rfind("<script"));
  for (const auto& to : attribute_values(page, {"src=\"", "href=\""}))
    EXPECT_TRUE(to == "/checkup.js" || to == "/checkup.css" || to.starts_with("#")) << to;
  EXPECT_EQ(inline_handler(page), "") << "an inline event handler";
  for (auto part : {"<style", "style=", "@VB_"}) EXPECT_EQ(page.find(part), std::string::npos) << part;

  // The script reaches nothing but the bridge's WebSocket and keeps nothing.
  auto script = body("GET", "/checkup.js", "127.0.0.1:8722");
  EXPECT_NE(script.find("new WebSocket(BRIDGE)"), std::string::npos);
  for (auto part : {"http:", "https:", "fetch(", "XMLHttpRequest", "localStorage", "sessionStorage", "indexedDB",
                    "cookie", "history.", "location.search", "location.hash", "innerHTML", "eval("})
    EXPECT_EQ(script.find(part), std::string::npos) << part;
  auto style = body("GET", "/checkup.css", "127.0.0.1:8722");
  for (auto part : {"url(", "@import"}) EXPECT_EQ(style.find(part), std::string::npos) << part;
}

TEST(HttpAnswers, AnswersKeepTheRequestsVersion) {
  auto req = request({"", "GET", "/status", {"127.0.0.1:8722"}, {}, 0, {}});
  req.version(10);
  EXPECT_EQ(answer_http(req)->response.version(), 10u);
}

}  // namespace
