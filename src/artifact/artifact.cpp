#include "artifact.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "../core/mapping.h"
#include "../core/pool.h"
#include "../core/routers/tbtr/view.h"
#include "../core/text.h"
#include "codec.h"

namespace pelmor {

namespace {

constexpr std::uint64_t kEntryBytes = 22;
constexpr std::uint16_t kPayloadKind = 1;
constexpr std::uint16_t kStreetKind = 2;

std::string os_text(int err) { return std::system_category().message(err); }

template <class T>
T read_le(std::span<const std::byte> file, std::uint64_t at) {
  require(at <= file.size() && sizeof(T) <= file.size() - at, "header field read past the bytes read");
  T v;
  std::memcpy(&v, file.data() + at, sizeof v);
  return v;
}

template <class T>
void append_le(std::vector<std::byte>& out, T v) {
  const auto* b = reinterpret_cast<const std::byte*>(&v);
  out.insert(out.end(), b, b + sizeof v);
}

std::span<const std::byte> slice(std::span<const std::byte> file, std::uint64_t offset, std::uint64_t length) {
  return file.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

// ---- Writing --------------------------------------------------------------------------------------------------

std::atomic<std::uint64_t> g_staging_counter{0};

// The system stops reading a name at a NUL and would act on another file: refuse it as an invalid argument.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// A file being written through an 8192-byte buffer; the first failure is kept as errno.
class StagingFile {
 public:
  explicit StagingFile(int fd) : fd_(fd) { buffer_.reserve(kBuffer); }
  ~StagingFile() { close(); }
  int fd() const { return fd_; }

  int write(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
      const std::size_t take = std::min(bytes.size(), kBuffer - buffer_.size());
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
      if (buffer_.size() == kBuffer)
        if (int err = flush()) return err;
    }
    return 0;
  }
  int zeros(std::uint64_t n) {
    static constexpr std::byte kZeros[4096]{};
    while (n > 0) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof kZeros));
      if (int err = write({kZeros, take})) return err;
      n -= take;
    }
    return 0;
  }
  // Every byte out, through short writes and interrupted calls.
  int flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return 0;
  }
  // A close error after the rename is not reported: the data was synced and the destination replaced. A close
  // interrupted by a signal is never retried (the descriptor may already be gone).
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  static constexpr std::size_t kBuffer = 8192;
  int fd_;
  std::vector<std::byte> buffer_;
};

std::vector<std::byte> file_header(std::uint64_t payload_length, std::uint32_t payload_crc, std::uint64_t street_offset,
                                   std::uint64_t street_length, std::uint32_t street_crc) {
  std::vector<std::byte> h;
  const auto text = [&](std::string_view s) {
    const auto* b = reinterpret_cast<const std::byte*>(s.data());
    h.insert(h.end(), b, b + s.size());
  };
  text(kArtifactMagic);
  append_le<std::uint32_t>(h, kArtifactFormat);
  append_le<std::uint16_t>(h, static_cast<std::uint16_t>(kWriterVersion.size()));
  text(kWriterVersion);
  append_le<std::uint32_t>(h, 2);
  const std::uint64_t payload_offset = 18 + kWriterVersion.size() + 2 * kEntryBytes;
  append_le<std::uint16_t>(h, kPayloadKind);
  append_le<std::uint64_t>(h, payload_offset);
  append_le<std::uint64_t>(h, payload_length);
  append_le<std::uint32_t>(h, payload_crc);
  append_le<std::uint16_t>(h, kStreetKind);
  append_le<std::uint64_t>(h, street_offset);
  append_le<std::uint64_t>(h, street_length);
  append_le<std::uint32_t>(h, street_crc);
  return h;
}

// ---- Loading --------------------------------------------------------------------------------------------------

