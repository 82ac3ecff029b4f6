// The products of the trip-based multicriteria engine: profile and frontier matrix against the round-based ones
// (max_slower included), least-emissions costs, and the statistics line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>
#include <sstream>
#include <span>
#include <string>
#include <vector>

#include "core/routers/mcraptor/products.h"
#include "core/routers/mctbtr/products.h"
#include "core/routers/raptor/matrices.h"
#include "mc_fixtures.h"

namespace pelmor {
namespace mctbtr_products_tests {

using testing::journey_grams;
using testing::mc_query;
using testing::McBuilder;
using testing::McFixture;
using testing::McPoint;

using Points = std::vector<McPoint>;
using Cells = std::vector<Points>;

// Builds a fresh trip-based engine from the fixture's timetable, footpaths, geometry, factors and
// both service days, so each test can compare it with the round-based routers fed the same
// fixture.
McTbtrEngine engine_of(const McFixture& f) {
  return new_mctbtr_engine(f.tt, f.fp, f.geo, f.factors, f.today, f.yesterday);
}

// Reduces each journey to departure, arrival, grams and ride count, then sorts, so two engines
// that emit the same journeys in a different order still compare equal.
Points points_of(const McFixture& f, const std::vector<Journey>& journeys) {
  Points out;
  for (const Journey& j : journeys) out.push_back({j.departure, j.arrival, journey_grams(f, j), j.rides()});
  return testing::sorted(out);
}

// Keeps the cell order of one matrix row and sorts only within each cell, so a comparison still
// catches a journey that lands in the wrong slot.
Cells cells_of(const McFixture& f, const std::vector<std::vector<Journey>>& row) {
  Cells out;
  for (const auto& cell : row) out.push_back(points_of(f, cell));
  return out;
}

// H3 on the trip-based products: the bound is max(earliest, floor) + max_slower.
TEST(McTbtrProducts, H3MaxSlower) {
  // Stops are named O, S and D, numbered 0, 1 and 2.
  enum : std::uint32_t { O, S, D };
  McBuilder b(3);
  const auto os = b.pattern({O, S}), sd = b.pattern({S, D});
  // Each pattern has a dirty early trip and a clean late one. The fifth argument is a ride's
  // grams, as the expected points show: 100 + 100 = 200 for the dirty pair and 1 + 1 = 2 for the
  // clean pair.
  b.ride(os, 0, 100, 1000.0f, 100.0);
  b.ride(os, 1000, 1100, 1000.0f, 1.0);
  b.ride(sd, 200, 1000, 1000.0f, 100.0);
  b.ride(sd, 1110, 1150, 1000.0f, 1.0);
  const McFixture f = b.build();
  const McTbtrEngine engine = engine_of(f);
  const auto q = mc_query(f, O, D, 0);
  const std::uint32_t departures[] = {0};
  // Dirty journey: 0 to 100 on O→S, then 200 to 1000 on S→D. Clean journey: 1000 to 1100, then
  // 1110 to 1150. Both take two rides.
  const Points expected{{0, 1000, 200.0, 2}, {0, 1150, 2.0, 2}};
  // The earliest arrival is 1000. A max_slower of 300 bounds arrivals at 1300, so the clean
  // arrival at 1150 stays.
  EXPECT_EQ(points_of(f, mctbtr_profile(engine, q, departures, 25.0, 300)), expected);
  // 1000 + 150 = 1150 equals the clean arrival, which is still kept, so the bound is inclusive.
  EXPECT_EQ(points_of(f, mctbtr_profile(engine, q, departures, 0.125, 150)), expected);
  // 1000 + 149 = 1149 falls below 1150, so only the dirty journey is left.
  EXPECT_EQ(points_of(f, mctbtr_profile(engine, q, departures, 0.125, 149)), (Points{{0, 1000, 200.0, 2}}));
  const TransitQuery queries[] = {q};
  const std::uint32_t destinations[] = {D};
  // The arguments are queries, destination stops, egress, point mode, slot count, window, bucket
  // and max_slower. One slot at D with window 1 gives the same two points as the profile.
  EXPECT_EQ(cells_of(f, mctbtr_frontier_matrix(engine, queries, destinations, {}, false, 1, 1, 25.0, 300).at(0)),
            Cells{expected});
}

TEST(McTbtrProducts, FrontierRepeatsAndInvariants) {
  McBuilder b(3);
  b.ride(b.pattern({0, 1}), 10, 20, 1000.0f, 1.0);
  b.ride(b.pattern({1, 2}), 30, 40, 1000.0f, 1.0);
  const McFixture f = b.build();
  const McTbtrEngine engine = engine_of(f);
  auto q = mc_query(f, 0, 2, 0);
  const TransitQuery queries[] = {q};
  // Stop 2 appears twice and stop 0 is the origin itself. A repeated stop gets an identical cell,
  // and the origin gets an empty one.
  const std::uint32_t destinations[] = {2, 1, 2, 0};
  // With the 60 s window, the journeys are reported departing at 10, the first ride's time, and
  // not at the query time 0.
  const Points to2{{10, 40, 2.0, 2}}, to1{{10, 20, 1.0, 1}};
  EXPECT_EQ(cells_of(f, mctbtr_frontier_matrix(engine, queries, destinations, {}, false, 4, 60, 0.125, {}).at(0)),
            (Cells{to2, to1, to2, {}}));
  // Point mode: point 0 is 5 s from stop 2, point 1 is 9 s from stop 1 and 1 s from stop 2.
  const std::vector<std::vector<SlotEgress>> egress{{}, {{1, 9, 0.0}}, {{0, 5, 0.0}, {1, 1, 0.0}}};
  // Point 0 is reached only through stop 2: 40 + 5 = 45 with two rides. Point 1 through stop 1
  // arrives at 20 + 9 = 29 with 1 gram and one ride. Through stop 2 it arrives at 41 with 2 grams
  // and two rides, which is worse on every criterion, so it drops out. Window 1 reports departure
  // 0.
  EXPECT_EQ(cells_of(f, mctbtr_frontier_matrix(engine, queries, {}, egress, true, 2, 1, 0.125, {}).at(0)),
            (Cells{{{0, 45, 2.0, 2}}, {{0, 29, 1.0, 1}}}));
  // Four destination stops against a slot count of two throws.
  EXPECT_THROW(mctbtr_frontier_matrix(engine, queries, destinations, {}, false, 2, 60, 0.125, {}), InvariantError);
  // A point-mode egress table with a single entry, for a three-stop network, throws as well.
  EXPECT_THROW(mctbtr_frontier_matrix(engine, queries, {}, {{}}, true, 1, 60, 0.125, {}), InvariantError);
  // No access stop: empty cells.
  q.access.clear();
  const TransitQuery empty[] = {q};
  EXPECT_EQ(cells_of(f, mctbtr_frontier_matrix(engine, empty, destinations, {}, false, 4, 60, 0.125, {}).at(0)),
            (Cells{{}, {}, {}, {}}));
}

// The frontier of the trip-based engine is the round-based one at bucket 0.125, one departure or a window, with or
// without max_slower, negative factors included; the profile likewise.
TEST(McTbtrProducts, DifferentialAgainstMcRaptor) {
  // Counts the non-empty cells over every run. The final check then fails if the random fixtures
  // mostly reach nothing, which would make the equality checks pass vacuously.
  std::uint32_t reached = 0;
  for (std::uint32_t seed = 0; seed < 150; ++seed) {
    std::mt19937 rng(2000 + seed);
    // Every fourth seed draws negative factors.
    const bool negative = seed % 4 == 0;
    const McFixture f = testing::random_mc_fixture(rng, negative);
    const McTbtrEngine engine = engine_of(f);
    const auto from = static_cast<std::uint32_t>(rng() % 8);
    const auto mt = static_cast<std::uint8_t>(rng() % 5);
    // The departure falls on a whole minute within the first hour, 0 to 3540 s, and max_slower
    // below ranges over 0 to 1140 s in minute steps.
    const std::uint32_t departure = (rng() % 60) * 60;
    const std::uint32_t slower = 60 * static_cast<std::uint32_t>(rng() % 20);
    // Stop 3 is listed twice, so repeated destinations are compared as well.
    const std::vector<std::uint32_t> destinations{0, 1, 2, 3, 4, 5, 6, 7, 3};
    const auto q = mc_query(f, from, 0, departure, mt);
    const TransitQuery queries[] = {q};
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " from " << from << " max_slower " << slower);
    // Each pairing of a single departure with an 1800 s window, and of no bound with a drawn
    // max_slower, is checked.
    for (std::uint32_t window : {1u, 1800u})
      for (std::optional<std::uint32_t> ms : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{slower}}) {
        const Cells tb = cells_of(f, mctbtr_frontier_matrix(engine, queries, destinations, {}, false, 9, window,
                                                            0.125, ms).at(0));
        const Cells mc = cells_of(f, mcraptor_frontier_matrix(f.view, f.tt, f.fp, f.geo, f.factors, queries,
                                                              destinations, {}, false, 9, window, 0.125, ms).at(0));
        EXPECT_EQ(tb, mc) << "window " << window << " bounded " << ms.has_value();
        for (const Points& cell : tb) reached += !cell.empty();
      }
    // Profile departures come from the timetable over an 1800 s window starting at the query
    // departure.
    const auto passes = departure_passes(f.tt, q, 1800);
    auto pq = q;
    // The profile's only target is a seed-chosen stop reached with zero egress time.
    pq.egress = {{static_cast<std::uint32_t>(seed % 8), 0}};
    EXPECT_EQ(points_of(f, mctbtr_profile(engine, pq, passes, 0.125, slower)),
              points_of(f, mcraptor_profile(f.view, f.tt, f.fp, f.geo, f.factors, pq, passes, 0.125, 0, {}, {},
                                            slower)));
  }
  // At most 150 × 4 × 9 = 5400 cells are checked, and more than 400 of them must be reached.
  EXPECT_GT(reached, 400u);
}

