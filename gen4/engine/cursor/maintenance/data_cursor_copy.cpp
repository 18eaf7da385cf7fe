// Copying a cursor's records into a new table, and optimizing a table by
// rewriting it in the order of an index.
//
// Both make a table with the values of the source table (locale, versions,
// encryption, description, page and block sizes, auto-increment counter,
// full-text parameters), open it with `KeepRecordIds` and `NoTriggers`, and
// append one record per visible record of the source: NULL stays NULL, a BLOB
// value is written whole into the new BLOB file, the RecordID travels with the
// record, and the new table's counters end no lower than the source's.
//
// An optimize works on a work table beside the table; the table itself is
// touched only once the work table is complete, by the same rename-move-delete
// steps an alteration uses, and a work table left by a failure is deleted. A
// copy writes straight into its destination, which it replaces.
//
// A copy names its fields by position in the new table: an index of the
// source comes along only when every field it names was copied, with the
// numbers of those fields in the new table.
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/server_services.h"
#include "gen4/engine/cursor/cursor_progress.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/deferred_load_keys.h"
#include "gen4/engine/cursor/maintenance/held_database.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/support/locale_string_list.h"
#include "gen4/support/text_utils.h"

namespace varnok4 {

namespace {

using L = TDataFileLayout;

// The longest folder a server resolves a database name to.
constexpr size_t MaxResolvedFolderLength = 255;

// The table values a table made from the open table `cursor` keeps; fields
// and indexes are the caller's.
TTableDefinition TableValuesOf(TDataCursor& cursor) {
    TTableDefinition definition;
    definition.LocaleId = cursor.GetLocaleId();
    definition.UserMajorVersion = cursor.GetUserMajorVersion();
    definition.UserMinorVersion = cursor.GetUserMinorVersion();
    definition.Encrypted = cursor.IsEncrypted();
    if (definition.Encrypted) definition.Password = cursor.GetTablePassword();
    definition.Description = cursor.GetDescription();
    definition.IndexPageSize = cursor.GetIndexPageSize();
    definition.BlobBlockSize = cursor.GetBlobBlockSize();
    definition.LastAutoIncValue = cursor.GetLastAutoIncValue();
    const TLocaleStringList& stopWords = cursor.GetTextIndexStopWords();
    std::vector<std::string> words;
    words.reserve(size_t(stopWords.Count()));
    for (int i = 0; i < stopWords.Count(); ++i) words.push_back(stopWords[i]);
    definition.TextIndexStopWords = std::move(words);
    definition.TextIndexSpaceChars = cursor.GetTextIndexSpaceChars();
    definition.TextIndexIncludeChars = cursor.GetTextIndexIncludeChars();
    definition.Overwrite = true;
    return definition;
}

// The cursor on the table a copy or an optimize writes: created from
// `definition`, then open for appends that keep RecordIDs and run no triggers.
class TTargetTable {
public:
    TTargetTable(TDataDirectory& database, const std::string& name, const std::string& displayName)
        : Cursor(database) {
        Cursor.SetTableName(name);
        Cursor.SetDisplayName(displayName);
        Cursor.Temporary = false;
        Cursor.Exclusive = true;
    }
    TTargetTable(const TTargetTable&) = delete;
    TTargetTable& operator=(const TTargetTable&) = delete;

    void Create(TTableDefinition& definition) {
        Cursor.CreateTable(definition);
        Cursor.KeepRecordIds = true;
        Cursor.NoTriggers = true;
        Cursor.OpenCursor();
        Cursor.SetIndexNumber(NaturalOrderIndex);
        Buffer.assign(size_t(Cursor.GetRecordSize()), 0);
    }

    // Target field i + 1 takes the value of source field `Sources[i]`.
    void Append(TDataCursor& source, uint8_t* record, bool computeHash, bool noUniqueCheck) {
        uint8_t* buffer = Buffer.data();
        Cursor.InitRecordBuffer(buffer);
        for (size_t i = 0; i < Sources.size(); ++i) {
            const int32_t n = Sources[i];
            const int32_t target = int32_t(i) + 1;
            const TFieldDescriptor& from = *source.GetFieldDescriptorAt(n);
            const TFieldDescriptor& to = *Cursor.GetFieldDescriptorAt(target);
            bool isNull = true;
            source.GetFieldValue(from, record, nullptr, isNull);
            if (isNull) {
                Cursor.PutFieldValue(to, buffer, nullptr, false, false);
            } else if (from.Type() == dtBlob) {
                source.CopyBlobTo(n, record, Cursor, target, buffer);
            } else {
                // A text that fills its field ends in the byte after it.
                Value.assign(size_t(std::max(from.PhysicalSize(), to.PhysicalSize())) + 1, 0);
                source.GetFieldValue(from, record, Value.data(), isNull);
                Cursor.PutFieldValue(to, buffer, Value.data(), false, false);
            }
        }
        TDataCursor::SetRecordID(buffer, TDataCursor::GetRecordID(record));
        TDataCursor::SetRecordHash(buffer, source.StoredFormRecordHash(record));
        try {
            Cursor.AppendRecord(buffer, false, computeHash, noUniqueCheck, true);
        } catch (...) {
            Cursor.FreeAllBlobs(true, true);
            throw;
        }
        Cursor.FreeAllBlobs(true, true);
    }