// Bytes read from a file; left uninitialised until read into.
class FileBytes {
 public:
  FileBytes() = default;
  explicit FileBytes(std::size_t size) : size_(size) {
    // A large buffer asks for huge pages: faulting in 4 KiB pages one by one costs as much as the copy itself.
    if (size >= kHugeBuffer) {
      void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p != MAP_FAILED) {
        ::madvise(p, size, MADV_HUGEPAGE);  // advice only: without it the buffer still works
        mapped_ = {static_cast<std::byte*>(p), size};
        return;
      }
    }
    owned_.reset(new std::byte[size]);
  }
  FileBytes(FileBytes&& o) noexcept
      : owned_(std::move(o.owned_)), mapped_(std::exchange(o.mapped_, {})), size_(std::exchange(o.size_, 0)) {}
  FileBytes& operator=(FileBytes&& o) noexcept {
    if (this != &o) {
      unmap();
      owned_ = std::move(o.owned_);
      mapped_ = std::exchange(o.mapped_, {});
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes() { unmap(); }
  std::span<std::byte> bytes() { return {data(), size_}; }
  std::span<const std::byte> bytes() const { return {data(), size_}; }
  void shrink(std::size_t size) { size_ = std::min(size_, size); }

 private:
  static constexpr std::size_t kHugeBuffer = std::size_t{4} << 20;
  std::byte* data() const { return mapped_.empty() ? owned_.get() : mapped_.data(); }
  void unmap() {
    if (!mapped_.empty()) ::munmap(mapped_.data(), mapped_.size());
    mapped_ = {};
  }
  std::unique_ptr<std::byte[]> owned_;
  std::span<std::byte> mapped_;  // the whole anonymous mapping, when the buffer is one
  std::size_t size_ = 0;
};

// Whether the bytes read so far from a stream already settle the load: not an artifact, or every section that
// the header places is in. A pipe or a device has no end to wait for (/dev/zero never ends), and bytes after the
// sections are never read.
bool stream_settled(std::span<const std::byte> bytes) {
  const std::size_t magic = kArtifactMagic.size();
  if (bytes.size() >= magic && std::memcmp(bytes.data(), kArtifactMagic.data(), magic) != 0) return true;
  return parse_artifact_header({}, bytes).ok();
}

// The whole file, read front to back into a buffer of `expected` bytes and one more (growing if need be); a
// `stream` only until its bytes settle the load.
Result<FileBytes, std::string> read_sequentially(int fd, std::size_t expected, bool stream = false) {
  FileBytes out(expected + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.bytes().size()) {
      FileBytes more(std::max<std::size_t>(filled * 2, 1 << 16));
      std::copy_n(out.bytes().data(), filled, more.bytes().data());
      out = std::move(more);
    }
    const ssize_t n = ::read(fd, out.bytes().data() + filled, out.bytes().size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{os_text(errno)};
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (stream && stream_settled(out.bytes().first(filled))) break;
  }
  out.shrink(filled);
  return out;
}

constexpr std::size_t kReadPiece = std::size_t{8} << 20;

// [at, at + bytes.size()) of the file: 0, an errno, or -1 when the file ends before.
int read_at(int fd, std::span<std::byte> bytes, std::uint64_t at) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// read_at, a range of at least two pieces in pieces on the pool straight into its buffer (the bytes are copied
// once, by the system). The first failure in file order: an errno, or -1 when the file ends before the range does.
int read_range(int fd, std::span<std::byte> bytes, std::uint64_t at, std::size_t piece = kReadPiece) {
  if (bytes.size() < 2 * piece) return read_at(fd, bytes, at);
  const std::size_t pieces = (bytes.size() + piece - 1) / piece;
  std::vector<int> status(pieces, 0);
  parallel_for(pieces, [&](std::size_t i) {
    const std::size_t from = i * piece;
    status[i] = read_at(fd, bytes.subspan(from, std::min(piece, bytes.size() - from)), at + from);
  });
  for (int err : status)
    if (err != 0) return err;
  return 0;
}

// The whole of an open file whose status is `st`, read from its start. A large one is read in pieces; when the
// file turns out shorter or longer than its size said (changed while being read), it is read again front to back,
// as a small one is.
Result<FileBytes, std::string> read_whole_file(int fd, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return read_sequentially(fd, 0, true);
  if (static_cast<std::uint64_t>(st.st_size) < 2 * kReadPiece)
    return read_sequentially(fd, static_cast<std::size_t>(st.st_size));
  const auto size = static_cast<std::size_t>(st.st_size);
  FileBytes out(size);
  const int status = read_range(fd, out.bytes(), 0);
  if (status > 0) return Err{os_text(status)};
  std::byte probe;
  const bool resized = status < 0 || read_at(fd, {&probe, 1}, size) != -1;
  if (!resized) return out;
  if (::lseek(fd, 0, SEEK_SET) != 0) return Err{os_text(errno)};
  return read_sequentially(fd, size);
}

// The header and directory checks over the first bytes of a file of `len` bytes: `file` holds all of them, or at
// least the longest header.
Result<SectionDirectory, std::string> parse_header(std::string_view path, std::span<const std::byte> file,
                                                  std::uint64_t len) {
  const auto truncated = [&] { return Err{corrupted_error(path, "truncated header")}; };
  if (len < 8) return truncated();
  if (std::memcmp(file.data(), kArtifactMagic.data(), 8) != 0)
    return Err{cat("'", path, "' is not a pelmor network artifact")};
  if (len < 12) return truncated();
  const auto format = read_le<std::uint32_t>(file, 8);
  if (len < 14) return truncated();
  const std::uint64_t n = read_le<std::uint16_t>(file, 12);
  if (len < 14 + n) return truncated();
  const std::string version = codec::decode_utf8_lossy(file.subspan(14, static_cast<std::size_t>(n)));
  if (format != kArtifactFormat)
    return Err{cat("'", path, "' uses artifact format ", format, " (written by pelmor ", version,
                   "), which this pelmor (", kWriterVersion,
                   ") cannot read; rebuild the network from its inputs and save it again")};
  if (len < 18 + n) return truncated();
  if (read_le<std::uint32_t>(file, 14 + n) != 2) return Err{corrupted_error(path, "section directory shape")};
  // Field by field: any that passes the end is a truncated header.
  std::uint64_t at = 18 + n;
  const auto field = [&]<class T>(T& out) {
    if (len < at + sizeof(T)) return false;
    out = read_le<T>(file, at);
    at += sizeof(T);
    return true;
  };
  std::uint16_t k1 = 0, k2 = 0;
  SectionDirectory d{};
  if (!field(k1) || !field(d.payload_offset) || !field(d.payload_length) || !field(d.payload_crc) || !field(k2) ||
      !field(d.street_offset) || !field(d.street_length) || !field(d.street_crc))
    return truncated();
  if (k1 != kPayloadKind || k2 != kStreetKind) return Err{corrupted_error(path, "section directory shape")};
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t directory_end = 62 + n;
  if (d.payload_offset > kMax - d.payload_length || d.street_offset > kMax - d.street_length ||
      d.payload_offset < directory_end || d.street_offset < d.payload_offset + d.payload_length ||
      d.street_offset + d.street_length > len)
    return Err{corrupted_error(path, "section bounds")};
  if (d.street_length != 0 && d.street_offset % kStreetSectionAlignment != 0)
    return Err{corrupted_error(path, "street section alignment")};
  return d;
}

// ---- Reading a mapped file ------------------------------------------------------------------------------------

// A mapped load reads what it checks with pread, never through the mapping: a file cut or rewritten in place
// meanwhile then gives a short read or bytes that fail their checks, where a read of a cut page of the mapping
// would end the process with SIGBUS. Only the street queries read the mapping, after the load.

// The longest header: a writer version text of 65535 bytes.
constexpr std::uint64_t kLongestHeader = 62 + 65535;

// A failed read of a mapped file's range: the system's text, or, when the file now ends before the range, what an
// owned load of the file would say.
std::string mapped_read_error(std::string_view path, int status) {
  return status < 0 ? corrupted_error(path, "section bounds") : os_text(status);
}

// The header and directory of a file that was `length` bytes long when mapped. A file cut since is checked at the
// length it has now, as an owned load would check it.
Result<SectionDirectory, std::string> read_mapped_header(std::string_view path, int fd, std::uint64_t length) {
  std::vector<std::byte> head(static_cast<std::size_t>(std::min(length, kLongestHeader)));
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{os_text(errno)};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return parse_header(path, std::span<const std::byte>(head).first(got), got < head.size() ? got : length);
}

constexpr std::size_t kMappedPiece = std::size_t{1} << 20;

// [at, at + length) of a mapped file, read once into a buffer of its own; in pieces from 2 MiB on, which the load
// waits for where it used to decode straight from the mapping.
Result<FileBytes, std::string> read_mapped_range(std::string_view path, int fd, std::uint64_t at,
                                                 std::uint64_t length) {
  FileBytes out(static_cast<std::size_t>(length));
  if (int status = read_range(fd, out.bytes(), at, kMappedPiece)) return Err{mapped_read_error(path, status)};
  return out;
}

// The CRC-32 of [at, at + length) of a mapped file, read in pieces on the pool through each worker's buffer.
Result<std::uint32_t, std::string> mapped_crc32(std::string_view path, int fd, std::uint64_t at,
                                                std::uint64_t length) {
  const std::size_t pieces = static_cast<std::size_t>((length + kMappedPiece - 1) / kMappedPiece);
  std::vector<std::uint32_t> crcs(pieces, 0);
  std::vector<int> status(pieces, 0);
  PerWorker<std::vector<std::byte>> buffers;
  parallel_for(pieces, [&](std::size_t i) {
    std::vector<std::byte>& buffer = buffers.local();
    const std::uint64_t from = std::uint64_t{i} * kMappedPiece;
    buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kMappedPiece, length - from)));
    status[i] = read_at(fd, buffer, at + from);
    if (status[i] == 0) crcs[i] = crc32(buffer);
  });
  for (int err : status)
    if (err != 0) return Err{mapped_read_error(path, err)};
  if (pieces == 0) return 0u;
  uLong crc = crcs[0];
  for (std::size_t i = 1; i < pieces; ++i) {
    const std::uint64_t len = std::min<std::uint64_t>(kMappedPiece, length - std::uint64_t{i} * kMappedPiece);
    crc = ::crc32_combine64(crc, crcs[i], static_cast<z_off64_t>(len));
  }
  return static_cast<std::uint32_t>(crc);
}

