#include "core/heap.h"

#include <malloc.h>

namespace halvora {

void releaseFreedHeap() {
  // 0: no slack is kept at the top of the heap either.
  ::malloc_trim(0);
}

}  // namespace halvora
