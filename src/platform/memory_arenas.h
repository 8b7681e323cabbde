// The allocator's per-thread arenas. glibc gives busy threads arenas of their own (up to eight
// per core) and keeps the memory freed in each: with some forty threads that is tens of MB held
// free. Bounding them keeps resident memory flat.
#pragma once

namespace orvanta::platform {

// Limits the allocator to `arenas` arenas unless MALLOC_ARENA_MAX in the environment already
// names a limit. Call first in main, before other threads start.
void bound_memory_arenas(int arenas);

}  // namespace orvanta::platform
