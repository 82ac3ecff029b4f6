#include "table.h"

#include "../core/text.h"

namespace pelmor::gtfs {

ReaderError csv_failure(std::string_view file, std::string cause, std::uint64_t line) {
  return {ReaderError::Kind::Csv, std::string(file), std::move(cause), line};
}

Status<ReaderError> Table::start() {
  switch (csv_.read_header()) {
    case CsvStream::Next::Record: return Ok{};
    case CsvStream::Next::End:
      // A file with no header at all (empty, or blank lines only) has no rows, so no column is missing.
      headerless_ = true;
      return Ok{};
    case CsvStream::Next::Error: return Err{csv_error()};
    case CsvStream::Next::Stopped: break;
  }
  return Err{stopped()};
}

std::optional<ReaderError> Table::finish() {
  if (csv_.finish() == CsvStream::Next::End) return std::nullopt;
  return stopped();
}

CsvStream Table::open_csv(ByteStream& bytes) {
  if (auto whole = bytes.take_whole()) return CsvStream(std::move(*whole), true);
  return CsvStream(
      [&bytes](char* out, std::size_t n) -> std::optional<std::size_t> {
        std::size_t got = bytes.read(out, n);
        if (bytes.failed()) return std::nullopt;
        return got;
      },
      true);
}

ReaderError Table::csv_error() const {
  const CsvError& e = csv_.reader().error();
  // Not a CSV failure: a routes.txt this long is not repaired either.
  if (e.too_long) return {ReaderError::Kind::RecordTooLong, file_, e.message, e.line};
  return csv_failure(file_, e.message, e.line);
}

ReaderError Table::stopped() const {
  if (stream_->error) return *stream_->error;
  return csv_failure(file_, "invalid UTF-8", 0);
}

}  // namespace pelmor::gtfs
