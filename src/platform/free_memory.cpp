#include "platform/free_memory.h"

#include <malloc.h>

namespace brevant::platform {

void returnFreeMemory() {
  // glibc keeps the top of each arena and the free chunks inside it; this releases both
  // (whole free pages inside the heap are handed back with madvise).
  (void)::malloc_trim(0);
}

}  // namespace brevant::platform
