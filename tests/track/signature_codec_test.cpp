// The corner signature and the qualifying parts survive the node cache's encoding.
#include <gtest/gtest.h>

#include "graph/codec.h"
#include "track/corners_signature.h"

namespace kvt::corners {
namespace {

TEST(SignatureCodec, RoundTrip) {
  Signature s;
  // Empty and filled optionals are mixed so that both states pass through the encoding; the
  // fractions are exact in binary, so plain equality suffices.
  s.corners.push_back({"10", 3, 4, 120.5, 0.25, std::nullopt, std::nullopt, 88.0, 1.5, 0.5, -0.75, std::nullopt, 2.0});
  s.straights.push_back({"2", 1, 5, 331.25, 0.5, -1.0});
  grid::Row row;
  row.set("driver", pq::Cell(std::string("10")));
  // An empty cell under a present key must stay distinct from an absent column, for which get()
  // returns null.
  row.set("reach", pq::Cell());
  row.set("low_laps", pq::Cell(int64_t{3}));
  row.set("low_kmh", pq::Cell(-0.125));
  s.scores.push_back(row);
  std::optional<Signature> v = s;
  auto back = grid::codec::decode<std::optional<Signature>>(grid::codec::encode(v));
  // This checks only that decoding succeeded; the decoded value is itself an optional, compared
  // with v below.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  Parts parts{{1000, 1}, {5000, 2}};
  auto pb = grid::codec::decode<Parts>(grid::codec::encode(parts));
  ASSERT_TRUE(pb);
  EXPECT_EQ(*pb, parts);
  std::string bytes = grid::codec::encode(v);
  EXPECT_FALSE(grid::codec::decode<std::optional<Signature>>(bytes.substr(0, bytes.size() - 1))) << "a short input";
}

}  // namespace
}  // namespace kvt::corners
