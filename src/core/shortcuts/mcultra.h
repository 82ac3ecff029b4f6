// McULTRA transfer shortcuts: the ULTRA shortcuts of journeys compared by arrival and emissions together. A transfer
// Q -> P between two rides is kept when some two-ride journey through it reaches a stop with an arrival and exact
// grams that no other journey of the same source departure matches or beats. Grams are whole micrograms and are
// compared exactly (no bucket); trips without a finite factor are never ridden.
//
// The representatives, the walking seconds and the departure groups are those of the time-only set (ultra.h); each
// group is an independent search over per-stop Pareto bags. Like the time-only set, the computation runs over every
// trip of the timetable whatever its service days.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../geometry.h"
#include "../pool.h"
#include "../routers/mctbtr/set.h"
#include "../routers/tbtr/view.h"
#include "../timetable.h"
#include "../transfers.h"
#include "ultra.h"

namespace pelmor {

// A label after the first ride and the intermediate walk.
struct TransferLabel {
  bool flagged = false;       // descends from a first ride boarded in the source's own group
  std::uint32_t origin = 0;   // where that first ride was left
  double grams = 0.0;
  double meters = 0.0;        // walked since origin
  std::uint32_t arrival = 0;
  std::uint32_t origin_arrival = 0;  // of the first ride at origin
  friend bool operator==(const TransferLabel&, const TransferLabel&) = default;
};

// A label of any journey of the search reaching a stop; the transfer fields only mean something for a candidate.
struct DestinationLabel {
  bool candidate = false;  // from a second ride whose transfer is not yet a shortcut of this source
  double meters = 0.0;
  std::uint32_t origin = 0;    // the shortcut's from
  std::uint32_t transfer = 0;  // the shortcut's to
  std::uint32_t walk_seconds = 0;
  double grams = 0.0;
  std::uint32_t arrival = 0;
  friend bool operator==(const DestinationLabel&, const DestinationLabel&) = default;
};

// Offers a label to a Pareto bag, in insertion order. A marked label (flagged, candidate) loses every exact tie; an
// unmarked one wins it, so a journey that needs no new shortcut is preferred. Grams compare as plain doubles.
bool offer_label(std::vector<TransferLabel>& bag, const TransferLabel& label);
bool offer_label(std::vector<DestinationLabel>& bag, const DestinationLabel& label);
// The same offer on a bag kept in arrival order (NaN grams last), as the search keeps its destination bags: the
// same labels stay, found by binary search.
bool offer_label_by_arrival(std::vector<DestinationLabel>& bag, const DestinationLabel& label);

// A destination bag as the search keeps it: labels in arrival order (NaN grams last), their arrivals beside them so
// that an offer's search reads only those.
struct ArrivalBag {
  std::vector<std::uint32_t> arrivals;
  std::vector<DestinationLabel> labels;
  void clear() {
    arrivals.clear();
    labels.clear();
  }
  void push_back(const DestinationLabel& l) {
    arrivals.push_back(l.arrival);
    labels.push_back(l);
  }
};

// The walking graph's edges by where they end, for searches that walk backwards.
class IncomingWalks {
 public:
  IncomingWalks(const Transfers& walking, std::uint32_t stop_count);
  struct Edge {
    std::uint32_t from;
    std::uint32_t seconds;
  };
  std::span<const Edge> to(std::uint32_t stop) const {
    return {edges_.data() + begin_[stop], edges_.data() + begin_[stop + 1]};
  }

 private:
  std::vector<std::uint32_t> begin_;  // per stop, then the end
  std::vector<Edge> edges_;
};

// The workspace of one worker, reused for every source it searches. Borrows the inputs; `cleaner` is the
// cleaner-trip chain of `view` under `factors` (one factor per timetable trip).
class McUltraScratch {
 public:
  McUltraScratch(const DayView& view, const Timetable& timetable, const Transfers& walking,
                 const TripGeometry& geometry, std::span<const double> factors, const CleanerTrips& cleaner,
                 std::span<const std::uint32_t> representatives, const IncomingWalks& incoming);
  McUltraScratch(McUltraScratch&&) = default;
  McUltraScratch(const McUltraScratch&) = delete;
  McUltraScratch& operator=(const McUltraScratch&) = delete;

