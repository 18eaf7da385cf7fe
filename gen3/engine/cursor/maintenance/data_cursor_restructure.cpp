// Restructuring a closed table: the least work that reaches the new definition.
//
// - A change of the stored records (a field's number, type, size, decimals,
//   checks or case, the field count, the encryption, the BLOB block size, the
//   locale) copies every live record into a work table, carrying each value by
//   field number and converting it; the work table then takes the table's place.
// - A change of indexes or full-text parameters alone rebuilds the changed
//   indexes in place, the index file copied to ".IBK" first.
// - Anything else rewrites the descriptors and the header.
//
// The old table stands until the new one does. The work table is made in the
// session's private folder (or the in-memory database); once complete its files
// move into the table's folder under a name of their own, the old files take
// their backup names, the new files their places, and only then do the backups
// go when asked. A failure on the way puts the old files back. An index rebuild
// restores its backup on any failure or stop, and takes records that break a
// unique index out of the table only once it completed.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "gen3/engine/cursor/blob_buffer.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/maintenance/maintenance_support.h"
#include "gen3/engine/files/file_registry.h"
#include "gen3/engine/formats/data_file.h"
#include "gen3/engine/formats/index_file.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/data_table.h"
#include "gen3/support/engine_exception.h"
#include "gen3/support/first_error.h"
#include "gen3/support/os_files.h"
#include "gen3/support/text_index_words.h"
#include "gen3/support/value_types.h"
#include "platform/sametext.h"

namespace varnok3 {

// The data-lost questions of one restructure: asked until the hook says not to
// ask again; `Continue` false ends the work.
struct TDataLostQuestions {
    TDataLostQuestions(TDataCursor& cursor, TDataCursor::TDataLostHook hook) : Cursor(cursor), Hook(std::move(hook)) {}
    // Asks the hook, which answers through `Continue` and `StopAsking`. Without a hook nothing is
    // asked and `Continue` stays true, so losses are accepted silently. Once `StopAsking` is set
    // the last `Continue` stands. The caller has to test `Continue` after asking, since this never
    // throws by itself.
    void Ask(uint8_t cause, const std::string& context) {
        if (StopAsking || !Hook) return;
        Hook(Cursor, cause, context, Continue, StopAsking);
    }
    TDataCursor& Cursor;
    TDataCursor::TDataLostHook Hook;
    bool Continue = true;
    bool StopAsking = false;
};

// The new full-text parameters: the given ones, else the table's.
struct TRestructureText {
    std::vector<std::string> Words;  // under the new locale, sorted, no duplicates
    TLanguageStringList List;
    varnok4::TCharSet Space;
    varnok4::TCharSet Include;
};

namespace {

// Progress of a pass over the record slots: reported in steps of the session's
// progress step, and 100 at the end when not yet reported.
class TPassProgress {
public:
    // The step is raised to at least 1. With a step of 0 the test in `Visited` would hold at each
    // visit and the hook would run for each slot.
    TPassProgress(TDataCursor& cursor, TDataCursor::TProgressHook hook, int32_t total)
        : Cursor(cursor), Hook(std::move(hook)), Total(total), Step(std::max<uint16_t>(cursor.GetProgressStep(), 1)) {}
    // `n` is the count of slots passed so far, live or not. With 250 slots and a step of 5, slot
    // 12 gives 4.8, rounded to 5, and is reported; the next report comes at slot 24 (9.6, rounded
    // to 10). A total of 0 is left to `Finish`, which also avoids the division.
    void Visited(int32_t n) {
        if (Total <= 0) return;
        const auto percent = uint16_t(std::lround(double(n) * 100.0 / double(Total)));
        if (percent >= Last + Step) Report(percent);
    }
    // An empty table reports nothing in `Visited`, so its single report of 100 comes from here. A
    // pass whose last slot already reported 100 does not repeat it.
    void Finish() {
        if (Last != 100) Report(100);
    }

private:
    void Report(uint16_t percent) {
        Last = percent;
        if (Hook) Hook(Cursor, percent);
    }
    TDataCursor& Cursor;
    TDataCursor::TProgressHook Hook;
    int32_t Total;
    uint16_t Step;
    uint16_t Last = 0;
};

// The given stop words replace the table's instead of being added to them, and an empty list or an
// empty character set counts as not given. The list is filled after the new language and sort are
// set, so order and duplicates follow the new locale even for words taken over from the table.
TRestructureText MergeTextParams(const TAlterTableParams& params, const TLanguageStringList& current,
                            const varnok4::TCharSet& space, const varnok4::TCharSet& include) {
    TRestructureText merged;
    merged.List.LanguageId = params.LanguageId;
    merged.List.SortId = params.SortId;
    merged.List.Duplicates = TDuplicates::dupIgnore;
    merged.List.SetSorted(true);
    if (!params.StopWords.empty()) {
        for (const std::string& word : params.StopWords) merged.List.Add(word);
    } else {
        for (int i = 0; i < current.Count(); ++i) merged.List.Add(current[i]);
    }
    for (int i = 0; i < merged.List.Count(); ++i) merged.Words.push_back(merged.List[i]);
    const varnok4::TCharSet givenSpace = CharSetFromBytes(params.SpaceChars);
    const varnok4::TCharSet givenInclude = CharSetFromBytes(params.IncludeChars);
    merged.Space = givenSpace.any() ? givenSpace : space;
    merged.Include = givenInclude.any() ? givenInclude : include;
    return merged;
}

// Returns the field and its position counted from 1. When the number is not found the result is
// null and `position` keeps what the caller put there.
const TFieldDescriptor* FindByNumber(const std::vector<TFieldDescriptor>& fields, int32_t number, int32_t& position) {
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].FieldNumber == number) {
            position = int32_t(i) + 1;
            return &fields[i];
        }
    }
    return nullptr;
}

