#pragma once

namespace platform {

// Gives the memory the allocator holds free back to the system. After a large buffer has gone, the
// allocator may keep the pieces it was grown from; the next large request would come on top of them.
void returnFreeMemory();

} // namespace platform
