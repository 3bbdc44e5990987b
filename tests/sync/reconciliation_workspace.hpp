/*
 * Gives each test its own directory, SQLite database and repositories, all rooted at the same
 * temporary path. The path-based members are built together with the fixture object; SetUp then
 * creates the note and wiki folders, opens the database and attaches the two SQL repositories to
 * it. ports() and folder_policies() dereference pointers that are null until SetUp has run, so an
 * overriding SetUp has to call this one first.
 */
#pragma once

// A temporary workspace with its database and the real repositories that the
// reconciliations work through, for the reconciliation tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "support/temp_dir.hpp"
#include "sync/application/startup_reconciliation.hpp"
#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"
#include "workspace/infrastructure/markdown_frontmatter_codec.hpp"
#include "workspace/infrastructure/markdown_imported_file_repository.hpp"
#include "workspace/infrastructure/markdown_journal_entry_repository.hpp"
#include "workspace/infrastructure/markdown_web_snapshot_repository.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace qv::sync::test_support {

class ReconciliationWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root() / "notes");
    std::filesystem::create_directories(root() / "wiki");
    // The database has to exist before the next two lines, because both repositories are built
    // from *database_.
    database_ = std::make_unique<shared::AppDatabase>(shared::AppDatabase::initialize(layout_.database_file()).value());
    data_sources_ = std::make_unique<ingest::SqliteDataSourceRepository>(*database_);
    concepts_ = std::make_unique<knowledge::SqliteConceptMetadataRepository>(*database_);
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  const ingest::NoteFolderPolicyRepository& folder_policies() const { return *data_sources_; }
  // The initializer is positional, and *data_sources_ appears twice because one object fills two
  // neighbouring ports.
  StartupReconciliationPorts ports() const {
    return StartupReconciliationPorts{codec_,         journal_,       imported_,  snapshots_, wiki_,
                                      *data_sources_, *data_sources_, *concepts_, writer_};
  }

  // Must stay the first member: the members below take their root from dir_.path() while they are
  // being initialized, and reverse destruction order lets the database go before the directory.
  test::TempDir dir_;
  workspace::WorkspaceLayout layout_ = workspace::WorkspaceLayout::create(dir_.path()).value();
  workspace::MarkdownFrontmatterCodec codec_;
  workspace::MarkdownJournalEntryRepository journal_{dir_.path()};
  workspace::MarkdownImportedFileRepository imported_{dir_.path()};
  workspace::MarkdownWebSnapshotRepository snapshots_{dir_.path()};
  workspace::MarkdownConceptWikiRepository wiki_{dir_.path()};
  workspace::StdAtomicFileWriter writer_;
  std::unique_ptr<shared::AppDatabase> database_;
  std::unique_ptr<ingest::SqliteDataSourceRepository> data_sources_;
  std::unique_ptr<knowledge::SqliteConceptMetadataRepository> concepts_;
};

}  // namespace qv::sync::test_support
