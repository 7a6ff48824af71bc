// The allocator of header fields: blocks kept per thread and handed out again.
#include "core/http/fields.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace detail = core::http::detail;

TEST(FieldBlocks, AFreedBlockServesTheNextOfItsSizeOnly) {
  void* first = detail::take_field_block(40);
  detail::give_field_block(first, 40);
  // 33 to 48 bytes share a size; 60 bytes do not.
  void* other_size = detail::take_field_block(60);
  EXPECT_NE(other_size, first);
  void* again = detail::take_field_block(48);
  EXPECT_EQ(again, first);
  detail::give_field_block(again, 48);
  detail::give_field_block(other_size, 60);

  // Large blocks are not kept, and each block is whole: writing all of it is
  // caught by the address sanitizer otherwise.
  void* large = detail::take_field_block(4096);
  std::memset(large, 1, 4096);
  detail::give_field_block(large, 4096);
  void* small = detail::take_field_block(48);
  std::memset(small, 1, 48);
  detail::give_field_block(small, 48);
}

TEST(FieldBlocks, FieldsMadeOnOneThreadCanEndOnAnother) {
  // A request's fields are parsed on a connection's thread and may be freed on
  // the blocking pool; each thread keeps what it frees, and frees it at its end.
  std::vector<core::http::Fields> made(64);
  std::thread maker([&made] {
    for (std::size_t i = 0; i < made.size(); ++i) {
      made[i].insert("x-name-" + std::to_string(i), std::string(i * 5, 'v'));
      made[i].insert(boost::beast::http::field::content_type, "text/plain");
    }
  });
  maker.join();
  std::thread ender([&made] {
    for (auto& fields : made) fields.clear();
  });
  ender.join();
  for (std::size_t i = 0; i < made.size(); ++i) {
    made[i].insert("x-again", std::to_string(i));
    EXPECT_EQ(made[i]["x-again"], std::to_string(i));
  }
}

}  // namespace
