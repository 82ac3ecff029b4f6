#include "search.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "../../invariant.h"
#include "queues.h"

namespace pelmor {

bool offer_target(std::vector<TargetEntry>& list, const TargetEntry& n, std::uint32_t slack) {
  if (target_rejects(list, n, slack)) return false;
  const std::uint32_t np = saturating_add(n.arrival, n.penalty);
  const std::uint32_t reach = saturating_add(np, slack);
  std::erase_if(list, [&](const TargetEntry& p) {
    const std::uint32_t pp = saturating_add(p.arrival, p.penalty);
    if (p.departure <= n.departure && p.key >= n.key && pp >= reach) return true;
    return p.departure == n.departure && p.key == n.key && pp == np && p.grams > n.grams;
  });
  list.push_back(n);
  return true;
}

McRaptorContext new_mcraptor_context(const McNetwork& network, double bucket, std::uint32_t slack,
                                     std::span<const std::uint32_t> route_penalties, bool counting) {
  McRaptorContext c{};
  reset_mcraptor_context(c, network, bucket, slack, route_penalties, counting);
  return c;
}

void reset_mcraptor_context(McRaptorContext& c, const McNetwork& network, double bucket, std::uint32_t slack,
                            std::span<const std::uint32_t> route_penalties, bool counting) {
  // A fresh context that takes over the old one's buffers, emptied: whatever is not handed over starts anew.
  McRaptorContext fresh{};
  auto take = [](auto& to, auto& from) {
    from.clear();
    to = std::move(from);
  };
  take(fresh.labels, c.labels);
  take(fresh.bags, c.bags);
  take(fresh.bag_store, c.bag_store);
  take(fresh.plain_store, c.plain_store);
  take(fresh.plain_grams, c.plain_grams);
  take(fresh.bag_fronts, c.bag_fronts);
  take(fresh.plain_fronts, c.plain_fronts);
  take(fresh.row_queues, c.row_queues);
  take(fresh.row_queue_ends, c.row_queue_ends);
  fresh.row_hints = std::move(c.row_hints);  // kept: hints from earlier searches serve the next ones
  take(fresh.queue_items, c.queue_items);
  take(fresh.grouped_labels, c.grouped_labels);
  take(fresh.route_bag, c.route_bag);
  take(fresh.ends_near, c.ends_near);
  if (c.point_set) {
    fresh.point_set.emplace();
    take(fresh.point_set->heads, c.point_set->heads);
    take(fresh.point_set->tails, c.point_set->tails);
    take(fresh.point_set->points, c.point_set->points);
  }
  c = std::move(fresh);

  const std::uint32_t stops = network.timetable->stop_count;
  c.bags.resize(stops);
  // A pass makes a few labels per stop: reserved (untouched until used), the arena is not copied as it grows.
  c.labels.reserve(std::size_t{stops} * 8);
  c.row_queues.assign(network.view->row_count(), {});
  c.row_queue_ends.assign(network.view->row_count(), 0);
  if (c.row_hints.size() != network.view->row_count()) c.row_hints.assign(network.view->row_count(), kNoEntry);
  c.network = &network;
  c.route_penalties = route_penalties;
  c.bucket = bucket;
  c.slack = slack;
  c.plain = slack == 0 && route_penalties.empty();
  c.counting = counting;
  if (c.plain) {
    c.plain_fronts.resize(stops);
    c.plain_store.reserve(std::size_t{stops} * 4);
    c.plain_grams.reserve(std::size_t{stops} * 4);
  } else {
    c.bag_fronts.resize(stops);
    c.bag_store.reserve(std::size_t{stops} * 4);
  }
  if (c.plain) {
    if (!c.point_set) c.point_set.emplace();
    c.point_set->heads.assign(stops, kUnreached);
    c.point_set->tails.assign(stops, kUnreached);
  } else {
    c.point_set.reset();
  }
}

std::size_t mcraptor_context_bytes(const McRaptorContext& c) {
  return c.labels.capacity() * sizeof(McLabel) + c.plain_store.capacity() * sizeof(PlainEntry) +
         c.plain_grams.capacity() * sizeof(double) + c.bag_store.capacity() * sizeof(BagEntry);
}

void offer_to_targets(TargetSlots& targets, const McLabel& label, std::uint32_t label_index) {
  auto offer = [&](std::uint32_t slot, std::uint32_t time, double metres) {
    if (targets.budget && time > *targets.budget) return;
    TargetSlot& s = at(targets.slots, slot);
    if (s.set && !(label.grams < s.grams || (label.grams == s.grams && time < s.travel_time))) return;
    s = {true, label.grams, time, label_index, metres};
  };
  const std::uint32_t travel = label.arrival - label.departure;
  if (!targets.egress_mode) {
    const std::uint32_t slot = at(targets.stop_slots, label.stop);
    if (slot != 0) offer(slot - 1, travel, 0.0);
    return;
  }
  if (label.kind == McLabelKind::Access) return;
  for (const SlotEgress& e : at(targets.egress, label.stop))
    offer(e.slot, saturating_add(travel, e.walk_seconds), e.metres);
}

void offer_batch_point(BatchPointSet& set, std::uint32_t stop, std::uint32_t label, std::uint32_t arrival,
                       std::int64_t key, double grams) {
  std::uint32_t& head = at(set.heads, stop);
  for (std::uint32_t i = head; i != kUnreached; i = set.points[i].next) {
    BatchPointSet::Point& q = set.points[i];
    if (!q.live) continue;
    if (q.arrival <= arrival && q.key <= key && !(q.arrival == arrival && q.key == key && grams < q.grams)) {
      ++set.rejected;
      return;
    }
    if (q.arrival >= arrival && q.key >= key) {
      q.live = false;
      ++set.killed;
    }
  }
  const auto index = static_cast<std::uint32_t>(set.points.size());
  set.points.push_back({grams, key, label, arrival, kUnreached, true});
  if (head == kUnreached) {
    head = index;
    set.touched.push_back(stop);
  } else {
    set.points[set.tails[stop]].next = index;
  }
  set.tails[stop] = index;
}

namespace {

using Clock = std::chrono::steady_clock;

// Adds the time since `from` to `timer` and returns now; a clock that reads earlier adds nothing.
Clock::time_point lap(std::uint64_t& timer, Clock::time_point from) {
  const Clock::time_point now = Clock::now();
  if (now > from) timer += static_cast<std::uint64_t>(std::chrono::nanoseconds(now - from).count());
  return now;
}

// One stop's bag in the context's store.
struct StoredBag {
  std::vector<BagEntry>& store;
  McRaptorContext::BagBlock& block;
  std::size_t size() const { return block.size; }
  BagEntry& operator[](std::size_t i) { return store[block.offset + i]; }
  void push_back(const BagEntry& e) {
    if (block.size == block.capacity) {
      // Most bags that fill at all pass two entries: the first block takes four.
      const std::uint32_t capacity = block.capacity == 0 ? 4 : block.capacity * 2;
      const std::size_t offset = store.size();
      require(offset + capacity <= kUnreached, "the bag store fits 32-bit offsets");
      store.resize(offset + capacity);
      std::copy_n(store.begin() + block.offset, block.size, store.begin() + static_cast<std::ptrdiff_t>(offset));
      block.offset = static_cast<std::uint32_t>(offset);
      block.capacity = capacity;
    }
    store[block.offset + block.size++] = e;
  }
  template <class P>
  void remove_if(P p) {
    BagEntry* b = store.data() + block.offset;
    block.size = static_cast<std::uint32_t>(std::remove_if(b, b + block.size, p) - b);
  }
};

// The departure table of a row, filled here on first use with its arrival table; null while another search is
// filling them.
const std::uint32_t* row_table(const McNetwork& net, const RowTimes& row, const McRowData::Row& record,
                               std::uint32_t r) {
  const McRowData& rows = *net.rows;
  std::atomic<std::uint8_t>& state = rows.row_table_state[r];
  std::uint32_t* table = rows.row_departures.get() + record.table;
  std::uint8_t s = state.load(std::memory_order_acquire);
  if (s == 2) return table;
  if (s != 0 || !state.compare_exchange_strong(s, 1, std::memory_order_acquire)) return nullptr;
  const std::uint32_t first = record.table_first, n = row.end - first;
  std::uint32_t* arrivals = rows.row_arrivals.get() + record.table;
  for (std::uint32_t e = first; e < row.end; ++e) {
    const StopTime* times = row.times_of(net.view->entry_trips[e]);
    for (std::uint32_t h = 0; h < row.length(); ++h) {
      table[std::size_t{h} * n + (e - first)] = times[h].departure;
      arrivals[std::size_t{e - first} * row.length() + h] = times[h].arrival;
    }
  }
  state.store(2, std::memory_order_release);
  return table;
}

// first_departing_entry over the row's table (null: over the stop times), for a target the row's latest departure
// does not exceed; `hint` is the row's search hint, moved to where this search ended.
std::uint32_t first_departing(const DayView& view, const RowTimes& row, const std::uint32_t* table,
                              std::uint32_t first, std::uint32_t position, std::uint32_t target, std::uint32_t& hint) {
  if (table == nullptr) return first_departing_entry(view, row, position, target);
  const std::uint32_t n = row.end - first;
  const std::uint32_t* d = table + std::size_t{position} * n;
  const std::uint32_t k = lower_bound_from(d, n, hint, target);
  hint = k;
  return k < n ? first + k : kNoEntry;
}

class Search {
 public:
  Search(McRaptorContext& c, const TransitQuery& q, std::uint32_t departure, TargetSlots* targets,
         DestinationSlots& slots)
      : c_(c), net_(*c.network), rows_(*net_.rows), view_(*net_.view), tt_(*net_.timetable), q_(q), departure_(departure),
        targets_(targets), slots_(slots), buckets_per_gram_(1.0 / c.bucket),
        buckets_per_gram_metre_(1.0 / 1000.0 / c.bucket), margin_(1e-6 / c.bucket),
        jumps_(c.slack == 0 && !c.walk_every_departure) {}

