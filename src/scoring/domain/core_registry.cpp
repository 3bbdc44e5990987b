#include "scoring/domain/core_registry.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>

namespace qv::scoring {

// Defined here so that the port's vtable is emitted once, in this library.
CoreRegistryRepository::~CoreRegistryRepository() = default;

namespace {

// A key whose signed integer order is the IEEE 754 total order of the double:
// negative values have their magnitude bits flipped so they sort below the
// positive ones, and NaNs land at the ends by their sign.
std::int64_t total_order_key(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  if (bits < 0) bits ^= std::numeric_limits<std::int64_t>::max();
  return bits;
}

}  // namespace

shared::Result<CoreRebuildOutcome> rebuild_core_membership(std::vector<ConceptScore>& scores,
                                                           const CoreRegistryRecord& registry, shared::Timestamp at) {
  if (registry.budget_tokens < 1) {
    return std::unexpected(shared::DomainError::validation("core budget must be > 0"));
  }
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<std::int64_t> keys(scores.size());
  for (std::size_t i = 0; i < scores.size(); ++i) keys[i] = total_order_key(scores[i].record().cached_importance);
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    if (keys[a] != keys[b]) return keys[a] > keys[b];
    return scores[a].record().concept_id < scores[b].record().concept_id;  // byte order, a prefix first
  });

  CoreRebuildOutcome outcome;
  std::int64_t used = 0;
  std::vector<bool> member(scores.size(), false);
  for (const std::size_t index : order) {
    const std::int64_t tokens = scores[index].record().token_count;
    bool fits = false;
    if (tokens == 0) {
      fits = true;
    } else if (std::int64_t total = 0;
               !__builtin_add_overflow(used, tokens, &total) && total <= registry.budget_tokens) {
      fits = true;
      used = total;
    }
    if (fits) {
      member[index] = true;
      outcome.core_concept_ids.push_back(scores[index].record().concept_id);
    }
  }
  for (std::size_t i = 0; i < scores.size(); ++i) scores[i].set_core(member[i], at);
  outcome.registry = CoreRegistryRecord{registry.id, registry.budget_tokens, used, at};
  return outcome;
}

}  // namespace qv::scoring
