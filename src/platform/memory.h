// Gives the process's free heap memory back to the system.
#pragma once

namespace orvanta::platform {

// Returns the heap memory the allocator holds free (its arenas' unused pages) to the system, as
// after a large request whose buffers are gone. Thread-safe; costs about a millisecond per
// hundred megabytes held.
void release_free_memory();

}  // namespace orvanta::platform
