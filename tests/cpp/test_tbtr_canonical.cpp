// The trip-based row's winners against the labels of a plain round-based search written here: for every
// (stop, number of rides) the same time and the same chain key, on random networks with closed footpaths.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/routers/tbtr/matrix.h"
#include "tbtr_helpers.h"

namespace tbtr_canonical_tests {

using namespace pelmor;
using namespace pelmor::testing;

namespace {

// A round-based search over all stop times: per round and stop the arrival with exactly that many rides where it
// beats fewer rides, and a back-pointer label; equal arrivals go to the later departure, then the smaller key.
class RoundSearch {
 public:
  // Members initialise in declaration order, so n_ is set before arrivals_ is sized from it, and
  // best_ copies the all-unreached arrivals_; both hold rounds + 1 slots per stop, one round after
  // another.
  RoundSearch(const Timetable& tt, const Transfers& fp, const std::vector<bool>& today,
              const std::vector<bool>& yesterday, std::uint32_t rounds)
      : tt_(tt), fp_(fp), today_(today), yesterday_(yesterday), rounds_(rounds), n_(tt.stop_count),
        arrivals_((rounds + 1) * n_, kUnreached), best_(arrivals_), labels_((rounds + 1) * n_) {}

  std::uint32_t arrival(std::uint32_t k, std::uint32_t s) const { return arrivals_[k * n_ + s]; }

  // Follows back-pointers from (k, s) to the origin, appending one token per leg, last leg first,
  // and returns the departure stored in the Origin label. A footpath stays in round k; a ride
  // steps to round k - 1 at the stop at its board position.
  std::uint32_t key(std::uint32_t k, std::uint32_t s, std::vector<CanonicalToken>& out) const {
    for (;;) {
      const Label& l = labels_[k * n_ + s];
      switch (l.kind) {
        case Kind::Origin:
          out.push_back(AccessToken{s, l.seconds});
          return l.departure;
        case Kind::Footpath:
          out.push_back(TransferToken{l.from, s, l.seconds});
          s = l.from;
          break;
        case Kind::Ride:
          out.push_back(TransitToken{l.trip, l.shift, l.board, l.alight});
          s = tt_.pattern_stops_of(tt_.trip_patterns[l.trip])[l.board];
          --k;
          break;
        case Kind::None:
          ADD_FAILURE() << "walked an empty label";
          return 0;
      }
    }
  }