// graph_fingerprint of the street arrays 0 to 2 of a mapped file, whose descriptors passed their checks, read in
// pieces.
Result<std::uint64_t, std::string> mapped_graph_fingerprint(std::string_view path, int fd,
                                                            std::uint64_t section_offset,
                                                            std::span<const ArrayDescriptor> arrays) {
  std::vector<std::byte> buffer;
  GraphFingerprint h;
  const auto fold = [&]<class Word>(std::type_identity<Word>) {
    for (std::size_t k = 0; k < buffer.size(); k += sizeof(Word)) {
      Word w;
      std::memcpy(&w, buffer.data() + k, sizeof w);
      h.mix(w);
    }
  };
  for (std::size_t id = 0; id < 3; ++id) {
    const std::uint64_t bytes = arrays[id].count * kind_width(arrays[id].kind);
    // Pieces of a multiple of 8 bytes hold whole elements.
    for (std::uint64_t done = 0; done < bytes; done += buffer.size()) {
      buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kMappedPiece, bytes - done)));
      if (int status = read_at(fd, buffer, section_offset + arrays[id].offset + done))
        return Err{mapped_read_error(path, status)};
      if (arrays[id].kind == ArrayKind::F64) fold(std::type_identity<std::uint64_t>{});
      else fold(std::type_identity<std::uint32_t>{});
    }
  }
  for (std::size_t id = 0; id < 3; ++id) h.mix(arrays[id].count);
  return h.value();
}

// What both loaders produce before the network is assembled.
struct Decoded {
  Artifact artifact;
  std::optional<StreetGraph> streets;
  NetworkLookups lookups;
};

// A validator failure: the reason of the file's corruption message.
using Check = std::optional<std::string_view>;

bool offsets_ok(std::span<const std::uint32_t> offsets, std::uint64_t entries, std::uint64_t last) {
  if (offsets.size() != entries + 1 || offsets[0] != 0 || offsets.back() != last) return false;
  for (std::size_t i = 1; i < offsets.size(); ++i)
    if (offsets[i] < offsets[i - 1]) return false;
  return true;
}

template <class T>
bool non_decreasing_finite(std::span<const T> v) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (!std::isfinite(v[i]) || (i > 0 && v[i - 1] > v[i])) return false;
  return true;
}

Check check_feed(const gtfs::Feed& f) {
  bool ok = true;
  auto feed_index = [&](std::uint16_t feed) { ok = ok && feed < f.feed_count; };
  for (const auto& x : f.agencies) feed_index(x.feed);
  for (const auto& x : f.stops) {
    feed_index(x.feed);
    // The reader refuses a coordinate that is not finite.
    ok = ok && (!x.latitude || std::isfinite(*x.latitude)) && (!x.longitude || std::isfinite(*x.longitude));
  }
  for (const auto& x : f.routes) feed_index(x.feed);
  for (const auto& x : f.calendars) feed_index(x.feed);
  for (const auto& x : f.calendar_dates) feed_index(x.feed);
  for (const auto& x : f.feed_info) feed_index(x.feed);
  // The trips hold most of the feed: checked in slices on the pool.
  constexpr std::size_t kSlice = 1024;
  std::vector<std::uint8_t> slice_ok((f.trips.size() + kSlice - 1) / kSlice, 1);
  parallel_for(slice_ok.size(), [&](std::size_t k) {
    bool good = true;
    for (std::size_t i = k * kSlice, end = std::min(f.trips.size(), i + kSlice); i < end; ++i) {
      const gtfs::Trip& t = f.trips[i];
      good = good && t.feed < f.feed_count && t.route < f.routes.size();
      for (const auto& st : t.stop_times) good = good && st.stop < f.stops.size();
    }
    slice_ok[k] = good;
  });
  ok = ok && std::ranges::all_of(slice_ok, [](std::uint8_t x) { return x != 0; });
  if (!ok || f.stops.size() > std::numeric_limits<std::uint32_t>::max()) return "feed records";
  return std::nullopt;
}

