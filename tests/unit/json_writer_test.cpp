#include "vantorel_bridge/core/json/writer.hpp"

#include <gtest/gtest.h>

using namespace vb;

TEST(JsonWriter, WritesTheBridgeForm) {
  EXPECT_EQ(outgoing("opened").str(), R"({"type": "opened"})");
  EXPECT_EQ(outgoing("closed").text("reason", "closed by request").str(),
            R"({"type": "closed", "reason": "closed by request"})");
  EXPECT_EQ(outgoing("ruida_progress").integer("sent", 988).integer("total", -2600).str(),
            R"({"type": "ruida_progress", "sent": 988, "total": -2600})");
  EXPECT_EQ(outgoing("devices").raw("serial", json_array({})).raw("usb", json_array({"{}", "1"})).str(),
            R"({"type": "devices", "serial": [], "usb": [{}, 1]})");
}

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"plain", R"("plain")"},
           {"q\"b\\", R"("q\"b\\")"},
           {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
           {"Vantorel \xe2\x86\x92 Laser", R"("Vantorel \u2192 Laser")"},
           {"\xc3\xa9", R"("\u00e9")"},
           {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
           {"bad \xff byte", R"("bad \ufffd byte")"},
       })
    EXPECT_EQ(json_string(c.in), c.out) << c.in;
}

TEST(JsonWriter, FractionsShortestWithDecimalPoint) {
  // A table laid out by hand, a case or a row of cases to a line.
  // clang-format off
  struct Case { double in; const char* out; };
  for (const auto& c : std::vector<Case>{
           {12.0, "12.0"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {123.456, "123.456"}, {-1.0, "-1.0"},
           {0.1, "0.1"}, {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {1.5e16, "1.5e+16"},
           {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1.0 / 3, "0.3333333333333333"},
           {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
       })
    EXPECT_EQ(json_number(c.in), c.out);
  // clang-format on
}
