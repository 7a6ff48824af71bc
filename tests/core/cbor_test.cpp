// The CBOR reader: what it accepts, and the malformed input it refuses.
#include "core/cbor.hpp"

#include <gtest/gtest.h>

#include "support/authenticator.hpp"

namespace {

namespace cbor = test::cbor;
using core::cbor::Value;

// The test::cbor helpers encode and core::cbor decodes, so the expected values come from an
// encoder separate from the reader under test.
TEST(Cbor, ReadsDefiniteItems) {
  // map(3) writes just the head; the three pairs follow as key then value: 1 to 2, -7 to "xy",
  // "fmt" to "none".
  const std::string map = cbor::map(3) + cbor::integer(1) + cbor::integer(2) + cbor::integer(-7) +
                          cbor::bytes("xy") + cbor::text("fmt") + cbor::text("none");
  const auto value = core::cbor::parse(map);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->kind, Value::Kind::map);
  EXPECT_EQ(value->find(1)->integer(), 2);
  EXPECT_EQ(value->find(-7)->bytes, "xy");
  EXPECT_EQ(value->find("fmt")->bytes, "none");
  // A key that is absent gives a null pointer, so callers must check before they dereference.
  EXPECT_EQ(value->find(5), nullptr);

  const auto prefix = core::cbor::parse_prefix(cbor::integer(500) + "rest");
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->first.integer(), 500);
  // 500 does not fit in one byte, so it takes a head byte and two more; the second member is the
  // offset 3 where "rest" begins.
  EXPECT_EQ(prefix->second, 3u);
  EXPECT_EQ(core::cbor::parse(std::string("\xf5", 1))->flag, true);
  // CBOR stores a negative number as -1 - n, so this is n = 2^63 - 1, the lowest value an int64
  // can hold.
  EXPECT_EQ(core::cbor::parse(cbor::integer(INT64_MIN))->integer(), INT64_MIN);
}

TEST(Cbor, RefusesMalformedAndOversizedInput) {
  const struct {
    const char* name;
    // Inputs with zero bytes are built with an explicit length, since a plain literal would end at
    // the first zero.
    std::string input;
  } cases[] = {
      {"empty", ""},
      {"truncated map", cbor::map(2) + cbor::integer(1)},
      {"truncated length", std::string("\x59\x01", 2)},
      {"byte string longer than the input", cbor::head(2, 10) + "abc"},
      {"1 MB byte string, declared only", cbor::head(2, 1 << 20)},
      {"indefinite byte string", std::string("\x5f\x41\x00\xff", 4)},
      {"indefinite array", std::string("\x9f\x01\xff", 3)},
      {"indefinite map", std::string("\xbf\xff", 2)},
      {"lone break", std::string("\xff", 1)},
      {"reserved additional information", std::string("\x1c", 1)},
      {"nested 1000 deep", std::string(1000, '\x81') + '\x00'},
      {"nested 9 deep", std::string(9, '\x81') + '\x00'},
      {"tag", std::string("\xc2\x41\x01", 3)},
      {"half float", std::string("\xf9\x3c\x00", 3)},
      {"undefined", std::string("\xf7", 1)},
      {"duplicate map key",
       cbor::map(2) + cbor::integer(1) + cbor::integer(1) + cbor::integer(1) + cbor::integer(2)},
      {"array of 100000 items declared", cbor::head(4, 100000) + std::string(10, '\x00')},
      {"trailing bytes", cbor::integer(1) + "x"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    EXPECT_FALSE(core::cbor::parse(test_case.input));
  }
  // A real 1 MB byte string is read only when the limits allow it; the sign-in
  // code caps its inputs long before.
  const std::string big = cbor::head(2, 1 << 20) + std::string(1 << 20, 'a');
  // The head is the same as in the declared-only case above, but here the 1048576 bytes really
  // follow it.
  EXPECT_EQ(core::cbor::parse(big)->bytes.size(), 1u << 20);
}

}  // namespace
