#include "matrices.h"

#include <limits>
#include <new>

#include "../core/routers/tbtr/view.h"
#include "../core/text.h"

namespace pelmor::py {

TbtrEngine StopMatrixJob::tbtr_engine(const Transfers& footpaths) const {
  const Timetable& tt = net.tt();
  // The cached tables hold the installed footpaths' reverse index.
  if (cached_tables && &footpaths == &net.transfers) return TbtrEngine(tt, footpaths, cached_tables, *cached_set);
  if (cached_set) return new_tbtr_engine(tt, footpaths, build_day_view(tt, days.today, days.before), *cached_set);
  return build_day_engine(tt, footpaths, days.today, days.before);
}

StopMatrixJob stop_matrix_job(const PyNetwork& net, const std::vector<std::string>& from_stops,
                              const std::string& date, const std::string& departure, std::uint8_t max_transfers) {
  return stop_matrix_job(net, resolve_stop_ids(net, from_stops), date, departure, max_transfers);
}

StopMatrixJob stop_matrix_job(const PyNetwork& net, std::vector<std::uint32_t> origins, const std::string& date,
                              const std::string& departure, std::uint8_t max_transfers) {
  std::uint32_t dep = parse_time(departure);
  return {net, cached_tbtr_set(net, date), cached_tbtr_tables(net, date), std::move(origins), dep,
          service_days(net, date), max_transfers};
}

std::vector<std::uint32_t> result_buffer(std::initializer_list<std::size_t> shape) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t bytes = sizeof(std::uint32_t);
  std::string dims;
  for (std::size_t d : shape) {
    bytes = d != 0 && bytes > kMax / d ? kMax : bytes * d;
    dims += cat(dims.empty() ? "" : ", ", d);
  }
  auto refuse = [&] {
    memory_error(cat("a result of shape (", dims, ") needs ", bytes == kMax ? "more than " : "", bytes,
                     " bytes, more than could be allocated"));
  };
  if (bytes == kMax || bytes / sizeof(std::uint32_t) > std::vector<std::uint32_t>().max_size()) refuse();
  try {
    return std::vector<std::uint32_t>(static_cast<std::size_t>(bytes / sizeof(std::uint32_t)));
  } catch (const std::bad_alloc&) {
    refuse();
  }
  return {};
}

}  // namespace pelmor::py