// The definition as the work table stores it: fields numbered by position, the
// index field lists naming those positions.
TCreateTableParams NumberedByPosition(const TAlterTableParams& params) {
    TCreateTableParams numbered = params;
    // Looks numbers up in `params`, which keeps the original ones, so the renumbering of
    // `numbered` below cannot disturb it. With fields numbered 1, 3, 4 in that order, an index on
    // 4, 1 becomes an index on 3, 1. The list ends at the first 0 or at `MaxKeyFields`.
    auto map = [&](TIndexDescriptor& index) {
        for (int i = 0; i < MaxKeyFields && index.FieldNumbers[i] != 0; ++i) {
            int32_t position = 0;
            if (FindByNumber(params.FieldDefs, index.FieldNumbers[i], position) != nullptr)
                index.FieldNumbers[i] = int16_t(position);
        }
    };
    // Slot 0 is the primary index, so the loop includes `IndexCount` itself. The text index has a
    // slot of its own outside this range and is mapped separately.
    for (int slot = 0; slot <= params.IndexCount; ++slot) map(numbered.IndexDefs[size_t(slot)]);
    map(numbered.IndexDefs[TextIndexSlot]);
    for (size_t i = 0; i < numbered.FieldDefs.size(); ++i) numbered.FieldDefs[i].FieldNumber = int16_t(i + 1);
    // The work table's name may already be claimed by a file, which creation has to be allowed to
    // replace.
    numbered.Overwrite = true;
    return numbered;
}

// A table's file names with the extensions of its three files, in the folder of
// the directory unless the name has one.
std::string TableFile(TDataDirectory& directory, const std::string& name, const char* extension) {
    const std::string base = varnok4::HasPathPart(name) || directory.Path().empty() ? name : directory.Path() + name;
    return varnok4::ReplaceOrAppendExtension(base, ".DAT", extension);
}

// Both lists are paired by position: `restoreOld` in `ReplaceTableFiles` uses one index for a file
// and its backup, so they must keep the same order.
constexpr const char* MainExtensions[] = {".DAT", ".IDX", ".BLB"};
constexpr const char* BackupExtensions[] = {".DBK", ".IBK", ".BBK"};

// File calls return an error as a negative code; the sign is turned to raise it with the file's
// name. Zero and above pass as success.
void CheckFileResult(TDataCursor& cursor, int32_t result, const std::string& file) {
    if (result < 0) cursor.RaiseErrorWithText(int16_t(-result), file);
}

}  // namespace

// ---- Comparing definitions -----------------------------------------------------------------------

bool TDataCursor::FieldNeedsRebuild(const TFieldDescriptor& oldField, const TFieldDescriptor& newField) const {
    // Lists what makes a stored record or its checks differ. The field's name is not compared, so
    // a rename alone does not lead to a copy of the records; `UpdateHeaders` writes the new
    // descriptor instead.
    return oldField.FieldNumber != newField.FieldNumber || oldField.Type != newField.Type ||
           oldField.Subtype != newField.Subtype || oldField.StoredSize != newField.StoredSize ||
           oldField.StoredDecimals != newField.StoredDecimals || oldField.Required != newField.Required ||
           oldField.CharCase != newField.CharCase ||
           !platform::SameText(oldField.DefaultValue, newField.DefaultValue) ||
           !platform::SameText(oldField.MinValue, newField.MinValue) ||
           !platform::SameText(oldField.MaxValue, newField.MaxValue);
}

bool TDataCursor::IndexNeedsRebuild(const TIndexDescriptor& oldIndex, const TIndexDescriptor& newIndex,
                                    const std::vector<TFieldDescriptor>& newFields) {
    // These attributes shape the keys or their order. The field count is compared here because the
    // loop below follows the new list alone and would not notice fields missing from its end.
    bool changed = oldIndex.KeySize != newIndex.KeySize || oldIndex.FieldCount != newIndex.FieldCount ||
                   oldIndex.Descending != newIndex.Descending ||
                   oldIndex.CaseInsensitive != newIndex.CaseInsensitive || oldIndex.Unique != newIndex.Unique ||
                   oldIndex.Packing != newIndex.Packing;
    for (int i = 0; i < MaxKeyFields && newIndex.FieldNumbers[i] != 0; ++i) {
        const int16_t number = newIndex.FieldNumbers[i];
        int32_t position = 0;
        const TFieldDescriptor* field = FindByNumber(newFields, number, position);
        // An index may name only fields of the new definition. An unknown number raises instead of
        // counting as a change.
        if (field == nullptr) RaiseError(VARNOK_OUTOFRANGE, std::to_string(number));
        if (number != oldIndex.FieldNumbers[i]) {
            changed = true;
            continue;
        }
        TFieldDescriptor stored;
        // The index can keep its field numbers and still need new keys, because a changed type,
        // size or case of a field changes the bytes built from it.
        if (!Table->DataFile().FindFieldDescriptor(number, stored) || FieldNeedsRebuild(stored, *field))
            changed = true;
    }
    return changed;
}

