#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// The rows of a list rendered once, in the list's order, and kept joined by
// commas: the rows of a page at any offset are then one stretch of bytes, which
// an answer copies instead of rendering them again.
class RenderedList {
 public:
  void add(std::string_view row);
  std::size_t size() const { return starts_.size(); }
  // Rows [offset, offset + count) joined by commas; empty past the end.
  std::string_view rows(std::size_t offset, std::size_t count) const;
  // What the list holds, in bytes.
  std::size_t bytes() const;
  // Drops the spare capacity left by adding.
  void shrink();

 private:
  std::string text_;                 // every row, joined by commas
  std::vector<std::size_t> starts_;  // where each row begins in `text_`
};

}  // namespace core