  // Round 0 holds the access arrivals. Round k rescans the patterns at stops improved in round k -
  // 1, then walks one footpath from each stop that this round's rides improved, so footpaths never
  // chain within a round. The search ends when no stop improves or rounds_ rounds are done.
  void run(std::uint32_t departure, const std::vector<StopSeconds>& access) {
    std::vector<std::uint32_t> marked;
    std::vector<char> is_marked(n_, 0);
    auto mark = [&](std::uint32_t s) {
      if (!is_marked[s]) is_marked[s] = 1, marked.push_back(s);
    };
    for (const auto& a : access) {
      // Summed in 64 bits so that a huge access time cannot wrap to an early arrival; anything at
      // or past kUnreached is dropped.
      const std::uint64_t t = std::uint64_t{departure} + a.seconds;
      if (t >= kUnreached) continue;
      Label l{Kind::Origin};
      l.departure = departure;
      l.seconds = a.seconds;
      if (offer(0, a.stop, static_cast<std::uint32_t>(t), l, {AccessToken{a.stop, a.seconds}}, departure)) mark(a.stop);
    }
    // With no service active yesterday, the boarding search on yesterday's trips is skipped
    // entirely.
    const bool any_yesterday = std::find(yesterday_.begin(), yesterday_.end(), true) != yesterday_.end();
    for (std::uint32_t k = 1; k <= rounds_ && !marked.empty(); ++k) {
      std::vector<std::uint32_t> queue;
      // 65535 marks a pattern not yet queued; from[p] keeps the earliest position of any marked
      // stop, so the scan starts where boarding first became possible.
      std::vector<std::uint32_t> from(tt_.pattern_count(), 65535);
      for (std::uint32_t s : marked) {
        // Cleared here so that this round's own improvements can mark the stop again for the next
        // round.
        is_marked[s] = 0;
        for (const PatternStop& ps : tt_.patterns_at(s)) {
          if (from[ps.pattern] == 65535) queue.push_back(ps.pattern);
          from[ps.pattern] = std::min<std::uint32_t>(from[ps.pattern], ps.position);
        }
      }
      marked.clear();
      for (std::uint32_t p : queue) {
        const auto stops = tt_.pattern_stops_of(p);
        struct Held {
          std::uint32_t trip = kUnreached, board = 0;
        } held[2];
        for (std::uint32_t i = from[p]; i < stops.size(); ++i) {
          const std::uint32_t s = stops[i];
          for (std::uint32_t d = 0; d < 2; ++d) {
            if (held[d].trip == kUnreached) continue;
            // Yesterday's times are moved back by kDay; a raw time below the shift clamps to 0.
            const std::uint32_t shift = d * kDay, raw = tt_.trip_stop_times(held[d].trip)[i].arrival;
            const std::uint32_t a = raw < shift ? 0 : raw - shift;
            Label l{Kind::Ride};
            l.trip = held[d].trip;
            l.shift = shift;
            l.board = static_cast<std::uint16_t>(held[d].board);
            l.alight = static_cast<std::uint16_t>(i);
            std::vector<CanonicalToken> own{TransitToken{l.trip, shift, l.board, l.alight}};
            // The boarding slot's key from one round earlier is appended after this ride's token,
            // giving the candidate's full chain and the departure used to break ties.
            const std::uint32_t dep = key(k - 1, stops[held[d].board], own);
            if (offer(k, s, a, l, own, dep)) mark(s);
          }
          const std::uint32_t r = arrival(k - 1, s);
          // Boarding needs an arrival with k - 1 rides, and nothing can be boarded at the last
          // stop.
          if (i + 1 == stops.size() || r == kUnreached) continue;
          for (std::uint32_t d = 0; d < 2; ++d) {
            // For yesterday's trips the ready time moves a kDay forward into their clock; the
            // 64-bit sum cannot wrap.
            const std::uint64_t ready = std::uint64_t{r} + d * kDay;
            if (d == 1 && (!any_yesterday || ready > kUnreached)) continue;
            const auto& flags = d == 0 ? today_ : yesterday_;
            // If the held trip already leaves before ready, any trip caught here leaves later, so
            // by the ordering noted below it could not replace the held one, and the scan is
            // skipped.
            if (held[d].trip != kUnreached && tt_.trip_stop_times(held[d].trip)[i].departure < ready) continue;
            std::uint32_t found = kUnreached;
            // Takes the first trip in pattern order that leaves at or after ready and whose
            // service is active on that day's flags.
            for (std::uint32_t t = tt_.first_trip(p); t < tt_.first_trip(p) + tt_.trips_in(p); ++t)
              if (tt_.trip_stop_times(t)[i].departure >= ready && service_active(flags, tt_.trip_services[t])) {
                found = t;
                break;
              }
            if (found == kUnreached) continue;
            // A trip earlier in the pattern's order never arrives later downstream.
            if (held[d].trip == kUnreached || found < held[d].trip) held[d] = {found, i};
          }
        }
      }
      // Arrivals are copied before walking: offering footpaths appends to marked and changes
      // arrivals, which would invalidate the loop and let walks start from walks.
      std::vector<std::pair<std::uint32_t, std::uint32_t>> walked;
      for (std::uint32_t s : marked) walked.emplace_back(s, arrival(k, s));
      for (auto [s, t] : walked)
        for (const Transfer& f : fp_.from(s)) {
          const std::uint64_t a = std::uint64_t{t} + f.duration;
          if (a >= kUnreached) continue;
          Label l{Kind::Footpath};
          l.from = s;
          l.seconds = f.duration;
          std::vector<CanonicalToken> own{TransferToken{s, f.to, f.duration}};
          const std::uint32_t dep = key(k, s, own);
          if (offer(k, f.to, static_cast<std::uint32_t>(a), l, own, dep)) mark(f.to);
        }
    }
  }

 private:
  enum class Kind { None, Origin, Ride, Footpath };
  // A back-pointer: Origin uses departure and seconds, Ride uses trip, shift, board and alight,
  // and Footpath uses from and seconds.
  struct Label {
    Kind kind = Kind::None;
    std::uint32_t departure = 0, seconds = 0;  // Origin; seconds is the duration of a footpath
    std::uint32_t trip = 0, shift = 0;
    std::uint16_t board = 0, alight = 0;
    std::uint32_t from = 0;
  };