// The timetable's invariants as the builder establishes them.
Check check_timetable(const Timetable& t, const gtfs::Feed& feed, std::uint32_t services) {
  constexpr std::string_view bad = "timetable records";
  if (t.stop_count != feed.stops.size()) return bad;
  const std::uint64_t patterns = t.pattern_routes.size(), trips = t.trip_patterns.size();
  if (!offsets_ok(t.pattern_stop_offsets, patterns, t.pattern_stops.size()) ||
      !offsets_ok(t.pattern_trip_offsets, patterns, trips) || t.pattern_stop_time_offsets.size() != patterns ||
      t.trip_sources.size() != trips || t.trip_services.size() != trips ||
      !offsets_ok(t.stop_pattern_offsets, t.stop_count, t.stop_patterns.size()) ||
      t.stop_patterns.size() != t.pattern_stops.size())
    return bad;
  for (std::uint32_t s : t.pattern_stops)
    if (s >= t.stop_count) return bad;
  for (std::uint32_t r : t.pattern_routes)
    if (r >= feed.routes.size()) return bad;
  for (std::uint32_t s : t.trip_sources)
    if (s >= feed.trips.size()) return bad;
  for (std::uint32_t s : t.trip_services)
    if (s >= services) return bad;
  // Each pattern's block of stop times follows the one before; the blocks' contents are then checked on the pool.
  std::uint64_t times = 0;
  for (std::uint32_t p = 0; p < patterns; ++p) {
    const std::uint64_t n = t.pattern_stop_offsets[p + 1] - t.pattern_stop_offsets[p];
    if (n == 0 || n > kMaxPatternStops || t.pattern_stop_time_offsets[p] != times) return bad;
    times += (t.pattern_trip_offsets[p + 1] - t.pattern_trip_offsets[p]) * n;
  }
  if (times != t.stop_times.size()) return bad;
  std::vector<std::uint8_t> pattern_ok(patterns, 1);
  parallel_for(patterns, [&](std::size_t p) {
    const std::uint64_t n = t.pattern_stop_offsets[p + 1] - t.pattern_stop_offsets[p];
    const std::uint32_t first = t.pattern_trip_offsets[p], end = t.pattern_trip_offsets[p + 1];
    const StopTime* block = t.stop_times.data() + t.pattern_stop_time_offsets[p];
    for (std::uint32_t trip = first; trip < end; ++trip) {
      const StopTime* x = block + std::uint64_t{trip - first} * n;
      const StopTime* before = trip == first ? nullptr : x - n;
      bool good = t.trip_patterns[trip] == p;
      for (std::uint64_t i = 0; i < n; ++i) {
        good = good && x[i].arrival <= x[i].departure && (i + 1 == n || x[i].departure <= x[i + 1].arrival);
        // Trips of a pattern never overtake each other.
        good = good && (!before || (before[i].arrival <= x[i].arrival && before[i].departure <= x[i].departure));
      }
      if (!good) {
        pattern_ok[p] = 0;
        return;
      }
    }
  });
  if (!std::ranges::all_of(pattern_ok, [](std::uint8_t x) { return x != 0; })) return bad;
  // stop_patterns lists every (pattern, position) once, under its own stop.
  std::vector<std::uint8_t> listed(t.pattern_stops.size(), 0);
  for (std::uint32_t s = 0; s < t.stop_count; ++s) {
    for (std::uint32_t k = t.stop_pattern_offsets[s]; k < t.stop_pattern_offsets[s + 1]; ++k) {
      const PatternStop& ps = t.stop_patterns[k];
      if (ps.pattern >= patterns) return bad;
      const std::uint64_t slot = std::uint64_t{t.pattern_stop_offsets[ps.pattern]} + ps.position;
      if (slot >= t.pattern_stop_offsets[ps.pattern + 1] || t.pattern_stops[slot] != s || listed[slot]) return bad;
      listed[slot] = 1;
    }
  }
  return std::nullopt;
}

Check check_services(const gtfs::ServiceCalendar& c) {
  const std::uint64_t n = c.weekly_patterns.size();
  bool ok = c.exceptions.size() == n && n <= std::numeric_limits<std::uint32_t>::max();
  for (const auto& [key, index] : c.service_lookup) ok = ok && index < n;
  return ok ? Check{} : Check{"service records"};
}

Check check_transfers(const Transfers& t, std::uint32_t stop_count, std::string_view reason) {
  if (!offsets_ok(t.offsets, stop_count, t.edges.size())) return reason;
  // Lengths as the installers take them: finite and not negative (-0.0 passes).
  for (const Transfer& e : t.edges)
    if (e.to >= stop_count || !(std::isfinite(e.meters) && e.meters >= 0.0)) return reason;
  return std::nullopt;
}

std::uint64_t stops_of_trip(const Timetable& t, std::uint32_t trip) {
  const std::uint32_t p = t.trip_patterns[trip];
  return t.pattern_stop_offsets[p + 1] - t.pattern_stop_offsets[p];
}

Check check_trip_geometry(const TripGeometry& g, const Timetable& t) {
  constexpr std::string_view bad = "trip distance records";
  const std::uint32_t trips = t.trip_count();
  if (!offsets_ok(g.distance_offsets, trips, g.distances.size()) || g.provenance.size() != trips) return bad;
  for (std::uint32_t trip = 0; trip < trips; ++trip) {
    const std::uint32_t b = g.distance_offsets[trip], e = g.distance_offsets[trip + 1];
    if (e - b != stops_of_trip(t, trip)) return bad;
    if (!non_decreasing_finite(std::span<const float>(g.distances).subspan(b, e - b))) return bad;
  }
  return std::nullopt;
}

