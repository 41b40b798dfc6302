#include "vantorel_bridge/core/json/base64.hpp"
#include "vantorel_bridge/core/errors.hpp"
#include "vantorel_bridge/core/json/message.hpp"
#include "vantorel_bridge/core/json/printed_form.hpp"
#include "vantorel_bridge/core/json/readings.hpp"
#include "vantorel_bridge/core/json/writer.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace vb;
using namespace vb::testing;

namespace {

// Reads {"v": <json>} and hands out the member; the message outlives the value.
struct Doc {
  IncomingMessage message;
  Object obj;
  explicit Doc(std::string_view member_json)
      : message("{\"v\": " + std::string(member_json) + "}"), obj(message.parse().value()) {}
  std::optional<Value> v() const { return obj.member("v"); }
};

std::string bytes_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A reading that fails, with the text the browser gets.
struct Fails {
  const char* text;
};

// What a reading gives: a value, or a failure.
template <class T>
struct Reads {
  template <class V>
    requires std::constructible_from<T, V>
  Reads(V&& v) : value(T(std::forward<V>(v))) {}
  Reads(Fails f) : failure(f.text) {}
  std::optional<T> value;
  const char* failure = nullptr;
};

template <class T, class F>
void expect_reads(F read, const Reads<T>& want, boost::source_location at = BOOST_CURRENT_LOCATION) {
  if (want.value)
    EXPECT_EQ(read(), *want.value) << "at line " << at.line();
  else
    expect_failure<Error>(read, want.failure, at);
}

}  // namespace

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

TEST(Readings, PrintedFormInPiecesEscapesAsWhole) {
  // Pieces of any size end after whole characters: escaped one by one they
  // give the escaped form, and joined the printed form.
  std::string big(200, '9');
  for (const std::string& json : std::vector<std::string>{
           "null",
           R"("it's \"both\" \\ \u007f\t")",
           R"("\u00e9\u4e00\ud83d\ude00 \ud800 )" "\xc3\xa9\xe4\xb8\x80\xf0\x9f\x98\x80\"",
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
  struct Case { const char* json; Reads<std::int64_t> integer; Reads<double> number; };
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
           {"\" 1.5e1 \"", Fails{"invalid literal for an integer: ' 1.5e1 '"}, 15.0},
           {"\".5\"", Fails{"invalid literal for an integer: '.5'"}, 0.5},
           {"true", 1, 1.0},
           {"false", 0, 0.0},
           {"null", Fails{"expected an integer, got None"}, Fails{"expected a number, got None"}},
           {"\"abc\"", Fails{"invalid literal for an integer: 'abc'"},
            Fails{"could not convert string to a number: 'abc'"}},
           {"\"\"", Fails{"invalid literal for an integer: ''"}, Fails{"could not convert string to a number: ''"}},
           {"\"1_000\"", Fails{"invalid literal for an integer: '1_000'"},
            Fails{"could not convert string to a number: '1_000'"}},
           {"\"12abc\"", Fails{"invalid literal for an integer: '12abc'"},
            Fails{"could not convert string to a number: '12abc'"}},
           {"[1]", Fails{"expected an integer, got an array"}, Fails{"expected a number, got an array"}},
           {"{}", Fails{"expected an integer, got an object"}, Fails{"expected a number, got an object"}},
           {"1e300", Fails{"integer out of range: 1e+300"}, 1e300},
           {"\"99999999999999999999\"", Fails{"integer out of range: 99999999999999999999"}, 1e20},
       }) {
    SCOPED_TRACE(c.json);
    Doc d(c.json);
    expect_reads([&] { return integer_reading(d.v(), 115200); }, c.integer);
    expect_reads([&] { return number_reading(d.v(), 110.0); }, c.number);
  }
  EXPECT_EQ(integer_reading(std::nullopt, 115200), 115200);
  EXPECT_EQ(number_reading(std::nullopt, 110.0), 110.0);
}