  void run(const StopPoll& poll) {
    McRaptorStats& st = c_.stats;
    c_.target_pruning = targets_ == nullptr && !q_.egress.empty() && slots_.mode == SlotMode::None &&
                        !net_.negative_factors;
    near_ = nullptr;
    ++st.departure_passes;
    c_.marked.clear();
    Clock::time_point t = Clock::now();
    seed();
    t = lap(st.access_ns, t);
    const std::uint32_t rounds = std::min<std::uint32_t>(std::uint32_t{q_.max_transfers} + 1, 255);
    std::uint32_t r = 1;
    for (; r <= rounds && !c_.marked.empty(); ++r) {
      if (r > 1) stop_if_asked(poll);
      // The last round's labels are never marked: there only those at a destination, or walks away from one, can
      // still matter. (Earlier, a label that cannot arrive within the rides left still takes its place in the
      // marking order, which orders the next round's routes: leaving it out could change the results.)
      if (r == rounds && c_.target_pruning && c_.ride_bound) {
        if (c_.ends_near.empty()) walks_to_targets(net_.walks_into, q_.egress, c_.ends_near);
        near_ = c_.ends_near.data();
      }
      round_ = static_cast<std::uint8_t>(r);
      ++st.rounds_entered;
      st.max_round_reached = std::max(st.max_round_reached, r);
      c_.ride_labels.clear();
      c_.footpath_labels.clear();
      c_.ride_keys.clear();
      c_.footpath_keys.clear();
      collect_row_queues(c_);
      t = lap(st.queue_collect_ns, t);
      scan_queued_rows();
      c_.queued_rows.clear();
      st.rode_labels += c_.ride_labels.size();
      if (c_.counting) count_represented();
      t = lap(st.route_scan_ns, t);
      if (c_.plain)
        relax_through_points();
      else
        relax_per_label();
      t = lap(st.footpath_ns, t);
      offer_destinations();
      t = lap(st.sink_ns, t);
      if (c_.counting) count_bag_entries();
      c_.marked.clear();
      c_.marked.insert(c_.marked.end(), c_.ride_labels.begin(), c_.ride_labels.end());
      c_.marked.insert(c_.marked.end(), c_.footpath_labels.begin(), c_.footpath_labels.end());
    }
    if (r <= rounds) ++st.rounds_ended_empty;
    st.labels_created = c_.labels.size();
  }

