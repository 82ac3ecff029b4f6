#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/routers/tbtr/matrix.h"
#include "tbtr_helpers.h"

namespace tbtr_matrix_tests {

using namespace pelmor;
using namespace pelmor::testing;

namespace {

std::uint32_t view_departure(const TbtrEngine& e, std::uint32_t entry, std::uint32_t position) {
  const DayView& v = e.view();
  return e.timetable().trip_stop_times(v.entry_trips[entry])[position].departure - v.row_shifts[v.entry_rows[entry]];
}
std::uint32_t view_arrival(const TbtrEngine& e, std::uint32_t entry, std::uint32_t position) {
  const DayView& v = e.view();
  return e.timetable().trip_stop_times(v.entry_trips[entry])[position].arrival - v.row_shifts[v.entry_rows[entry]];
}
std::uint32_t stop_of(const TbtrEngine& e, std::uint32_t entry, std::uint32_t position) {
  const DayView& v = e.view();
  return e.timetable().pattern_stops_of(v.row_patterns[v.entry_rows[entry]])[position];
}
std::optional<std::uint32_t> walk_seconds(const TbtrEngine& e, std::uint32_t from, std::uint32_t to) {
  for (const Transfer& t : e.transfers().from(from))
    if (t.to == to) return t.duration;
  return std::nullopt;
}

// Walks the winner of (stop, slot) back to the origin as a journey and checks that it can be travelled: every
// ride boards no earlier than the traveller is there, footpaths exist, the journey takes `slot` rides and arrives
// at the recorded time. Returns the journey's departure, or a description of the first fault.
struct Walk {
  std::uint32_t departure = 0;
  std::string fault;
};

Walk walk_winner(const TbtrEngine& e, const QueryScratch& sc, std::uint32_t stop, std::uint32_t slot) {
  const TbtrLabel& w = sc.winner(stop, slot);
  const std::uint32_t arrival = sc.arrival(stop, slot);
  auto fault = [&](const std::string& what) { return Walk{0, what + " at stop " + std::to_string(stop)}; };
  if (w.kind == TbtrLabelKind::Unreached) return fault("unreached winner");
  if (w.kind == TbtrLabelKind::Origin) {
    if (slot != 0) return fault("origin outside slot 0");
    if (std::uint64_t{w.departure} + w.access_seconds != arrival) return fault("access time");
    return {w.departure, ""};
  }
  std::uint32_t g = w.segment, position = w.alight_position, here = stop;
  if (w.kind == TbtrLabelKind::Footpath) {
    auto d = walk_seconds(e, w.from_stop, stop);
    if (!d) return fault("missing footpath");
    if (view_arrival(e, sc.segments[g].entry, position) + *d != arrival) return fault("footpath time");
    here = w.from_stop;
  } else if (view_arrival(e, sc.segments[g].entry, position) != arrival) {
    return fault("ride time");
  }
  std::uint32_t rides = 0;
  for (;;) {
    const TripSegment& x = sc.segments[g];
    if (stop_of(e, x.entry, position) != here) return fault("alighting stop");
    if (x.board_position >= position) return fault("ride goes backwards");
    ++rides;
    const std::uint32_t boarded = stop_of(e, x.entry, x.board_position);
    std::uint32_t left, ready;
    if (x.kind == SegmentKind::Seed) {
      left = x.stop;
      ready = x.departure + x.access_seconds;
    } else {
      left = stop_of(e, sc.segments[x.parent_segment].entry, x.parent_position);
      ready = view_arrival(e, sc.segments[x.parent_segment].entry, x.parent_position);
    }
    if (left != boarded) {
      auto d = walk_seconds(e, left, boarded);
      if (!d || x.kind == SegmentKind::Seed) return fault("boarding away from the stop left");
      ready += *d;
    }
    if (view_departure(e, x.entry, x.board_position) < ready) return fault("boarding before being there");
    if (x.kind == SegmentKind::Seed) {
      if (rides != slot) return fault("ride count");
      return {x.departure, ""};
    }
    here = left;
    position = x.parent_position;
    g = x.parent_segment;
  }
}

}  // namespace

// On random networks (footpaths closed or not), one origin after another on one reused scratch, several
// departures each in descending order: the best slot of every stop is the reference's earliest arrival, every
// winner walks back to a journey that can be travelled, and a reused scratch (also one left by another network)
// gives what a fresh one gives.
TEST(TbtrMatrixRow, WinnersAreTravellableEarliestJourneys) {
  std::mt19937 rng(4242);
  std::optional<QueryScratch> slot;  // kept across networks too: a slot of another engine is replaced
  for (int net = 0; net < 80; ++net) {
    const std::uint32_t stops = 6 + rng() % 9;
    RandomCase c = random_case(rng, stops, 3 + rng() % 8, /*closed=*/net % 2 == 0);
    TbtrEngine engine = build_day_engine(c.tt, c.fp, c.today, c.yesterday);
    for (int origin = 0; origin < 6; ++origin) {
      std::vector<StopSeconds> access{{static_cast<std::uint32_t>(rng() % stops), 0}};
      if (rng() % 3 == 0)
        access.push_back({static_cast<std::uint32_t>(rng() % stops), static_cast<std::uint32_t>(rng() % 600)});
      const auto max_transfers = static_cast<std::uint8_t>(rng() % 4);
      QueryScratch& sc = prepare_query_scratch(slot, engine, max_transfers);
      ASSERT_EQ(sc.rounds, max_transfers + 1u);
      std::uint32_t departure = 4000 + rng() % 5000;
      for (int pass = 0; pass < 3; ++pass, departure -= 1 + rng() % 900) {
        tbtr_matrix_row(engine, departure, access, sc);
        const auto expected = reference_arrivals(c.tt, c.fp, c.today, c.yesterday, departure, access, max_transfers);
        for (std::uint32_t s = 0; s < stops; ++s) {
          std::uint32_t best = kUnreached;
          for (std::uint32_t k = 0; k <= sc.rounds; ++k) {
            const std::uint32_t a = sc.arrival(s, k);
            best = std::min(best, a);
            if (a == kUnreached) continue;
            Walk w = walk_winner(engine, sc, s, k);
            ASSERT_EQ(w.fault, "") << "net " << net << " origin " << origin << " pass " << pass << " slot " << k;
            // Later passes' journeys may stand; none leaves before the current departure.
            ASSERT_GE(w.departure, departure);
          }
          ASSERT_EQ(best, expected[s]) << "net " << net << " origin " << origin << " pass " << pass << " stop " << s;
        }
        if (pass == 0) {
          // A fresh scratch gives the same tables and the same winners' keys.
          QueryScratch fresh = new_query_scratch(engine, max_transfers);
          tbtr_matrix_row(engine, departure, access, fresh);
          ASSERT_EQ(fresh.round_arrivals, sc.round_arrivals);
          ASSERT_EQ(fresh.best_by_rides, sc.best_by_rides);
          // Nothing of the last origin is left: no queued slot, no lowered boarding, no winner where none won.
          ASSERT_EQ(fresh.queued_segment, sc.queued_segment);
          ASSERT_EQ(fresh.first_reached, sc.first_reached);
          ASSERT_EQ(std::memcmp(fresh.winners.data(), sc.winners.data(), sc.winners.size() * sizeof(TbtrLabel)), 0);
          for (std::uint32_t s = 0; s < stops; ++s)
            for (std::uint32_t k = 0; k <= sc.rounds; ++k) {
              if (sc.arrival(s, k) == kUnreached) continue;
              std::vector<CanonicalToken> a, b;
              ASSERT_EQ(tbtr_canonical_key(engine, sc, s, k, a), tbtr_canonical_key(engine, fresh, s, k, b));
              ASSERT_EQ(a, b);
            }
        }
      }
    }
  }
}

namespace {

// Runs one row and returns the key of the winner of (stop, slot), after its departure.
struct Key {
  std::uint32_t departure;
  std::vector<CanonicalToken> tokens;
  friend bool operator==(const Key&, const Key&) = default;
};

Key key_of(const TbtrEngine& e, const QueryScratch& sc, std::uint32_t stop, std::uint32_t slot) {
  Key k;
  k.departure = tbtr_canonical_key(e, sc, stop, slot, k.tokens);
  return k;
}

std::uint32_t trip_departing(const Timetable& tt, std::uint32_t stop_time) {
  for (std::uint32_t t = 0; t < tt.trip_count(); ++t)
    if (tt.trip_stop_times(t)[0].departure == stop_time) return t;
  ADD_FAILURE() << "no trip departs at " << stop_time;
  return 0;
}

}  // namespace

TEST(TbtrMatrixRow, EqualArrivalsGoToTheSmallerTrip) {
  // Stops O=0, X=1, D=2. A direct trip O->D and a trip O->X->D reach D at 08:30. Whichever pattern comes first,
  // the ride on the smaller timetable trip wins.
  for (bool direct_first : {true, false}) {
    NetPlan net;
    net.stops = 3;
    std::vector<std::uint32_t> direct{0, 2}, via{0, 1, 2};
    net.patterns = direct_first ? std::vector{direct, via} : std::vector{via, direct};
    const std::uint32_t pd = direct_first ? 0 : 1, pv = 1 - pd;
    net.trips = {{pd, passes({hms(8, 0), hms(8, 30)})},
                 {pv, passes({hms(8, 5), hms(8, 15), hms(8, 30)})}};
    Timetable tt = make_timetable(net);
    Transfers none = Transfers::empty(3);
    TbtrEngine engine = build_day_engine(tt, none, {true}, {});
    QueryScratch sc = new_query_scratch(engine, 0);
    const StopSeconds origin[] = {{0, 0}};
    tbtr_matrix_row(engine, hms(8, 0), origin, sc);
    ASSERT_EQ(sc.arrival(2, 1), hms(8, 30));
    const std::uint32_t winner = direct_first ? trip_departing(tt, hms(8, 0)) : trip_departing(tt, hms(8, 5));
    const std::uint16_t board = 0, alight = direct_first ? 1 : 2;
    EXPECT_EQ(key_of(engine, sc, 2, 1),
              (Key{hms(8, 0), {TransitToken{winner, 0, board, alight}, AccessToken{0, 0}}}))
        << direct_first;
  }
}

TEST(TbtrMatrixRow, RideBeatsFootpathAtTheSameTime) {
  // Trip r1 reaches A at 08:10 and walks 5 minutes to D; trip r2 reaches D at 08:15. Both one ride.
  for (bool walk_first : {true, false}) {
    NetPlan net;
    net.stops = 3;  // O=0, A=1, D=2
    std::vector<std::uint32_t> to_a{0, 1}, to_d{0, 2};
    net.patterns = walk_first ? std::vector{to_a, to_d} : std::vector{to_d, to_a};
    const std::uint32_t pa = walk_first ? 0 : 1, pd = 1 - pa;
    net.trips = {{pa, passes({hms(8, 0), hms(8, 10)})},
                 {pd, passes({hms(8, 1), hms(8, 15)})}};
    Timetable tt = make_timetable(net);
    Transfers fp = footpaths(3, {{1, 2, 300, 400.0}});
    TbtrEngine engine = build_day_engine(tt, fp, {true}, {});
    QueryScratch sc = new_query_scratch(engine, 0);
    const StopSeconds origin[] = {{0, 0}};
    tbtr_matrix_row(engine, hms(8, 0), origin, sc);
    ASSERT_EQ(sc.arrival(2, 1), hms(8, 15));
    EXPECT_EQ(sc.winner(2, 1).kind, TbtrLabelKind::Ride) << walk_first;
    EXPECT_EQ(key_of(engine, sc, 2, 1),
              (Key{hms(8, 0), {TransitToken{trip_departing(tt, hms(8, 1)), 0, 0, 1}, AccessToken{0, 0}}}));
  }
}

TEST(TbtrMatrixRow, LaterDepartureKeepsItsWinner) {
  // Two direct trips O->D arrive together at 08:30: the one leaving at 08:00 has the smaller index, but after a
  // pass from 08:05 the pass from 08:00 does not take D over.
  NetPlan net;
  net.stops = 2;
  net.patterns = {{0, 1}, {0, 1}};
  net.trips = {{0, passes({hms(8, 0), hms(8, 30)})},
               {1, passes({hms(8, 5), hms(8, 30)})}};
  Timetable tt = make_timetable(net);
  Transfers none = Transfers::empty(2);
  TbtrEngine engine = build_day_engine(tt, none, {true}, {});
  const StopSeconds origin[] = {{0, 0}};
  QueryScratch sc = new_query_scratch(engine, 2);
  tbtr_matrix_row(engine, hms(8, 5), origin, sc);
  const Key later = key_of(engine, sc, 1, 1);
  EXPECT_EQ(later, (Key{hms(8, 5), {TransitToken{1, 0, 0, 1}, AccessToken{0, 0}}}));
  tbtr_matrix_row(engine, hms(8, 0), origin, sc);
  EXPECT_EQ(key_of(engine, sc, 1, 1), later);
  EXPECT_EQ(key_of(engine, sc, 0, 0), (Key{hms(8, 0), {AccessToken{0, 0}}}));
  // On its own the 08:00 pass takes the smaller trip.
  reset_query_scratch(sc, engine);
  tbtr_matrix_row(engine, hms(8, 0), origin, sc);
  EXPECT_EQ(key_of(engine, sc, 1, 1), (Key{hms(8, 0), {TransitToken{0, 0, 0, 1}, AccessToken{0, 0}}}));
}

TEST(TbtrMatrixRow, AccessEntries) {
  NetPlan net;
  net.stops = 2;
  net.patterns = {{0, 1}};
  net.trips = {{0, passes({hms(8, 10), hms(8, 30)})}};
  Timetable tt = make_timetable(net);
  Transfers none = Transfers::empty(2);
  TbtrEngine engine = build_day_engine(tt, none, {true}, {});
  QueryScratch sc = new_query_scratch(engine, 0);
  const StopSeconds access[] = {{0, 300}, {0, 120}, {0, 120}};
  tbtr_matrix_row(engine, hms(8, 0), access, sc);
  EXPECT_EQ(sc.arrival(0, 0), hms(8, 2));
  EXPECT_EQ(key_of(engine, sc, 0, 0), (Key{hms(8, 0), {AccessToken{0, 120}}}));
  // The trip was boarded from one of the access entries; the earliest-ready one holds the boarding.
  EXPECT_EQ(key_of(engine, sc, 1, 1), (Key{hms(8, 0), {TransitToken{0, 0, 0, 1}, AccessToken{0, 120}}}));
  EXPECT_EQ(sc.best_by_rides, (std::vector<std::uint32_t>{hms(8, 2), hms(8, 30)}));
}

TEST(TbtrMatrixRow, TwoChangesOntoOneTrip) {
  // Stops O=0, B=1, C=2, D=3, E=4. p: O->C (08:12), q: O->B (08:09), r: O->B (08:09, a later trip index than q's
  // when `r_first` is false), z: B (08:10) -> C (08:15) -> D (08:30). In round 1 z is first queued from p at C
  // and then rewritten to board at B; at B q and r tie on ready time and the smaller trip wins.
  NetPlan net;
  net.stops = 4;
  net.patterns = {{0, 2}, {0, 1}, {0, 1}, {1, 2, 3}};
  net.trips = {
      {0, passes({hms(8, 0), hms(8, 12)})},
      {1, passes({hms(8, 1), hms(8, 9)})},
      {2, passes({hms(8, 2), hms(8, 9)})},
      {3, passes({hms(8, 10), hms(8, 15), hms(8, 30)})},
  };
  Timetable tt = make_timetable(net);
  Transfers none = Transfers::empty(4);
  TbtrEngine engine = build_day_engine(tt, none, {true}, {});
  QueryScratch sc = new_query_scratch(engine, 1);
  const StopSeconds origin[] = {{0, 0}};
  tbtr_matrix_row(engine, hms(8, 0), origin, sc);
  ASSERT_EQ(sc.arrival(3, 2), hms(8, 30));
  EXPECT_EQ(key_of(engine, sc, 3, 2), (Key{hms(8, 0),
                                           {TransitToken{3, 0, 0, 2}, TransitToken{1, 0, 0, 1}, AccessToken{0, 0}}}));
  // C is reached sooner by p alone.
  EXPECT_EQ(sc.arrival(2, 1), hms(8, 12));
  EXPECT_EQ(sc.arrival(2, 2), kUnreached);

  // With q arriving at B a minute later, r is ready first and takes the boarding despite its larger index.
  NetPlan later_q = net;
  later_q.trips[1] = {1, passes({hms(8, 1), hms(8, 10)})};
  Timetable t2 = make_timetable(later_q);
  TbtrEngine e2 = build_day_engine(t2, none, {true}, {});
  QueryScratch s2 = new_query_scratch(e2, 1);
  tbtr_matrix_row(e2, hms(8, 0), origin, s2);
  EXPECT_EQ(key_of(e2, s2, 3, 2), (Key{hms(8, 0),
                                       {TransitToken{3, 0, 0, 2}, TransitToken{2, 0, 0, 1}, AccessToken{0, 0}}}));
}

TEST(TbtrMatrixRow, FootpathTiesGoToTheSmallerChain) {
  // O=0, A=1, B=2, D=3. r1 reaches A at 08:10 and walks 5 minutes to D; r2 reaches B at 08:12 and walks 3. At D
  // both footpaths arrive at 08:15 in slot 1; the chain whose footpath leaves the smaller stop wins either way.
  for (bool a_first : {true, false}) {
    NetPlan net;
    net.stops = 4;
    std::vector<std::uint32_t> to_a{0, 1}, to_b{0, 2};
    net.patterns = a_first ? std::vector{to_a, to_b} : std::vector{to_b, to_a};
    const std::uint32_t pa = a_first ? 0 : 1, pb = 1 - pa;
    net.trips = {{pa, passes({hms(8, 0), hms(8, 10)})},
                 {pb, passes({hms(8, 0), hms(8, 12)})}};
    Timetable tt = make_timetable(net);
    Transfers fp = footpaths(4, {{1, 3, 300, 400.0}, {2, 3, 180, 250.0}});
    TbtrEngine engine = build_day_engine(tt, fp, {true}, {});
    QueryScratch sc = new_query_scratch(engine, 0);
    const StopSeconds origin[] = {{0, 0}};
    tbtr_matrix_row(engine, hms(8, 0), origin, sc);
    ASSERT_EQ(sc.arrival(3, 1), hms(8, 15));
    EXPECT_EQ(key_of(engine, sc, 3, 1),
              (Key{hms(8, 0), {TransferToken{1, 3, 300}, TransitToken{pa, 0, 0, 1}, AccessToken{0, 0}}}))
        << a_first;
    const TbtrLabel& w = sc.winner(3, 1);
    EXPECT_EQ(w.kind, TbtrLabelKind::Footpath);
    EXPECT_EQ(w.from_stop, 1u);
  }
}

}  // namespace tbtr_matrix_tests
