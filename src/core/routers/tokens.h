// Tie-break keys of journey chains. Equal arrivals are settled by the chain's departure (later wins) and then by
// its token list read from the end of the chain back to the origin (lexicographically smaller wins). Both the
// round-based and the trip-based engines name a ride by timetable trip and day shift, so the same journey yields
// the same tokens in both.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <variant>

namespace pelmor {

struct TransitToken {
  std::uint32_t trip;
  std::uint32_t day_shift;
  std::uint16_t board_position;
  std::uint16_t alight_position;
  auto operator<=>(const TransitToken&) const = default;
};

struct TransferToken {
  std::uint32_t from_stop;
  std::uint32_t to_stop;
  std::uint32_t duration;
  auto operator<=>(const TransferToken&) const = default;
};

struct AccessToken {
  std::uint32_t stop;
  std::uint32_t access_seconds;
  auto operator<=>(const AccessToken&) const = default;
};

// Ordered by variant (Transit < Transfer < Access), then field by field.
using CanonicalToken = std::variant<TransitToken, TransferToken, AccessToken>;

// Lexicographic; a proper prefix is smaller.
inline std::strong_ordering compare_canonical_tokens(std::span<const CanonicalToken> a,
                                                     std::span<const CanonicalToken> b) {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

// True when the chain (departure a, tokens A) precedes (b, B): it left later, or at the same time with a smaller
// token list. Equal pairs do not precede each other.
inline bool compare_token_slices(std::uint32_t a, std::span<const CanonicalToken> A, std::uint32_t b,
                                 std::span<const CanonicalToken> B) {
  return a > b || (a == b && compare_canonical_tokens(A, B) < 0);
}

}  // namespace pelmor