 private:
  bool out_of_bound(std::uint32_t stop, std::uint32_t arrival) const {
    return !c_.bounds.empty() && arrival > at(c_.bounds, stop);
  }
  // In the last round of a single-destination profile: a label at `stop` can reach no destination.
  bool too_far(std::uint32_t stop) const { return near_ != nullptr && near_[stop] == 0; }
  // `key` is always the bucket key of `grams`, computed once by the caller for this check and the insert.
  bool pruned(std::uint32_t departure, std::uint32_t arrival, std::uint32_t penalty, double grams,
              std::int64_t key) const {
    // Asked for every candidate, mostly of one arriving before every target entry or cleaner than all (or of an
    // empty list): no call.
    if (!c_.target_pruning || saturating_add(arrival, penalty) < c_.target_earliest || key < c_.target_least_key)
      return false;
    return target_check<true>({key, grams, departure, arrival, penalty, 0}) == 1;
  }
  // target_verdict over the target list, from its staircase where that settles it: without slack, an entry rejects
  // such a candidate when it arrives no later with a lower key; an equal key leaves it to the entries' arrivals and
  // grams.
  template <bool kGrams>
  int target_check(const TargetEntry& n) const {
    if (c_.slack == 0 && n.departure <= c_.target_least_departure) {
      const std::uint32_t np = saturating_add(n.arrival, n.penalty);
      const auto& steps = c_.target_steps;
      const auto it = std::upper_bound(steps.begin(), steps.end(), np,
                                       [](std::uint32_t a, const auto& step) { return a < step.first; });
      if (it == steps.begin()) return 0;
      const std::int64_t least = std::prev(it)->second;
      if (least != n.key) return least < n.key ? 1 : 0;
    }
    return target_verdict<kGrams>(c_.target_bag, n, c_.slack);
  }
  // Stop bags compare bucket keys: a same-bucket label that arrives earlier evicts a cleaner one. That is the
  // search's approximation; at a fine bucket it is exact.
  bool insert(std::uint32_t stop, std::uint32_t arrival, std::uint32_t penalty, double grams, std::int64_t key) {
    // The first entry is scanned first and a rejection by it changes nothing.
    if (c_.plain) {
      McRaptorContext::PlainFront& front = at(c_.plain_fronts, stop);
      if (front.set & (front.key <= key) & (front.rides <= round_) & (front.arrival <= arrival) &&
          !(front.arrival == arrival && front.key == key && front.rides == round_))
        return false;
      McRaptorContext::BagBlock& block = c_.bags[stop];
      const bool admitted =
          plain_split_insert<false>(c_.plain_store, c_.plain_grams, block, arrival, grams, key, round_, nullptr);
      set_plain_front(stop, block);
      return admitted;
    }
    McRaptorContext::BagFront& front = at(c_.bag_fronts, stop);
    if (front.set && slack_rejects(front.entry, arrival, penalty, grams, key, round_, c_.slack)) return false;
    StoredBag bag{c_.bag_store, c_.bags[stop]};
    const bool admitted = slack_insert_into<false>(bag, arrival, penalty, grams, key, round_, c_.slack, nullptr);
    front = {bag[0], true};
    return admitted;
  }
  void set_plain_front(std::uint32_t stop, const McRaptorContext::BagBlock& block) {
    const McRaptorContext::PlainEntry& e = c_.plain_store[block.offset];
    c_.plain_fronts[stop] = {e.key, e.arrival, e.rides, true};
  }
  // Where the copy of a stop's first entry lies, to fetch it ahead.
  const void* front_of(std::uint32_t stop) const {
    return c_.plain ? static_cast<const void*>(&c_.plain_fronts[stop]) : &c_.bag_fronts[stop];
  }
  // A footpath insert, in the counted form when counting.
  bool footpath_insert(std::uint32_t stop, std::uint32_t arrival, std::uint32_t penalty, double grams,
                       std::int64_t key) {
    McRaptorStats& st = c_.stats;
    ++st.footpath_bag_calls;
    bool admitted;
    if (c_.counting) {
      BagCounts counts;
      McRaptorContext::BagBlock& block = at(c_.bags, stop);
      if (c_.plain) {
        admitted =
            plain_split_insert<true>(c_.plain_store, c_.plain_grams, block, arrival, grams, key, round_, &counts);
        set_plain_front(stop, block);
      } else {
        StoredBag bag{c_.bag_store, block};
        admitted = slack_insert_into<true>(bag, arrival, penalty, grams, key, round_, c_.slack, &counts);
        c_.bag_fronts[stop] = {bag[0], true};
      }
      ++st.footpath_bag_length_histogram[bag_length_bucket(counts.length)];
      if (admitted) {
        st.footpath_admit_entries_examined += counts.scanned;
        st.footpath_retain_entries_examined += counts.removal;
      } else {
        st.footpath_reject_entries_examined += counts.scanned;
        ++st.footpath_reject_depth_histogram[reject_depth_bucket(counts.scanned)];
      }
    } else {
      admitted = insert(stop, arrival, penalty, grams, key);
    }
    if (admitted)
      ++st.footpath_target_admissions;
    else
      ++st.footpath_bag_rejections;
    return admitted;
  }