// Prints six cost fields to 17 significant digits, which is enough to tell any two doubles apart.
// Comparing the text therefore compares those fields exactly. The fare is not printed.
std::string costs_text(const std::vector<JourneyCosts>& row) {
  std::ostringstream out;
  out.precision(17);
  for (const JourneyCosts& c : row)
    out << c.to << ' ' << c.emissions << ' ' << c.travel_time << ' ' << c.rides << ' ' << c.transit_distance << ' '
        << c.walk_distance << ';';
  return out.str();
}

// A matrix leaves out the labels that cannot reach any slot in the rides left, and the trips boarded where no later
// stop can: a few slots out of every stop, at any bucket, over one departure or a window, in stop and point mode, give
// the same journeys (legs and tie winners included) as the engine that bounds no rides, and at bucket 0.125 the
// round-based frontier; the least-emissions rows to those stops, with and without a budget, the same costs.
TEST(McTbtrProducts, MatricesLeaveOutWhatReachesNoSlot) {
  std::uint32_t rows = 0, pruned = 0, reached = 0;
  std::uint32_t least_rows = 0, least_pruned = 0, least_reached = 0;
  // These workspaces are reused across every seed and configuration, so any state a row leaves
  // behind would show up as a mismatch.
  McTbtrWorkspace with_space, without_space;
  for (std::uint32_t seed = 0; seed < 200; ++seed) {
    std::mt19937 rng(8000 + seed);
    const McFixture f = testing::random_mc_fixture(rng, seed % 4 == 0);
    const McTbtrEngine with = engine_of(f);
    McTbtrEngine without = engine_of(f);
    // The same engine with ride bounding switched off gives the reference answers.
    without.ride_bound = false;
    std::vector<std::uint32_t> destinations;
    // One or two destination stops, which may coincide.
    for (std::uint32_t n = 1 + rng() % 2; n > 0; --n) destinations.push_back(static_cast<std::uint32_t>(rng() % 8));
    // Point mode: each destination stop is a point's only stop, a minute or none away.
    std::vector<std::vector<SlotEgress>> egress(8);
    // Slot j is attached to its stop with 0 or 60 s of egress. When both destinations share a
    // stop, that stop lists two slots.
    for (std::uint32_t j = 0; j < destinations.size(); ++j)
      egress[destinations[j]].push_back({j, rng() % 2 ? 60u : 0u, 0.0});
    auto q = mc_query(f, static_cast<std::uint32_t>(rng() % 8), 0, (rng() % 60) * 60,
                      static_cast<std::uint8_t>(rng() % 4));
    q.egress.clear();  // as the matrices ask: the slots are the only destinations
    const auto slots = static_cast<std::uint32_t>(destinations.size());
    for (const bool point_mode : {false, true})
      for (const double bucket : {0.125, 25.0})
        for (const std::uint32_t window : {1u, 1800u}) {
          SCOPED_TRACE(::testing::Message() << "seed " << seed << " point mode " << point_mode << " bucket "
                                            << bucket << " window " << window);
          // Stop mode names the slots by the destination stops. Point mode passes no stops and
          // reaches the slots only through the egress table.
          const std::span<const std::uint32_t> stops = point_mode ? std::span<const std::uint32_t>{} : destinations;
          const McTbtrFrontierPlan a = mctbtr_frontier_plan(with, stops, egress, point_mode, slots, window, bucket,
                                                            {}, {});
          const McTbtrFrontierPlan b = mctbtr_frontier_plan(without, stops, egress, point_mode, slots, window,
                                                            bucket, {}, {});
          const McTbtrFrontierRow found = mctbtr_frontier_row(a, with_space, q);
          const McTbtrFrontierRow want = mctbtr_frontier_row(b, without_space, q);
          EXPECT_EQ(found.cells, want.cells);
          // Only at bucket 0.125 is the round-based frontier the reference. At bucket 25 the
          // bounded and unbounded engines are compared with each other alone.
          if (bucket == 0.125) {
            const TransitQuery queries[] = {q};
            EXPECT_EQ(cells_of(f, found.cells),
                      cells_of(f, mcraptor_frontier_matrix(f.view, f.tt, f.fp, f.geo, f.factors, queries, stops,
                                                           egress, point_mode, slots, window, bucket, {}).at(0)));
          }
          ++rows;
          // A row counts as pruned when bounding enqueued fewer segments or offered fewer closure
          // points than the reference run.
          pruned += found.stats.segments_enqueued < want.stats.segments_enqueued ||
                    found.stats.closure_points_offered < want.stats.closure_points_offered;
          for (const auto& cell : found.cells) reached += !cell.empty();
        }
    CostInputs inputs;
    inputs.trip_geometry = &f.geo;
    inputs.factors = f.factors;
    // The travel-time budget ranges from 300 to 2040 s in minute steps.
    const std::uint32_t budget = 300 + 60 * static_cast<std::uint32_t>(rng() % 30);
    for (const std::optional<std::uint32_t> limit : {std::optional<std::uint32_t>{}, std::optional{budget}})
      for (const double bucket : {0.125, 25.0})
        for (const std::uint32_t window : {1u, 1800u}) {
          SCOPED_TRACE(::testing::Message() << "seed " << seed << " least emissions, budget " << limit.has_value()
                                            << " bucket " << bucket << " window " << window);
          const auto a = mctbtr_least_emissions_plan(with, inputs, destinations, window, limit, bucket, {});
          const auto b = mctbtr_least_emissions_plan(without, inputs, destinations, window, limit, bucket, {});
          const auto found = mctbtr_least_emissions_row(a, with_space, q);
          EXPECT_EQ(costs_text(found), costs_text(mctbtr_least_emissions_row(b, without_space, q)));
          // The work left out, from the runs the rows make.
          const auto departures = departure_passes(f.tt, q, window);
          // Reruns the engine directly with least-emissions settings built from the plan, because
          // the row returns only costs. The size of the segment list measures the work done.
          auto segments = [&](const McTbtrLeastEmissionsPlan& plan, McTbtrWorkspace& space) {
            std::vector<LeastEmissionsSlot> cells(plan.slots.count);
            McTbtrLeastEmissions least{limit ? 1 : 0, limit.value_or(0), plan.slots.stop_slots, &cells,
                                       plan.rides_to_slots, plan.rides_ahead};
            McTbtrStats stats;
            return run_mctbtr(*plan.engine, space, q, departures, bucket, {}, least, {}, stats, false)
                .segments.size();
          };
          ++least_rows;
          least_pruned += segments(a, with_space) < segments(b, without_space);
          // Only slots reached by at least one ride count as reached, so origin-only answers are
          // excluded.
          for (const JourneyCosts& c : found) least_reached += c.rides > 0;
        }
  }
  // Ride bounding must cut work in over a quarter of frontier rows and over an eighth of
  // least-emissions rows, with enough slots reached in each that the comparisons mean something.
  EXPECT_GT(pruned, rows / 4);
  EXPECT_GT(reached, rows / 4);
  EXPECT_GT(least_pruned, least_rows / 8);
  EXPECT_GT(least_reached, least_rows / 4);
}