    // The counters end no lower than the source's, so that neither hands out
    // a value the source already gave.
    void TakeCounters(TDataCursor& source) {
        Cursor.SetLastAutoIncValue(std::max(Cursor.GetLastAutoIncValue(), source.GetLastAutoIncValue()));
        Cursor.SetLastRecordId(std::max(Cursor.GetLastRecordId(), source.GetLastRecordId()));
    }

    TDataCursor Cursor;
    std::vector<int32_t> Sources;

private:
    std::vector<uint8_t> Buffer;
    std::vector<uint8_t> Value;
};

// Visits each record of the cursor's view from its first on, read into
// `CurrentRecord` with its computed fields, with the view's count.
template <typename Visit>
void WalkView(TDataCursor& cursor, Visit&& visit) {
    const int32_t total = cursor.GetRecordCount();
    cursor.GotoFirstKey();
    for (int32_t n = 1;; ++n) {
        cursor.ReadCurrentRecord(rdForward);
        cursor.SkipToVisibleRecord(rdForward);
        if (cursor.Position.Eof) break;
        if (TDataCursor::GetRecordStatus(cursor.CurrentRecord.data()) != L::StatusDeleted)
            visit(cursor.CurrentRecord.data(), n, total);
        cursor.MoveBy(1);
    }
}

// The database a copy writes into, released at the end when the copy opened it.
class TCopyDatabase : public THeldDatabase {
public:
    TCopyDatabase(TDataCursor& cursor, const std::string& databaseName) : THeldDatabase(cursor.GetSession()) {
        std::string name = RemoveTrailingBackslashes(databaseName);
        if (name.empty()) {
            Use(cursor.Directory);
            return;
        }
        if (Session.ServesRemoteClient()) {
            // A client names a database; the server decides its folder and
            // whether this user may create tables there.
            name = RemoveOuterBackslashes(name);
            std::string folder;
            Session.DoResolveDatabase(name, folder, MaxResolvedFolderLength);
            Open(name, folder);
            TDatabaseRights rights = 0;
            Session.DoGetDatabaseRights(name, rights);
            Directory->SetRights(rights);
            Session.DoCheckRights(Directory, drCreate);
        } else if (IsMemoryDatabaseName(name)) {
            name = RemoveOuterBackslashes(name);
            std::string folder;
            Session.DoResolveDatabase(name, folder, MaxResolvedFolderLength);
            Open(name, folder);
        } else {
            Open("", name);
        }
    }
};

// The new number of field `number` of the source cursor: its position among
// the copied fields; 0 when it was not copied. The system fields keep theirs.
int16_t CopiedFieldNumber(TDataCursor& source, int16_t number) {
    if (number < 0) return number;
    int16_t position = 0;
    for (int32_t n = 1; n <= source.GetFieldCount(); ++n) {
        const TFieldDescriptor& field = *source.GetFieldDescriptorAt(n);
        if (field.Hidden()) {
            if (field.Number() == number) return 0;
            continue;
        }
        ++position;
        if (field.Number() == number) return position;
    }
    return 0;
}

// The index with the new numbers of its fields; false when it names a field
// that was not copied.
bool MapCopiedIndex(TDataCursor& source, TIndexDescriptor& index) {
    for (int32_t i = 0; i < MaxIndexKeyFields; ++i) {
        const int16_t number = index.FieldNumber(i);
        if (number == 0) break;
        const int16_t mapped = CopiedFieldNumber(source, number);
        if (mapped == 0) return false;
        index.SetFieldNumber(i, mapped);
    }
    return true;
}

}  // namespace

void TDataCursor::CopyBlobTo(int32_t n, uint8_t* record, TDataCursor& target, int32_t targetField,
                             uint8_t* targetRecord) {
    int32_t size = 0;
    OpenBlob(n, record, bomRead, false, true, size);
    std::vector<uint8_t> value(size_t(std::max(size, 0)), 0);
    try {
        if (size > 0) GetBlob(n, record, false, size, value.data(), 0);
    } catch (...) {
        FreeBlob(n, record, false);
        throw;
    }
    FreeBlob(n, record, false);
    int32_t newSize = 0;
    target.OpenBlob(targetField, targetRecord, bomReadWrite, false, false, newSize);
    if (size > 0) target.PutBlob(targetField, targetRecord, false, size, value.data(), 0);
}

// ---------------------------------------------------------------------------
// Optimize

int32_t TDataCursor::OptimizeTable(const std::string& indexName, bool noBackup, bool progressWanted) {
    CommitDatabaseTransaction();
    CheckClosed();
    CheckExclusive();
    CheckNotReadOnly();
    // The wish travels only to the server, which then relays the progress;
    // the server's count does not come back.
    if (IsRemote()) {
        RemoteOptimizeTable(indexName, noBackup, progressWanted);
        return 0;
    }

    // Closing clears the callbacks; the last report comes after the close.
    const TDataCursorCallbacks callbacks = Callbacks;
    int32_t written = 0;
    try {
        OpenCursor();
        SetIndexName(indexName);
        TDataDirectory& workDatabase = Directory;
        TTargetTable work(workDatabase, workDatabase.MakeTempTableName(), GetDisplayName());
        const std::string workName = work.Cursor.GetTableName();
        TCursorProgress progress(*this);
        bool made = false;
        try {
            TTableDefinition definition = TableValuesOf(*this);
            definition.Fields.assign(FieldDescriptors.begin(), FieldDescriptors.end());
            definition.IndexCount = uint8_t(GetIndexCount());
            for (int32_t slot = 0; slot <= definition.IndexCount; ++slot)
                definition.Indexes[size_t(slot)] = GetIndexDescriptor(slot);
            definition.Indexes[size_t(TextIndexSlot)] = GetIndexDescriptor(TextIndexSlot);
            made = true;
            work.Create(definition);
            for (int32_t n = 1; n <= FieldCount; ++n) work.Sources.push_back(n);

            // The records are whole already: their keys are unique and their
            // hashes stand. The work table's indexes are written from their
            // sorted keys once every record is in.
            const bool deferred = work.Cursor.DeferIndexKeys();
            WalkView(*this, [&](uint8_t* record, int32_t n, int32_t total) {
                work.Append(*this, record, false, true);
                ++written;
                progress.ReachedShare(n, total);
            });
            if (deferred) work.Cursor.BuildDeferredIndexKeys();
            work.TakeCounters(*this);
            work.Cursor.CloseCursor();
            CloseCursor();
            Callbacks = callbacks;
            ReplaceTableWith(workDatabase, workName, !noBackup);
            made = false;
        } catch (...) {
            DiscardWorkTable(work.Cursor, workDatabase, workName, made);
            throw;
        }
        progress.Finish();
    } catch (...) {
        try {
            CloseCursor();
        } catch (const std::exception&) {
            // The optimize's own failure is the one to report.
        }
        Callbacks = {};
        throw;
    }
    Callbacks = {};
    return written;
}

// ---------------------------------------------------------------------------
// Copy

void TDataCursor::CopyTable(const std::string& databaseName, const std::string& newTableName, bool copyIndexes,
                            bool progressWanted) {
    CommitDatabaseTransaction();
    // `progressWanted` travels only to a server, which relays the progress.
    if (IsRemote()) return RemoteCopyTable(databaseName, newTableName, copyIndexes, progressWanted);
    if (Table == nullptr) GetPages();  // raises: the table is closed

    // Other programs cannot write the table while its records are read.
    LockReadAndRefresh();
    try {
        TCopyDatabase destination(*this, databaseName);
        TTargetTable copy(*destination.Directory, newTableName, GetDisplayName());
        TTableDefinition definition = TableValuesOf(*this);
        for (int32_t n = 1; n <= FieldCount; ++n) {
            TFieldDescriptor field = *GetFieldDescriptorAt(n);
            if (field.Hidden()) continue;
            field.SetComputed(false);
            field.SetNumber(int16_t(copy.Sources.size() + 1));
            definition.Fields.push_back(field);
            copy.Sources.push_back(n);
        }
        if (copyIndexes) {
            int32_t kept = 0;
            for (int32_t slot = 0; slot <= GetIndexCount(); ++slot) {
                TIndexDescriptor index = GetIndexDescriptor(slot);
                if (MapCopiedIndex(*this, index)) definition.Indexes[size_t(kept++)] = index;
            }
            // No index kept: the primary index on RecordID.
            if (kept == 0) kept = 1;
            definition.IndexCount = uint8_t(kept - 1);
            TIndexDescriptor text = GetIndexDescriptor(TextIndexSlot);
            if (MapCopiedIndex(*this, text)) definition.Indexes[size_t(TextIndexSlot)] = text;
        }
        copy.Create(definition);

        TCursorProgress progress(*this);
        {
            // The new table's trees are written from sorted keys once every
            // record is in.
            TDeferredLoadKeys keys(copy.Cursor, true);
            WalkView(*this, [&](uint8_t* record, int32_t n, int32_t total) {
                // A new layout makes new hashes; an index that becomes the
                // primary one may be unique only now.
                copy.Append(*this, record, true, false);
                progress.ReachedShare(n, total);
            });
            keys.Finish();
        }
        progress.Finish();
        copy.TakeCounters(*this);
        copy.Cursor.CloseCursor();
    } catch (...) {
        EndRead();
        throw;
    }
    EndRead();
}

}  // namespace varnok4
