#include "core/heap.h"

#include <malloc.h>

namespace halvora {

void releaseFreedHeap() {
  // 0: keep no slack at the top of the heap either; the next burst is minutes away.
  ::malloc_trim(0);
}

}  // namespace halvora
