#include "json_support.hpp"
#include "vantorel_bridge/core/json/base64.hpp"
#include "vantorel_bridge/core/json/message.hpp"
#include "vantorel_bridge/core/json/printed_form.hpp"
#include "vantorel_bridge/core/json/readings.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace vb;
using namespace vb::testing;

// Every case on each path: the vector paths and the scalar ones.
class Message : public OnEachPath {};
VB_ON_EACH_PATH(Message);

namespace {

bool is_json(std::string_view text) { return IncomingMessage(text).parse().has_value(); }

}  // namespace

TEST_P(Message, ValidJsonIsJsonWhateverItHolds) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string deep_objects;
  for (int i = 0; i < 20000; ++i) deep_objects += "{\"k\": ";
  deep_objects += "0" + std::string(20000, '}');
  // A table laid out by hand, a case or a row of cases to a line.
  // clang-format off
  for (std::string_view text : std::vector<std::string_view>{
           R"({"type": "x", "big": 123456789012345678901234567890})",
           R"({"type": "x", "big": -123456789012345678901234567890})",
           R"({"type": "x", "huge": 1e400, "tiny": -1e-400, "long": 1.00000000000000000000000000001})",
           R"({"type": "x", "lone": "\ud800", "low": "\udc00x", "pair": "\ud83d\ude00"})",
           R"({"type": "x", "nested": [{"a": [1, 2.5e-3, -0, true, false, null, "s\"\\\/\b\f\n\r\t\u00e9"]}]})",
           "{\"type\": \"x\", \"utf8\": \"\xc3\xa9\xe2\x86\x92\xf0\x9f\x98\x80\"}",
           " \t\r\n{ \"a\" : [ ] , \"b\" : { } } \n",
           "[]", "\"s\"", "0", "-0.5E+3", "true", "null",
           std::string_view(deep), std::string_view(deep_objects),
       })
    EXPECT_TRUE(is_json(text)) << text.substr(0, 80);
  // clang-format on
}

TEST_P(Message, TextsThatAreNotJsonAreRefused) {
  // A table laid out by hand, a case or a row of cases to a line.
  // clang-format off
  for (std::string_view text : std::vector<std::string_view>{
           "", "   ", "{", "{\"a\": 1", "{\"a\": 1}}", "{\"a\": 1} x", "{\"a\": 1}{}", "{\"a\" 1}", "{\"a\": 1,}",
           "{,}", "[1,]", "[1 2]", "{1: 2}", "{\"a\": 01}", "{\"a\": 1.}", "{\"a\": .5}", "{\"a\": +1}",
           "{\"a\": -}", "{\"a\": 1e}", "{\"a\": NaN}", "{\"a\": Infinity}", "{\"a\": tru}", "{\"a\": nul}",
           "{\"a\": \"\\x\"}", "{\"a\": \"\\u12\"}", "{\"a\": \"\\u12g4\"}", "{\"a\": \"open", "{\"a\": \"\x01\"}",
           "{\"a\": \"\xff\"}", "{\"a\": \"\xc3\"}", "{\"a\": \"\xed\xa0\x80\"}", "\xef\xbb\xbf{}", "\f{}",
           "{'a': 1}", "[[[[", "[[]]]", "{\"a\": [}", "{\"a\": {]}",
           std::string_view("{\"a\": \"\0\"}", 10), std::string_view("{}\0", 3),
       })
    EXPECT_FALSE(is_json(text)) << text;
  // clang-format on
}

TEST_P(Message, MembersInAnyOrderFirstOfDuplicatesUnknownIgnored) {
  IncomingMessage m(
      R"({"extra": {"type": "inner"}, "b64": "aGk=", "type": "data", "type": "close", "x": [1, {"type": 2}]})");
  auto msg = m.parse()->object().value();
  EXPECT_EQ(printed_form(msg.member("type")), "'data'");
  EXPECT_EQ(bytes_text(base64_reading(msg.member("b64"))), "hi");
  EXPECT_EQ(printed_form(msg.member("extra")), "{'type': 'inner'}");
  EXPECT_FALSE(msg.member("absent"));
  EXPECT_FALSE(msg.member("typ"));
  EXPECT_EQ(msg.size(), 5u);
  // Keys are compared as the characters they stand for.
  IncomingMessage escaped(R"({"\u0074ype": "open", "ba\u0075d": 9600})");
  auto e = escaped.parse()->object().value();
  EXPECT_TRUE(name_matches(e.member("type"), "open"));
  EXPECT_EQ(integer_reading(e.member("baud"), 0), 9600);
}