bool TDataCursor::TextIndexNeedsRebuild(const TAlterTableParams& params) {
    // The key size and the packing of the full text are the system's, not the
    // caller's: only its fields can differ.
    TIndexDescriptor stored = Table->IndexFile().GetIndexDescriptor(TextIndexSlot);
    // Both descriptors are local copies, so levelling the key size and packing alters neither the
    // caller's definition nor the index file.
    TIndexDescriptor wanted = params.IndexDefs[TextIndexSlot];
    stored.KeySize = wanted.KeySize = TextIndexKeySize;
    wanted.Packing = stored.Packing;
    return IndexNeedsRebuild(stored, wanted, params.FieldDefs);
}

// ---- Forwarders to the table ---------------------------------------------------------------------

void TDataCursor::BackupIndexFile() {
    // The backup is taken of the whole index file, so no other user may be writing to it and the
    // table must be writable.
    CheckExclusive();
    CheckNotReadOnly();
    Table->BackupIndexFile();
}

void TDataCursor::DropIndexBackup(bool restore, bool deleteBackup) {
    // The table's first flag has the opposite sense of `restore`, hence the negation.
    // `RebuildIndexes` calls this with true after a failure or stop and with false after success.
    Table->RestoreIndexFile(!restore, deleteBackup);
}

void TDataCursor::SetHeaderInfo(const std::string& password, const std::string& description, int32_t lastRecordId,
                                uint16_t major, uint16_t minor) {
    TDataFile& data = Table->DataFile();
    // A password is passed on only for an encrypted data file; for any other the caller's password
    // is dropped and an empty one goes in.
    data.SetHeaderInfo(data.IsEncrypted() ? password : std::string(), description, lastRecordId, int16_t(major),
                       int16_t(minor));
}

void TDataCursor::DiscardBuffers() {
    // Used once the index file has been put back: buffers, position and loaded index descriptions
    // may all still describe the abandoned rebuild. They are dropped before the field descriptors
    // are loaded again and an index is selected, so that nothing is rebuilt from stale data.
    Table->DropBuffers(false, true);
    ClearPosition();
    for (auto& loaded : LoadedIndexes) loaded.reset();
    LoadFieldDescriptors();
    SetIndexNumber(255);
}

// ---- Removing a record that breaks a unique index --------------------------------------------

void TDataCursor::RemoveRecordKeys(const uint8_t* image, const std::array<bool, IndexSlotCount>& rebuilt) {
    // Takes a violator out of the table after `RebuildIndexes` has passed all records. `rebuilt`
    // tells which indexes never received its keys.
    TKeyBuffer key{};
    const int32_t first = HasNoPrimaryKey() ? 1 : 0;
    for (int32_t slot = first; slot <= Table->IndexFile().GetIndexCount(); ++slot) {
        // The violator was refused in the checking pass, before any of its keys went into a
        // rebuilt index, so there is nothing to delete there. The untouched indexes still hold its
        // keys from before.
        if (rebuilt[size_t(slot)]) continue;
        SetIndexNumber(uint8_t(slot));
        BuildKey(image, key.data(), image);
        DeleteKey(key.data());
    }
    if (!rebuilt[TextIndexSlot]) RemoveTextIndexWords(image);
    // The index in this slot keeps a key for deleted records too, led by the status byte. The
    // record's key is therefore not removed but replaced by the same key with the deleted status.
    SetIndexNumber(DeletedIndexSlot);
    TKeyBuffer live{};
    BuildDeletedIndexKey(image, live.data(), image);
    live[0] = RecordLive;
    TKeyBuffer deleted = live;
    deleted[0] = RecordDeleted;
    const int32_t n = GetRecordPosition(image);
    ReplaceKey(live.data(), deleted.data(), n);
    DecTableRecordCount();
    // Freeing BLOBs works on a writable buffer while `image` is constant, so it gets a copy.
    std::vector<uint8_t> copy(image, image + Table->DataFile().GetRecordSize());
    FreeRecordBlobs(copy.data());
    TRecord* slot = nullptr;
    // The slot itself is freed through a fresh read, since `image` is a copy taken during the pass
    // and not the buffered record. The read is paired with the release below.
    if (!ReadRecord(n, slot)) RaiseError(VARNOK_KEYORRECDELETED);
    FreeRecordSlot(slot);
    ReleaseRecord(slot);
}

