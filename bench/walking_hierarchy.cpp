// The walking contraction hierarchy on the Porto Alegre street network: contraction and bucket build times, and
// walk_to_stops from random street positions with and without the hierarchy, at the default walking cutoff
// (7200 s at 1 m/s) and at 600 s. The street lists come from bench/poa_streets_dump.py (run on first use).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common.h"
#include "core/streets/ch.h"
#include "core/streets/graph.h"
#include "core/streets/search.h"

using namespace pelmor;

namespace {

// The dump's arrays as read, in the order build_street_graph takes them.
struct Lists {
  std::uint32_t vertex_count = 0, stop_count = 0;
  std::vector<StreetEdge> edges;
  std::vector<std::uint32_t> offsets;
  std::vector<double> lon, lat;
  std::vector<StopLink> links;
};

// Resizes `out` to n elements and fills it with raw bytes; false on a short read, with `out` still
// resized.
template <class T>
bool read(std::ifstream& in, std::vector<T>& out, std::size_t n) {
  out.resize(n);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n * sizeof(T))));
}

// The layout: three 32-bit words (vertex count, stop count, edge count); the edges as 16-byte
// records; edge count + 1 offsets; a coordinate count, then that many longitudes and that many
// latitudes; a link count, then 24-byte link records. The static_asserts pin the record sizes, as
// the bytes are copied straight into the structs.
bool read_lists(const std::string& path, Lists& l) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint32_t> head;
  if (!read(in, head, 3)) return false;
  l.vertex_count = head[0];
  l.stop_count = head[1];
  struct RawEdge {
    std::uint32_t from, to;
    double meters;
  };
  static_assert(sizeof(RawEdge) == 16);
  std::vector<RawEdge> raw;
  std::vector<std::uint32_t> count;
  // `count` is read again and again as a one-element vector, each time holding the length of the
  // next block.
  if (!read(in, raw, head[2]) || !read(in, l.offsets, head[2] + 1) || !read(in, count, 1)) return false;
  for (const RawEdge& e : raw) l.edges.push_back({e.from, e.to, e.meters});
  if (!read(in, l.lon, count[0]) || !read(in, l.lat, count[0]) || !read(in, count, 1)) return false;
  struct RawLink {
    double fraction, connector;
    std::uint32_t stop, edge;
  };
  static_assert(sizeof(RawLink) == 24);
  std::vector<RawLink> links;
  if (!read(in, links, count[0])) return false;
  for (const RawLink& k : links) l.links.push_back({k.fraction, k.connector, k.stop, k.edge});
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::take_shared_arg(argc, argv);
  const std::string root = PELMOR_SOURCE_DIR;
  const std::string path = root + "/build/poa_streets.bin";
  Lists l;
  // On a missing or short file the dump script is run once, and the file is read again.
  if (!read_lists(path, l)) {
    // The paths go through the shell quoted: a clone's path may hold blanks or quotes.
    auto quoted = [](const std::string& s) {
      std::string q = "'";
      // Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
      // 'it'\''s'.
      for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return q + "'";
    };
    const std::string cmd = "python3 " + quoted(root + "/bench/poa_streets_dump.py") + " " + quoted(path) + " " +
                            quoted(bench::shared_dir() + "/data/poa");
    // A failed read may already have appended edges to `l`, and a second read_lists would append
    // after them, so the lists start empty again.
    l = Lists{};
    if (std::system(cmd.c_str()) != 0 || !read_lists(path, l)) {
      std::fprintf(stderr, "cannot read or make %s\n", path.c_str());
      return 1;
    }
  }
  auto built = build_street_graph(l.vertex_count, l.stop_count, l.edges, l.offsets, l.lon, l.lat, l.links);
  if (!built.ok()) {
    std::fprintf(stderr, "%s\n", built.error().display().c_str());
    return 1;
  }
  StreetGraph g = std::move(built).value();
  // A second graph from the same lists that never gets a hierarchy, so the plain sweep can be
  // timed beside it; value() is not checked because the same inputs just built.
  StreetGraph plain = build_street_graph(l.vertex_count, l.stop_count, l.edges, l.offsets, l.lon, l.lat, l.links).value();
  std::printf("walking hierarchy, Porto Alegre: %u vertices, %u edges, %zu stop links\n", g.vertex_count(),
              g.edge_count(), g.links().size());

  std::vector<double> contract_s, bucket_s;
  ContractionHierarchy h;
  // Three contractions and installs for the medians; the last hierarchy stays installed on `g` and
  // is the one counted below.
  for (int rep = 0; rep < 3; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    h = build_contraction_hierarchy(g.vertex_count(), g.adjacency_offsets(), g.half_edge_targets(),
                                    g.half_edge_meters());
    contract_s.push_back(bench::seconds_since(t0));
    auto t1 = std::chrono::steady_clock::now();
    install_hierarchy(g, h);
    bucket_s.push_back(bench::seconds_since(t1));
  }
  std::size_t shortcuts = 0;
  // Upward edges with a middle vertex are the shortcuts.
  for (std::uint32_t m : h.up_middle) shortcuts += m != kNoMiddle;
  const HierarchyBuckets& b = g.hierarchy()->buckets;
  std::printf("  build: contraction %.3f s, buckets %.3f s (medians of 3); %zu upward edges (%zu shortcuts), "
              "%zu bucket entries\n",
              bench::median(contract_s), bench::median(bucket_s), h.up_targets.size(), shortcuts,
              b.entry_stops.size());

  // Random positions on random edges, as snapped origins.
  std::mt19937 rng(1);
  constexpr int kQueries = 2000;
  std::vector<Snap> origins;
  for (int q = 0; q < kQueries; ++q)
    origins.push_back({std::uniform_real_distribution<double>(0.0, 1.0)(rng),
                       std::uniform_real_distribution<double>(0.0, 30.0)(rng),
                       static_cast<std::uint32_t>(rng() % g.edge_count())});
  // At 1 m/s a cutoff in seconds is also a distance in metres: 600 s reaches 600 m.
  const double speed = 1.0;  // 3.6 km/h
  for (double cutoff : {7200.0, 600.0}) {
    double seconds[2];
    std::size_t found[2] = {0, 0}, differ = 0;
    std::vector<std::vector<ReachedStop>> results[2];
    // Pass 0 walks the plain graph and pass 1 the graph with the hierarchy, on the same origins;
    // only the query loop is timed.
    for (int with = 0; with < 2; ++with) {
      const StreetGraph& graph = with ? g : plain;
      results[with].resize(kQueries);
      auto t0 = std::chrono::steady_clock::now();
      for (int q = 0; q < kQueries; ++q)
        results[with][q] = walk_to_stops(graph, std::span<const Snap>(&origins[q], 1), speed, cutoff);
      seconds[with] = bench::seconds_since(t0);
      for (const auto& r : results[with]) found[with] += r.size();
    }
    // A query agrees when both give the same stops in the same order with equal seconds and metres
    // within 1e-6.
    for (int q = 0; q < kQueries; ++q) {
      const auto &a = results[0][q], &c = results[1][q];
      bool same = a.size() == c.size();
      for (std::size_t k = 0; same && k < a.size(); ++k)
        same = a[k].stop == c[k].stop && a[k].seconds == c[k].seconds && std::fabs(a[k].meters - c[k].meters) <= 1e-6;
      differ += !same;
    }
    // The printed ratio is the sweep's time over the hierarchy's, so a value above 1 means the
    // hierarchy is faster.
    std::printf("  walk_to_stops cutoff %5.0f s: sweep %8.1f us/query, hierarchy %8.1f us/query, %.1fx; "
                "%.0f stops/query; %zu of %d queries differ\n",
                cutoff, 1e6 * seconds[0] / kQueries, 1e6 * seconds[1] / kQueries, seconds[0] / seconds[1],
                double(found[0]) / kQueries, differ, kQueries);
  }
  return 0;
}