Check check_leg_geometry(const LegGeometry& g, const Timetable& t) {
  constexpr std::string_view bad = "leg geometry records";
  const std::uint64_t points = g.longitudes.size();
  if (g.polyline_offsets.empty() || !offsets_ok(g.polyline_offsets, g.polyline_offsets.size() - 1, points) ||
      g.latitudes.size() != points || g.measures.size() != points)
    return bad;
  for (std::size_t k = 0; k + 1 < g.polyline_offsets.size(); ++k) {
    const std::uint32_t b = g.polyline_offsets[k], e = g.polyline_offsets[k + 1];
    if (e - b < 2 || !non_decreasing_finite(std::span<const double>(g.measures).subspan(b, e - b))) return bad;
    for (std::uint32_t i = b; i < e; ++i)
      if (!std::isfinite(g.longitudes[i]) || !std::isfinite(g.latitudes[i])) return bad;
  }
  const std::uint32_t trips = t.trip_count();
  if (g.trip_polylines.size() != trips || !offsets_ok(g.position_offsets, trips, g.positions.size())) return bad;
  for (std::uint32_t trip = 0; trip < trips; ++trip) {
    const std::uint32_t b = g.position_offsets[trip], e = g.position_offsets[trip + 1];
    if (g.trip_polylines[trip] >= g.polyline_offsets.size() - 1 || e - b != stops_of_trip(t, trip)) return bad;
    const auto positions = std::span<const double>(g.positions).subspan(b, e - b);
    if (!non_decreasing_finite(positions) || !positions_on_polyline(positions, g.polyline(g.trip_polylines[trip])))
      return bad;
  }
  return std::nullopt;
}

// The set's own shape: slots per entry, transfers per slot, all inside their lists.
bool transfer_set_shape_ok(const TransferSet& s) {
  const auto& to = s.trip_offsets;
  const auto& po = s.position_offsets;
  if (to.empty() || to[0] != 0 || po.empty() || po[0] != 0 || po.back() != s.transfer_entries.size() ||
      po.size() != std::uint64_t{to.back()} + 1)
    return false;
  for (std::size_t i = 1; i < to.size(); ++i)
    if (to[i] < to[i - 1]) return false;
  for (std::size_t i = 1; i < po.size(); ++i)
    if (po[i] < po[i - 1]) return false;
  return true;
}

// The set against the day view it was computed for: one slot per position of each entry's pattern, every change
// boarding an entry of the view at a position of its pattern.
bool transfer_set_fits_view(const TransferSet& s, const DayView& view, const Timetable& t) {
  const std::uint32_t entries = view.entry_count();
  if (s.trip_offsets.size() != std::uint64_t{entries} + 1) return false;
  std::vector<std::uint64_t> stops(entries, 0);
  for (std::uint32_t r = 0; r < view.row_count(); ++r) {
    const std::uint32_t p = view.row_patterns[r];
    for (std::uint32_t e = view.row_offsets[r]; e < view.row_offsets[r + 1]; ++e) stops[e] = t.stops_in(p);
  }
  for (std::uint32_t e = 0; e < entries; ++e)
    if (s.trip_offsets[e + 1] - s.trip_offsets[e] != stops[e]) return false;
  for (const TripTransfer& x : s.transfer_entries)
    if (x.trip >= entries || x.position >= stops[x.trip]) return false;
  return true;
}

// ---- Walking hierarchy ----------------------------------------------------------------------------------------

// The fingerprint of the loaded street graph's arrays, or none when they could not be read (the loader keeps the
// reason).
using FingerprintSource = std::function<std::optional<std::uint64_t>()>;

// A saved hierarchy must fit the street graph it sits on: same vertex count, a consistent shape and, when a
// fingerprint is given (it reads the whole adjacency), the fingerprint of exactly these arrays.
Check check_walking_hierarchy(const Artifact& a, const StreetGraph* graph, const FingerprintSource* fingerprint) {
  if (!a.walking_hierarchy) return std::nullopt;
  constexpr std::string_view bad = "walking hierarchy shape";
  const ContractionHierarchy& h = *a.walking_hierarchy;
  if (!graph) return bad;
  if (static_cast<std::uint32_t>(graph->adjacency_offsets().size() - 1) != static_cast<std::uint32_t>(h.rank.size()))
    return bad;
  if (!validate_contraction_hierarchy(h)) return bad;
  if (fingerprint) {
    const std::optional<std::uint64_t> f = (*fingerprint)();
    if (!f || *f != h.graph_fingerprint) return bad;
  }
  return std::nullopt;
}

// Every record checked against the others, after the file's own checks; a failure is the corruption message. The
// checks that need no other record to be sound run side by side (with the hierarchy's, which reads only its own
// record and the graph); the first failure in this order is the one reported. beside() runs with them.
Check check_records(const Artifact& a, const StreetGraph* graph, const FingerprintSource* fingerprint,
                    const std::function<void()>& beside) {
  Check hierarchy, feed, services, timetable, transfers;
  const std::uint32_t stops = a.timetable.stop_count;
  parallel_invoke(beside, [&] { hierarchy = check_walking_hierarchy(a, graph, fingerprint); },
                  [&] { feed = check_feed(a.feed); },
                  [&] { timetable = check_timetable(a.timetable, a.feed, a.services.service_count()); },
                  [&] {
                    services = check_services(a.services);
                    transfers = check_transfers(a.transfers, stops, "footpath records");
                    if (!transfers && a.ultra_transfers)
                      transfers = check_transfers(*a.ultra_transfers, stops, "shortcut records");
                    if (!transfers && a.mcultra_transfers)
                      transfers = check_transfers(*a.mcultra_transfers, stops, "shortcut records");
                    // A shortcut set comes with the window it was computed for, as the compute calls give it.
                    auto window_ok = [](const auto& set, const std::optional<DepartureWindow>& w) {
                      return set.has_value() == w.has_value() && (!w || w->first <= w->second);
                    };
                    if (!transfers && !(window_ok(a.ultra_transfers, a.ultra_window) &&
                                        window_ok(a.mcultra_transfers, a.mcultra_window) &&
                                        a.mcultra_transfers.has_value() == a.mcultra_factor.has_value()))
                      transfers = "shortcut records";
                  });
  for (const Check& c : {hierarchy, feed, services, timetable, transfers})
    if (c) return c;
  // These index the timetable, so only once it passed.
  if (a.geometry)
    if (auto c = check_trip_geometry(*a.geometry, a.timetable)) return c;
  if (a.leg_geometry)
    if (auto c = check_leg_geometry(*a.leg_geometry, a.timetable)) return c;
  if (a.tbtr_time_transfers && !transfer_set_shape_ok(a.tbtr_time_transfers->set)) return "transfer set records";
  if (a.mctbtr_transfers && !transfer_set_shape_ok(a.mctbtr_transfers->set)) return "transfer set records";
  return std::nullopt;
}

