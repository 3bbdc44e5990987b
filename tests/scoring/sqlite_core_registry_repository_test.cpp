#include <gtest/gtest.h>

#include "scoring/infrastructure/sqlite_core_registry_repository.hpp"
#include "support/temp_dir.hpp"

namespace qv::scoring {
namespace {

TEST(SqliteCoreRegistryRepositoryTest, FetchesTheMigratedRowAndUpsertsIt) {
  test::TempDir dir;
  auto database = shared::AppDatabase::initialize(dir / ".system/quorvellin.db").value();
  SqliteCoreRegistryRepository repository(database);

  const auto initial = repository.fetch().value();
  EXPECT_EQ(initial.id, 1);
  EXPECT_EQ(initial.budget_tokens, 8000);
  EXPECT_EQ(initial.used_tokens, 0);

  const CoreRegistryRecord changed{1, 4294967295, 17, shared::Timestamp::from_unix_nanos(1700000000123000000)};
  ASSERT_TRUE(repository.save(changed).has_value());
  EXPECT_EQ(repository.fetch().value(), changed);

  auto connection = database.connection().value();
  ASSERT_TRUE(connection->execute("DELETE FROM core_registry").has_value());
  auto missing = repository.fetch();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to fetch core registry row: "))
      << missing.error().message();
  ASSERT_TRUE(repository.save(changed).has_value()) << "save inserts a missing row";
  EXPECT_EQ(repository.fetch().value(), changed);

  auto refused = repository.save(CoreRegistryRecord{2, 1, 1, shared::Timestamp::now()});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("failed to save core registry record: "));
}

}  // namespace
}  // namespace qv::scoring