// Single-origin calls on one engine share its workspace: each must see nothing of the calls before it, whether
// the next call keeps the round count (a reset) or changes it (a fresh workspace).
TEST(McTbtrProducts, CallsInARowOnOneEngineMatchMcRaptor) {
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    std::mt19937 rng(5000 + seed);
    const McFixture f = testing::random_mc_fixture(rng, seed % 4 == 0);
    // Every call in this loop goes through this one engine, and so through its shared workspace.
    const McTbtrEngine engine = engine_of(f);
    const std::uint32_t departure = (rng() % 60) * 60;
    for (std::uint32_t call = 0; call < 12; ++call) {
      const auto from = static_cast<std::uint32_t>(rng() % 8), to = static_cast<std::uint32_t>(rng() % 8);
      // The first eight calls share one value of the last query argument. The last four draw it at
      // random, which exercises the fresh-workspace path described above.
      const auto mt = static_cast<std::uint8_t>(call < 8 ? 3 : rng() % 5);
      const auto q = mc_query(f, from, to, departure, mt);
      const std::uint32_t dep[] = {departure};
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " call " << call);
      EXPECT_EQ(points_of(f, mctbtr_profile(engine, q, dep, 0.125, {})),
                points_of(f, mcraptor_profile(f.view, f.tt, f.fp, f.geo, f.factors, q, dep, 0.125, 0, {}, {}, {})));
    }
  }
}

