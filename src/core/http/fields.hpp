#pragma once
// The header fields of requests and answers. Beast keeps each field in a block
// of its own, allocated when the field is added and freed with its message: a
// dozen blocks per request, each a trip through malloc and free. The allocator
// here keeps a few freed blocks of each size on every thread, for the fields of
// the next message.
#include <cstddef>
#include <limits>
#include <new>

#include <boost/beast/http/fields.hpp>

namespace core::http {

namespace detail {
void* take_field_block(std::size_t bytes);
void give_field_block(void* block, std::size_t bytes) noexcept;
}  // namespace detail

template <class T>
struct FieldAllocator {
  using value_type = T;

  FieldAllocator() noexcept = default;
  template <class U>
  FieldAllocator(const FieldAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
      throw std::bad_array_new_length();
    }
    return static_cast<T*>(detail::take_field_block(count * sizeof(T)));
  }
  void deallocate(T* block, std::size_t count) noexcept {
    detail::give_field_block(block, count * sizeof(T));
  }

  template <class U>
  bool operator==(const FieldAllocator<U>&) const noexcept {
    return true;
  }
};

using Fields = boost::beast::http::basic_fields<FieldAllocator<char>>;

}  // namespace core::http