// ---- The restructure -------------------------------------------------------------------------------

void TDataCursor::AlterTable(TAlterTableParams& params) {
    // All refusals come before the cursor is opened, so they leave the table untouched. The
    // definition is validated before the remote branch and so holds for remote tables as well.
    CheckClosed();
    CheckExclusive();
    CheckNotReadOnly();
    ValidateTableDefinition({TableName, GetDatabaseName()}, params, params.LastAutoIncValue, false);
    if (IsRemote()) return AlterTableRemote(params);
    // Closing the cursor clears its hooks: the restructure keeps its own.
    const TProgressHook progressHook = RestructureProgressHook;
    const TDataLostHook dataLostHook = DataLostHook;
    const TPasswordHook passwordHook = PasswordHook;
    TDataSession& session = Directory->Session();
    TDataDirectory* work = nullptr;
    try {
        OpenCursor();
        // The work table must live where the table lives: an in-memory table is copied within the
        // memory database, a table on disk through the session's private folder.
        if (InMemory) {
            std::string memory;
            session.DoResolveMemoryDatabase(memory);
            work = &session.OpenDatabase("Memory", memory);
        } else {
            work = &session.OpenDatabase("", session.GetPrivateDir());
        }
        TAlterTableParams& p = params;
        // A value of -1 asks to keep the table's last RecordID. It is filled in here, before the
        // three ways part, because each of them writes it.
        if (p.LastAutoIncValue == -1) p.LastAutoIncValue = Table->DataFile().GetLastRecordId();
        ReadTextIndexParams();
        const TRestructureText text = MergeTextParams(p, StopWords, SpaceChars, IncludeChars);
        // The table's own stop words are put into a list with the new language and sort, the same
        // way `MergeTextParams` builds its list. Otherwise a mere difference in order could look
        // like a change of words.
        TLanguageStringList current;
        current.LanguageId = p.LanguageId;
        current.SortId = p.SortId;
        current.Duplicates = TDuplicates::dupIgnore;
        current.SetSorted(true);
        for (int i = 0; i < StopWords.Count(); ++i) current.Add(StopWords[i]);
        const bool textParamsDiffer = !SameLanguageStringLists(p.LanguageId, p.SortId, &text.List, &current) ||
                                      text.Space != SpaceChars || text.Include != IncludeChars;

        TDataFile& data = Table->DataFile();
        // Any one of these differences calls for a copy of the records. The field count is part of
        // it, and the loop below relies on that.
        bool full = p.Encrypted != data.IsEncrypted() || int32_t(p.BlobBlockSize) != data.GetBlobBlockSize() ||
                    p.LanguageId != data.GetLanguageId() || p.SortId != data.GetSortId() ||
                    int32_t(p.FieldDefs.size()) != data.GetFieldCount();
        // Fields are compared position by position; the loop runs only when both counts are equal,
        // so the index into `FieldDefs` stays in range. Moving a field also counts: numbers 1, 2,
        // 3 reordered as 1, 3, 2 differ at position 2.
        for (int32_t i = 1; i <= data.GetFieldCount() && !full; ++i)
            full = FieldNeedsRebuild(data.GetFieldDescriptor(i), p.FieldDefs[size_t(i - 1)]);

        if (full) {
            RebuildTable(p, *work, text, progressHook, dataLostHook, passwordHook);
        } else {
            TIndexFile& index = Table->IndexFile();
            const bool hasPrimary = !index.HasNoPrimaryKey();
            // A primary key that is added is caught here, since the table has no stored primary
            // descriptor to compare. One that is taken away is caught in the loop, by its field
            // count falling to 0.
            bool rebuild = p.IndexCount != index.GetIndexCount() ||
                           (!hasPrimary && p.IndexDefs[0].FieldCount > 0) || textParamsDiffer;
            // Reached with equal index counts, as a difference has already set `rebuild`. Each
            // slot of the new definition therefore has a stored counterpart.
            for (int32_t slot = hasPrimary ? 0 : 1; slot <= p.IndexCount && !rebuild; ++slot)
                rebuild = IndexNeedsRebuild(index.GetIndexDescriptor(uint8_t(slot)), p.IndexDefs[size_t(slot)],
                                            p.FieldDefs);
            if (!rebuild) rebuild = TextIndexNeedsRebuild(p);
                    if (rebuild) {
                RebuildIndexes(p, text, textParamsDiffer, progressHook, dataLostHook);
            } else {
                UpdateHeaders(p);
            }
        }
    } catch (...) {
        // The cursor is closed on the way out, but an error from closing is held back so that the
        // caller sees the one that ended the restructure.
        TFirstError cleanup;
        cleanup.Run([&] { CloseCursor(); });
        if (work != nullptr) session.CloseDatabase(work);
        throw;
    }
    // After a successful `RebuildTable` the cursor is already closed, while the two in-place ways
    // leave it open until here. An error from closing is raised only after the work database is
    // closed too.
    TFirstError cleanup;
    cleanup.Run([&] { CloseCursor(); });
    if (work != nullptr) session.CloseDatabase(work);
    cleanup.Rethrow();
}

