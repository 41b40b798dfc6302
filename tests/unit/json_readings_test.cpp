#include "json_support.hpp"
#include "vantorel_bridge/core/json/printed_form.hpp"
#include "vantorel_bridge/core/json/readings.hpp"
#include "vantorel_bridge/core/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace vb;
using namespace vb::testing;

TEST(Readings, TextAndNonEmptyText) {
  struct Case {
    const char* json;
    const char* text;
    const char* nonempty;
  };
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
  struct Case {
    const char* json;
    Reads<std::int64_t> integer;
    Reads<double> number;
  };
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
           {"1e300", INT64_MAX, 1e300},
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
  struct Case {
    const char* name;
    std::string json, integer, number;
  };
  for (const auto& c : std::vector<Case>{
           {"not a number", R"("abc")", "invalid literal for an integer: 'abc'",
            "could not convert string to a number: 'abc'"},
           {"both quotes", R"("it's \"x\"")", R"(invalid literal for an integer: 'it\'s "x"')",
            R"(could not convert string to a number: 'it\'s "x"')"},
           {"escapes", R"("a\tb\u00e9\u0001")", "invalid literal for an integer: 'a\\tb\xc3\xa9\\x01'",
            "could not convert string to a number: 'a\\tb\xc3\xa9\\x01'"},
           {"blanks and a plus sign around", R"(" \u0020+99999999999999999999\n")",
            "integer out of range: 99999999999999999999", ""},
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

TEST(Readings, NumbersBeyondTheMachinesRange) {
  struct Case {
    const char* json;
    const char* printed;
    const char* text;
    Reads<std::int64_t> integer;
    Reads<double> number;
  };
  // The integer reading of a number never fails: beyond 64 bits it gives the
  // nearest value that 64 bits hold.
  for (
      const auto& c : std::vector<Case>{
          {"123456789012345678901234567890", "123456789012345678901234567890", "123456789012345678901234567890",
           INT64_MAX, 1.2345678901234568e29},
          {"-98765432109876543210", "-98765432109876543210", "-98765432109876543210", INT64_MIN, -9.876543210987654e19},
          {"18446744073709551615", "18446744073709551615", "18446744073709551615", INT64_MAX, 1.8446744073709552e19},
          {"18446744073709551616", "18446744073709551616", "18446744073709551616", INT64_MAX, 1.8446744073709552e19},
          {"9223372036854775808", "9223372036854775808", "9223372036854775808", INT64_MAX, 9.223372036854776e18},
          {"9223372036854775807", "9223372036854775807", "9223372036854775807", INT64_MAX, 9.223372036854776e18},
          {"-9223372036854775808", "-9223372036854775808", "-9223372036854775808", INT64_MIN, -9.223372036854776e18},
          {"1e19", "1e+19", "1e+19", INT64_MAX, 1e19},
          {"-1e19", "-1e+19", "-1e+19", INT64_MIN, -1e19},
          {"9.2e18", "9.2e+18", "9.2e+18", 9200000000000000000, 9.2e18},
          {"-0", "0", "0", 0, 0.0},
          {"1e400", "inf", "inf", INT64_MAX, INFINITY},
          {"-1e400", "-inf", "-inf", INT64_MIN, -INFINITY},
          {"1e-400", "0.0", "0.0", 0, 0.0},
          {"-1e-400", "-0.0", "-0.0", 0, -0.0},
          // Beyond the range or not, by where the first digit stands once the
          // exponent has moved it.
          {"0.001e312", "inf", "inf", INT64_MAX, INFINITY},
          {"1000e-327", "0.0", "0.0", 0, 0.0},
          {"0.000000000000001e320", "1e+305", "1e+305", INT64_MAX, 1e305},
          {"-0.0000e99999999999999999999", "-0.0", "-0.0", 0, -0.0},
          {"\"1e99999999999999999999999\"", "'1e99999999999999999999999'", "1e99999999999999999999999",
           Fails{"invalid literal for an integer: '1e99999999999999999999999'"}, INFINITY},
          {"\" -0.00001e-99999999999999999999 \"", "' -0.00001e-99999999999999999999 '",
           " -0.00001e-99999999999999999999 ",
           Fails{"invalid literal for an integer: ' -0.00001e-99999999999999999999 '"}, -0.0},
          {"[1e999, 100000000000000000000000]", "[inf, 100000000000000000000000]", "[inf, 100000000000000000000000]",
           Fails{"expected an integer, got an array"}, Fails{"expected a number, got an array"}},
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
  EXPECT_EQ(integer_reading(Doc("1" + std::string(400, '0')).v(), 1), INT64_MAX);
  EXPECT_EQ(nonempty_text_reading(Doc("-0").v()), "");
  EXPECT_FALSE(object_or_empty_reading(Doc("-0").v()));
}

TEST(Readings, StringEscapes) {
  struct Case {
    const char* json;
    std::string text;
    const char* written;
  };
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

TEST(Readings, PathologicalShapesCostLittleAndPrintExactly) {
  // Nesting far deeper than any recursion could follow, beside a long array.
  // Built by appends: GCC 12 misreads the sum of these three strings as an
  // out-of-bounds copy (-Warray-bounds) in this file.
  std::string deep(200000, '[');
  deep.append("7").append(200000, ']');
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
