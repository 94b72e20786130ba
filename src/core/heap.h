// The agent works in bursts (an update carrying thousands of packages, a
// reconciliation pass, a log collection) between long idle times. The C
// allocator keeps the pages such a burst freed inside its heaps, so an idle
// agent would hold the memory of its largest burst; releaseFreedHeap() hands
// them back to the system.
//
// Thread-safe. Costs a walk over the allocator's free lists (about 2 ms after
// freeing a few megabytes, 0.1 ms when there is little to hand back): call it
// after a burst, not inside one.
#pragma once

namespace halvora {

void releaseFreedHeap();

}  // namespace halvora
