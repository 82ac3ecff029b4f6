#include "id_hash.h"

#include <chrono>
#include <random>

namespace pelmor {

HashKey draw_hash_key() {
  HashKey key;
  try {
    std::random_device device;
    auto draw = [&] { return std::uint64_t{device()} << 32 | device(); };
    key.k0 = draw();
    key.k1 = draw();
  } catch (...) {
    // No random source: the clock and an address still differ from run to run.
    static int here;
    key.k0 = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    key.k1 = reinterpret_cast<std::uintptr_t>(&here) * 0x9E3779B97F4A7C15ull;
  }
  return key;
}

}  // namespace pelmor