  // Ride labels of the round still present in their stop's bag after the route scans.
  void count_represented() {
    for (std::uint32_t index : c_.ride_labels) {
      const McLabel& l = c_.labels[index];
      const std::int64_t key = bucket_key(l.grams, c_.bucket);
      const McRaptorContext::BagBlock& block = c_.bags[l.stop];
      bool present = false;
      for (std::uint32_t i = block.offset; i < block.offset + block.size && !present; ++i)
        present = c_.plain ? c_.plain_store[i].arrival == l.arrival && l.penalty == 0 && c_.plain_store[i].key == key &&
                                 c_.plain_grams[i] == l.grams && c_.plain_store[i].rides == round_
                           : c_.bag_store[i].arrival == l.arrival && c_.bag_store[i].penalty == l.penalty &&
                                 c_.bag_store[i].key == key && c_.bag_store[i].grams == l.grams &&
                                 c_.bag_store[i].rides == round_;
      ++(present ? c_.stats.rode_represented : c_.stats.rode_stale);
    }
  }

  void count_bag_entries() {
    std::uint64_t total = 0;
    for (const McRaptorContext::BagBlock& b : c_.bags) {
      total += b.size;
      c_.stats.maximum_stop_bag_length = std::max<std::uint64_t>(c_.stats.maximum_stop_bag_length, b.size);
    }
    c_.stats.total_bag_entries_at_round_end += total;
  }

  std::uint32_t add_label(const McLabel& l) {
    require(c_.labels.size() < kUnreached, "the label arena fits 32-bit indices");
    c_.labels.push_back(l);
    return static_cast<std::uint32_t>(c_.labels.size() - 1);
  }

  void seed() {
    round_ = 0;
    for (const StopSeconds& a : q_.access) {
      ++c_.stats.access_offers;
      const std::uint32_t arrival = saturating_add(departure_, a.seconds);
      if (out_of_bound(a.stop, arrival)) continue;
      const std::int64_t key = bucket_key(0.0, c_.bucket);
      if (pruned(departure_, arrival, 0, 0.0, key)) continue;
      if (!insert(a.stop, arrival, 0, 0.0, key)) continue;
      ++c_.stats.access_admissions;
      McLabel l;
      l.kind = McLabelKind::Access;
      l.arrival = arrival;
      l.stop = a.stop;
      l.departure = departure_;
      const std::uint32_t index = add_label(l);
      if (targets_) offer_to_targets(*targets_, c_.labels[index], index);
      c_.marked.push_back(index);
    }
  }

  // Rows lie far apart: what a scan reads first of a row is fetched three rows ahead, what that points to two
  // ahead, and the departures each boarding of the next row searches first one ahead.
  void scan_queued_rows() {
    const std::vector<std::uint32_t>& queued = c_.queued_rows;
    const std::size_t n = queued.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 3 < n) {
        const std::uint32_t r = queued[i + 3];
        __builtin_prefetch(&rows_.rows[r]);
        __builtin_prefetch(&net_.row_offers[r]);
        __builtin_prefetch(&c_.row_queues[r]);
        __builtin_prefetch(&c_.row_queue_ends[r]);
        __builtin_prefetch(&c_.row_hints[r]);
        __builtin_prefetch(&rows_.row_table_state[r]);
      }
      if (i + 2 < n) {
        const std::uint32_t r = queued[i + 2];
        const McRowData::Row& record = rows_.rows[r];
        __builtin_prefetch(tt_.pattern_stops.data() + record.stops);
        __builtin_prefetch(&c_.queue_items[c_.row_queue_ends[r] - c_.row_queues[r].boarding]);
      }
      if (i + 1 < n) fetch_boarding_departures(queued[i + 1]);
      scan_row(queued[i]);
    }
  }

  // Where the boardings of row `r` start their searches, once its table is filled.
  void fetch_boarding_departures(std::uint32_t r) {
    if (rows_.row_table_state[r].load(std::memory_order_relaxed) != 2) return;
    const McRowData::Row& record = rows_.rows[r];
    const std::uint32_t n = record.end - record.table_first;
    if (n == 0) return;
    const std::uint32_t* departures = rows_.row_departures.get() + record.table;
    const std::uint32_t hint = c_.row_hints[r] < n ? c_.row_hints[r] : n / 2;
    const std::uint32_t end = c_.row_queue_ends[r];
    for (std::uint32_t i = end - c_.row_queues[r].boarding; i < end; ++i)
      __builtin_prefetch(departures + std::size_t{c_.queue_items[i].position} * n + hint);
  }