TEST(McTbtrProducts, LeastEmissionsCosts) {
  // 0 -> 1 dirty and fast or clean and slow; a footpath 1 -> 2 of 30 s and 42 m.
  McBuilder b(3);
  const auto p = b.pattern({0, 1});
  // The dirty ride runs 10 to 100 with 50 grams. The clean ride runs 20 to 400 with 5 grams. Both
  // cover 1000 m.
  b.ride(p, 10, 100, 1000.0f, 50.0);
  b.ride(p, 20, 400, 1000.0f, 5.0);
  b.footpath(1, 2, 30);
  McFixture f = b.build();
  // Replaces the builder's footpaths with ones built from an edge row, so the 1 → 2 walk carries
  // its 42 m distance.
  f.fp = transfers_from_edges(3, std::vector<TransferRow>{{1, 2, 30, 42.0}}).value();
  const McTbtrEngine engine = engine_of(f);
  const TransitQuery queries[] = {mc_query(f, 0, 2, 0)};
  CostInputs inputs;
  inputs.trip_geometry = &f.geo;
  inputs.factors = f.factors;
  const std::uint32_t destinations[] = {2, 0, 1, 2};
  // The arguments after the destinations are window 1, no budget and bucket 0.125. Destination 2
  // is stop 2, reached by walking from stop 1.
  const auto rows = mctbtr_least_emissions_matrix(engine, inputs, queries, destinations, 1, {}, 0.125);
  ASSERT_EQ(rows.at(0).size(), 4u);
  const JourneyCosts& walked = rows[0][0];
  EXPECT_EQ(walked.to, 2u);
  EXPECT_EQ(walked.emissions, 5.0);
  // The clean ride arrives at 400 and the 30 s walk ends at 430, measured from the query departure
  // 0.
  EXPECT_EQ(walked.travel_time, 430u);
  EXPECT_EQ(walked.rides, 1u);
  EXPECT_EQ(walked.transit_distance, 1000.0);
  EXPECT_EQ(walked.walk_distance, 42.0);
  EXPECT_TRUE(std::isnan(walked.fare));
  EXPECT_EQ(rows[0][3].travel_time, walked.travel_time);  // the repeat is a copy
  EXPECT_EQ(rows[0][3].to, 2u);
  const JourneyCosts& origin = rows[0][1];  // reached at access only
  EXPECT_EQ(origin.rides, 0u);
  EXPECT_EQ(origin.emissions, 0.0);
  EXPECT_EQ(origin.travel_time, 0u);
  EXPECT_EQ(origin.transit_distance, 0.0);
  // Within a budget of 200 s only the dirty ride counts.
  const auto budgeted = mctbtr_least_emissions_matrix(engine, inputs, queries, destinations, 1, 200, 0.125);
  EXPECT_EQ(budgeted.at(0).at(2).emissions, 50.0);
  EXPECT_EQ(budgeted[0][2].travel_time, 100u);
  EXPECT_EQ(budgeted[0][0].emissions, 50.0);
}

