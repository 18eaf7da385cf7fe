// Alter table: a closed table takes a new definition the cheapest way it can.
//
// Three ways, decided by comparing the new definition with the table's:
// - A change of the stored records (a field, the encryption or password, the
//   page or block size, the locale) rewrites the table through a work table in
//   the work database: each record's values are carried by field number and
//   converted, the work table then takes the old table's place.
// - A change of indexes or full-text parameters alone rebuilds the changed
//   indexes in place, with the index file copied aside first.
// - Anything else (names, descriptions, versions, the counter) only writes the
//   descriptors and the header.
//
// What is lost on the way (a dropped field, a value that does not convert, a
// record that breaks a unique index or a check) is put to the data-lost
// callback; an answer to stop leaves the table as it was: the old files are
// touched only after a rewrite completed, and a stopped rebuild puts the copy
// of the index file back before any record left the data file.
//
// The work table's fields keep the numbers the caller gave them while the
// records are carried (its cursor addresses fields by number); once it is
// complete its fields and index field lists are renumbered to positions.
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/cursor/cursor_progress.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/maintenance/index_build.h"
#include "gen4/engine/cursor/maintenance/held_database.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/support/locale_string_list.h"
#include "gen4/support/values.h"
#include "platform/sametext.h"

namespace varnok4 {

namespace {

using L = TDataFileLayout;

// The database that holds the work table: the in-memory database for a table
// of it, else the table's own database when the engine keeps temporary tables
// there, else the session's private folder, opened for the alteration only.
class TWorkDatabase : public THeldDatabase {
public:
    explicit TWorkDatabase(TDataCursor& cursor) : THeldDatabase(cursor.GetSession()) {
        TDataDirectory& own = cursor.Directory;
        if (own.IsInMemory() || Session.Engine().CreateTempTablesInDatabase())
            // The same database object: an index backup made there is already
            // beside the table, never copied onto itself.
            Use(own);
        else
            Open("", Session.GetPrivateDir());
    }
};

// The data-lost questions of one alteration: asked only until the application
// says not to ask again; `Continue` false ends the work.
struct TDataLostQuestions {
    explicit TDataLostQuestions(TDataCursor& cursor) : Cursor(cursor) {}
    void Ask(TDataLossCause cause, const std::string& context) {
        if (StopAsking) return;
        Cursor.DoDataLost(cause, context, Continue, StopAsking);
    }
    TDataCursor& Cursor;
    bool Continue = true;
    bool StopAsking = false;
};

// The full-text parameters the altered table is to have: the given ones, or
// the table's where none are given.
struct TTextIndexParams {
    std::vector<std::string> StopWords;
    TLocaleStringList StopWordList;  // the same words under the new locale
    TCharSet SpaceChars;
    TCharSet IncludeChars;
};

TTextIndexParams CompleteTextIndexParams(TDataCursor& cursor, const TTableDefinition& definition) {
    TTextIndexParams params;
    const TLocaleStringList& current = cursor.GetTextIndexStopWords();
    if (definition.TextIndexStopWords) {
        params.StopWords = *definition.TextIndexStopWords;
    } else {
        for (int i = 0; i < current.Count(); ++i) params.StopWords.push_back(current[i]);
    }
    params.StopWordList.SetLocaleId(definition.LocaleId);
    for (const std::string& word : params.StopWords) params.StopWordList.Add(word);
    params.SpaceChars =
        definition.TextIndexSpaceChars.any() ? definition.TextIndexSpaceChars : cursor.GetTextIndexSpaceChars();
    params.IncludeChars =
        definition.TextIndexIncludeChars.any() ? definition.TextIndexIncludeChars : cursor.GetTextIndexIncludeChars();
    return params;
}

bool TextIndexParamsDiffer(TDataCursor& cursor, const TTableDefinition& definition, const TTextIndexParams& params) {
    TLocaleStringList current;
    current.SetLocaleId(definition.LocaleId);
    const TLocaleStringList& stored = cursor.GetTextIndexStopWords();
    for (int i = 0; i < stored.Count(); ++i) current.Add(stored[i]);
    return !SameLocaleStringLists(definition.LocaleId, &params.StopWordList, &current) ||
           params.SpaceChars != cursor.GetTextIndexSpaceChars() ||
           params.IncludeChars != cursor.GetTextIndexIncludeChars();
}

// Replaces the field numbers of an index's list (up to the first 0) by the
// positions of those fields; the system fields keep their numbers.
void MapIndexFieldNumbers(TIndexDescriptor& index, TDataTable& table) {
    const int32_t fieldCount = table.GetFieldCount();
    for (int32_t i = 0; i < MaxIndexKeyFields; ++i) {
        const int16_t number = index.FieldNumber(i);
        if (number == 0) break;
        if (number < 0) continue;
        for (int32_t position = 1; position <= fieldCount; ++position) {
            if (table.GetFieldDescriptor(position)->Number() == number) {
                index.SetFieldNumber(i, int16_t(position));
                break;
            }
        }
    }
}

const TFieldDescriptor* FindNewField(std::span<const TFieldDescriptor> fields, int16_t number) {
    for (const TFieldDescriptor& field : fields) {
        if (field.Number() == number) return &field;
    }
    return nullptr;
}

// Reads physical record `n` of the old table into its current record; false
// for a free slot.
bool ReadLiveRecord(TDataCursor& cursor, int32_t n) {
    cursor.ReadPhysicalRecord(n);
    return TDataCursor::GetRecordStatus(cursor.CurrentRecord.data()) != L::StatusDeleted;
}

// Carries the values of the old record into the work table's buffer by field
// number; what cannot be carried is asked about.
void CarryRecordValues(TDataCursor& old, TDataCursor& work, uint8_t* buffer, TDataLostQuestions& questions) {
    uint8_t* record = old.CurrentRecord.data();
    std::vector<uint8_t> area;
    for (int32_t position = 1; position <= old.GetFieldCount() && questions.Continue; ++position) {
        const TFieldDescriptor& from = *old.GetFieldDescriptorAt(position);
        const TFieldDescriptor* to = work.GetFieldDescriptor(from.Number());
        if (to == nullptr) {
            questions.Ask(dlFieldDeletion, from.Name());
            continue;
        }
        bool isNull = true;
        old.GetFieldValue(from, record, nullptr, isNull);
        if (isNull) {
            work.PutFieldValue(*to, buffer, nullptr, false, false);
            continue;
        }
        if (from.Type() == dtBlob) {
            if (to->Type() != dtBlob) {
                questions.Ask(dlFieldConversion, from.Name());
                continue;
            }
            old.CopyBlobTo(position, record, work, to->Number(), buffer);
            continue;
        }
        const TFieldConversion conversion{
            .From = {FieldTypeCode(from.Type()), from.PhysicalSize(), from.PhysicalDecimals()},
            .To = {FieldTypeCode(to->Type()), to->PhysicalSize(), to->PhysicalDecimals()}};
        area.assign(size_t(std::max(from.PhysicalSize(), to->PhysicalSize())) + 1, 0);
        old.GetFieldValue(from, record, area.data(), isNull);
        if (ConvertFieldValue(conversion, area)) {
            work.PutFieldValue(*to, buffer, area.data(), false, false);
        } else {
            questions.Ask(dlFieldConversion, from.Name());
        }
    }
}

// Appends the carried record; a refusal is asked about and leaves it out.
void AppendCarriedRecord(TDataCursor& work, uint8_t* buffer, TDataLostQuestions& questions) {
    try {
        work.AppendRecord(buffer, false, true, false, false);
    } catch (const EVARNOKEngineError& error) {
        work.FreeAllBlobs(true, true);
        switch (error.ErrorCode) {
            case VARNOK_KEYVIOL:
                questions.Ask(dlKeyViolation, error.IndexName);
                break;
            case VARNOK_MINVALERR:
            case VARNOK_MAXVALERR:
            case VARNOK_REQDERR:
                questions.Ask(dlValidityCheckFail, error.FieldName);
                break;
            default:
                questions.Ask(dlUnknown, std::string());
                break;
        }
        return;
    } catch (const std::exception&) {
        work.FreeAllBlobs(true, true);
        questions.Ask(dlUnknown, std::string());
        return;
    }
    work.FreeAllBlobs(true, true);
}

// Stores the new field descriptors, the new names and field lists of slots
// 0..IndexCount and the header values: the last step of the two ways that
// keep the table's files.
void StoreDefinitions(TDataCursor& cursor, const TTableDefinition& definition, int32_t lastAutoIncValue) {
    for (size_t i = 0; i < definition.Fields.size(); ++i)
        cursor.SetPhysicalFieldDescriptor(int32_t(i) + 1, definition.Fields[i]);
    for (int32_t slot = 0; slot <= definition.IndexCount; ++slot)
        cursor.SetTextIndexDescriptor(slot, definition.Indexes[size_t(slot)]);
    cursor.SetHeaderInfo(definition, lastAutoIncValue);
}

void RebuildMarkedIndexes(TDataCursor& c, const TIndexSlotSet& marked, TDataLostQuestions& questions);

// The rewrite: every live record is carried into a work table, which takes
// the old table's place once all went well.
void RewriteTable(TDataCursor& c, TTableDefinition& definition, TDataDirectory& workDatabase,
                  const TTextIndexParams& params, int32_t lastAutoIncValue, bool noBackup,
                  const TDataCursorCallbacks& callbacks) {
    TSessionPasswordScope password(c.GetSession(), definition.Encrypted, definition.Password);
    TDataCursor work(workDatabase);
    const std::string workName = workDatabase.MakeTempTableName();
    work.SetTableName(workName);
    work.SetDisplayName(c.GetTableName());
    work.Temporary = false;
    work.Exclusive = true;
    TDataLostQuestions questions(c);
    TPassProgress progress(c, c.GetPhysicalRecordCount(), true);
    bool created = false;
    try {
        TTableDefinition target = definition;
        target.LastAutoIncValue = lastAutoIncValue;
        target.TextIndexStopWords = params.StopWords;
        target.TextIndexSpaceChars = params.SpaceChars;
        target.TextIndexIncludeChars = params.IncludeChars;
        target.Overwrite = true;
        created = true;
        work.CreateTable(target);
        work.KeepRecordIds = true;
        work.NoTriggers = true;
        work.AlterOpen = true;
        work.OpenCursor();
        work.SetIndexNumber(NaturalOrderIndex);
        std::vector<uint8_t> buffer(size_t(work.GetRecordSize()), 0);

        const int32_t total = c.GetPhysicalRecordCount();
        for (int32_t n = 1; n <= total && questions.Continue; ++n) {
            if (ReadLiveRecord(c, n)) {
                work.InitRecordBuffer(buffer.data());
                CarryRecordValues(c, work, buffer.data(), questions);
                c.FreeAllBlobs(true, true);
                if (!questions.Continue) {
                    work.FreeAllBlobs(true, true);
                    break;
                }
                c.SetRecordID(buffer.data(), c.GetRecordID(c.CurrentRecord.data()));
                AppendCarriedRecord(work, buffer.data(), questions);
            }
            progress.Visited(n);
        }

        work.RenumberDefinitions();
        work.SetLastAutoIncValue(std::max(work.GetLastAutoIncValue(), lastAutoIncValue));
        work.SetLastRecordId(c.GetLastRecordId());
        work.CloseCursor();
        // The old table must be closed before its files move; the callbacks
        // stay for the questions and reports still to come.
        c.CloseCursor();
        c.Callbacks = callbacks;

        if (questions.Continue) {
            const bool keepBackup = !noBackup && !c.Directory.IsInMemory();
            c.ReplaceTableWith(workDatabase, workName, keepBackup);
            created = false;
        }
    } catch (...) {
        DiscardWorkTable(work, workDatabase, workName, created);
        throw;
    }
    if (!questions.Continue) {
        workDatabase.DeleteTable(workName);
        return;
    }
    progress.Finish();
}

// The in-place rebuild: changed indexes are emptied and built again from the
// records, with the index file copied aside until the build completed.
void RebuildIndexesInPlace(TDataCursor& c, TTableDefinition& definition, TDataDirectory& workDatabase,
                           const TTextIndexParams& params, int32_t lastAutoIncValue, bool noBackup) {
    c.Table->BackupIndexFile(workDatabase);
    TDataLostQuestions questions(c);
    // Puts the copy of the old index file back: nothing else has changed yet.
    auto restore = [&] {
        c.Table->EndIndexBackup(workDatabase, false, true);
        c.ResetBuffers();
        // New full-text parameters wait for the close: they go too.
        c.TextIndexParamsChanged = false;
        c.TextIndexParamsLoaded = false;
        c.Position.IndexNumber = NoIndexLoaded;
        c.SetIndexNumber(NaturalOrderIndex);
    };
    try {
        TIndexSlotSet marked{};
        const int32_t oldCount = c.GetIndexCount();
        const int32_t newCount = definition.IndexCount;
        for (int32_t slot = oldCount; slot > newCount; --slot) c.DropIndex(slot, false, true);
        for (int32_t slot = oldCount + 1; slot <= newCount; ++slot) {
            c.SetIndexDescriptor(slot, definition.Indexes[size_t(slot)]);
            marked[size_t(slot)] = true;
        }
        auto empty = [&](int32_t slot) {
            // The default primary index is never dropped: its pages are freed
            // here before the slot takes its new definition.
            if (slot == PrimaryIndexSlot && c.Table->HasNoPrimaryKey()) {
                c.Position.IndexNumber = NoIndexLoaded;
                c.SetIndexNumber(PrimaryIndexSlot);
                c.FreeIndexPages(c.GetRootPage());
                c.SetIndexNumber(NaturalOrderIndex);
            } else {
                c.DropIndex(slot, false, false);
            }
            c.SetIndexDescriptor(slot, definition.Indexes[size_t(slot)]);
            marked[size_t(slot)] = true;
        };
        for (int32_t slot = 0; slot <= std::min(oldCount, newCount); ++slot) {
            if (c.IndexDefinitionChanged(c.GetIndexDescriptor(slot), definition.Indexes[size_t(slot)],
                                         definition.Fields))
                empty(slot);
        }
        if (TextIndexParamsDiffer(c, definition, params) ||
            c.IndexDefinitionChanged(c.GetIndexDescriptor(TextIndexSlot),
                                     definition.Indexes[size_t(TextIndexSlot)], definition.Fields)) {
            empty(TextIndexSlot);
            c.SetTextIndexParams(params.StopWords, params.SpaceChars, params.IncludeChars);
        }
        c.SetIndexCount(newCount);

        if (std::find(marked.begin(), marked.end(), true) != marked.end()) {
            RebuildMarkedIndexes(c, marked, questions);
        }
    } catch (...) {
        try {
            restore();
        } catch (const std::exception&) {
            // The rebuild's own failure is the one to report.
        }
        throw;
    }
    if (!questions.Continue) {
        restore();
        return;
    }
    // A table of the in-memory database keeps no backup.
    c.Table->EndIndexBackup(workDatabase, true, noBackup || c.Directory.IsInMemory());
    StoreDefinitions(c, definition, lastAutoIncValue);
}

// Gives the keys of every live record to the marked indexes (and its words
// to the full-text slot when it is marked), then writes each index from its
// sorted keys; records that break a unique index are asked about in record
// order and leave the table only once every record was visited.
void RebuildMarkedIndexes(TDataCursor& c, const TIndexSlotSet& marked, TDataLostQuestions& questions) {
    const int32_t total = c.GetPhysicalRecordCount();
    TPassProgress progress(c, total, true);
    std::vector<std::vector<uint8_t>> violators;
    std::vector<uint8_t> image;
    std::vector<int32_t> slots;
    for (int32_t slot = 0; slot < TextIndexSlot; ++slot)
        if (marked[size_t(slot)]) slots.push_back(slot);
    TIndexesBuild build(c, slots, c.GetTableRecordCount(), marked[size_t(TextIndexSlot)]);
    for (int32_t n = 1; n <= total && questions.Continue; ++n) {
        c.SetIndexNumber(NaturalOrderIndex);
        if (ReadLiveRecord(c, n)) {
            image.assign(c.CurrentRecord.begin(), c.CurrentRecord.end());
            const uint8_t* record = image.data();
            try {
                build.AddRecord(record, n);
                c.SetIndexNumber(NaturalOrderIndex);
                if (marked[size_t(TextIndexSlot)]) c.IndexRecordWords(record, n);
            } catch (const EVARNOKEngineError&) {
                questions.Ask(dlUnknown, std::string());
            }
        }
        c.SetIndexNumber(NaturalOrderIndex);
        progress.Visited(n);
    }
    if (!questions.Continue) return;
    for (const TBrokenRecord& broken : build.Write()) {
        c.SetIndexNumber(NaturalOrderIndex);
        const std::string name = broken.Index == PrimaryIndexSlot ? std::string(PrimaryIndexDisplayName)
                                                                   : c.GetIndexDescriptor(broken.Index).Name();
        questions.Ask(dlKeyViolation, name);
        if (!questions.Continue) return;
        if (ReadLiveRecord(c, broken.Record)) violators.push_back(c.CurrentRecord);
    }
    c.SetIndexNumber(NaturalOrderIndex);
    // Only a completed rebuild takes records out of the table.
    for (const std::vector<uint8_t>& record : violators) c.DropRecordOfIndexes(record.data(), marked);
    progress.Finish();
}

}  // namespace

// ---------------------------------------------------------------------------
// Comparing definitions

bool TDataCursor::FieldDefinitionChanged(const TFieldDescriptor& oldField, const TFieldDescriptor& newField) const {
    return oldField.Number() != newField.Number() || oldField.Type() != newField.Type() ||
           (newField.Type() == dtInteger && newField.Subtype() == dstAutoInc && oldField.Subtype() == dstNone) ||
           oldField.PhysicalSize() != newField.PhysicalSize() ||
           oldField.PhysicalDecimals() != newField.PhysicalDecimals() ||
           oldField.Required() != newField.Required() || oldField.CharCase() != newField.CharCase() ||
           oldField.CompressionLevel() != newField.CompressionLevel() ||
           !platform::SameText(oldField.DefaultText(), newField.DefaultText()) ||
           !platform::SameText(oldField.MinimumText(), newField.MinimumText()) ||
           !platform::SameText(oldField.MaximumText(), newField.MaximumText());
}

bool TDataCursor::IndexDefinitionChanged(const TIndexDescriptor& oldIndex, const TIndexDescriptor& newIndex,
                                         std::span<const TFieldDescriptor> newFields) {
    // The direction and the key counts shape the stored keys and pages as much
    // as the fields do.
    bool changed = oldIndex.KeySize() != newIndex.KeySize() || oldIndex.FieldCount() != newIndex.FieldCount() ||
                   oldIndex.CaseInsensitive() != newIndex.CaseInsensitive() ||
                   oldIndex.Unique() != newIndex.Unique() || oldIndex.Compression() != newIndex.Compression() ||
                   oldIndex.Descending() != newIndex.Descending() ||
                   oldIndex.NoKeyCounts() != newIndex.NoKeyCounts();
    for (int32_t i = 0; i < MaxIndexKeyFields; ++i) {
        const int16_t number = newIndex.FieldNumber(i);
        if (number == 0) break;
        if (number != oldIndex.FieldNumber(i) || newIndex.FieldDescending(i) != oldIndex.FieldDescending(i)) {
            changed = true;
        }
        if (number < 0) continue;  // RecordID and RecordHash never change
        const TFieldDescriptor* field = FindNewField(newFields, number);
        if (field == nullptr) RaiseError(VARNOK_OUTOFRANGE, {.FieldName = std::to_string(number)});
        const TFieldDescriptor* stored = Table != nullptr ? Table->FindFieldDescriptor(number) : nullptr;
        if (stored == nullptr || FieldDefinitionChanged(*stored, *field)) changed = true;
    }
    return changed;
}

void TDataCursor::RenumberDefinitions() {
    const int32_t indexCount = GetIndexCount();
    for (int32_t slot = 0; slot < IndexSlotCount; ++slot) {
        if (slot > indexCount && slot != TextIndexSlot) continue;
        TIndexDescriptor index = Table->GetIndexDescriptor(slot);
        MapIndexFieldNumbers(index, *Table);
        // Only the field list changes: the tree stays where it is.
        Table->SetTextIndexDescriptor(slot, index);
    }
    for (int32_t position = 1; position <= Table->GetFieldCount(); ++position) {
        TFieldDescriptor field = *Table->GetFieldDescriptor(position);
        field.SetNumber(int16_t(position));
        Table->SetFieldDescriptor(position, field);
    }
    LoadFieldDescriptors();
    const int32_t current = Position.IndexNumber;
    Position.IndexNumber = NoIndexLoaded;
    SetIndexNumber(current);
}

void TDataCursor::SetHeaderInfo(const TTableDefinition& definition, int32_t lastAutoIncValue) {
    Table->SetHeaderInfo(definition.LocaleId, definition.UserMajorVersion, definition.UserMinorVersion,
                         definition.IndexPageSize, definition.BlobBlockSize, lastAutoIncValue,
                         definition.Description, definition.Encrypted,
                         definition.Encrypted ? definition.Password : std::string());
}

// ---------------------------------------------------------------------------
// The alteration

void TDataCursor::AlterTable(TTableDefinition& definition, bool noBackup, bool progressWanted,
                             bool dataLostWanted) {
    CommitDatabaseTransaction();
    CheckClosed();
    CheckExclusive();
    CheckNotReadOnly();
    definition.IndexPageSize = RoundUpToGranule(definition.IndexPageSize);
    definition.BlobBlockSize = RoundUpToGranule(definition.BlobBlockSize);
    ValidateTableDefinition(definition.LocaleId, definition.Encrypted, definition.Password,
                            definition.IndexPageSize, definition.BlobBlockSize, definition.LastAutoIncValue,
                            definition.Fields, definition.IndexCount, definition.Indexes.InUse(definition.IndexCount),
                            false);
    // The two wishes travel only to the server, which then relays the callbacks.
    if (IsRemote()) return RemoteAlterTable(definition, noBackup, progressWanted, dataLostWanted);

    const TDataCursorCallbacks callbacks = Callbacks;
    try {
        OpenCursor();
        SetIndexNumber(NaturalOrderIndex);
        TWorkDatabase work(*this);
        TextIndexParamsLoaded = false;
        const TTextIndexParams params = CompleteTextIndexParams(*this, definition);
        const int32_t lastAutoIncValue =
            definition.LastAutoIncValue == -1 ? GetLastAutoIncValue() : definition.LastAutoIncValue;

        bool restructure = definition.Encrypted != IsEncrypted() || definition.Password != GetTablePassword() ||
                           definition.IndexPageSize != GetIndexPageSize() ||
                           definition.BlobBlockSize != GetBlobBlockSize() || definition.LocaleId != LocaleId ||
                           int32_t(definition.Fields.size()) != FieldCount;
        for (int32_t position = 1; position <= FieldCount && !restructure; ++position) {
            restructure = FieldDefinitionChanged(*Table->GetFieldDescriptor(position),
                                                 definition.Fields[size_t(position - 1)]);
        }
        if (restructure) {
            RewriteTable(*this, definition, *work.Directory, params, lastAutoIncValue, noBackup, callbacks);
        } else if (definition.IndexCount != GetIndexCount() || TextIndexParamsDiffer(*this, definition, params) ||
                   [&] {
                       for (int32_t slot = 0; slot <= definition.IndexCount; ++slot) {
                           if (IndexDefinitionChanged(GetIndexDescriptor(slot), definition.Indexes[size_t(slot)],
                                                      definition.Fields))
                               return true;
                       }
                       return IndexDefinitionChanged(GetIndexDescriptor(TextIndexSlot),
                                                     definition.Indexes[size_t(TextIndexSlot)], definition.Fields);
                   }()) {
            RebuildIndexesInPlace(*this, definition, *work.Directory, params, lastAutoIncValue, noBackup);
        } else {
            StoreDefinitions(*this, definition, lastAutoIncValue);
        }
    } catch (...) {
        try {
            CloseCursor();
        } catch (const std::exception&) {
            // The alteration's own failure is the one to report.
        }
        Callbacks = {};
        throw;
    }
    CloseCursor();
    Callbacks = {};
}

}  // namespace varnok4
