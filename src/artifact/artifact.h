// The network artifact: one file holding a fixed header, a directory of two CRC-32 guarded sections, the payload
// (every record of the network but the street arrays, in the compact encoding of codec.h) and the street
// section (the raw street arrays, on a 65536-byte boundary so that a mapped load uses them in place). Saving
// stages a file beside the destination and renames it into place; loading checks every byte it reads. No Python
// here: every failure is a message the binding raises as ValueError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../core/result.h"
#include "../core/streets/ch.h"
#include "../core/streets/section.h"
#include "../network/network.h"

namespace pelmor {

inline constexpr std::uint32_t kArtifactFormat = 10;
inline constexpr std::string_view kArtifactMagic = "RAZIDADE";
inline constexpr std::string_view kWriterVersion = "0.5.0";
inline constexpr std::uint64_t kStreetSectionAlignment = 65536;

// The decoded payload. Field order is the serialised order.
struct Artifact {
  gtfs::Feed feed;
  Timetable timetable;
  gtfs::ServiceCalendar services;
  Transfers transfers;
  std::optional<TripGeometry> geometry;
  std::optional<LegGeometry> leg_geometry;
  std::optional<StreetsMeta> streets;
  std::optional<Transfers> ultra_transfers;
  std::optional<DepartureWindow> ultra_window;
  std::optional<Transfers> mcultra_transfers;
  std::optional<DepartureWindow> mcultra_window;
  std::optional<std::uint64_t> mcultra_factor;
  std::optional<ContractionHierarchy> walking_hierarchy;
  std::optional<CachedTransferSet> tbtr_time_transfers;  // tables not saved
  std::optional<CachedMcTransferSet> mctbtr_transfers;
};

// The payload of a network, with `streets` as given and the street graph's walking hierarchy when `streets` is
// given, in one exactly sized buffer.
std::vector<std::byte> encode_network_payload(const Network& net, const std::optional<StreetsMeta>& streets);

// A feed trip as the payload names it, before the trips are built: its feed index and its id, in the payload.
struct TripKey {
  std::uint16_t feed;
  std::string_view id;
};

// Decodes an Artifact from the start of a payload section; bytes after the last field are ignored. The error is
// the decoder's own text. `trip_keys`, when given, is called on the pool with the key of every feed trip, in feed
// order, while the rest of the payload is decoded (never when the trips fail to decode).
Result<Artifact, std::string> read_artifact(
    std::span<const std::byte> payload, const std::function<void(std::span<const TripKey>)>& trip_keys = {});

// The reflected CRC-32 of zlib.
std::uint32_t crc32(std::span<const std::byte> bytes);

struct SectionDirectory {
  std::uint64_t payload_offset, payload_length, street_offset, street_length;
  std::uint32_t payload_crc, street_crc;
};

std::string corrupted_error(std::string_view path, std::string_view reason);

// Header and directory checks in file order; `path` only names the file in messages.
Result<SectionDirectory, std::string> parse_artifact_header(std::string_view path, std::span<const std::byte> file);

// Writes the artifact of `net` through a staging file in the destination's directory, then renames it over
// `path`. The street arrays are those of net.streets, exported by the caller (a mapped graph may be read).
Status<std::string> save_network(const Network& net, const std::optional<StreetParts>& streets,
                                 const std::string& path);

// The number of saves that got as far as naming their staging file in this process.
std::uint64_t staging_counter();

// verify: nullopt = the loader's default (on for owned loads, off for mapped ones).
using Verify = std::optional<bool>;

// A loaded network: everything saved, the lookups rebuilt, streets_bytes_read set. The TBTR tables of a cached
// set are not built (they depend on where the set ends up).
Result<Network, std::string> load_owned(const std::string& path, Verify verify);

// The same over a file already in memory (the hostile-file tests drive this).
Result<Network, std::string> load_owned_bytes(const std::string& path, std::span<const std::byte> file,
                                              Verify verify);

struct MappedLoadError {
  enum class Kind : std::uint8_t { Unavailable, Failed } kind;
  std::string message;  // Unavailable: the reason; Failed: the ValueError text
};

// Whether PELMOR_DISABLE_MMAP turns mapping off (set, not empty, not "0"). Read on the thread that holds the
// interpreter: getenv races with a Python thread that changes os.environ.
bool mmap_disabled_by_env();

// `disabled` (from mmap_disabled_by_env): Unavailable at once, "disabled by PELMOR_DISABLE_MMAP".
Result<Network, MappedLoadError> load_mapped(const std::string& path, Verify verify, bool disabled = false);

}  // namespace pelmor