  void scan_row(std::uint32_t r) {
    // The row's boarding items end at its fill mark.
    McRaptorContext::RowQueue& queue = c_.row_queues[r];
    const std::uint32_t end = c_.row_queue_ends[r], begin = end - queue.boarding, first_queued = queue.first;
    queue = {};
    ++c_.stats.lines_touched;
    const McRowData::Row& record = rows_.rows[r];
    const std::uint32_t row_penalty = route_penalty(c_, record.route);
    if (row_penalty == kBannedRoute) return;
    RowTimes row;
    row.stops = std::span(tt_.pattern_stops.data() + record.stops, record.length);
    row.block = tt_.stop_times.data() + record.stop_times;
    row.first_trip = record.first_trip;
    row.shift = record.shift;
    row.begin = record.begin;
    row.end = record.end;
    // Every position from the first queued one is visited: those a scan skips count as visited.
    c_.stats.line_positions += row.length() - first_queued;
    // One item per position at most (a position has one stop, a stop one group), so placing the items by position
    // sorts them.
    auto& at_position = c_.group_at_position;
    if (at_position.size() < row.length()) at_position.resize(row.length(), kUnreached);
    std::uint32_t first = row.length(), last = 0;
    const std::uint32_t n = row.end - record.table_first;
    const std::uint32_t* departures = row_table(net_, row, record, r);
    arrivals_ = departures == nullptr ? nullptr : rows_.row_arrivals.get() + record.table;
    table_first_ = record.table_first;
    const McNetwork::RowOffer& offer = net_.row_offers[r];
    const float* distances = rows_.distances.data() + offer.distances;
    for (std::uint32_t i = begin; i < end; ++i) {
      const McRaptorContext::QueueItem& item = c_.queue_items[i];
      std::uint32_t& slot = at(at_position, item.position);
      require(slot == kUnreached, "a row position is queued once per round");
      slot = item.group;
      first = std::min<std::uint32_t>(first, item.position);
      last = std::max<std::uint32_t>(last, item.position);
      // What boarding at this position reads: the departures searched and the labels boarding.
      if (departures != nullptr && n != 0) {
        const std::uint32_t hint = c_.row_hints[r] < n ? c_.row_hints[r] : n / 2;
        __builtin_prefetch(departures + std::size_t{item.position} * n + hint);
      }
      __builtin_prefetch(&c_.grouped_labels[c_.stop_groups[item.group].begin]);
      if (offer.uniform) {
        __builtin_prefetch(distances + item.position);
        __builtin_prefetch(rows_.back_km.data() + offer.distances + item.position);
      }
    }
    if (offer.uniform) __builtin_prefetch(distances);
    c_.route_bag.clear();
    const std::uint32_t latest = record.latest;
    std::uint32_t hint = c_.row_hints[r];
    // From `reach` on every stop is too far: nothing alights there, and nothing boarded after reach - 2 rides to a
    // stop before it.
    std::uint32_t reach = row.length();
    if (near_ != nullptr)
      while (reach > first && too_far(row.stops[reach - 1])) --reach;
    riding_ = false;
    for (std::uint32_t h = first; h < row.length(); ++h) {
      if (h > last && !riding_) {
        // Nothing boards and nothing alights from here on; the beaten riders count as visiting what is left.
        if (h < reach) c_.stats.rider_evaluations += std::uint64_t{c_.route_bag.size()} * (reach - h);
        break;
      }
      if (h >= reach) {
        for (; h <= last; ++h) at_position[h] = kUnreached;
        break;
      }
      c_.stats.rider_evaluations += c_.route_bag.size();
      if (riding_) {
        // The bags the next positions alight into: the first entry and the entries two ahead, the block three
        // ahead (the entries' address is read from it).
        if (h + 2 < row.length()) {
          __builtin_prefetch(front_of(row.stops[h + 2]));
          const std::uint32_t offset = c_.bags[row.stops[h + 2]].offset;
          if (c_.plain) {
            __builtin_prefetch(c_.plain_store.data() + offset);
            __builtin_prefetch(c_.plain_grams.data() + offset);
          } else {
            __builtin_prefetch(c_.bag_store.data() + offset);
          }
        }
        if (h + 3 < row.length()) __builtin_prefetch(&c_.bags[row.stops[h + 3]]);
      }
      if (riding_) alight(row, h, row_penalty);
      if (at_position[h] == kUnreached) continue;
      const McRaptorContext::StopGroup& g = c_.stop_groups[at_position[h]];
      at_position[h] = kUnreached;
      if (h + 1 >= reach) continue;
      for (std::uint32_t k = g.begin; k < g.begin + g.count; ++k)
        board(row, departures, record.table_first, latest, h, offer, c_.grouped_labels[k], hint);
    }
    c_.row_hints[r] = hint;
  }

  void alight(const RowTimes& row, std::uint32_t h, std::uint32_t row_penalty) {
    const std::uint32_t stop = row.stops[h];
    if (too_far(stop)) return;
    riding_ = false;
    for (RouteLabel& rl : c_.route_bag) {
      if (rl.beaten) continue;
      alight_rider(rl, row, h, stop, row_penalty);
      riding_ = riding_ || !rl.beaten;
    }
  }

  [[gnu::always_inline]] void alight_rider(RouteLabel& rl, const RowTimes& row, std::uint32_t h, std::uint32_t stop,
                                         std::uint32_t row_penalty) {
    if (rl.board_position >= h) return;
    // Riders read on position by position, each from its own trip: its next line is fetched ahead.
    if (rl.arrivals != nullptr) __builtin_prefetch(rl.arrivals + h + 8);
    const std::uint32_t arrival = (rl.arrivals != nullptr ? rl.arrivals[h] : rl.times[h].arrival) - row.shift;
    if (out_of_bound(stop, arrival)) return;
    if (c_.plain && turned_away(rl, h, stop, arrival)) return;
    const double grams = ride_grams(rl.grams, std::span(rl.distances, row.length()), rl.factor, rl.board_position,
                                    static_cast<std::uint16_t>(h));
    const std::uint32_t penalty = saturating_add(rl.penalty, row_penalty);
    const std::int64_t key = bucket_key(grams, c_.bucket);
    if (pruned(rl.departure, arrival, penalty, grams, key)) {
      rl.beaten = c_.slack == 0;
      return;
    }
    ++c_.stats.route_bag_calls;
    if (!insert(stop, arrival, penalty, grams, key)) return;
    ++c_.stats.route_bag_admissions;
    McLabel l;
    l.kind = McLabelKind::Ride;
    l.board_position = rl.board_position;
    l.alight_position = static_cast<std::uint16_t>(h);
    l.parent = rl.parent;
    l.entry = rl.entry;
    l.grams = grams;
    l.arrival = arrival;
    l.stop = stop;
    l.departure = rl.departure;
    l.penalty = penalty;
    c_.ride_labels.push_back(add_label(l));
    c_.ride_keys.push_back(key);
  }

