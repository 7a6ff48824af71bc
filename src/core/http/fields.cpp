#include "core/http/fields.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace core::http::detail {

namespace {

// Blocks are kept by size in steps of 16 bytes up to 384, at most 32 of each
// size per thread (at most 200 KiB a thread); larger ones go to malloc.
constexpr std::size_t kStep = 16;
constexpr std::size_t kSizes = 24;
constexpr unsigned kKept = 32;

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer a kept block is poisoned until it is handed out
// again, so that a field used after its message is gone is still caught.
void hide(void* block, std::size_t bytes) {
  ASAN_POISON_MEMORY_REGION(block, bytes);
}
void show(void* block, std::size_t bytes) {
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
}
#else
void hide(void*, std::size_t) {}
void show(void*, std::size_t) {}
#endif

struct FreeBlock {
  FreeBlock* next;
};

struct Shelf {
  FreeBlock* top;
  unsigned count;
};

// Zero-initialised and trivially destructible: reaching them costs no check.
thread_local Shelf shelves[kSizes];
thread_local bool closed;

// Frees the thread's kept blocks when the thread ends; blocks given back after
// that go to malloc.
struct Sweeper {
  Sweeper() = default;
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;
  ~Sweeper() {
    closed = true;
    for (std::size_t size = 0; size < kSizes; ++size) {
      while (FreeBlock* block = shelves[size].top) {
        show(block, (size + 1) * kStep);
        shelves[size].top = block->next;
        ::operator delete(block, (size + 1) * kStep);
      }
      shelves[size].count = 0;
    }
  }
  void arm() {}
};
thread_local Sweeper sweeper;

std::size_t shelf_of(std::size_t bytes) {
  return bytes == 0 ? 0 : (bytes - 1) / kStep;
}

}  // namespace

void* take_field_block(std::size_t bytes) {
  const std::size_t size = shelf_of(bytes);
  if (size >= kSizes) return ::operator new(bytes);
  Shelf& shelf = shelves[size];
  if (FreeBlock* block = shelf.top) {
    show(block, (size + 1) * kStep);
    shelf.top = block->next;
    --shelf.count;
    return block;
  }
  return ::operator new((size + 1) * kStep);
}

void give_field_block(void* block, std::size_t bytes) noexcept {
  const std::size_t size = shelf_of(bytes);
  if (size >= kSizes) {
    ::operator delete(block, bytes);
    return;
  }
  Shelf& shelf = shelves[size];
  if (closed || shelf.count >= kKept) {
    ::operator delete(block, (size + 1) * kStep);
    return;
  }
  sweeper.arm();  // registers the sweep at the thread's end, once
  auto* free_block = static_cast<FreeBlock*>(block);
  free_block->next = shelf.top;
  shelf.top = free_block;
  ++shelf.count;
  hide(block, (size + 1) * kStep);
}

}  // namespace core::http::detail
