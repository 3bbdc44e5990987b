#pragma once

#include "ingest/domain/note_record_store.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::ingest {

// The note-record transaction on the handle's write connection (BEGIN IMMEDIATE).
class SqliteNoteRecordStore final : public NoteRecordStore {
 public:
  explicit SqliteNoteRecordStore(const shared::AppDatabase& database) : database_(database) {}

  shared::Result<void> with_transaction(
      const std::function<shared::Result<void>(NoteRecordWriter&)>& work) const override;

 private:
  const shared::AppDatabase& database_;
};

}  // namespace qv::ingest