  // Most alightings of the plain search are turned away by an entry of the stop's bag, where grams only break
  // exact ties: where the key is clear without the exact arithmetic, that outcome and its count are settled here as
  // the exact path would settle them (the target list asked first). False: the exact path decides.
  bool turned_away(RouteLabel& rl, std::uint32_t h, std::uint32_t stop, std::uint32_t arrival) {
    const McRaptorContext::PlainFront& front = c_.plain_fronts[stop];
    if (!front.set) return false;
    std::int64_t key;
    const float metres = rl.distances[h] - rl.distances[rl.board_position];
    if (!quick_ride_key(metres, rl.buckets_per_metre, rl.boarding_buckets, margin_, key)) return false;
    // The first entry, kept apart, answers most; the bag itself is read only when it does not.
    std::int64_t by = 0;
    if ((front.key > key) | (front.rides > round_) | (front.arrival > arrival)) {
      const McRaptorContext::BagBlock& block = c_.bags[stop];
      if (key < block.least_key) return false;  // no entry can reject it
      by = plain_first_rejecting(c_.plain_store.data() + block.offset, block.size, arrival, key, round_);
      if (by == block.size) return false;
    } else if (front.key == key && front.arrival == arrival && front.rides == round_) {
      return false;
    }
    if (by < 0) return false;
    if (c_.target_pruning && arrival >= c_.target_earliest && key >= c_.target_least_key) {
      const int verdict = target_check<false>({key, 0.0, rl.departure, arrival, 0, 0});
      if (verdict < 0) return false;
      if (verdict > 0) {
        rl.beaten = c_.slack == 0;
        return true;
      }
    }
    ++c_.stats.route_bag_calls;
    if (by > 0) {
      const McRaptorContext::BagBlock& block = c_.bags[stop];
      plain_move_to_front(c_.plain_store.data() + block.offset, c_.plain_grams.data() + block.offset,
                          static_cast<std::uint32_t>(by));
      set_plain_front(stop, block);
    }
    return true;
  }

  void board(const RowTimes& row, const std::uint32_t* table, std::uint32_t table_first, std::uint32_t latest,
             std::uint32_t h, const McNetwork::RowOffer& offer, const McRaptorContext::MarkedLabel& label,
             std::uint32_t& hint) {
    const std::uint32_t label_index = label.index;
    const std::uint64_t target = std::uint64_t{label.arrival} + row.shift;
    if (target > latest) return;
    const std::uint32_t first =
        first_departing(view_, row, table, table_first, h, static_cast<std::uint32_t>(target), hint);
    if (first == kNoEntry) return;
    if (jumps_) {
      if (offer.uniform) {
        offer_route_label(row, h, first, offer.factor, offer.distances, label_index, label);
        return;
      }
      for (std::uint32_t e = net_.entries[first].first_offer; e < row.end; e = net_.entries[e].next_offer) {
        const McNetwork::EntryBoarding& info = net_.entries[e];
        offer_route_label(row, h, e, info.factor, info.distances, label_index, label);
      }
      return;
    }
    double last_factor = std::numeric_limits<double>::infinity();
    std::uint32_t last_class = kUnreached;
    std::uint32_t reference = c_.slack == 0 ? 0 : row.times_of(view_.entry_trips[first])[h].departure - row.shift;
    // The walk never stops early: a cleaner trip, or one measured differently, can come at any later departure.
    for (std::uint32_t e = first; e < row.end; ++e) {
      const std::uint32_t trip = view_.entry_trips[e];
      const double factor = at(net_.factors, trip);
      if (!boardable_factor(factor)) continue;
      const std::uint32_t dep = row.times_of(trip)[h].departure - row.shift;
      const std::uint32_t cls = rows_.distance_class[e];
      if (factor < last_factor || (last_class != kUnreached && cls != last_class)) {
        last_factor = factor;
        last_class = cls;
        if (c_.slack != 0) reference = dep;
      } else if (c_.slack == 0 || (dep > reference ? dep - reference : 0) > c_.slack) {
        continue;
      }
      offer_route_label(row, h, e, factor, net_.entries[e].distances, label_index, label);
    }
  }

  // Inlined into the boarding walk: an offer is short and there is one per offered trip.
  [[gnu::always_inline]] void offer_route_label(const RowTimes& row, std::uint32_t h, std::uint32_t entry,
                                                double factor, std::uint32_t distances, std::uint32_t label_index,
                                                const McRaptorContext::MarkedLabel& label) {
    const float* d = rows_.distances.data() + distances;
    // Base grams only compare riders of one entry: worked out when first compared, never for a rider that no
    // later offer of its entry meets.
    double base = kNoBase;
    bool shared = false;  // another rider of the entry: only such riders can go
    for (RouteLabel& e : c_.route_bag) {
      if (e.entry != entry) continue;
      if (!shared) base = rows_.back_km[distances + h] * factor + label.grams;
      if (base_grams(e) <= base && e.penalty <= label.penalty) return;
      shared = true;
    }
    if (shared)
      std::erase_if(c_.route_bag, [&](const RouteLabel& e) {
        return e.entry == entry && e.base_grams >= base && e.penalty >= label.penalty;
      });
    // Alighting reads on from the next position.
    const std::uint32_t* arrivals = nullptr;
    const StopTime* times = nullptr;
    if (arrivals_ != nullptr) {
      arrivals = arrivals_ + std::size_t{entry - table_first_} * row.length();
      __builtin_prefetch(arrivals + h + 1);
    } else {
      times = row.times_of(view_.entry_trips[entry]);
      __builtin_prefetch(times + h + 1);
    }
    riding_ = true;
    c_.route_bag.push_back({base, label.grams, factor, entry, label_index, label.departure, label.penalty,
                            static_cast<std::uint16_t>(h), false, arrivals, times, d,
                            factor * buckets_per_gram_metre_, label.grams * buckets_per_gram_});
  }

