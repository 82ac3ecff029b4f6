// Broken internal invariants. They never come from bad user input: a call that meets one stops at once, and the
// Python layer reports the text through its dedicated BaseException subclass.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pelmor {

class InvariantError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void invariant_failed(std::string_view text);
[[noreturn]] void index_out_of_bounds(std::size_t index, std::size_t len);

inline void require(bool ok, std::string_view text) {
  if (!ok) [[unlikely]] invariant_failed(text);
}

// Checked element access for indices that come from data rather than from the loop that produced them.
template <class Seq>
inline decltype(auto) at(Seq& seq, std::size_t i) {
  if (i >= std::size(seq)) [[unlikely]] index_out_of_bounds(i, std::size(seq));
  return seq[i];
}

}  // namespace pelmor