TEST(Readings, FailuresShowTheValueAsItCame) {
  // The value shown is built once, whatever its size; "" where the number
  // reading succeeds.
  const std::string huge(1 << 20, 'a'), nines(1 << 20, '9');
  struct Case { const char* name; std::string json, integer, number; };
  for (const auto& c : std::vector<Case>{
           {"not a number", R"("abc")", "invalid literal for an integer: 'abc'",
            "could not convert string to a number: 'abc'"},
           {"both quotes", R"("it's \"x\"")", R"(invalid literal for an integer: 'it\'s "x"')",
            R"(could not convert string to a number: 'it\'s "x"')"},
           {"escapes", R"("a\tb\u00e9\u0001")", "invalid literal for an integer: 'a\\tb\xc3\xa9\\x01'",
            "could not convert string to a number: 'a\\tb\xc3\xa9\\x01'"},
           {"blanks and a plus sign around", R"(" \u0020+99999999999999999999\n")",
            "integer out of range: 99999999999999999999", ""},
           {"beyond 64 bits", "123456789012345678901234567890",
            "integer out of range: 123456789012345678901234567890", ""},
           {"a fraction beyond 64 bits", "1e300", "integer out of range: 1e+300", ""},
           {"an array", "[1]", "expected an integer, got an array", "expected a number, got an array"},
           {"huge", "\"" + huge + "\"", "invalid literal for an integer: '" + huge + "'",
            "could not convert string to a number: '" + huge + "'"},
           {"huge, out of range", "\" " + nines + " \"", "integer out of range: " + nines, ""},
       }) {
    SCOPED_TRACE(c.name);
    Doc d(c.json);
    expect_failure<Error>([&] { integer_reading(d.v(), 0); }, c.integer);
    if (c.number.empty())
      EXPECT_FALSE(failure_of([&] { number_reading(d.v(), 0.0); }));
    else
      expect_failure<Error>([&] { number_reading(d.v(), 0.0); }, c.number);
  }
}

TEST(Readings, ObjectOrEmptyAndName) {
  for (const char* empty : {"\"\"", "0", "0.0", "false", "null", "[]", "{}"}) {
    Doc d(empty);
    auto o = object_or_empty_reading(d.v());
    EXPECT_TRUE(!o || o->size() == 0) << empty;
  }
  const struct {
    const char* json;
    const char* failure;
  } not_objects[] = {
      {"\"x\"", "expected an object, got a string"}, {"1", "expected an object, got an integer"},
      {"0.5", "expected an object, got a number"},   {"true", "expected an object, got a boolean"},
      {"[1]", "expected an object, got an array"},
  };
  for (const auto& c : not_objects) {
    SCOPED_TRACE(c.json);
    expect_failure<Error>([&] { object_or_empty_reading(Doc(c.json).v()); }, c.failure);
  }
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
  struct Case { std::string in; Reads<std::string> out; };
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
           {"aGVsbG8", Fails{"Incorrect padding"}},
           {"a", Fails{"Invalid base64-encoded string"}},
           {"aGVsbG8=\xc3\xa9", Fails{"string argument should contain only ASCII characters"}},
           {"aG=s", Fails{"Incorrect padding"}},
       }) {
    SCOPED_TRACE(c.in);
    expect_reads([&] { return bytes_text(base64_decode(c.in)); }, c.out);
  }
  expect_failure<Error>([] { base64_reading(Doc("5").v()); }, "expected a Base64 string, got an integer");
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
  expect_failure<Error>([&] { base64_decode(foreign); }, "string argument should contain only ASCII characters");
  std::string cut = text.substr(0, 20001);
  expect_failure<Error>([&] { base64_decode(cut); }, "Invalid base64-encoded string");
}

namespace {

bool is_json(std::string_view text) { return IncomingMessage(text).parse().has_value(); }

}  // namespace

TEST(Message, ValidJsonIsJsonWhateverItHolds) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string deep_objects;
  for (int i = 0; i < 20000; ++i) deep_objects += "{\"k\": ";
  deep_objects += "0" + std::string(20000, '}');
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
}

TEST(Message, TextsThatAreNotJsonAreRefused) {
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
}

