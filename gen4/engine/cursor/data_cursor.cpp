// The table cursor: creation, open and close, change detection, names, errors
// and the cursor services of the shared tables.
#include "gen4/engine/cursor/data_cursor.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>

#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/btree/btree_pages.h"
#include "gen4/engine/cursor/cursor_expression_link.h"
#include "gen4/engine/cursor/uncached_records.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/formats/index_page.h"
#include "gen4/support/expr_parser.h"
#include "gen4/support/expr_verifier.h"
#include "gen4/support/locale_string_list.h"
#include "gen4/support/text_utils.h"

namespace varnok4 {

namespace {

// What the shared tables ask of the cursor that reads through them.
class TCursorServices final : public TTableCursorServices {
public:
    int32_t ReadAheadCount(TDataCursor* cursor, int32_t direction) override {
        if (cursor == nullptr || cursor->GetTable() == nullptr) return 1;
        // The limit the cache took when it was sized: a cache grown for a
        // transaction reads no further ahead, and the cursor counts no further.
        const int32_t limit = std::max(cursor->GetTable()->DataFile->ReadAheadLimit, 1);
        return cursor->GetReadAheadCount(limit, TReadDirection(direction));
    }
    void LogMessage(TDataCursor* cursor, const std::string& text) override {
        if (cursor != nullptr) cursor->DoLogMessage(text);
    }
};

}  // namespace

void InstallCursorServices() {
    static TCursorServices services;
    static std::once_flag installed;
    std::call_once(installed, [] { RegisterTableCursorServices(&services); });
}

// ---------------------------------------------------------------------------
// Creation

TDataCursor::TDataCursor(TDataDirectory& directory, bool attachOnly)
    : TSafeObject(SafeObjectKind::Cursor), Directory(directory) {
    InstallCursorServices();
    InstallCursorExpressionLink();
    // Nothing may be registered before the server knows the cursor: a failed
    // creation must leave no cursor behind in the database's list.
    if (directory.IsRemote() && !attachOnly) RemoteCreate();
    // The filter parser and verifier are made by the first filter that needs
    // them: most cursors (a statement's sources and results) never do.
    TextIndexStopWords = std::make_unique<TLocaleStringList>();
    Remote.RemoteReadCount = 1;
    InSync = true;
    Position.Remote = directory.IsRemote();
    // An owed key list is built by reading the visible records (filters).
    Position.FilteredKeyList.SetBuilder([this] { FillFilteredKeyList(); });
    Directory.AddCursor(this);
    RegisterExpressionCursor(this);
}

TDataCursor::~TDataCursor() {
    UnregisterExpressionCursor(this);
    try {
        CloseCursor(true);
    } catch (const std::exception&) {
        // A destructor has nobody to report to; the close has freed what it could.
    }
    Directory.RemoveCursor(this);
    if (IsRemote() && !LiveResult && !Remote.StatementResult && Remote.ServerHandle != 0) RemoteFree();
}

bool TDataCursor::IsRemote() const { return Directory.IsRemote(); }

TDataSession& TDataCursor::GetSession() const { return Directory.GetSession(); }

void TDataCursor::RequireRemoteCursor() const {
    TDataSession& session = GetSession();
    session.Engine().RaiseEngineError(VARNOK_REMOTEINVREQUEST,
                                      {.RemoteAddress = session.GetServerAddress(),
                                       .DatabaseName = Directory.GetDisplayName(),
                                       .TableName = DisplayName.empty() ? TableName : DisplayName});
}

// ---------------------------------------------------------------------------
// Names

void TDataCursor::SetTableName(const std::string& name) {
    CheckClosed();
    if (name == TableName) return;
    const std::string& extension = GetSession().Engine().TableDataExtension();
    TableName = LeftChars(ExtractBaseFileName(name, extension), int32_t(MaxCursorTableName));
}

void TDataCursor::SetDisplayName(const std::string& name) {
    if (name == DisplayName) return;
    const std::string& extension = GetSession().Engine().TableDataExtension();
    DisplayName = LeftChars(ExtractBaseFileName(name, extension), int32_t(MaxCursorTableName));
}

std::string TDataCursor::GetDisplayName() { return DisplayName.empty() ? TableName : DisplayName; }

std::string TDataCursor::GetDatabaseName() { return Directory.GetDisplayName(); }

// ---------------------------------------------------------------------------
// Errors

void TDataCursor::RaiseError(uint16_t code) { RaiseError(code, TErrorInfo{}); }

void TDataCursor::RaiseError(uint16_t code, TErrorInfo info) {
    if (info.DatabaseName.empty()) info.DatabaseName = GetDatabaseName();
    if (info.TableName.empty()) info.TableName = GetDisplayName();
    GetSession().Engine().RaiseEngineError(code, info);
}

void TDataCursor::RaiseErrorWithText(uint16_t code, const std::string& text) {
    if (code == 0) return;
    RaiseError(code, {.MessageText = text});
}

// ---------------------------------------------------------------------------
// The B-tree of the open table

TBTree& TDataCursor::GetTree() {
    if (!Tree) {
        if (IsRemote()) RequireRemoteCursor();
        throw platform::EDatabaseError("The table is not open");
    }
    return *Tree;
}

TIndexPages& TDataCursor::GetPages() {
    if (!Pages) {
        if (IsRemote()) RequireRemoteCursor();
        throw platform::EDatabaseError("The table is not open");
    }
    return *Pages;
}

// ---------------------------------------------------------------------------
// Open and close

void TDataCursor::OpenCursor(bool attachOnly) {
    if (Active) return;

    TDirectoryTable* opened =
        Directory.OpenTable(TableName, DisplayName, Exclusive, Temporary, LiveResult, QuerySource, Uncounted,
                            !(RepairOpen || AlterOpen));
    auto* table = dynamic_cast<TDataTable*>(opened);
    if (table == nullptr) {
        Directory.CloseTable(opened, true, LiveResult, QuerySource, Uncounted);
        throw platform::EDatabaseError("Tables are not available");
    }
    AttachTable(table, attachOnly);
}

void TDataCursor::AttachTable(TDataTable* table, bool attachOnly) {
    KeyFieldDescriptors.fill(nullptr);
    Position.IndexNumber = NoIndexLoaded;
    BeginMark.Valid = false;
    Table = table;
    Active = true;
    // A remote table holds no files: the server's open reply fills it.
    if (IsRemote()) return RemoteOpen(attachOnly);
    try {
        SaveChangeCounters();
        TakeOpenedTable();
        Pages = std::make_unique<TIndexPages>(*Table->IndexFile, this);
        Tree = std::make_unique<TBTree>(*this, *Pages, Position);
        Position.WorkPage = Pages->NewPageBuffer();
        Position.WorkSlot = 1;
        Position.Ordinal = 1;
        Position.RangeFirstOrdinal = 1;
        Position.RangeLastOrdinal = Table->GetRecordCount();
        Position.RangeActive = false;
        Position.Filtered = false;
        Position.FilteredCount = 0;
        Position.KeyListPosition = 0;
        Position.Bof = false;
        Position.Eof = false;

        if (Table->IndexRebuilt) {
            RebuildPrimaryIndex();
            Position.RangeFirstOrdinal = 1;
            Position.RangeLastOrdinal = Table->GetRecordCount();
        }
        if (RepairOpen) return;

        SetIndexNumber(QuerySource ? NaturalOrderIndex : PrimaryIndexSlot);
        UpdateViewState();
        SetToBegin();
        // A page read during the open may have taken the table's read lock.
        EndRead();
    } catch (...) {
        try {
            CloseCursor(true);
        } catch (const std::exception&) {
            // The open's own failure is the one to report.
        }
        throw;
    }
}

void TDataCursor::TakeOpenedTable() {
    if (Table->ReadOnly) ReadOnly = true;
    ReadOnlyAttribute = Table->ReadOnlyAttribute;
    if (ReadOnlyAttribute) ReadOnly = true;

    LocaleId = Table->GetLocaleId();
    SortOrder = GetSession().Engine().GetCollationTable(LocaleId).data();
    FieldCount = Table->GetFieldCount();
    RecordSize = Table->GetRecordSize();
    LoadFieldDescriptors();

    CurrentRecord.assign(size_t(RecordSize), 0);
    // The other images are made at their first use, as fresh and zeroed.
    EditRecord.clear();
    NewRecord.clear();
    HashRecord.clear();
}

uint8_t* TDataCursor::ImageOf(std::vector<uint8_t>& image) {
    if (RecordSize > 0 && image.size() < size_t(RecordSize)) image.resize(size_t(RecordSize));
    return image.data();
}

void TDataCursor::CloseCursor(bool discardTemporary) {
    BeginMark.Valid = false;
    if (!Active) return;
    // Every step runs even when an earlier one fails, so that the table is
    // always given back; the first failure is reported at the end.
    std::exception_ptr failure;
    auto step = [&](auto&& action) {
        try {
            action();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    };
    // A read lock a statement holds goes back before the table.
    if (HoldsReadLock) step([&] { ReleaseReadHold(); });

    if (IsRemote()) {
        Remote.AtExecutedBegin = false;
        if (!LiveResult && !Remote.StatementResult) RemoteClose();
        step([&] { FreeAllBlobs(true, true); });
        step([&] { FreeFilters(); });
        Position.Filtered = false;
        Position.RangeActive = false;
    } else {
        step([&] { FreeAllBlobs(true, true); });
        step([&] { FreeFilters(); });
        Position.Filtered = false;
        Position.FilteredKeyList.clear();
        Position.KeyListIndex = -1;
        Position.RangeActive = false;
        CurrentRecord = {};
        EditRecord = {};
        NewRecord = {};
        HashRecord = {};
        Position.WorkSlot = 0;
        Position.Ordinal = 0;
        Position.RangeFirstOrdinal = 0;
        Position.RangeLastOrdinal = 0;
        Position.FilteredCount = 0;
        Position.Bof = false;
        Position.Eof = false;
        if (TextIndexParamsChanged) step([&] { SaveTextIndexParams(); });
        TriggerRecord.reset();
    }

    // The page copies, the walks and the filters' index view refer to the
    // table's index file, which may go with the table: a view kept past the
    // close would read a freed file once the cursor opens again.
    Position.WorkPage.reset();
    Position.AsidePage.reset();
    Tree.reset();
    FilterIndex.reset();
    Pages.reset();
    ForwardWindows.reset();
    ForwardRun = {};
    KeyFieldDescriptors.fill(nullptr);

    if (Table != nullptr) {
        TDataTable* table = Table;
        Table = nullptr;
        step([&] { Directory.CloseTable(table, discardTemporary, LiveResult, QuerySource, Uncounted); });
    }

    LocaleId = 0;
    SortOrder = nullptr;
    FieldDescriptors.clear();
    ComputedFieldTrees.clear();
    FieldCount = 0;
    RecordSize = 0;
    HasConstraints = false;
    HasDefaults = false;
    HasComputedFields = false;
    HasAutoInc = false;
    Callbacks = {};
    // The full-text parameters were the table's: the next table the cursor
    // opens has its own.
    TextIndexParamsLoaded = false;
    TextIndexParamsChanged = false;
    Active = false;
    if (failure) std::rethrow_exception(failure);
}

void TDataCursor::Refresh() {
    if (!Active) return;
    if (IsRemote()) {
        RemoteRefresh();
        return;
    }
    try {
        LockReadAndRefresh();
    } catch (...) {
        EndRead();
        throw;
    }
    EndRead();
}

// ---------------------------------------------------------------------------
// File sizes

int64_t TDataCursor::GetTableSize() {
    if (!Active) return 0;
    if (IsRemote()) return RemoteTableSize();
    return GetDataFileSize() + GetIndexFileSize() + GetBlobFileSize();
}

int64_t TDataCursor::GetDataFileSize() {
    if (!Active) return 0;
    if (IsRemote()) RequireRemoteCursor();
    return Table->GetDataFileSize();
}

int64_t TDataCursor::GetIndexFileSize() {
    if (!Active) return 0;
    if (IsRemote()) RequireRemoteCursor();
    return Table->GetIndexFileSize();
}

int64_t TDataCursor::GetBlobFileSize() {
    if (!Active) return 0;
    if (IsRemote()) RequireRemoteCursor();
    return Table->GetBlobFileSize();
}

// ---------------------------------------------------------------------------
// Change detection

void TDataCursor::BeginRead() {
    if (Table == nullptr) return;
    if (GetSession().StrictChangeDetection())
        LockReadAndRefresh();
    else
        RefreshIfChanged();
}

void TDataCursor::EndRead() {
    if (Table == nullptr || Exclusive || ReadOnlyAttribute || HoldsReadLock) return;
    Table->ReadUnlock();
}

void TDataCursor::ReleaseReadHold() {
    if (!HoldsReadLock) return;
    HoldsReadLock = false;
    EndRead();
}

void TDataCursor::LockReadAndRefresh() {
    if (Table == nullptr || Exclusive || ReadOnlyAttribute) return;
    const bool reloaded = Table->ReadLock();
    if (reloaded || TableChanged() || FiltersNeedRefresh()) RunRefreshSteps();
}

bool TDataCursor::ReadLockTable() {
    if (Table == nullptr) return false;
    return Table->ReadLock();
}

void TDataCursor::RefreshIfChanged() {
    if (SuppressRefresh || !TableChanged()) return;
    RunRefreshSteps();
}

bool TDataCursor::TableChanged() {
    if (Table == nullptr || Exclusive || ReadOnlyAttribute) return false;
    return Table->GetDataChangeCount() != DataChangeCount || Table->GetIndexChangeCount() != IndexChangeCount ||
           Table->GetBlobChangeCount() != BlobChangeCount;
}

void TDataCursor::SaveChangeCounters() {
    if (Table == nullptr) return;
    DataChangeCount = Table->GetDataChangeCount();
    IndexChangeCount = Table->GetIndexChangeCount();
    BlobChangeCount = Table->GetBlobChangeCount();
}

void TDataCursor::ForceRefresh() { RunRefreshSteps(); }

void TDataCursor::RefreshToBegin() {
    SaveChangeCounters();
    UpdateViewState();
    SetToBegin();
}

void TDataCursor::RunRefreshSteps() {
    SaveChangeCounters();
    UpdateViewState();
    Reposition();
}

}  // namespace varnok4
