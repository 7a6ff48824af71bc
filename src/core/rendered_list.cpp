/*
 * Appends rows to one comma-joined string and records where each starts, so a page is cut out as a
 * view that lasts until the text changes.
 */
#include "core/rendered_list.hpp"

#include <algorithm>

namespace core {

void RenderedList::add(std::string_view row) {
  if (!starts_.empty()) text_.push_back(',');
  starts_.push_back(text_.size());
  text_.append(row);
}

std::string_view RenderedList::rows(std::size_t offset, std::size_t count) const {
  if (offset >= starts_.size() || count == 0) return {};
  const std::size_t end = std::min(starts_.size() - offset, count) + offset;
  // With rows a, bb, c the starts are 0, 2, 5; rows(0, 2) stops at 5 - 1 = 4, giving "a,bb".
  const std::size_t stop = end == starts_.size() ? text_.size() : starts_[end] - 1;
  return std::string_view(text_).substr(starts_[offset], stop - starts_[offset]);
}

std::size_t RenderedList::bytes() const {
  return text_.capacity() + starts_.capacity() * sizeof(std::size_t);
}

void RenderedList::shrink() {
  text_.shrink_to_fit();
  starts_.shrink_to_fit();
}

}  // namespace core
