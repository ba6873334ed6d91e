#pragma once
// Handing the allocator's free memory back to the system.
//
// The initialisation builds the records through many short-lived lists (per-vertex and
// per-element adjacency vectors, copies of the scene) and frees them once the records exist.
// glibc keeps such memory in its heaps, and the large blocks allocated afterwards (the
// device buffers, the contact lists) are mapped separately and never reuse it, so the
// process would keep that memory resident for its whole life (about 60 MB for a 300 x 300
// cloth) without any use for it.

namespace qrl {

/// Returns the free pages of every malloc heap to the system (glibc's malloc_trim; nothing
/// with another C library). Live allocations are untouched; it costs one walk of the heaps.
void release_free_heap();

}  // namespace qrl