// Writes descriptors and header without touching records or keys. It ends both in-place ways, so
// it may be called only when records and indexes already fit the new definition.
void TDataCursor::UpdateHeaders(const TAlterTableParams& params) {
    TDataFile& data = Table->DataFile();
    for (size_t i = 0; i < params.FieldDefs.size(); ++i) data.SetFieldDescriptor(int32_t(i) + 1, params.FieldDefs[i]);
    for (int32_t slot = 0; slot <= params.IndexCount; ++slot) {
        // Without a primary key slot 0 has no index to describe.
        if (slot == PrimaryIndexSlot && Table->IndexFile().HasNoPrimaryKey()) continue;
        Table->IndexFile().SetTextIndexDescriptor(uint8_t(slot), params.IndexDefs[size_t(slot)]);
    }
    SetHeaderInfo(params.Password, params.Description, params.LastAutoIncValue, params.MajorVersion,
                  params.MinorVersion);
    Table->MarkHeadersModified(true, true, false);
}

// ---- Full rebuild ----------------------------------------------------------------------------------

void TDataCursor::RebuildTable(TAlterTableParams& params, TDataDirectory& workDatabase, const TRestructureText& text,
                               const TProgressHook& progressHook, const TDataLostHook& dataLostHook,
                               const TPasswordHook& passwordHook) {
    // The scope object lives until the function returns, so it covers creating, opening and
    // filling the work table.
    TSessionPasswordScope password(Directory->Session(), params.Encrypted, params.Password);
    TDataLostQuestions questions(*this, dataLostHook);
    // Counts slots, deleted records included, because the loop below walks them by position.
    const int32_t total = GetPhysicalRecordCount();
    TPassProgress progress(*this, progressHook, total);

    const std::string workName = workDatabase.MakeTempTableName(InMemory);
    TDataCursor work(workDatabase);
    bool workMade = true;  // the name's data file exists from here on
    // May be called at any stage and more than once: `workMade` makes later calls do nothing.
    // Errors in here are swallowed so that they do not replace the exception being rethrown.
    auto dropWork = [&] {
        if (!workMade) return;
        TFirstError ignored;
        ignored.Run([&] { work.CloseCursor(false); });
        ignored.Run([&] { workDatabase.DeleteTable(workName, InMemory); });
        workMade = false;
    };
    try {
        work.SetTableName(workName);
        work.SetExclusive(true);
        work.SetInMemory(InMemory);
        work.SetRestructureTarget(true);
        work.SetPasswordHook(passwordHook);
        // From here on a field's number in the work table equals its position. The caller's
        // `params` keep the old numbers, which `CarryRecord` needs to match the fields.
        TCreateTableParams numbered = NumberedByPosition(params);
        numbered.StopWords = text.Words;
        numbered.SpaceChars = CharSetToBytes(text.Space);
        numbered.IncludeChars = CharSetToBytes(text.Include);
        work.CreateTable(numbered);
        work.OpenCursor();
        // Records keep their RecordIDs.
        work.SuppressAutoInc = true;
        work.SetIndexNumber(255);
        std::vector<uint8_t> buffer(size_t(work.GetRecordSize()));
        // One scratch buffer serves all fields of all records. Conversions are given the first
        // `ValueBufferSize` bytes only.
        std::vector<uint8_t> value(ValueBufferSize + 8);
        std::vector<uint8_t> old;

        for (int32_t n = 1; n <= total && questions.Continue; ++n) {
            TRecord* record = nullptr;
            if (!ReadRecord(n, record)) RaiseError(VARNOK_FILECORRUPT);
            const bool live = record->GetData()[RecordLayout::Status] == RecordLive;
            // The image is copied before the record is released, since its buffer must not be used
            // after that. Slots that are not live are skipped and so do not reach the new table.
            if (live) old.assign(record->GetData(), record->GetData() + record->DataSize());
            ReleaseRecord(record);
            if (live) {
                // The buffer starts afresh for each record. Fields that `CarryRecord` leaves
                // alone, being new, NULL or lost, keep what this gives them instead of the
                // previous record's values.
                work.InitRecordBuffer(buffer.data());
                CarryRecord(old.data(), params.FieldDefs, work, buffer.data(), value, questions);
                if (questions.Continue) {
                    // Set after the fields are carried and before the append, so the record enters
                    // the work table under its old RecordID.
                    SetRecordID(buffer.data(), GetRecordID(old.data()));
                    AppendCarried(work, buffer.data(), questions);
                }
                FreeAllBlobs(true, true);
                // Values of a record that was not appended go with it.
                work.FreeAllBlobs(true, true);
            }
            progress.Visited(n);
        }
        if (questions.Continue) {
            TDataFile& workData = work.Table->DataFile();
            // The last RecordID never goes down: with 120 in the work table a requested 100 leaves
            // 120, while 500 gives 500. Otherwise a later insert could be given a RecordID already
            // in use.
            workData.SetLastRecordId(std::max(workData.GetLastRecordId(), params.LastAutoIncValue));
        }
        // Both tables must be closed before `ReplaceTableFiles` renames their files.
        work.CloseCursor();
        CloseCursor();
    } catch (...) {
        dropWork();
        throw;
    }
    // A stop through the hook is not an error: the work table is deleted and the function returns
    // normally with the old table untouched.
    if (!questions.Continue) {
        dropWork();
        return;
    }
    try {
        // An in-memory table never keeps backups, whatever the caller asked.
        ReplaceTableFiles(workDatabase, workName, params.DeleteBackups || InMemory);
    } catch (...) {
        // If the files never left the work folder, or were moved back there, this deletes them. If
        // `ReplaceTableFiles` already removed them, the deletion finds nothing and its error is
        // ignored.
        dropWork();
        throw;
    }
    workMade = false;
    progress.Finish();
}

