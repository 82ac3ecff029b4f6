// The network's cached multicriteria set serves a query only for its date text, byte for byte, and its factor
// fingerprint.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "network/network.h"

namespace pelmor {
namespace mctbtr_cache_tests {

TEST(McTbtrCache, MatchedByDateTextAndFingerprint) {
  Network net;
  const std::vector<double> factors{1.0, std::nan("")};
  EXPECT_EQ(cached_mctbtr_set(net, "2024-03-04", factors), nullptr);
  net.mctbtr_transfers = CachedMcTransferSet{"2024-03-04", factor_fingerprint(factors), {}};
  EXPECT_EQ(cached_mctbtr_set(net, "2024-03-04", factors), &net.mctbtr_transfers->set);
  EXPECT_EQ(cached_mctbtr_set(net, "2024-3-4", factors), nullptr);
  EXPECT_EQ(cached_mctbtr_set(net, "2024-03-04", std::vector<double>{1.0, 2.0}), nullptr);
}

}  // namespace mctbtr_cache_tests
}  // namespace pelmor