  // A candidate label with its key; true when it took the label.
  bool offer(std::uint32_t k, std::uint32_t s, std::uint32_t a, const Label& l,
             const std::vector<CanonicalToken>& candidate, std::uint32_t departure) {
    // An arrival earlier than any with at most k rides takes the slot and lowers best_ for every
    // round from k up, so a later round records only arrivals that beat fewer rides.
    if (a < best_[k * n_ + s]) {
      arrivals_[k * n_ + s] = a;
      for (std::uint32_t j = k; j <= rounds_; ++j) best_[j * n_ + s] = std::min(best_[j * n_ + s], a);
      labels_[k * n_ + s] = l;
      return true;
    }
    // Otherwise only an equal arrival already held in this round competes. For example, a round-2
    // offer at 08:20 after round 1 reached 08:20 meets an unreached arrivals_[2] and is refused.
    // On a tie the held chain is rebuilt, and the candidate wins when compare_token_slices returns
    // true.
    if (a == kUnreached || a != arrivals_[k * n_ + s]) return false;
    std::vector<CanonicalToken> current;
    const std::uint32_t held = key(k, s, current);
    if (!compare_token_slices(departure, candidate, held, current)) return false;
    labels_[k * n_ + s] = l;
    return true;
  }

  // These are references, so the timetable, footpaths and flag vectors must outlive the search.
  const Timetable& tt_;
  const Transfers& fp_;
  const std::vector<bool>& today_;
  const std::vector<bool>& yesterday_;
  std::uint32_t rounds_, n_;
  std::vector<std::uint32_t> arrivals_, best_;
  std::vector<Label> labels_;
};

}  // namespace

TEST(TbtrCanonical, WinnersEqualRoundBasedLabels) {
  std::mt19937 rng(99);
  int multi_ride = 0;
  for (int net = 0; net < 150; ++net) {
    const std::uint32_t stops = 5 + rng() % 8;
    // Few distinct times, so that equal arrivals are common.
    NetPlan plan = random_net(rng, stops, 3 + rng() % 8, 5, 2);
    for (auto& trip : plan.trips)
      for (auto& st : trip.times) st = {st.arrival / 600 * 600, st.departure / 600 * 600};
    Timetable tt = make_timetable(plan);
    Transfers fp = random_closed_footpaths(rng, stops, 0.15);
    const std::vector<bool> today = random_flags(rng, 2), yesterday = random_flags(rng, 2);
    TbtrEngine engine = build_day_engine(tt, fp, today, yesterday);
    for (int q = 0; q < 6; ++q) {
      std::vector<StopSeconds> access{{static_cast<std::uint32_t>(rng() % stops), 0}};
      if (rng() % 3 == 0)
        access.push_back({static_cast<std::uint32_t>(rng() % stops), static_cast<std::uint32_t>(600 * (rng() % 2))});
      const auto departure = static_cast<std::uint32_t>(600 * (rng() % 14));
      const auto max_transfers = static_cast<std::uint8_t>(rng() % 4);
      // A limit of max_transfers changes allows one ride more, hence max_transfers + 1 rounds.
      RoundSearch reference(tt, fp, today, yesterday, max_transfers + 1u);
      reference.run(departure, access);
      QueryScratch sc = new_query_scratch(engine, max_transfers);
      tbtr_matrix_row(engine, departure, access, sc);
      for (std::uint32_t s = 0; s < stops; ++s)
        for (std::uint32_t k = 0; k <= sc.rounds; ++k) {
          ASSERT_EQ(sc.arrival(s, k), reference.arrival(k, s))
              << "net " << net << " query " << q << " stop " << s << " slot " << k;
          if (sc.arrival(s, k) == kUnreached) continue;
          std::vector<CanonicalToken> ours, theirs;
          const std::uint32_t d1 = tbtr_canonical_key(engine, sc, s, k, ours);
          const std::uint32_t d2 = reference.key(k, s, theirs);
          ASSERT_EQ(d1, d2);
          ASSERT_EQ(ours, theirs) << "net " << net << " query " << q << " stop " << s << " slot " << k;
          // Counts keys longer than an access token and one leg.
          multi_ride += ours.size() > 2;
        }
    }
  }
  // Requires that the random networks produce many chains with more than one leg, not only single
  // rides.
  EXPECT_GT(multi_ride, 300);
}

}  // namespace tbtr_canonical_tests