// The network over the decoded records, without its lookups (finish() moves them in).
Network network_from_decoded(Decoded d, std::uint64_t bytes_read) {
  Artifact& a = d.artifact;
  Network net;
  net.feed = std::move(a.feed);
  net.timetable = gtfs::FeedTimetable{std::move(a.timetable), std::move(a.services), {}, {}};
  net.transfers = std::move(a.transfers);
  net.geometry = std::move(a.geometry);
  net.leg_geometry = std::move(a.leg_geometry);
  net.ultra_transfers = std::move(a.ultra_transfers);
  net.ultra_window = a.ultra_window;
  net.mcultra_transfers = std::move(a.mcultra_transfers);
  net.mcultra_window = a.mcultra_window;
  net.mcultra_factor = a.mcultra_factor;
  net.tbtr_time_transfers = std::move(a.tbtr_time_transfers);
  net.mctbtr_transfers = std::move(a.mctbtr_transfers);
  net.streets = std::move(d.streets);
  net.streets_bytes_read = bytes_read;
  return net;
}

// A cached set whose date text names a day must fit that day's view (a text that names none is only ever
// compared, never searched with). The view is left in `keep` when given.
Check check_cached_set_view(const Network& net, const std::string& date, const TransferSet& set,
                            std::optional<DayView>* keep = nullptr) {
  auto day = Date::parse(date);
  if (!day) return std::nullopt;
  auto before = day.value().previous_day();
  if (!before) return std::nullopt;
  DayView view = build_day_view(net.tt(), services_active(net, day.value()), services_active(net, *before));
  if (!transfer_set_fits_view(set, view, net.tt())) return "transfer set records";
  if (keep) keep->emplace(std::move(view));
  return std::nullopt;
}

// The time-only set's view is kept for its tables.
Check check_cached_views(Network& net) {
  if (net.tbtr_time_transfers)
    if (auto c = check_cached_set_view(net, net.tbtr_time_transfers->date, net.tbtr_time_transfers->set,
                                       &net.loaded_tbtr_view))
      return c;
  if (net.mctbtr_transfers)
    if (auto c = check_cached_set_view(net, net.mctbtr_transfers->date, net.mctbtr_transfers->set)) return c;
  return std::nullopt;
}

// The trip lookup, begun as soon as the trips' ids are decoded, keyed to feed trips; once the timetable is read, the
// values become timetable trips. Gives the table rebuild_lookups would give when every id is distinct and of the
// form the feed count asks for (qualified exactly when several feeds are merged); otherwise the caller rebuilds it.
struct EarlyTripLookup {
  TripLookup table;
  bool qualified = false;
  bool usable = false;

