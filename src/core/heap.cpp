#include "core/heap.h"

#include <malloc.h>

// Under a sanitizer the process allocates through the sanitizer's own
// allocator; the C library's heap is then never set up, and trimming it from
// several threads at once sets it up concurrently (a crash under
// ThreadSanitizer, seen in CI). There is nothing of ours in it to hand back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HALVORA_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define HALVORA_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace halvora {

void releaseFreedHeap() {
#ifndef HALVORA_SANITIZER_ALLOCATOR
  // 0: no slack is kept at the top of the heap either.
  ::malloc_trim(0);
#endif
}

}  // namespace halvora