 private:
  friend std::vector<Shortcut> mcultra_search_source(McUltraScratch& scratch, std::uint32_t source,
                                                     std::uint32_t min_departure, std::uint32_t max_departure,
                                                     const std::atomic<bool>* stopping);
  template <class Scratch>
  friend void search_departure_groups(Scratch& s, std::uint32_t source, std::uint32_t min_departure,
                                      std::uint32_t max_departure, std::vector<Shortcut>& out,
                                      const std::atomic<bool>* stopping);
  // Heap order: arrival, grams by bit pattern, stop, then unmarked before marked and first pushed first, so that
  // equal keys of a marked and an unmarked label at one stop pop in a fixed order.
  struct HeapEntry {
    std::uint32_t time;  // the label's arrival
    std::uint64_t grams_bits;
    std::uint32_t stop;
    std::uint8_t marked;
    std::uint32_t seq;  // index of the label in the walk's pushed list
    friend auto operator<=>(const HeapEntry&, const HeapEntry&) = default;
  };

  void reset_group(std::uint32_t time);
  // Throws Stopped once the run is being stopped, for a single departure group can take seconds. Called at each
  // heap pop and boarding, it looks at the flag only every kStopStride calls.
  void step() {
    if (--steps_to_look_ != 0) return;
    steps_to_look_ = kStopStride;
    if (stopping_ != nullptr && stopping_->load(std::memory_order_relaxed)) throw Stopped{};
  }
  // Makes the stop's bags the group's: an untouched stop holds only the walk from the source at the group's time.
  void touch(std::uint32_t stop);
  std::uint32_t walk_arrival(std::uint32_t stop) const {
    return walk_[stop] == kUnreached ? kUnreached : saturating_add(time_, walk_[stop]);
  }
  struct NoDisplacedHook {
    void operator()(const DestinationLabel&) const {}
  };
  // Offers to a stop's destination bag (touched), kept in arrival order; `displaced` sees each label it removes.
  template <class Hook = NoDisplacedHook>
  bool offer_destination(std::uint32_t stop, const DestinationLabel& label, Hook displaced = {});
  void first_ride(std::uint32_t source, const DepartureGroup& group);
  void intermediate_walk();
  void second_ride();
  void final_walk(std::vector<Shortcut>& out);
  void push_transfer(const TransferLabel& label, std::uint32_t stop);
  void push_destination(const DestinationLabel& label, std::uint32_t stop);
  // Queues a label already in the pushed list.
  void queue_destination(std::uint32_t seq, std::uint32_t stop);
  HeapEntry pop();
  // improved_stops_ holds each stop once; its order is immaterial, as the walks queue it by stop before push order.
  void begin_improved();
  void mark_improved(std::uint32_t stop);
  // A live seed leaves the count: popped or dropped from its bag.
  void settle_seed(std::uint32_t seq, std::uint64_t pair);
  // Whether walking on from a final-walk label at `stop` can still matter: whether some live candidate carries no
  // fewer grams and arrives no earlier than the label plus the shortest walk to its stop. Errs towards true: the
  // candidates are those live when last counted, taken by levels of grams.
  bool may_matter(std::uint32_t stop, std::uint32_t arrival, double grams);
  // The per-stop deadlines may_matter reads for labels of these grams, nullptr when every label matters.
  const std::uint64_t* deadlines_for(double grams);
  void build_live_bounds();
  // The deadlines of one level from the candidates of live_list_ from `first` on.
  void walk_back(std::size_t level, std::size_t first);

  const DayView* view_;
  const Timetable* timetable_;
  const Transfers* walking_;
  const TripGeometry* geometry_;
  std::span<const double> factors_;
  const CleanerTrips* cleaner_;
  std::span<const std::uint32_t> representatives_;
  const IncomingWalks* incoming_;
  std::uint32_t stop_count_;
  const std::atomic<bool>* stopping_ = nullptr;  // of the run the current source belongs to
  static constexpr std::uint32_t kStopStride = 256;
  std::uint32_t steps_to_look_ = kStopStride;

