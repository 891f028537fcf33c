// The stints' joint sampling covariance. Until the system rebuild lands every call answers
// "not formable", which callers already treat as a snapshot without covariance.
#include "models/strategy_cov.h"

namespace kvt::strategy {

std::unordered_map<StintKey, std::size_t, StintKeyHash> StintCov::index() const {
  std::unordered_map<StintKey, std::size_t, StintKeyHash> out;
  for (std::size_t i = 0; i < keys.size(); ++i) out.emplace(keys[i], i);
  return out;
}

std::optional<StintCov> stint_cov(const std::vector<model::MRow>&, const model::Fit&, bool) {
  return std::nullopt;
}

}  // namespace kvt::strategy
