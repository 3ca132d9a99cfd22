/*
 * Implements returnFreeMemory with glibc's malloc_trim(0), leaving no padding.
 */
#include "platform/FreeMemory.h"

#include <malloc.h>

namespace platform {

void returnFreeMemory()
{
    malloc_trim(0);
}

} // namespace platform