TEST(Message, MembersInAnyOrderFirstOfDuplicatesUnknownIgnored) {
  IncomingMessage m(R"({"extra": {"type": "inner"}, "b64": "aGk=", "type": "data", "type": "close", "x": [1, {"type": 2}]})");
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

TEST(Readings, NumbersBeyondTheMachinesRange) {
  struct Case {
    const char* json;
    const char* printed;
    const char* text;
    Reads<std::int64_t> integer;
    Reads<double> number;
  };
  for (const auto& c : std::vector<Case>{
           {"123456789012345678901234567890", "123456789012345678901234567890", "123456789012345678901234567890",
            Fails{"integer out of range: 123456789012345678901234567890"}, 1.2345678901234568e29},
           {"-98765432109876543210", "-98765432109876543210", "-98765432109876543210",
            Fails{"integer out of range: -98765432109876543210"}, -9.876543210987654e19},
           {"18446744073709551615", "18446744073709551615", "18446744073709551615",
            Fails{"integer out of range: 18446744073709551615"}, 1.8446744073709552e19},
           {"-0", "0", "0", 0, 0.0},
           {"1e400", "inf", "inf", Fails{"integer out of range: inf"}, INFINITY},
           {"-1e400", "-inf", "-inf", Fails{"integer out of range: -inf"}, -INFINITY},
           {"1e-400", "0.0", "0.0", 0, 0.0},
           {"-1e-400", "-0.0", "-0.0", 0, -0.0},
           // Beyond the range or not, by where the first digit stands once the
           // exponent has moved it.
           {"0.001e312", "inf", "inf", Fails{"integer out of range: inf"}, INFINITY},
           {"1000e-327", "0.0", "0.0", 0, 0.0},
           {"0.000000000000001e320", "1e+305", "1e+305", Fails{"integer out of range: 1e+305"}, 1e305},
           {"-0.0000e99999999999999999999", "-0.0", "-0.0", 0, -0.0},
           {"\"1e99999999999999999999999\"", "'1e99999999999999999999999'", "1e99999999999999999999999",
            Fails{"invalid literal for an integer: '1e99999999999999999999999'"}, INFINITY},
           {"\" -0.00001e-99999999999999999999 \"", "' -0.00001e-99999999999999999999 '",
            " -0.00001e-99999999999999999999 ", Fails{"invalid literal for an integer: ' -0.00001e-99999999999999999999 '"},
            -0.0},
           {"[1e999, 100000000000000000000000]", "[inf, 100000000000000000000000]",
            "[inf, 100000000000000000000000]", Fails{"expected an integer, got an array"},
            Fails{"expected a number, got an array"}},
       }) {
    SCOPED_TRACE(c.json);
    Doc d(c.json);
    EXPECT_EQ(printed_form(d.v()), c.printed);
    EXPECT_EQ(text_reading(d.v()), c.text);
    expect_reads([&] { return integer_reading(d.v(), 1); }, c.integer);
    expect_reads([&] { return number_reading(d.v(), 1.0); }, c.number);
  }
  expect_failure<Error>([] { number_reading(Doc("1" + std::string(400, '0')).v(), 1.0); },
                        "integer too large to convert to a number");
  EXPECT_EQ(nonempty_text_reading(Doc("-0").v()), "");
  EXPECT_FALSE(object_or_empty_reading(Doc("-0").v()));
}

TEST(Readings, StringEscapes) {
  struct Case { const char* json; std::string text; const char* written; };
  for (const auto& c : std::vector<Case>{
           {R"("a\"b\\c\/d")", "a\"b\\c/d", R"("a\"b\\c/d")"},
           {R"("\b\f\n\r\t")", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
           {R"("\u0041\u00e9\u2192")", "A\xc3\xa9\xe2\x86\x92", R"("A\u00e9\u2192")"},
           {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
           // A lone surrogate is kept and written back as it came.
           {R"("\ud800")", "\xed\xa0\x80", R"("\ud800")"},
           {R"("x\udc00\ud800y")", "x\xed\xb0\x80\xed\xa0\x80y", R"("x\udc00\ud800y")"},
       }) {
    Doc d(c.json);
    EXPECT_EQ(text_reading(d.v()), c.text) << c.json;
    EXPECT_EQ(json_string(text_reading(d.v())), c.written) << c.json;
  }
  EXPECT_TRUE(name_matches(Doc(R"("s\u0065rial")").v(), "serial"));
  EXPECT_FALSE(name_matches(Doc(R"("serial\u0000")").v(), "serial"));
  EXPECT_EQ(printed_form(Doc(R"({"k\u00e9": "\n"})").v()), "{'k\xc3\xa9': '\\n'}");
}

TEST(Base64, EscapesInsideTheStringDecodeAsWhatTheyStandFor) {
  struct Case { const char* json; Reads<std::string> out; };
  std::string clean = base64_encode(Bytes(3000, 0xfb));  // "+/" throughout: "/" may come escaped
  std::string escaped;
  for (char ch : clean) escaped += ch == '/' ? std::string("\\/") : std::string(1, ch);
  std::string long_case = "\"" + escaped + "\"";
  for (const auto& c : std::vector<Case>{
           {R"("aGVs\u0062G8=")", "hello"},
           {R"("aGVsbG8\u003d")", "hello"},
           {R"("aGVs\nbG8=")", "hello"},
           {R"("\u0061\u0047\u0056\u0073")", "hel"},
           {R"("aGVs\u00e9bG8=")", Fails{"string argument should contain only ASCII characters"}},
           {R"("aGVs\ud800bG8=")", Fails{"string argument should contain only ASCII characters"}},
           {R"("aGVsbG8")", Fails{"Incorrect padding"}},
           {long_case.c_str(), std::string(3000, '\xfb')},
       }) {
    SCOPED_TRACE(c.json);
    expect_reads([&] { return bytes_text(base64_reading(Doc(c.json).v())); }, c.out);
    Doc d(c.json);
    expect_reads([&] {
      auto job = base64_reading_in_place(d.v());
      return std::string(job.data(), job.data() + job.size());
    }, c.out);
    if (c.out.value) {
      EXPECT_TRUE(d.message.text().empty());
    }
  }
  expect_failure<Error>([] { base64_reading_in_place(Doc("[]").v()); }, "expected a Base64 string, got an array");
  EXPECT_EQ(base64_reading_in_place(std::nullopt).size(), 0u);
}

TEST(Base64, InPlaceDecodesALongJobWhereItLies) {
  // Long enough for the vector path, with escapes landing inside its blocks.
  Bytes data(200000);
  std::uint32_t x = 99;
  for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  std::string text;
  std::size_t n = 0;
  for (char ch : base64_encode(data)) {
    if (++n % 997 == 0) text += n % 2 ? "\\r\\n" : "\\u0020";
    text += ch == '/' ? std::string("\\/") : std::string(1, ch);
  }
  IncomingMessage m(R"({"type": "ruida_send_job", "b64": ")" + text + "\"}");
  auto job = base64_reading_in_place(m.parse()->object()->member("b64"));
  EXPECT_EQ(Bytes(job.data(), job.data() + job.size()), data);
}

TEST(Readings, PathologicalShapesCostLittleAndPrintExactly) {
  // Nesting far deeper than any recursion could follow, beside a long array.
  std::string deep = std::string(200000, '[') + "7" + std::string(200000, ']');
  std::string zeros = "0";
  for (int i = 0; i < 1000000; ++i) zeros += ",0";
  IncomingMessage m(R"({"pad": [)" + zeros + R"(], "type": )" + deep + "}");
  auto msg = m.parse()->object().value();
  EXPECT_EQ(printed_form(msg.member("type")), deep);
  EXPECT_EQ(msg.member("pad")->size(), 1000001u);
  // Many members: found without holding them.
  std::string many = "{";
  for (int i = 0; i < 100000; ++i) many += "\"m" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  many += "\"type\": \"last\"}";
  IncomingMessage wide(many);
  auto w = wide.parse()->object().value();
  EXPECT_TRUE(name_matches(w.member("type"), "last"));
  EXPECT_EQ(integer_reading(w.member("m99999"), 0), 99999);
  EXPECT_EQ(w.size(), 100001u);
}

TEST(Message, LongStringsAreCheckedInEveryBlock) {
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
