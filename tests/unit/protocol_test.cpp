#include "vantorel_bridge/errors.hpp"
#include "vantorel_bridge/protocol.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace vb;

namespace {

// Parses {"v": <json>} and hands out the member; the parser outlives the value.
struct Doc {
  simdjson::dom::parser parser;
  Object obj;
  explicit Doc(std::string_view member_json) {
    std::string text = "{\"v\": " + std::string(member_json) + "}";
    obj = parser.parse(text).get_object().value();
  }
  std::optional<Value> v() const { return member(obj, "v"); }
};

std::string bytes_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(JsonWriter, WritesTheBridgeForm) {
  EXPECT_EQ(message("opened").str(), R"({"type": "opened"})");
  EXPECT_EQ(message("closed").text("reason", "closed by request").str(),
            R"({"type": "closed", "reason": "closed by request"})");
  EXPECT_EQ(message("ruida_progress").integer("sent", 988).integer("total", -2600).str(),
            R"({"type": "ruida_progress", "sent": 988, "total": -2600})");
  EXPECT_EQ(message("devices").raw("serial", json_array({})).raw("usb", json_array({"{}", "1"})).str(),
            R"({"type": "devices", "serial": [], "usb": [{}, 1]})");
}

TEST(JsonWriter, EscapesStrings) {
  struct Case { std::string in, out; };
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
  struct Case { double in; const char* out; };
  for (const auto& c : std::vector<Case>{
           {12.0, "12.0"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {123.456, "123.456"}, {-1.0, "-1.0"},
           {0.1, "0.1"}, {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {1.5e16, "1.5e+16"},
           {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1.0 / 3, "0.3333333333333333"},
           {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
       })
    EXPECT_EQ(json_number(c.in), c.out);
}

TEST(Readings, PrintedForm) {
  struct Case { const char* json; const char* printed; };
  for (const auto& c : std::vector<Case>{
           {"null", "None"}, {"\"SERIAL\"", "'SERIAL'"}, {"5", "5"}, {"-7", "-7"}, {"true", "True"},
           {"false", "False"}, {"1.5", "1.5"}, {"1e2", "100.0"}, {"[1, \"a\"]", "[1, 'a']"},
           {"{\"k\": null}", "{'k': None}"}, {"\"it's\"", "\"it's\""}, {"\"a\\nb\"", "'a\\nb'"},
       })
    EXPECT_EQ(printed_form(Doc(c.json).v()), c.printed) << c.json;
  EXPECT_EQ(printed_form(std::nullopt), "None");
}

TEST(Readings, TextAndNonEmptyText) {
  struct Case { const char* json; const char* text; const char* nonempty; };
  for (const auto& c : std::vector<Case>{
           {"\"/dev/ttyUSB0\"", "/dev/ttyUSB0", "/dev/ttyUSB0"},
           {"\"\"", "", ""},
           {"123456", "123456", "123456"},
           {"-5", "-5", "-5"},
           {"0", "0", ""},
           {"0.0", "0.0", ""},
           {"2.5", "2.5", "2.5"},
           {"true", "True", "True"},
           {"false", "False", ""},
           {"null", "None", ""},
           {"[]", "[]", ""},
           {"{}", "{}", ""},
           {"[0]", "[0]", "[0]"},
       }) {
    Doc d(c.json);
    EXPECT_EQ(text_reading(d.v(), "dflt"), c.text) << c.json;
    EXPECT_EQ(nonempty_text_reading(d.v()), c.nonempty) << c.json;
  }
  EXPECT_EQ(text_reading(std::nullopt, "dflt"), "dflt");
  EXPECT_EQ(nonempty_text_reading(std::nullopt), "");
}

TEST(Readings, IntegerAndNumber) {
  struct Case { const char* json; std::optional<std::int64_t> integer; std::optional<double> number; };
  for (const auto& c : std::vector<Case>{
           {"9600", 9600, 9600.0},
           {"\"9600\"", 9600, 9600.0},
           {"\"  -42 \"", -42, -42.0},
           {"\"+7\"", 7, 7.0},
           {"57600.5", 57600, 57600.5},
           {"9600.9", 9600, 9600.9},
           {"-1.5", -1, -1.5},
           {"1e3", 1000, 1000.0},
           {"\"80\"", 80, 80.0},
           {"\" 1.5e1 \"", std::nullopt, 15.0},
           {"\".5\"", std::nullopt, 0.5},
           {"true", 1, 1.0},
           {"false", 0, 0.0},
           {"null", std::nullopt, std::nullopt},
           {"\"abc\"", std::nullopt, std::nullopt},
           {"\"\"", std::nullopt, std::nullopt},
           {"\"1_000\"", std::nullopt, std::nullopt},
           {"\"12abc\"", std::nullopt, std::nullopt},
           {"[1]", std::nullopt, std::nullopt},
           {"{}", std::nullopt, std::nullopt},
           {"1e300", std::nullopt, 1e300},
           {"\"99999999999999999999\"", std::nullopt, 1e20},
       }) {
    Doc d(c.json);
    if (c.integer)
      EXPECT_EQ(integer_reading(d.v(), 115200), *c.integer) << c.json;
    else
      EXPECT_THROW(integer_reading(d.v(), 115200), Error) << c.json;
    if (c.number)
      EXPECT_DOUBLE_EQ(number_reading(d.v(), 110.0), *c.number) << c.json;
    else
      EXPECT_THROW(number_reading(d.v(), 110.0), Error) << c.json;
  }
  EXPECT_EQ(integer_reading(std::nullopt, 115200), 115200);
  EXPECT_EQ(number_reading(std::nullopt, 110.0), 110.0);
}

TEST(Readings, ObjectOrEmptyAndName) {
  for (const char* empty : {"\"\"", "0", "0.0", "false", "null", "[]", "{}"}) {
    Doc d(empty);
    auto o = object_or_empty_reading(d.v());
    EXPECT_TRUE(!o || o->size() == 0) << empty;
  }
  for (const char* bad : {"\"x\"", "1", "0.5", "true", "[1]"})
    EXPECT_THROW(object_or_empty_reading(Doc(bad).v()), Error) << bad;
  Doc d(R"({"minX": -10, "maxX": "10"})");
  auto bounds = object_or_empty_reading(d.v());
  ASSERT_TRUE(bounds);
  EXPECT_EQ(number_reading(member(bounds, "minX"), 0.0), -10.0);
  EXPECT_EQ(number_reading(member(bounds, "maxX"), 0.0), 10.0);
  EXPECT_EQ(number_reading(member(bounds, "minY"), 0.0), 0.0);
  EXPECT_FALSE(object_or_empty_reading(std::nullopt));

  EXPECT_TRUE(name_matches(Doc("\"serial\"").v(), "serial"));
  for (const char* other : {"\"SERIAL\"", "null", "1", "[\"serial\"]"})
    EXPECT_FALSE(name_matches(Doc(other).v(), "serial")) << other;
  EXPECT_FALSE(name_matches(std::nullopt, "serial"));
}

TEST(Base64, DecodesTheReadingsForms) {
  struct Case { std::string in; std::optional<std::string> out; };
  std::string long_text(200, 'z');
  std::string wrapped = base64_encode(reinterpret_cast<const std::uint8_t*>(long_text.data()), long_text.size());
  for (std::size_t p = 76; p < wrapped.size(); p += 77) wrapped.insert(p, "\n");
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"aGVsbG8=", "hello"},
           {"aGVsbA==", "hell"},
           {"aGVs", "hel"},
           {"aG Vs\r\nbG8=", "hello"},
           {"aGVs*bG8=", "hello"},
           {wrapped, long_text},
           {"aGVsbG8", std::nullopt},
           {"a", std::nullopt},
           {"aGVsbG8=\xc3\xa9", std::nullopt},
           {"aG=s", std::nullopt},
       }) {
    if (c.out)
      EXPECT_EQ(bytes_text(base64_decode(c.in)), *c.out) << c.in;
    else
      EXPECT_THROW(base64_decode(c.in), Error) << c.in;
  }
  EXPECT_THROW(base64_reading(Doc("5").v()), Error);
  EXPECT_TRUE(base64_reading(std::nullopt).empty());
}

TEST(Base64, RoundTripsEveryLength) {
  Bytes data;
  for (int n = 0; n < 300; ++n) {
    EXPECT_EQ(base64_decode(base64_encode(data)), data) << n;
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
  EXPECT_EQ(base64_encode(Bytes{'h', 'i'}), "aGk=");
}

TEST(Base64, LongTextsDecodeAlikeInEveryPath) {
  // Long enough for the vector path, with breaks and odd bytes landing inside its blocks.
  Bytes data(30000);
  std::uint32_t x = 12345;
  for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  std::string text = base64_encode(data);
  EXPECT_EQ(base64_decode(text), data);
  std::string broken = text;
  for (std::size_t p = 37; p < broken.size(); p += 101) broken.insert(p, p % 2 ? "\r\n" : "*");
  EXPECT_EQ(base64_decode(broken), data);
  std::string foreign = text;
  foreign.insert(20001, "\xc3\xa9");
  EXPECT_THROW(base64_decode(foreign), Error);
  std::string cut = text.substr(0, 20001);
  EXPECT_THROW(base64_decode(cut), Error);
}