  static constexpr double kNoBase = std::numeric_limits<double>::quiet_NaN();
  // A rider's grams projected back to its trip's first stop: (f64)(d[b] - d[0]) / -1000.0 * factor + grams.
  double base_grams(RouteLabel& e) const {
    if (std::isnan(e.base_grams))
      e.base_grams = rows_.back_km[static_cast<std::size_t>(e.distances - rows_.distances.data()) + e.board_position] *
                         e.factor + e.grams;
    return e.base_grams;
  }

  void relax_per_label() {
    McRaptorStats& st = c_.stats;
    for (std::size_t i = 0; i < c_.ride_labels.size(); ++i) {
      const std::uint32_t index = c_.ride_labels[i];
      const McLabel from = c_.labels[index];
      const std::int64_t key = c_.ride_keys[i];
      const auto edges = net_.transfers->from(from.stop);
      st.footpath_edge_records_loaded += edges.size();
      for (const Transfer& f : edges) {
        ++st.footpath_label_edge_relaxations;
        const std::uint32_t arrival = saturating_add(from.arrival, f.duration);
        if (out_of_bound(f.to, arrival)) {
          ++st.footpath_cutoff_pruned;
          continue;
        }
        if (too_far(f.to)) continue;
        if (pruned(from.departure, arrival, from.penalty, from.grams, key)) {
          ++st.footpath_target_pruned;
          continue;
        }
        if (!footpath_insert(f.to, arrival, from.penalty, from.grams, key)) continue;
        c_.footpath_labels.push_back(add_label(footpath_label(index, from, f)));
        c_.footpath_keys.push_back(key);
      }
    }
  }

  void relax_through_points() {
    BatchPointSet& set = *c_.point_set;
    McRaptorStats& st = c_.stats;
    const std::uint64_t rejected = set.rejected, killed = set.killed;
    for (std::size_t i = 0; i < c_.ride_labels.size(); ++i) {
      const std::uint32_t index = c_.ride_labels[i];
      const McLabel& l = c_.labels[index];
      if (net_.transfers->from(l.stop).empty()) continue;
      ++st.batch_points_offered;
      offer_batch_point(set, l.stop, index, l.arrival, c_.ride_keys[i], l.grams);
    }
    st.batch_points_rejected += set.rejected - rejected;
    st.batch_points_evicted += set.killed - killed;
    st.batch_source_stops += set.touched.size();
    // What the footpaths of the touched stops insert into: the bag fronts and blocks two stops ahead, the bags'
    // entries one ahead.
    auto fetch_fronts = [&](std::size_t i) {
      if (i < set.touched.size())
        for (const Transfer& f : net_.transfers->from(set.touched[i])) {
          __builtin_prefetch(&c_.plain_fronts[f.to]);
          __builtin_prefetch(&c_.bags[f.to]);
        }
    };
    auto fetch_entries = [&](std::size_t i) {
      if (i < set.touched.size())
        for (const Transfer& f : net_.transfers->from(set.touched[i])) {
          const std::uint32_t offset = c_.bags[f.to].offset;
          __builtin_prefetch(c_.plain_store.data() + offset);
          __builtin_prefetch(c_.plain_grams.data() + offset);
        }
    };
    // And before those, where the stops' footpaths lie: their offsets four stops ahead, the edges three.
    const Transfers& walks = *net_.transfers;
    auto fetch_walks = [&](std::size_t i) {
      if (i + 4 < set.touched.size()) __builtin_prefetch(walks.offsets.data() + set.touched[i + 4]);
      if (i + 3 < set.touched.size()) __builtin_prefetch(walks.edges.data() + walks.offsets[set.touched[i + 3]]);
    };
    for (std::size_t i = 0; i < set.touched.size() && i < 5; ++i) {
      __builtin_prefetch(walks.offsets.data() + set.touched[i]);
      if (i < 3) __builtin_prefetch(walks.edges.data() + walks.offsets[set.touched[i]]);
    }
    fetch_fronts(0);
    fetch_fronts(1);
    fetch_entries(0);
    for (std::size_t t = 0; t < set.touched.size(); ++t) {
      const std::uint32_t stop = set.touched[t];
      fetch_walks(t);
      fetch_fronts(t + 2);
      fetch_entries(t + 1);
      set.collected.clear();
      for (std::uint32_t i = set.heads[stop]; i != kUnreached; i = set.points[i].next)
        if (set.points[i].live) set.collected.push_back(i);
      st.batch_points_live += set.collected.size();
      const auto edges = net_.transfers->from(stop);
      st.footpath_edge_records_loaded += edges.size();
      for (const Transfer& f : edges)
        for (std::uint32_t i : set.collected) {
          ++st.footpath_label_edge_relaxations;
          const BatchPointSet::Point& p = set.points[i];
          const std::uint32_t arrival = saturating_add(p.arrival, f.duration);
          if (out_of_bound(f.to, arrival)) {
            ++st.footpath_cutoff_pruned;
            continue;
          }
          if (too_far(f.to)) continue;
          if (pruned(departure_, arrival, 0, p.grams, p.key)) {
            ++st.footpath_target_pruned;
            continue;
          }
          if (!footpath_insert(f.to, arrival, 0, p.grams, p.key)) continue;
          // Built from the point, not the arena: in the plain mode every label of a pass has the pass's departure
          // and no penalty.
          McLabel l;
          l.kind = McLabelKind::Footpath;
          l.parent = p.label;
          l.walk_seconds = f.duration;
          l.grams = p.grams;
          l.arrival = arrival;
          l.stop = f.to;
          l.departure = departure_;
          c_.footpath_labels.push_back(add_label(l));
          c_.footpath_keys.push_back(p.key);
        }
    }
    for (std::uint32_t stop : set.touched) set.heads[stop] = set.tails[stop] = kUnreached;
    set.touched.clear();
    set.points.clear();
  }