TEST_P(Message, LongStringsAreCheckedInEveryBlock) {
  // Strings far longer than the blocks scanned on arrival, with what ends or
  // breaks them at and around block boundaries.
  const std::size_t block = 64 * 1024;
  for (std::size_t at : {block - 9, block - 8, block, block + 1, 3 * block + 5}) {
    auto text = [&](std::string_view inserted) {
      std::string body(4 * block, 'Q');
      body.replace(at, inserted.size(), inserted);
      return R"({"type": "x", "b64": ")" + body + "\"}";
    };
    EXPECT_TRUE(is_json(text("\\u0041"))) << at;
    EXPECT_TRUE(is_json(text("\", \"k\": \""))) << at;
    EXPECT_TRUE(is_json(text("\xc3\xa9"))) << at;
    EXPECT_FALSE(is_json(text("\x01"))) << at;
    EXPECT_FALSE(is_json(text("\\q"))) << at;
    EXPECT_FALSE(is_json(text("\xc3("))) << at;
    EXPECT_FALSE(is_json(text("\""))) << at;
  }
  // Arriving piece by piece, as from the network.
  std::string whole = R"({"type": "x", "b64": ")" + std::string(3 * block, 'Q') + "\x02\"}";
  IncomingMessage m;
  for (std::size_t i = 0; i < whole.size(); i += 1000) {
    std::size_t n = std::min<std::size_t>(1000, whole.size() - i);
    std::memcpy(m.prepare(n).data(), whole.data() + i, n);
    m.commit(n);
  }
  EXPECT_FALSE(m.parse());
}

TEST_P(Message, ViewsAreStaleOnceTheTextIsTakenOrEmptied) {
  // Whatever takes or empties a message, every view read from it before then
  // fails cleanly at its next read instead of reading freed memory.
  const std::string stale = "a JSON value was read after its message had changed";
  struct Case {
    const char* name;
    void (*change)(IncomingMessage& m, const Object& msg);
  };
  // clang-format 14 takes the lambdas' `Object& msg` in this list for a
  // bitwise and ("Object&msg"): the table is laid out by hand.
  // clang-format off
  for (const auto& c : std::vector<Case>{
           {"the job taken", [](IncomingMessage&, const Object& msg) { base64_reading_in_place(msg.member("b64")); }},
           {"a failing take",
            [](IncomingMessage&, const Object& msg) {
              expect_failure<Error>([&] { base64_reading_in_place(msg.member("bad")); }, "Incorrect padding");
            }},
           {"reset", [](IncomingMessage& m, const Object&) { m.reset(); }},
           {"release", [](IncomingMessage& m, const Object&) { m.release(4); }},
           {"grown", [](IncomingMessage& m, const Object&) { m.prepare(1 << 20); }},
       }) {
    // clang-format on
    SCOPED_TRACE(c.name);
    IncomingMessage m(R"({"type": "ruida_send_job", "b64": "aGk=", "bad": "aGk", "n": [5]})");
    auto msg = m.parse()->object().value();
    auto type = msg.member("type");
    auto n = msg.member("n");
    PrintedForm form(type);
    c.change(m, msg);
    expect_failure<std::logic_error>([&] { msg.member("type"); }, stale);
    expect_failure<std::logic_error>([&] { type->text(); }, stale);
    expect_failure<std::logic_error>([&] { n->kind(); }, stale);
    expect_failure<std::logic_error>([&] { n->size(); }, stale);
    expect_failure<std::logic_error>([&] { integer_reading(n, 0); }, stale);
    expect_failure<std::logic_error>([&] { printed_form(type); }, stale);
    expect_failure<std::logic_error>(
        [&] {
          std::string piece;
          form.next(piece, 64);
        },
        stale);
    expect_failure<std::logic_error>([&] { base64_reading_in_place(msg.member("b64")); }, stale);
  }
  // Filled anew, the message gives views that read.
  IncomingMessage m(R"({"b64": "aGk="})");
  base64_reading_in_place(m.parse()->object()->member("b64"));
  const std::string_view text = R"({"n": 7})";
  std::memcpy(m.prepare(text.size()).data(), text.data(), text.size());
  m.commit(text.size());
  EXPECT_EQ(integer_reading(m.parse()->object()->member("n"), 0), 7);
}
