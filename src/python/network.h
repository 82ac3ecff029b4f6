// The network value that a TransportNetwork instance owns.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "../core/transfers.h"

namespace pelmor {

struct Network {
  Transfers transfers;  // installed footpaths
  std::uint64_t streets_bytes_read = 0;
};

}  // namespace pelmor