void TDataCursor::CarryRecord(const uint8_t* old, const std::vector<TFieldDescriptor>& newFields, TDataCursor& work,
                              uint8_t* buffer, std::vector<uint8_t>& value, TDataLostQuestions& questions) {
    // Walks the old fields, not the new ones, so a dropped field is noticed. Stops at the first
    // question answered with no.
    for (int32_t position = 1; position <= GetFieldCount() && questions.Continue; ++position) {
        const TFieldDescriptor& from = FieldList.GetFieldDescriptorAt(position);
        int32_t to = 0;
        const TFieldDescriptor* target = FindByNumber(newFields, from.FieldNumber, to);
        if (target == nullptr) {
            // Comes before the value is read, so it is asked for a NULL value too, and again for
            // each live record until the hook ends the asking.
            questions.Ask(dlFieldDropped, from.Name);
            continue;
        }
        // Cleared for each field, as a short value would otherwise be followed by the tail of the
        // one before it.
        std::fill(value.begin(), value.end(), 0);
        bool isNull = true;
        GetField(position, old, isNull, value.data());
        if (isNull) continue;
        if (from.Type == ftBlob || target->Type == ftBlob) {
            // A BLOB value goes only into a BLOB field, and a BLOB field takes no
            // other value: anything else is a value lost.
            if (from.Type != target->Type) {
                questions.Ask(dlConversionFailed, from.Name);
                continue;
            }
            CarryBlob(old, from, work, to, buffer);
            continue;
        }
        if (from.Type != target->Type || from.StoredSize != target->StoredSize ||
            from.StoredDecimals != target->StoredDecimals) {
            const TFieldConversion conversion{.From = {from.Type, from.StoredSize, from.StoredDecimals},
                                              .To = {target->Type, target->StoredSize, target->StoredDecimals}};
            // A value that cannot be converted costs only this field; the rest of the record is
            // still carried.
            if (!ConvertFieldValue(conversion, std::span<uint8_t>(value.data(), ValueBufferSize))) {
                questions.Ask(dlConversionFailed, from.Name);
                continue;
            }
        }
        // `to` is the position in the new definition, which is also the field's number in the work
        // table.
        work.PutField(to, buffer, false, false, value.data());
    }
}

void TDataCursor::CarryBlob(const uint8_t* old, const TFieldDescriptor& from, TDataCursor& work, int32_t to,
                            uint8_t* buffer) {
    std::vector<uint8_t> value;
    // With no value to read, the new field stays as `InitRecordBuffer` left it.
    if (!ReadBlobValue(from, old, value)) return;
    // A value of the new record, written when the work cursor posts it.
    int32_t size = 0;
    const std::string& name = work.FieldList.GetFieldDescriptor(to).Name;
    work.RaiseErrorWithField(work.OpenBlob(to, buffer, bmReadWrite, false, true, size), name);
    work.RaiseErrorWithField(work.PutBlob(to, buffer, 0, value.data(), int32_t(value.size()), false), name);
}

void TDataCursor::AppendCarried(TDataCursor& work, uint8_t* buffer, TDataLostQuestions& questions) {
    try {
        // Engine errors become questions, so one refused record does not end the copy; it is
        // simply missing from the new table if the work goes on. Exceptions of other kinds pass
        // through to `RebuildTable`, which drops the work table.
        work.AppendRecord(buffer, false);
    } catch (const EVARNOKEngineError& error) {
        switch (error.ErrorCode) {
            case VARNOK_KEYVIOL:
                questions.Ask(dlKeyViolation, error.IndexName);
                break;
            case VARNOK_REQDERR:
            case VARNOK_MINVALERR:
            case VARNOK_MAXVALERR:
                questions.Ask(dlCheckFailed, error.FieldName);
                break;
            default:
                questions.Ask(dlOtherError, std::string());
                break;
        }
    }
}

