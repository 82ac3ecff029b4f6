// The final walk of the door-to-door travel times: arrivals at stops become arrivals at their coordinates.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "python/points.h"

using namespace pelmor;
using namespace pelmor::py;

namespace {

using Row = std::vector<std::optional<std::uint32_t>>;

TEST(RelaxFinalWalk, ReadsTheArrivalsBeforeAnyWalkAndSkipsOverflows) {
  // 0: no coordinate, keeps its arrival. 1: walks from 0 (+30) and from itself (+50). 2: walks from 1 only, which
  // must read 1's arrival before its own walk (no chaining). 3: an empty list, so unreached although reached.
  // 4: its only walk overflows; 5: its walk would land exactly on 4294967295; 6: walks from an unreached stop.
  Row arrivals{100, 120, std::nullopt, 500, 4294967290u, 4294967285u, 7};
  StopLinks links{std::nullopt,
                  std::vector<StopSeconds>{{1, 50}, {0, 30}},
                  std::vector<StopSeconds>{{1, 5}},
                  std::vector<StopSeconds>{},
                  std::vector<StopSeconds>{{4, 10}},
                  std::vector<StopSeconds>{{5, 10}, {4, 4}},
                  std::vector<StopSeconds>{{2, 0}}};
  relax_final_walk(arrivals, links);
  EXPECT_EQ(arrivals, (Row{100, 130, 125, std::nullopt, std::nullopt, 4294967294u, std::nullopt}));
}

TEST(RelaxFinalWalk, AStopWalkingToItselfAddsItsWalk) {
  Row arrivals{1000};
  relax_final_walk(arrivals, StopLinks{std::vector<StopSeconds>{{0, 30}}});
  EXPECT_EQ(arrivals, (Row{1030}));
}

}  // namespace
