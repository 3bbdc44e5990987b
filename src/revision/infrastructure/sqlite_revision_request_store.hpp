#pragma once

// The revision-request stores over the workspace database: the repository on
// a borrowed handle and the store of a transaction on its connection.

#include <memory>

#include "revision/application/revision_request_store.hpp"

namespace qv::revision {

class SqliteRevisionRequestStoreFactory final : public RevisionRequestStoreFactory {
 public:
  std::unique_ptr<const RevisionRequestRepository> repository(const shared::AppDatabase& database) const override;
  std::unique_ptr<const RevisionRequestTransactionStore> in_transaction(
      shared::sqlite::Connection& connection) const override;
};

}  // namespace qv::revision