  static McLabel footpath_label(std::uint32_t parent, const McLabel& from, const Transfer& f) {
    McLabel l;
    l.kind = McLabelKind::Footpath;
    l.parent = parent;
    l.walk_seconds = f.duration;
    l.grams = from.grams;
    l.arrival = saturating_add(from.arrival, f.duration);
    l.stop = f.to;
    l.departure = from.departure;
    l.penalty = from.penalty;
    return l;
  }

  void offer_destinations() {
    for (std::size_t i = 0; i < c_.ride_labels.size(); ++i) offer_label(c_.ride_labels[i], c_.ride_keys[i]);
    for (std::size_t i = 0; i < c_.footpath_labels.size(); ++i)
      offer_label(c_.footpath_labels[i], c_.footpath_keys[i]);
  }

  void offer_label(std::uint32_t index, std::int64_t key) {
    const McLabel& l = c_.labels[index];
    if (targets_) offer_to_targets(*targets_, l, index);
    auto candidate = [&](std::uint32_t arrival) {
      return TargetEntry{key, l.grams, l.departure, arrival, l.penalty, index};
    };
    if (slots_.mode == SlotMode::Stops) {
      const std::uint32_t slot = at(slots_.stop_slots, l.stop);
      if (slot != 0) offer_target(at(slots_.slot_lists, slot - 1), candidate(l.arrival), c_.slack);
    } else if (slots_.mode == SlotMode::EgressMap) {
      for (const SlotEgress& e : at(slots_.egress, l.stop))
        offer_target(at(slots_.slot_lists, e.slot), candidate(saturating_add(l.arrival, e.walk_seconds)), c_.slack);
    }
    for (const StopSeconds& e : q_.egress)
      if (e.stop == l.stop && offer_target(c_.target_bag, candidate(saturating_add(l.arrival, e.seconds)), c_.slack))
        index_targets();
  }

  void index_targets() {
    auto& steps = c_.target_steps;
    steps.clear();
    c_.target_least_departure = std::numeric_limits<std::uint32_t>::max();
    for (const TargetEntry& t : c_.target_bag) {
      steps.emplace_back(saturating_add(t.arrival, t.penalty), t.key);
      c_.target_least_departure = std::min(c_.target_least_departure, t.departure);
    }
    std::sort(steps.begin(), steps.end());
    std::size_t n = 0;
    for (const auto& [arrival, key] : steps) {
      if (n > 0 && key >= steps[n - 1].second) continue;
      steps[n++] = {arrival, key};  // arrivals are sorted, so a step at an equal arrival keeps the least key first
    }
    steps.resize(n);
    c_.target_earliest = steps.empty() ? std::numeric_limits<std::uint32_t>::max() : steps.front().first;
    c_.target_least_key = steps.empty() ? std::numeric_limits<std::int64_t>::max() : steps.back().second;
  }

  McRaptorContext& c_;
  const McNetwork& net_;
  const McRowData& rows_;
  const DayView& view_;
  const Timetable& tt_;
  const TransitQuery& q_;
  std::uint32_t departure_;
  TargetSlots* targets_;
  DestinationSlots& slots_;
  std::uint8_t round_ = 0;
  const std::uint8_t* near_ = nullptr;  // ends_near in the last round of a single-destination profile
  // For quick_ride_key.
  double buckets_per_gram_, buckets_per_gram_metre_, margin_;
  // Boarding offers the first departing trip and the cleaner ones after it alone (no slack, not the reference walk).
  bool jumps_;
  // In the row being scanned: some rider is left that the destination list has not beaten.
  bool riding_ = false;
  // The arrival table of the row being scanned (null while another search fills it) and its first entry.
  const std::uint32_t* arrivals_ = nullptr;
  std::uint32_t table_first_ = 0;
};

}  // namespace

void run_mcraptor(McRaptorContext& context, const TransitQuery& query, std::uint32_t departure,
                  TargetSlots* targets, DestinationSlots& slots, const StopPoll& poll) {
  Search(context, query, departure, targets, slots).run(poll);
}

Journey mcraptor_journey(const McRaptorContext& context, const TargetEntry& entry) {
  const McNetwork& net = *context.network;
  Journey j;
  j.departure = entry.departure;
  j.arrival = entry.arrival;
  const McLabel* l = &at(context.labels, entry.label);
  j.legs.push_back(JourneyLeg::egress(l->stop, l->arrival, entry.arrival));
  for (std::size_t steps = 0;; ++steps) {
    require(steps <= context.labels.size(), "a label chain ends at an access label");
    if (l->kind == McLabelKind::Access) {
      j.legs.push_back(JourneyLeg::access(l->stop, entry.departure, l->arrival));
      break;
    }
    const McLabel& parent = at(context.labels, l->parent);
    if (l->kind == McLabelKind::Ride) {
      const std::uint32_t trip = at(net.view->entry_trips, l->entry);
      const RowTimes row = row_times(*net.view, *net.timetable, at(net.view->entry_rows, l->entry));
      const StopTime* times = row.times_of(trip);
      j.legs.push_back(JourneyLeg::transit(l->board_position, l->alight_position, trip,
                                           at(row.stops, l->board_position), at(row.stops, l->alight_position),
                                           times[l->board_position].departure - row.shift,
                                           times[l->alight_position].arrival - row.shift));
    } else {
      j.legs.push_back(JourneyLeg::transfer(parent.stop, l->stop, parent.arrival,
                                            saturating_add(parent.arrival, l->walk_seconds)));
    }
    l = &parent;
  }
  std::reverse(j.legs.begin(), j.legs.end());
  return j;
}

}  // namespace pelmor