// Expects both tables closed. Until the old files are renamed a failure leaves the table as it is;
// after that `restoreOld` and `deleteStaged` undo the exchange before the error is passed on.
void TDataCursor::ReplaceTableFiles(TDataDirectory& workDatabase, const std::string& workName, bool dropOld) {
    TFileList& files = *FileList();
    TDataDirectory& home = *Directory;
    // 1. The work table's files into the table's folder, under a name of their own.
    std::string staged = workName;
    // When both directories are the same object, the work files already lie in the right folder
    // and their work name serves as the staged one.
    const bool sameFolder = &workDatabase == &home;
    if (!sameFolder) {
        const std::string claimed = MakeTempFileName(home.Path(), ".DAT", InMemory);
        if (claimed.empty()) RaiseErrorWithText(int16_t(MapOsError()), home.Path());
        // The name is claimed by its data file on disk; the files move in under it.
        if (files.FileExists(claimed, InMemory)) CheckFileResult(*this, files.DeleteFile(claimed, InMemory), claimed);
        // `RenameTable` takes a table name, so the extension of the claimed file is cut off.
        staged = varnok4::ReplaceOrAppendExtension(claimed, ".DAT", "");
        const int32_t moved = workDatabase.RenameTable(workName, staged, false, InMemory);
        if (moved < 0) {
            // What did move goes back to the work folder for the caller to delete.
            for (const char* extension : MainExtensions) {
                const std::string from = TableFile(home, staged, extension);
                if (files.FileExists(from, InMemory))
                    files.RenameFile(from, InMemory, TableFile(workDatabase, workName, extension));
            }
            RaiseErrorWithText(int16_t(-moved), staged);
        }
    }
    // 2. The old files to their backup names, 3. the new files into place.
    auto restoreOld = [&] {
        TFirstError ignored;
        for (size_t i = 0; i < 3; ++i) {
            const std::string backup = TableFile(home, TableName, BackupExtensions[i]);
            const std::string main = TableFile(home, TableName, MainExtensions[i]);
            // No backup means that this file was not moved away or that the table never had one,
            // as with a table without BLOBs. The file under the main name is then left alone.
            if (!files.FileExists(backup, InMemory)) continue;
            // Each file has its own guarded step, so a failure with one does not keep the others
            // from being put back.
            ignored.Run([&] {
                if (files.FileExists(main, InMemory)) {
                    // A new file that already moved in goes back to the staged name.
                    files.RenameFile(main, InMemory, TableFile(home, staged, MainExtensions[i]));
                }
                CheckFileResult(*this, files.RenameFile(backup, InMemory, main), backup);
            });
        }
    };
    auto deleteStaged = [&] {
        for (const char* extension : MainExtensions) {
            const std::string file = TableFile(home, staged, extension);
            if (files.FileExists(file, InMemory)) files.DeleteFile(file, InMemory);
        }
    };
    try {
        // Source and target name are the same; the flag makes this the move to the backup
        // extensions. It frees the names that the staged files need in the next step.
        CheckFileResult(*this, home.RenameTable(TableName, TableName, true, InMemory), TableName);
    } catch (...) {
        restoreOld();
        deleteStaged();
        throw;
    }
    try {
        CheckFileResult(*this, home.RenameTable(staged, TableName, false, InMemory), TableName);
    } catch (...) {
        restoreOld();
        // Runs after `restoreOld`, which has moved new files back to the staged name, so that they
        // are caught here as well.
        deleteStaged();
        throw;
    }
    // 4. The backups go only now, and only when asked.
    if (dropOld) {
        // The new table is already in place, so an error from deleting a backup is raised without
        // undoing the exchange.
        for (const char* extension : BackupExtensions) {
            const std::string backup = TableFile(home, TableName, extension);
            if (files.FileExists(backup, InMemory)) CheckFileResult(*this, files.DeleteFile(backup, InMemory), backup);
        }
    }
}

// ---- Index rebuild ---------------------------------------------------------------------------------

