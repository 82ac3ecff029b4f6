// The routes.txt repair: a feed whose routes.txt fails to parse is read once more with its colour columns removed.
// The rebuilt feed is an archive source held in memory, built in full before the second read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "../core/result.h"
#include "csv.h"
#include "read.h"
#include "source.h"

namespace pelmor::gtfs {

// The files the repair strips: named so, or ending so in an archive.
inline constexpr std::string_view kRoutesFile = "routes.txt";
// A routes.txt is stripped of its colours in memory, whole: no larger one is.
inline constexpr std::size_t kMaxRepairInput = std::size_t{1} << 30;

// The rebuilt feed. A failure returns the first read's error (nothing here), but for the refusal of a routes.txt
// too large to repair.
using Rebuilt = Result<Source, std::optional<ReaderError>>;

// Every top-level regular file of the folder (sub-folders and links skipped), routes.txt stripped.
Rebuilt rebuild_from_folder(const std::string& path);
// The archive already open (its path is not opened again), every entry whose name ends with routes.txt stripped.
Rebuilt rebuild_from_archive(Source archive);

// routes.txt without its route_color and route_text_color columns: strict CSV in, minimal quoting and LF out, no
// byte-order mark.
Result<std::string, CsvError> strip_route_colors(std::string_view bytes);

}  // namespace pelmor::gtfs
