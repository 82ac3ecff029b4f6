/*
 * Both helpers raise InvariantError instead of returning, matching their [[noreturn]]
 * declarations.
 */
#include "invariant.h"

#include "text.h"

namespace pelmor {

void invariant_failed(std::string_view text) { throw InvariantError(std::string(text)); }

void index_out_of_bounds(std::size_t index, std::size_t len) {
  throw InvariantError(cat("index out of bounds: the len is ", len, " but the index is ", index));
}

}  // namespace pelmor
