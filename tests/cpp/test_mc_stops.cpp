// Long multicriteria searches ask their poll before each departure pass (the bounds of max_slower, the passes of
// both engines' profiles and frontier rows), between the rounds of a pass, and before each stop the oracle scans,
// and stop at whichever asking answers true: Ctrl-C reaches them through that poll.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/pool.h"
#include "core/routers/exhaustive.h"
#include "core/routers/mcraptor/products.h"
#include "core/routers/mctbtr/products.h"
#include "mc_fixtures.h"

namespace pelmor {
namespace mc_stops_tests {

using testing::mc_query;
using testing::McBuilder;
using testing::McFixture;
using testing::McPoint;

std::vector<McPoint> points(const McFixture& f, const std::vector<Journey>& journeys) {
  std::vector<McPoint> out;
  for (const Journey& j : journeys) out.push_back({j.departure, j.arrival, testing::journey_grams(f, j), j.rides()});
  return testing::sorted(out);
}

// O -> A -> D on two lines every ten minutes, and a direct O -> D ride: three passes from O reach D.
McFixture three_passes() {
  McBuilder b(3);
  const auto oa = b.pattern({0, 1}), ad = b.pattern({1, 2}), od = b.pattern({0, 2});
  for (std::uint32_t k = 0; k < 3; ++k) {
    b.ride(oa, 600 * k + 100, 600 * k + 200, 1000.0f, 10.0);
    b.ride(ad, 600 * k + 300, 600 * k + 400, 1000.0f, 10.0);
  }
  b.ride(od, 100, 900, 3000.0f, 5.0);
  return b.build();
}

TEST(McSearchStops, EveryPassAsksThePollAndAnyAnswerStops) {
  const McFixture f = three_passes();
  const TransitQuery q = mc_query(f, 0, 2, 0);
  const std::vector<std::uint32_t> passes = {1300, 700, 100};
  const McNetwork net = mc_network(f.view, f.tt, f.fp, f.geo, f.factors);
  const McTbtrEngine engine = new_mctbtr_engine(f.tt, f.fp, f.geo, f.factors, f.today, f.yesterday);
  const std::uint32_t destination[] = {2};
  const McFrontierPlan raptor_plan = mcraptor_frontier_plan(f.view, f.tt, f.fp, f.geo, f.factors, destination, {},
                                                            false, 1, 1800, 0.125, 600u, {});
  const McTbtrFrontierPlan tbtr_plan = mctbtr_frontier_plan(engine, destination, {}, false, 1, 1800, 0.125, 600u, {});
  McTbtrWorkspace workspace;
  const StopSeconds seeds[] = {{0, 0}}, targets[] = {{2, 0}};

  struct Case {
    std::string name;
    std::function<std::size_t(const StopPoll&)> run;  // the number of results
    std::size_t asks;                                 // how often a poll that never stops is asked
  } cases[] = {
      // McRAPTOR: each pass, then before its rounds 2 and 3 (round 3 boards nothing). McTBTR: each pass, then before
      // its rounds 2 to 5 (max_transfers 4: it runs them all). max_slower adds a bound search per pass first.
      {"McRAPTOR profile",
       [&](const StopPoll& poll) {
         McRaptorContext context;
         return mcraptor_profile(net, context, q, passes, 0.125, 0, std::nullopt, {}, std::nullopt, {}, poll).size();
       },
       9},
      {"McRAPTOR profile with max_slower (bounds first)",
       [&](const StopPoll& poll) {
         McRaptorContext context;
         return mcraptor_profile(net, context, q, passes, 0.125, 0, std::nullopt, {}, 600u, {}, poll).size();
       },
       12},
      {"McTBTR profile", [&](const StopPoll& poll) { return mctbtr_profile(engine, q, passes, 0.125, {}, {}, poll).size(); },
       15},
      {"McTBTR profile with max_slower",
       [&](const StopPoll& poll) { return mctbtr_profile(engine, q, passes, 0.125, 600u, {}, poll).size(); }, 18},
      // Frontier rows from 0:00 over 30 minutes: three passes at O, and the window's last second (whose McRAPTOR
      // pass boards nothing: no round 2).
      {"McRAPTOR frontier row",
       [&](const StopPoll& poll) { return mcraptor_frontier_row(raptor_plan, q, poll).cells.at(0).size(); }, 14},
      {"McTBTR frontier row",
       [&](const StopPoll& poll) { return mctbtr_frontier_row(tbtr_plan, workspace, q, poll).cells.at(0).size(); },
       24},
      // Round 1 scans O; round 2 scans O and A (D has nothing to board).
      {"oracle",
       [&](const StopPoll& poll) {
         return exhaustive_pareto_set(f.view, f.tt, f.fp, f.geo, f.factors, 100, seeds, targets, 1, poll).size();
       },
       3},
  };
  for (const Case& c : cases) {
    const std::size_t results = c.run({});
    ASSERT_GT(results, 0u) << c.name;
    std::size_t asks = 0;
    EXPECT_EQ(c.run([&] { return ++asks, false; }), results) << c.name;
    EXPECT_EQ(asks, c.asks) << c.name;
    for (std::size_t stop_at = 1; stop_at <= c.asks; ++stop_at) {
      std::size_t asked = 0;
      EXPECT_THROW(c.run([&] { return ++asked == stop_at; }), Stopped) << c.name << ", stopped at ask " << stop_at;
      EXPECT_EQ(asked, stop_at) << c.name;
    }
    // Stopped part-way, the workspaces answer the next call in full.
    EXPECT_EQ(c.run({}), results) << c.name;
  }
}

// A Python signal handler that the poll runs may query the same engine on the same thread, mid-call: the inner call
// must not clear the workspace the outer one keeps its labels in across passes.
TEST(McSearchStops, AQueryInsideThePollLeavesTheOuterOneWhole) {
  const McFixture f = three_passes();
  const TransitQuery q = mc_query(f, 0, 2, 0);
  const std::vector<std::uint32_t> passes = {1300, 700, 100};
  const McTbtrEngine engine = new_mctbtr_engine(f.tt, f.fp, f.geo, f.factors, f.today, f.yesterday);
  const std::uint32_t early[] = {150};
  const TransitQuery from_a = mc_query(f, 1, 2, 0);
  const std::vector<Journey> outer = mctbtr_profile(engine, q, passes, 0.125, {});
  const std::vector<Journey> inner = mctbtr_profile(engine, from_a, early, 0.125, {});
  ASSERT_EQ(outer.size(), 4u);  // the direct ride and a change from each pass
  ASSERT_EQ(inner.size(), 1u);
  std::size_t nested = 0;
  const std::vector<Journey> got = mctbtr_profile(engine, q, passes, 0.125, {}, {}, [&] {
    ++nested;
    EXPECT_EQ(points(f, mctbtr_profile(engine, from_a, early, 0.125, {})), points(f, inner));
    return false;
  });
  EXPECT_EQ(nested, 15u);  // three passes of five rounds
  EXPECT_EQ(points(f, got), points(f, outer));
  // The thread's own workspace serves the next call again.
  EXPECT_EQ(points(f, mctbtr_profile(engine, q, passes, 0.125, {})), points(f, outer));
}

}  // namespace mc_stops_tests
}  // namespace pelmor