  void build(std::span<const TripKey> keys) {
    try {
      // A trip of a feed other than the first means several feeds (or a damaged file, refused by the checks).
      qualified = std::ranges::any_of(keys, [](const TripKey& k) { return k.feed != 0; });
      usable = table.build(
          keys.size(),
          [&](std::size_t i, std::string& scratch) -> std::string_view {
            if (!qualified) return keys[i].id;
            scratch = cat(keys[i].feed, ":", keys[i].id);
            return scratch;
          },
          TripLookup::Repeat::Fail);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
  }

  bool fits(const gtfs::Feed& feed) const {
    return usable && qualified == (feed.feed_count >= 2) && table.size() == feed.trips.size();
  }

  // Each feed trip's id mapped to the last timetable trip made from it; feed trips without one are dropped.
  TripLookup by_timetable_trip(const gtfs::Feed& feed, const Timetable& tt) {
    std::vector<std::uint32_t> timetable_trip(feed.trips.size(), std::numeric_limits<std::uint32_t>::max());
    for (std::uint32_t t = 0; t < tt.trip_count(); ++t) at(timetable_trip, at(tt.trip_sources, t)) = t;
    table.remap(timetable_trip);
    return std::move(table);
  }
};

// Where a load finds the street section: among the file's bytes in memory (owned loads), or in a mapped file
// that the load reads with pread, the graph then laid over the mapping (mapped loads).
struct StreetSource {
  std::span<const std::byte> bytes;        // owned: the section
  const MappingHandle* mapping = nullptr;  // mapped: the mapping, and the file open for reads
  int fd = -1;
  bool mapped() const { return mapping != nullptr; }
};

// The checks both loaders share once the header is parsed: checksums, decoding, the street section (owned:
// copied and checked; mapped: laid over the mapping), the hierarchy and the records. release(), when given, drops
// the bytes read from the file once nothing reads them any more.
Result<Decoded, std::string> decode_file(const std::string& path, std::span<const std::byte> payload,
                                         const SectionDirectory& dir, const StreetSource& streets, bool street_crc,
                                         bool check_fingerprint, const std::function<void()>& release) {
  // The payload is decoded while the checksums are computed; the decoder checks every read against the payload's
  // bounds, so damaged bytes cost at most the work, and a checksum failure is still reported first.
  bool payload_ok = false, section_ok = true;
  std::string read_failed;
  std::optional<Result<Artifact, std::string>> artifact;
  EarlyTripLookup early;
  parallel_invoke(
      [&] {
        payload_ok = crc32(payload) == dir.payload_crc;
        if (!street_crc) return;
        if (!streets.mapped()) {
          section_ok = crc32(streets.bytes) == dir.street_crc;
        } else if (auto crc = mapped_crc32(path, streets.fd, dir.street_offset, dir.street_length)) {
          section_ok = crc.value() == dir.street_crc;
        } else {
          read_failed = crc.error();
        }
      },
      [&] { artifact.emplace(read_artifact(payload, [&](std::span<const TripKey> keys) { early.build(keys); })); });
  if (!read_failed.empty()) return Err{read_failed};
  if (!payload_ok || !section_ok) return Err{corrupted_error(path, "checksum mismatch")};
  if (!*artifact) return Err{artifact->error()};
  Decoded d{std::move(*artifact).value(), std::nullopt, {}};
  artifact.reset();
  if (d.artifact.streets) {
    const StreetsMeta& meta = *d.artifact.streets;
    if (dir.street_length == 0) return Err{corrupted_error(path, "missing street section")};
    auto bounds = check_street_descriptors(meta, dir.street_length, d.artifact.timetable.stop_count);
    if (!bounds) return Err{corrupted_error(path, bounds.error())};
    if (streets.mapped()) {
      const auto views = mapped_array_views(meta.arrays, dir.street_offset);
      auto graph = street_graph_from_mapped(meta.links, *streets.mapping, views);
      if (!graph) return Err{corrupted_error(path, "street array bounds")};
      d.streets.emplace(std::move(graph).value());
    } else {
      auto parts = read_street_arrays(meta, streets.bytes, bounds.value());
      if (!parts) return Err{corrupted_error(path, parts.error())};
      d.streets.emplace(street_graph_from_parts(std::move(parts).value()));
    }
  }
  // The lookups are built while the records are checked: until the checks pass, a failure to build them (an index
  // out of range) is not the file's error, and the records' own message is reported instead.
  std::exception_ptr lookups_failed;
  const auto lookups = [&] {
    try {
      const gtfs::Feed& feed = d.artifact.feed;
      const Timetable& tt = d.artifact.timetable;
      if (early.fits(feed)) {
        d.lookups = rebuild_stop_lookups(feed);
        d.lookups.trip_lookup = early.by_timetable_trip(feed, tt);
      } else {
        d.lookups = rebuild_lookups(feed, tt);
      }
    } catch (...) {
      lookups_failed = std::current_exception();
    }
  };
  // The file's bytes are no longer read once the street arrays are copied out: released beside the checks too.
  const auto beside = [&] {
    parallel_invoke(lookups, [&] {
      if (release) release();
    });
  };
  // A mapped graph's fingerprint is read from the file like its checksum, never through the mapping.
  const FingerprintSource fingerprint = [&]() -> std::optional<std::uint64_t> {
    const StreetGraph& g = *d.streets;
    if (!streets.mapped()) return graph_fingerprint(g.adjacency_offsets(), g.half_edge_targets(), g.half_edge_meters());
    auto f = mapped_graph_fingerprint(path, streets.fd, dir.street_offset, d.artifact.streets->arrays);
    if (!f) {
      read_failed = f.error();
      return std::nullopt;
    }
    return f.value();
  };
  if (auto c = check_records(d.artifact, d.streets ? &*d.streets : nullptr, check_fingerprint ? &fingerprint : nullptr,
                             beside))
    return Err{read_failed.empty() ? corrupted_error(path, *c) : read_failed};
  if (lookups_failed) std::rethrow_exception(lookups_failed);
  return d;
}

// The network assembled: the hierarchy's stop buckets rebuilt and the cached sets checked against their days, side
// by side.
Result<Network, std::string> finish(const std::string& path, Decoded d, std::uint64_t bytes_read) {
  std::optional<ContractionHierarchy> hierarchy = std::move(d.artifact.walking_hierarchy);
  NetworkLookups lookups = std::move(d.lookups);
  Network net = network_from_decoded(std::move(d), bytes_read);
  Check views;
  parallel_invoke([&] { views = check_cached_views(net); },
                  [&] {
                    // The stop buckets are never saved: rebuilt here from the hierarchy and the graph's links, both
                    // owned, so a mapped graph's arrays are not read during the load.
                    if (net.streets && hierarchy) install_hierarchy(*net.streets, std::move(*hierarchy));
                  });
  if (views) return Err{corrupted_error(path, *views)};
  net.stop_lookup = std::move(lookups.stop_lookup);
  net.qualified_stop_lookup = std::move(lookups.qualified_stop_lookup);
  net.trip_lookup = std::move(lookups.trip_lookup);
  return net;
}

Result<Network, std::string> load_from_bytes(const std::string& path, std::span<const std::byte> file, Verify verify,
                                             const std::function<void()>& release) {
  auto dir = parse_artifact_header(path, file);
  if (!dir) return Err{dir.error()};
  const SectionDirectory& d = dir.value();
  const StreetSource streets{slice(file, d.street_offset, d.street_length)};
  auto decoded = decode_file(path, slice(file, d.payload_offset, d.payload_length), d, streets,
                             verify.value_or(true), true, release);
  if (!decoded) return Err{decoded.error()};
  return finish(path, std::move(decoded).value(), dir.value().street_length);
}

}  // namespace