// A null value unsets the variable. Any other value is set, even an empty one. The variable is
// cleared afterwards so that later tests start without it.
std::string captured_report(const McTbtrStats& stats, const char* value) {
  if (value)
    setenv("PELMOR_MCTBTR_PROF", value, 1);
  else
    unsetenv("PELMOR_MCTBTR_PROF");
  ::testing::internal::CaptureStderr();
  report_mctbtr_stats(stats, "frontier_matrix", mctbtr_profiling_from_env());
  std::string out = ::testing::internal::GetCapturedStderr();
  unsetenv("PELMOR_MCTBTR_PROF");
  return out;
}

TEST(McTbtrStats, LineAndEnvironment) {
  McTbtrStats s;
  s.closure_edge_records_loaded = 3;
  // Histograms have nine buckets, indices 0 to 8.
  s.closure_bag_reject_depth_histogram[8] = 2;
  s.closure_bag_length_histogram[0] = 1;
  // Each duration prints in whole milliseconds, rounded down.
  s.direct_scan_ms = 1999999;
  s.closure_ms = 3000000;
  s.expand_ms = 4999999;
  s.walk_board_ms = 2000000;
  const std::string line =
      "MCTBTR-STATS frontier_matrix closure_edge_records_loaded=3 closure_label_edge_relaxations=0 "
      "closure_points_offered=0 closure_points_live=0 closure_points_batch_evicted=0 closure_source_batches=0 "
      "closure_target_admissions=0 walk_boards_recorded=0 segments_enqueued=0 segments_cancelled_pending=0 "
      "segments_skipped_cancelled=0 segments_scanned_live=0 suffix_context_evaluations=0 closure_bag_calls=0 "
      "closure_bag_rejections=0 closure_bag_reject_entries_examined=0 closure_mtf_front_rejections=0 "
      "closure_mtf_swaps=0 closure_mtf_swap_distance=0 closure_bag_reject_depth_histogram=0,0,0,0,0,0,0,0,2 "
      "closure_bag_admit_entries_examined=0 closure_bag_retain_entries_examined=0 "
      "closure_bag_length_histogram=1,0,0,0,0,0,0,0,0 direct_scan_ms=1 closure_ms=3 expand_ms=4 walk_board_ms=2\n";
  EXPECT_EQ(format_mctbtr_stats(s, "frontier_matrix"), line);
  // An empty value and "1" both turn the line on. Only an unset variable turns it off.
  EXPECT_EQ(captured_report(s, ""), line);
  EXPECT_EQ(captured_report(s, "1"), line);
  EXPECT_EQ(captured_report(s, nullptr), "");
  // Only a value that is UTF-8 asks for the line: not a stray byte, an overlong form or an encoded surrogate.
  EXPECT_EQ(captured_report(s, "\xc3\xa9"), line);
  EXPECT_EQ(captured_report(s, "\xf4\x8f\xbf\xbf"), line);
  for (const char* value : {"\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"})
    EXPECT_EQ(captured_report(s, value), "") << value;

  McTbtrStats total;
  // Merging adds each counter and each histogram bucket, so two merges of s double every value.
  merge_mctbtr_stats(total, s);
  merge_mctbtr_stats(total, s);
  EXPECT_EQ(total.closure_edge_records_loaded, 6u);
  EXPECT_EQ(total.closure_bag_reject_depth_histogram[8], 4u);
  // The counters are unsigned 64-bit and the sum wraps modulo 2^64: the largest value plus 2 gives
  // 1.
  total.segments_enqueued = ~0ull;
  McTbtrStats one;
  one.segments_enqueued = 2;
  merge_mctbtr_stats(total, one);
  EXPECT_EQ(total.segments_enqueued, 1u);  // wraps

  // Counted closure inserts: a front rejection, a rejection by the third entry, an admission that scanned five
  // entries and removed from two.
  McTbtrStats c;
  // The first field is the number of entries examined. The two rejections sum to 1 + 3 = 4, and
  // the admission contributes 5 to the admit total.
  count_closure_insert(c, false, {1, 0, 4});
  count_closure_insert(c, false, {3, 0, 40});
  count_closure_insert(c, true, {5, 2, 5});
  EXPECT_EQ(c.closure_bag_calls, 3u);
  EXPECT_EQ(c.closure_bag_rejections, 2u);
  EXPECT_EQ(c.closure_bag_reject_entries_examined, 4u);
  // A rejection at depth 1 is a front rejection. The depth-3 rejection counts one swap at distance
  // 3 − 1 = 2.
  EXPECT_EQ(c.closure_mtf_front_rejections, 1u);
  EXPECT_EQ(c.closure_mtf_swaps, 1u);
  EXPECT_EQ(c.closure_mtf_swap_distance, 2u);
  // A rejection at depth d lands in bucket d − 1, so depths 1 and 3 fill buckets 0 and 2.
  EXPECT_EQ(c.closure_bag_reject_depth_histogram, (std::array<std::uint64_t, 9>{1, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(c.closure_bag_length_histogram, (std::array<std::uint64_t, 9>{0, 0, 0, 1, 1, 0, 0, 1, 0}));
  EXPECT_EQ(c.closure_bag_admit_entries_examined, 5u);
  // The admission's second field, 2, becomes the retain count.
  EXPECT_EQ(c.closure_bag_retain_entries_examined, 2u);
}

// The frontier matrix reports once, zero origins included; the operation counters move only under OPS.
TEST(McTbtrStats, FrontierMatrixReports) {
  McBuilder b(3);
  b.ride(b.pattern({0, 1}), 10, 20, 1000.0f, 1.0);
  b.footpath(1, 2, 5);
  const McFixture f = b.build();
  const McTbtrEngine engine = engine_of(f);
  // An empty value turns reporting on, and the environment is read afresh at each call below.
  setenv("PELMOR_MCTBTR_PROF", "", 1);
  ::testing::internal::CaptureStderr();
  // With no queries and zero slots, the matrix still prints exactly one line, of all-zero stats.
  mctbtr_frontier_matrix(engine, {}, {}, {}, false, 0, 60, 0.125, {}, mctbtr_profiling_from_env());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), format_mctbtr_stats({}, "frontier_matrix"));
  const TransitQuery queries[] = {mc_query(f, 0, 2, 0)};
  const std::uint32_t destinations[] = {2};
  for (bool ops : {false, true}) {
    // The operation variable is honoured even with a byte that is not UTF-8 and would fail as a
    // value of the profiling variable.
    if (ops) setenv("PELMOR_MCTBTR_PROF_OPS", "\xff", 1);
    ::testing::internal::CaptureStderr();
    mctbtr_frontier_matrix(engine, queries, destinations, {}, false, 1, 1, 0.125, {}, mctbtr_profiling_from_env());
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find(" closure_target_admissions=1 "), std::string::npos) << line;
    // The single target admission is counted either way. Bag calls rise above zero only once the
    // operation variable is set.
    EXPECT_NE(line.find(ops ? " closure_bag_calls=1 " : " closure_bag_calls=0 "), std::string::npos) << line;
  }
  // Both variables are removed before the profile check and at the end, so later tests see
  // neither.
  unsetenv("PELMOR_MCTBTR_PROF_OPS");
  // The profile never prints.
  ::testing::internal::CaptureStderr();
  const std::uint32_t departures[] = {0};
  // Profiling is on here, but the profile still writes nothing to stderr.
  mctbtr_profile(engine, queries[0], departures, 0.125, {}, mctbtr_profiling_from_env());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  unsetenv("PELMOR_MCTBTR_PROF");
}

}  // namespace mctbtr_products_tests
}  // namespace pelmor
