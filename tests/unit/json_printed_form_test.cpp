#include "json_support.hpp"
#include "vantorel_bridge/core/json/printed_form.hpp"
#include "vantorel_bridge/core/json/writer.hpp"

#include <gtest/gtest.h>

using namespace vb;
using namespace vb::testing;

TEST(Readings, PrintedForm) {
  // A table laid out by hand, a case or a row of cases to a line.
  // clang-format off
  struct Case { const char* json; const char* printed; };
  for (const auto& c : std::vector<Case>{
           {"null", "None"}, {"\"SERIAL\"", "'SERIAL'"}, {"5", "5"}, {"-7", "-7"}, {"true", "True"},
           {"false", "False"}, {"1.5", "1.5"}, {"1e2", "100.0"}, {"[1, \"a\"]", "[1, 'a']"},
           {"{\"k\": null}", "{'k': None}"}, {"\"it's\"", "\"it's\""}, {"\"a\\nb\"", "'a\\nb'"},
           {"123456789012345678901234567890", "123456789012345678901234567890"},
       }) {
    EXPECT_EQ(printed_form(Doc(c.json).v()), c.printed) << c.json;
    // The form ends with the value, whatever follows it in the message.
    IncomingMessage m(std::string("{\"v\": ") + c.json + R"(, "w": [{"x": 1}, "y", 2]})");
    EXPECT_EQ(printed_form(m.parse()->object()->member("v")), c.printed) << c.json;
  }
  // clang-format on
  EXPECT_EQ(printed_form(std::nullopt), "None");
}

TEST(Readings, PrintedFormInPiecesEscapesAsWhole) {
  // Pieces of any size end after whole characters: escaped one by one they
  // give the escaped form, and joined the printed form.
  std::string big(200, '9');
  for (const std::string& json : std::vector<std::string>{
           "null",
           R"("it's \"both\" \\ \u007f\t")",
           R"("\u00e9\u4e00\ud83d\ude00 \ud800 )"
           "\xc3\xa9\xe4\xb8\x80\xf0\x9f\x98\x80\"",
           R"({"k\u00e9": [1E15, true, null, -0.5, ")" + std::string(300, 'x') + R"("]})",
           big,
           "[-" + big + ", 1]",
       }) {
    Doc d(json);
    auto whole = printed_form(d.v());
    for (std::size_t size : {1, 2, 5, 64}) {
      PrintedForm form(d.v());
      std::string joined, escaped, piece;
      for (bool more = true; more;) {
        piece.clear();
        more = form.next(piece, size);
        EXPECT_LE(piece.size(), size + 32) << json;
        joined += piece;
        append_json_escaped(escaped, piece);
      }
      EXPECT_EQ(joined, whole) << json << " in pieces of " << size;
      EXPECT_EQ("\"" + escaped + "\"", json_string(whole)) << json << " in pieces of " << size;
    }
  }
}