std::uint32_t crc32(std::span<const std::byte> bytes) {
  const auto serial = [](std::span<const std::byte> b) {
    // crc32_z takes the whole length (crc32 takes a uInt).
    return static_cast<std::uint32_t>(
        ::crc32_z(::crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(b.data()), b.size()));
  };
  // A large input in pieces on the pool, their checksums chained with crc32_combine.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  const std::size_t pieces = bytes.size() / kPiece;
  if (pieces < 4) return serial(bytes);
  std::vector<std::uint32_t> crcs(pieces);
  parallel_for(pieces, [&](std::size_t i) {
    const std::size_t at = i * kPiece;
    crcs[i] = serial(bytes.subspan(at, i + 1 == pieces ? bytes.size() - at : kPiece));
  });
  uLong crc = crcs[0];
  for (std::size_t i = 1; i < pieces; ++i) {
    const std::size_t len = i + 1 == pieces ? bytes.size() - i * kPiece : kPiece;
    crc = ::crc32_combine64(crc, crcs[i], static_cast<z_off64_t>(len));
  }
  return static_cast<std::uint32_t>(crc);
}

std::string corrupted_error(std::string_view path, std::string_view reason) {
  return cat("'", path, "' is corrupted (", reason, "); rebuild the network from its inputs and save it again");
}

Result<SectionDirectory, std::string> parse_artifact_header(std::string_view path, std::span<const std::byte> file) {
  return parse_header(path, file, file.size());
}

std::uint64_t staging_counter() { return g_staging_counter.load(); }

Status<std::string> save_network(const Network& net, const std::optional<StreetParts>& streets,
                                 const std::string& path) {
  std::optional<StreetSection> section;
  std::optional<StreetsMeta> meta;
  if (streets) {
    section = encode_street_section(*streets);
    meta = StreetsMeta{streets->vertex_count, streets->links, section->arrays};
  }
  const std::vector<std::byte> payload = encode_network_payload(net, meta);
  const std::span<const std::byte> street_bytes =
      section ? std::span<const std::byte>(section->bytes) : std::span<const std::byte>();
  const std::uint64_t payload_end = 18 + kWriterVersion.size() + 2 * kEntryBytes + payload.size();
  const std::uint64_t street_offset =
      street_bytes.empty() ? payload_end
                           : (payload_end + kStreetSectionAlignment - 1) / kStreetSectionAlignment *
                                 kStreetSectionAlignment;
  const std::vector<std::byte> header =
      file_header(payload.size(), crc32(payload), street_offset, street_bytes.size(),
                  street_bytes.empty() ? 0 : crc32(street_bytes));

  const std::string staging = cat(path, ".tmp-", ::getpid(), "-", g_staging_counter.fetch_add(1));
  // Create-new only: the name is predictable, so an existing file (or a planted link) is never written through,
  // and a file this save did not create is never removed.
  const int fd = has_nul(staging) ? (errno = EINVAL, -1)
                                  : ::open(staging.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return Err{os_text(errno)};
  StagingFile file(fd);
  const auto fail = [&](int err) -> Status<std::string> {
    file.close();
    ::unlink(staging.c_str());
    return Err{os_text(err)};
  };
  if (int err = file.write(header)) return fail(err);
  if (int err = file.write(payload)) return fail(err);
  if (int err = file.zeros(street_offset - payload_end)) return fail(err);
  if (int err = file.write(street_bytes)) return fail(err);
  if (int err = file.flush()) return fail(err);
  if (::fsync(file.fd()) != 0) return fail(errno);
  // The destination's permission bits (stat follows a link, as the mode a reader sees is the target's).
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && ::fchmod(file.fd(), st.st_mode & 07777) != 0) return fail(errno);
  if (::rename(staging.c_str(), path.c_str()) != 0) return fail(errno);
  file.close();
  return Ok{};
}

Result<Network, std::string> load_owned_bytes(const std::string& path, std::span<const std::byte> file,
                                              Verify verify) {
  return load_from_bytes(path, file, verify, {});
}

Result<Network, std::string> load_owned(const std::string& path, Verify verify) {
  if (has_nul(path)) return Err{os_text(EINVAL)};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{os_text(errno)};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err{os_text(errno)};
  auto file = read_whole_file(fd, st);
  if (!file) return Err{file.error()};
  FileBytes& bytes = file.value();
  return load_from_bytes(path, bytes.bytes(), verify, [&] { bytes = FileBytes{}; });
}

bool mmap_disabled_by_env() {
  const char* env = std::getenv("PELMOR_DISABLE_MMAP");
  return env && *env && std::string_view(env) != "0";
}

Result<Network, MappedLoadError> load_mapped(const std::string& path, Verify verify, bool disabled) {
  using K = MappedLoadError::Kind;
  if (disabled) return Err{MappedLoadError{K::Unavailable, "disabled by PELMOR_DISABLE_MMAP"}};
  auto opened = FileMapping::map_file(path);
  if (!opened) return Err{MappedLoadError{K::Unavailable, opened.error()}};
  MappingHandle mapping = std::move(opened.value().mapping);
  const FileDescriptor file = std::move(opened.value().file);  // closed when the load returns
  const bool check = verify.value_or(false);
  // The header and the payload are read into memory and checked there (see read_mapped_header).
  auto dir = read_mapped_header(path, file.get(), mapping->bytes().size());
  if (!dir) return Err{MappedLoadError{K::Failed, dir.error()}};
  auto payload = read_mapped_range(path, file.get(), dir.value().payload_offset, dir.value().payload_length);
  if (!payload) return Err{MappedLoadError{K::Failed, payload.error()}};
  FileBytes& payload_bytes = payload.value();
  // Once decoded, only a mapped street graph still reads the file, through its own share: this one goes beside
  // the checks (for a file without streets, the mapping with it), and so does the payload.
  const StreetSource streets{{}, &mapping, file.get()};
  auto decoded = decode_file(path, payload_bytes.bytes(), dir.value(), streets, check, check, [&] {
    mapping.reset();
    payload_bytes = FileBytes{};
  });
  if (!decoded) return Err{MappedLoadError{K::Failed, decoded.error()}};
  auto net = finish(path, std::move(decoded).value(), check ? dir.value().street_length : 0);
  if (!net) return Err{MappedLoadError{K::Failed, net.error()}};
  return std::move(net).value();
}

}  // namespace pelmor