void TDataCursor::RebuildIndexes(TAlterTableParams& params, const TRestructureText& text, bool textParamsDiffer,
                                 const TProgressHook& progressHook, const TDataLostHook& dataLostHook) {
    TIndexFile& index = Table->IndexFile();
    // Must precede any change to the index file, because `restore` depends on this copy.
    BackupIndexFile();
    TDataLostQuestions questions(*this, dataLostHook);
    // Marks the slots to be filled again. The pass over the records writes only to these, and
    // `RemoveRecordKeys` skips them.
    std::array<bool, IndexSlotCount> rebuilt{};
    auto restore = [&] {
        TFirstError ignored;
        ignored.Run([&] { DropIndexBackup(true, true); });
        // New parameters waiting for the close go with the rest.
        TextParamsChanged = false;
        // Makes the text parameters be read again from the restored index file instead of keeping
        // the abandoned ones.
        TextParamsLoaded = false;
        ignored.Run([&] { DiscardBuffers(); });
    };
    std::vector<std::vector<uint8_t>> violators;
    try {
        SetIndexNumber(255);
        const int32_t oldCount = index.GetIndexCount();
        // Surplus slots go from the top down, so the numbers of the remaining ones do not shift:
        // from 5 indexes to 3, slot 5 goes first, then 4. Indexes are matched by slot and not by
        // name, so taking out a lower one makes those after it compare with new neighbours.
        for (int32_t slot = oldCount; slot > params.IndexCount; --slot) DropIndex(slot, true);
        for (int32_t slot = params.IndexCount; slot > oldCount; --slot) {
            index.SetIndexDescriptor(uint8_t(slot), params.IndexDefs[size_t(slot)]);
            rebuilt[size_t(slot)] = true;
        }
        index.SetIndexCount(params.IndexCount);
        // Covers the slots that exist on both sides; added ones were set up above. With 3 old and
        // 5 new indexes this is 0 to 3.
        for (int32_t slot = 0; slot <= std::min<int32_t>(oldCount, params.IndexCount); ++slot) {
            const TIndexDescriptor& wanted = params.IndexDefs[size_t(slot)];
            bool changed;
            if (slot == PrimaryIndexSlot && index.HasNoPrimaryKey()) {
                changed = wanted.FieldCount > 0;
            } else {
                changed = IndexNeedsRebuild(index.GetIndexDescriptor(uint8_t(slot)), wanted, params.FieldDefs);
            }
            if (!changed) continue;
            DropIndex(slot, false);
            index.SetIndexDescriptor(uint8_t(slot), wanted);
            if (slot == PrimaryIndexSlot) index.SetNoPrimaryKey(wanted.FieldCount == 0);
            // A primary key that was taken away has no keys to fill, so its slot stays unmarked.
            // Any other changed slot is filled again.
            rebuilt[size_t(slot)] = slot != PrimaryIndexSlot || wanted.FieldCount > 0;
        }
        if (textParamsDiffer || TextIndexNeedsRebuild(params)) {
            DropIndex(TextIndexSlot, false);
            index.SetTextIndexDescriptor(TextIndexSlot, params.IndexDefs[TextIndexSlot]);
            SetTextIndexParams(&text.Words, text.Space, text.Include);
            rebuilt[TextIndexSlot] = true;
        }

        const bool any = std::find(rebuilt.begin(), rebuilt.end(), true) != rebuilt.end();
        const int32_t total = GetPhysicalRecordCount();
        TPassProgress progress(*this, progressHook, total);
        if (any && GetTableRecordCount() > 0) {
            std::vector<uint8_t> image;
            TKeyBuffer key{};
            // Asked again after the changes above, as the table may just have gained or lost its
            // primary key.
            const int32_t first = index.HasNoPrimaryKey() ? 1 : 0;
            for (int32_t n = 1; n <= total && questions.Continue; ++n) {
                TRecord* record = nullptr;
                if (!ReadRecord(n, record)) RaiseError(VARNOK_FILECORRUPT);
                const bool live = record->GetData()[RecordLayout::Status] == RecordLive;
                if (live) image.assign(record->GetData(), record->GetData() + record->DataSize());
                ReleaseRecord(record);
                if (!live) {
                    progress.Visited(n);
                    continue;
                }
                try {
                    // All unique indexes are checked before any key is inserted, so a violator
                    // leaves no keys behind in part of the rebuilt indexes. Records come in slot
                    // order: if slots 2 and 7 share a key, 2 keeps it and 7 becomes the violator.
                    for (int32_t slot = first; slot <= params.IndexCount; ++slot) {
                        if (!rebuilt[size_t(slot)]) continue;
                        SetIndexNumber(uint8_t(slot));
                        BuildKey(image.data(), key.data(), image.data());
                        if (Position.Index.Unique && UniqueKeyExists(key.data())) RaiseKeyViolation();
                    }
                    for (int32_t slot = first; slot <= params.IndexCount; ++slot) {
                        if (!rebuilt[size_t(slot)]) continue;
                        SetIndexNumber(uint8_t(slot));
                        // The key is built again because the buffer holds the one of the last
                        // index checked.
                        BuildKey(image.data(), key.data(), image.data());
                        InsertKey(key.data(), n);
                    }
                    if (rebuilt[TextIndexSlot]) AddTextIndexWordsFromRecord(image.data());
                } catch (const EVARNOKEngineError& error) {
                    if (error.ErrorCode == VARNOK_KEYVIOL) {
                        questions.Ask(dlKeyViolation, error.IndexName);
                        // The whole image is kept, since the keys of the untouched indexes are
                        // built from it later. After a stop it is not needed, because the index
                        // file is restored.
                        if (questions.Continue) violators.push_back(image);
                    } else {
                        questions.Ask(dlOtherError, std::string());
                    }
                }
                progress.Visited(n);
            }
        }
        // Removal waits until the pass is over, as it changes records as well as keys and the
        // index backup could not bring the records back.
        if (questions.Continue) {
            // Only a completed rebuild takes records out of the table.
            for (const std::vector<uint8_t>& record : violators) RemoveRecordKeys(record.data(), rebuilt);
            SetIndexNumber(255);
            if (any) progress.Finish();
        }
    } catch (...) {
        restore();
        throw;
    }
    // A stop ends like a failure for the index file, but returns without an error.
    if (!questions.Continue) {
        restore();
        return;
    }
    // The rebuild stands from here on: the backup is released, and deleted when asked or when the
    // table is in memory. The remaining descriptors and the header are then written.
    DropIndexBackup(false, params.DeleteBackups || InMemory);
    UpdateHeaders(params);
}

}  // namespace varnok3
