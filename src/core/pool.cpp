#include "pool.h"

namespace pelmor {

tbb::task_arena& pool() {
  static tbb::task_arena arena;  // initialised lazily by its first execute()
  return arena;
}

}  // namespace pelmor