  std::vector<std::uint32_t> walk_;
  std::uint32_t time_ = 0;        // the current group's
  std::uint32_t generation_ = 0;  // of the current group; bags of older ones are stale
  std::vector<std::uint32_t> stamps_;  // per stop, the generation that set its bags
  std::vector<std::vector<TransferLabel>> transfer_bags_;
  std::vector<ArrivalBag> destination_bags_;
  bool nan_grams_ = false;  // whether a destination label of the group has NaN grams
  std::vector<std::uint32_t> improved_stops_;
  std::vector<std::uint32_t> improved_marks_;  // improved_generation_ for a stop in improved_stops_
  std::uint32_t improved_generation_ = 0;
  // Per label of the transfer bag being ridden from: whether its rides are candidates, and its walk's seconds.
  std::vector<std::pair<bool, std::uint32_t>> boards_;
  std::vector<std::uint32_t> settled_stops_;  // first-pop order
  std::vector<std::uint8_t> settled_;
  BucketQueue<HeapEntry> queue_;
  std::vector<TransferLabel> pushed_transfers_;  // a popped label is expanded even when its bag dropped it
  std::vector<DestinationLabel> pushed_destinations_;
  std::unordered_set<std::uint64_t> emitted_;  // (from << 32 | to) of the current source
  // The final walk's queued candidates by (from << 32 | to), of pairs not yet emitted, and their total.
  std::unordered_map<std::uint64_t, std::uint32_t> queued_pairs_;
  std::size_t live_candidates_ = 0;
  // The final walk's first pushes, the seeds: per seed its stop and whether it is a live candidate still queued
  // and held; the live ones by (stop, arrival, grams bits), which a bag holds once at most.
  struct SeedKey {
    std::uint32_t stop;
    std::uint32_t arrival;
    std::uint64_t grams_bits;
    friend bool operator==(const SeedKey&, const SeedKey&) = default;
  };
  struct SeedHash {
    std::size_t operator()(const SeedKey& k) const {
      const std::uint64_t place = std::uint64_t{k.stop} << 32 | k.arrival;
      return std::hash<std::uint64_t>{}(place * 0x9e3779b97f4a7c15ull ^ k.grams_bits);
    }
  };
  std::unordered_map<SeedKey, std::uint32_t, SeedHash> live_seeds_;
  std::vector<std::uint8_t> seed_live_;
  std::vector<std::uint32_t> seed_stops_;
  std::size_t seed_count_ = 0;
  // The live candidates when last counted (live_at_bounds_) with grams that are a number, fewest grams first.
  struct LiveCandidate {
    std::uint32_t stop;
    std::uint32_t arrival;
    double grams;
  };
  std::vector<LiveCandidate> live_list_;
  // Per level of grams, the fewest grams of its candidates (those of live_list_ with at least as many), ascending;
  // per level and stop, one more than the latest arrival there from which a walk reaches one of them in time (0:
  // none, kForever: a candidate that arrives at the end of time).
  static constexpr std::size_t kGramsLevels = 8;
  static constexpr std::uint64_t kForever = ~std::uint64_t{0};
  std::array<double, kGramsLevels> levels_{};
  std::size_t level_count_ = 0;
  double most_grams_ = 0.0;
  std::vector<std::uint64_t> deadlines_;
  std::vector<std::uint64_t> no_deadlines_;  // all 0: for grams above every live candidate's
  std::vector<std::pair<std::uint64_t, std::uint32_t>> back_heap_;
  std::size_t live_at_bounds_ = 0;
};

// The shortcuts of one source, each (from, to) once, in emission order. Empty for a stop that is not its own
// representative. Throws Stopped, soon, once `stopping` is set while it runs.
std::vector<Shortcut> mcultra_search_source(McUltraScratch& scratch, std::uint32_t source, std::uint32_t min_departure,
                                            std::uint32_t max_departure,
                                            const std::atomic<bool>* stopping = nullptr);

// The set over every representative source on the process-wide pool, sorted by (from, to), one per pair with the
// fewest seconds (a label's walk need not be the shortest). Of equal seconds the lowest source's walk stays, so the
// result does not depend on the thread count. `factors` has one value per timetable trip. Throws Stopped when
// `poll` stops it.
std::vector<Shortcut> compute_mcultra_set(const DayView& view, const Timetable& timetable, const Transfers& walking,
                                          const TripGeometry& geometry, std::span<const double> factors,
                                          std::uint32_t min_departure, std::uint32_t max_departure,
                                          const StopPoll& poll = {});

}  // namespace pelmor
