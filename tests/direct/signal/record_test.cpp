// The strict reader of signalling records.
#include <gtest/gtest.h>

#include "direct/signal/record.hpp"
#include "direct/signal/signal.hpp"

namespace {

// The order matters as well as the names: in the positional form the first value is name, the
// second count and the third note.
constexpr std::string_view kKeys[] = {"name", "count", "note"};

struct Read {
  std::string name;
  std::uint64_t count = 0;
  std::optional<std::string> note;
};

// Parses, wraps the value in a Record and then takes out each field. Braces evaluate from left to
// right, so with several bad fields the refusal names the first in the order name, count, note.
Read read_sample(std::string_view text,
                 direct::signal::Positional positional = direct::signal::Positional::kAccepted) {
  const auto value = direct::signal::parse(text);
  const direct::signal::Record record(value, kKeys, "struct Sample", positional);
  return Read{record.text("name"), record.unsigned_integer("count"), record.optional_text("note")};
}

// Only direct::Error is caught; another exception escapes and fails the test.
std::string refusal(std::string_view text,
                    direct::signal::Positional positional = direct::signal::Positional::kAccepted) {
  try {
    read_sample(text, positional);
    return "";
  } catch (const direct::Error& error) {
    return error.what();
  }
}

TEST(RecordReader, RefusesEveryMalformedShape) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;  // a part of the refusal
  };
  // A repeated key inside x is reported although x is itself unknown, so duplicates are caught
  // before keys are matched against kKeys. 2^64 counts as floating point because the JSON parser
  // falls back to a double when an integer does not fit 64 bits.
  const Case cases[] = {
      {"duplicate key", R"({"name":"a","count":1,"name":"b"})", "duplicate field `name`"},
      {"duplicate key in a nested object",
       R"({"name":"a","count":1,"note":null,"x":{"k":1,"k":2}})", "duplicate field `k`"},
      {"duplicate key inside an array", R"(["a",1,[{"k":1,"k":2}]])", "duplicate field `k`"},
      {"unknown key", R"({"name":"a","count":1,"extra":true})", "unknown field `extra`"},
      {"integer written as 1.0", R"({"name":"a","count":1.0})", "floating point `1.0`"},
      {"negative integer", R"({"name":"a","count":-1})", "invalid value: integer `-1`"},
      {"2^64", R"({"name":"a","count":18446744073709551616})", "floating point"},
      {"exponent form", R"({"name":"a","count":1e2})", "floating point"},
      {"integer as text", R"({"name":"a","count":"1"})", "invalid type: string \"1\""},
      {"missing required key", R"({"name":"a"})", "missing field `count`"},
      {"null required key", R"({"name":null,"count":1})", "invalid type: null"},
      {"optional of the wrong type", R"({"name":"a","count":1,"note":5})", "expected a string"},
      {"another JSON type", R"("text")", "expected struct Sample"},
      {"short positional form", R"(["a",1])", "invalid length 2"},
      {"long positional form", R"(["a",1,null,4])", "invalid length 4"},
      {"syntax error", R"({"name":"a",)", "syntax error"},
      {"trailing text", R"({"name":"a","count":1} x)", "syntax error"},
      {"invalid UTF-8", "{\"name\":\"\xff\",\"count\":1}", "invalid string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(refusal(c.text).find(c.message), std::string::npos) << refusal(c.text);
  }
  // The same array reads well by default; kRefused turns it away although its length and types are
  // right.
  EXPECT_NE(refusal(R"(["a",1,null])", direct::signal::Positional::kRefused)
                .find("invalid type: a sequence"),
            std::string::npos);
}

TEST(RecordReader, ReadsEveryAcceptedShapeAlike) {
  // The objects put their keys in another order than kKeys, which must make no difference, since
  // fields are found by name.
  const std::pair<const char*, const char*> same[] = {
      {"missing optional", R"({"count":7,"name":"a"})"},
      {"null optional", R"({"name":"a","note":null,"count":7})"},
      {"positional form", R"(["a",7,null])"},
  };
  for (const auto& [name, text] : same) {
    SCOPED_TRACE(name);
    const Read value = read_sample(text);
    EXPECT_EQ(value.name, "a");
    EXPECT_EQ(value.count, 7u);
    EXPECT_FALSE(value.note.has_value());
  }
  // The largest 64-bit value must arrive whole; a detour through a double would round it to 2^64.
  EXPECT_EQ(read_sample(R"({"name":"a","count":18446744073709551615})").count, UINT64_MAX);
  // Minus zero equals zero, so it is accepted where -1 is refused.
  EXPECT_EQ(read_sample(R"({"name":"a","count":-0})").count, 0u);
  EXPECT_EQ(read_sample(R"({"name":"a","count":0,"note":"n"})").note, "n");
  // The same key in two different objects is no duplicate.
  EXPECT_NO_THROW(direct::signal::parse(R"({"a":{"k":1},"b":{"k":1},"k":[{"k":1},{"k":2}]})"));
}

TEST(RecordReader, RangeChecksSmallIntegers) {
  const auto value = direct::signal::parse(R"({"name":"a","count":256})");
  const direct::signal::Record record(value, kKeys, "struct Sample");
  // The second argument is the largest accepted value, itself included: 256 fails against 255 and
  // passes against 256.
  EXPECT_THROW(record.unsigned_integer("count", 255), direct::Error);
  EXPECT_EQ(record.unsigned_integer("count", 256), 256u);
}

}  // namespace
