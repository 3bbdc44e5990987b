#include "scoring/domain/core_registry.hpp"

namespace qv::scoring {

// Defined here so that the port's vtable is emitted once, in this library.
CoreRegistryRepository::~CoreRegistryRepository() = default;

}  // namespace qv::scoring
