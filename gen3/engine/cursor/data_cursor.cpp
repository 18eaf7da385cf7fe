// The table cursor: life cycle, options, hooks, the field list with its
// calculated fields, change detection and the read and write frames.
#include "gen3/engine/cursor/data_cursor.h"

#include <algorithm>
#include <cstring>

#include "gen3/engine/formats/blob_file.h"
#include "gen3/engine/formats/data_file.h"
#include "gen3/engine/formats/index_page.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/data_table.h"
#include "gen3/support/engine_error_codes.h"
#include "gen3/support/engine_exception.h"
#include "gen3/support/first_error.h"
#include "gen3/support/value_types.h"
#include "platform/sametext.h"

namespace varnok3 {

namespace {

// Longer names are cut to this length by SetTableName, not refused.
constexpr size_t MaxTableNameLength = 255;

// What the table's files ask of the reading cursor on a cache miss.
bool HookLockReadAndRefresh(TDataCursor* cursor) { return cursor->LockReadAndRefresh(); }
int32_t HookCountSequentialRecords(TDataCursor* cursor, int32_t maxCount, int32_t direction) {
    return cursor->CountSequentialRecords(maxCount, direction);
}

// The folder part of a path, separators as the engine writes them, ending in "\".
std::string FolderOf(std::string_view path) {
    const size_t slash = path.find_last_of("\\/");
    if (slash == std::string_view::npos) return {};
    std::string folder(path.substr(0, slash + 1));
    // Separators are exchanged one for one, so the folder is as long as the part it came from.
    // SetTableName relies on that when it cuts the folder off by its size.
    std::replace(folder.begin(), folder.end(), '/', '\\');
    return folder;
}

// True for the session's folder of temporary files (which may be made now).
bool InPrivateFolder(TDataSession& session, const std::string& folder) {
    // A name without a folder is answered before the session is asked, so no private folder gets
    // made for it.
    if (folder.empty()) return false;
    try {
        std::string own = session.GetPrivateDir();
        std::replace(own.begin(), own.end(), '/', '\\');
        // FolderOf keeps the closing separator, so the session's folder needs one too before the
        // two can compare equal.
        if (own.empty() || own.back() != '\\') own += '\\';
        return platform::SameText(folder, own);
    } catch (const EVARNOKEngineError&) {
        return false;  // no private folder can be made: nothing is in it
    }
}

}  // namespace

// ---- Life cycle -------------------------------------------------------------------------------

TDataCursor::TDataCursor(TDataDirectory& directory, bool attachOnly) : Directory(&directory) {
    SetCursorReadHooks({&HookLockReadAndRefresh, &HookCountSequentialRecords});
    Position.Cursor = this;
    if (IsRemote()) {
        CreateRemote(attachOnly);
    } else {
        // Only a local cursor has bitmaps; CloseCursor therefore leaves them alone on a remote
        // one.
        VisibleBitmap = AcquireRecordsBitmap();
        RangeBitmap = AcquireRecordsBitmap();
        LiveBitmap = AcquireRecordsBitmap();
    }
    // Comes last because a constructor that throws runs no destructor. Registered earlier, a
    // failed cursor would stay in the directory's list as a dangling pointer.
    Directory->AddCursor(this);
}

// The close comes first, since it still uses the bitmaps, the expressions and the directory that
// are given up below it.
TDataCursor::~TDataCursor() {
    try {
        CloseCursor(true);
    } catch (...) {
        // A destructor cannot report; the close ran every step it could.
    }
    if (IsRemote()) DestroyRemote();
    ReleaseRecordsBitmap(VisibleBitmap);
    ReleaseRecordsBitmap(RangeBitmap);
    ReleaseRecordsBitmap(LiveBitmap);
    for (TExpToken*& tree : CalcExpressions) FreeExpression(tree);
    if (Directory) Directory->RemoveCursor(this);
}

void TDataCursor::DirectoryClosing() {
    try {
        CloseCursor(true);
    } catch (...) {
        // The database goes away whatever its table answered.
    }
    // The cursor outlives its directory from here on. The destructor sees the null and does not
    // sign off, and a later OpenCursor raises an error.
    Directory = nullptr;
}

void TDataCursor::OpenCursor(bool attach) {
    if (IsOpen) return;
    if (Directory == nullptr) RaiseEngineError(VARNOK_NOTINITIALIZED, ErrorContext());
    FreeFieldDescriptors();
    TDataTable* table = nullptr;
    // An error the file layer raises names the file it concerns and passes on
    // as it is; only a negative result is the cursor's to raise.
    const int32_t result = Directory->OpenTable(TableName, InMemory, Exclusive, SharedExclusive, DiscardOnClose,
                                                SourceCursor, QueryResult, table);
    // The result carries the error code negated, so turning the sign gives the code to raise.
    if (result < 0) RaiseError(uint16_t(-result));
    // Table and IsOpen are set before the rest of the open. CloseCursor does nothing on a cursor
    // that is not open, so a failure further down could not give the table back otherwise.
    Table = table;
    IsOpen = true;
    try {
        if (IsRemote())
            OpenRemote(attach);
        else
            OpenLocal();
    } catch (...) {
        try {
            CloseCursor(true);
        } catch (...) {
            // The failure of the open is the one passed on.
        }
        throw;
    }
}

// Sets up a local table in an order the steps depend on: headers and password first, then the
// field list, which sizes the record buffer, then the index file, and the position last.
void TDataCursor::OpenLocal() {
    ReadOnlyMedia = Table->IsReadOnlyMedia();
    // Only ever turned on here: a cursor opened as read-only stays so on a writable table.
    if (Table->IsReadOnly() || ReadOnlyMedia) ReadOnly = true;
    // The table's first user checks the headers. Inside a transaction they are checked only if
    // that has not been done yet.
    if (!RestructureTarget && Table->UserCount() == 1 && (!Table->InTransaction() || !Table->HeadersVerified())) {
        const bool wasLocked = Table->IsReadLocked();
        Table->ReadLock();
        // The unlock runs even when the check fails, and the first error is raised after it. The
        // headers are therefore marked as verified only after both steps succeed. A read lock held
        // before the open is left in place.
        TFirstError error;
        error.Run([&] { Table->VerifyHeaders(); });
        if (!wasLocked) error.Run([&] { Table->ReadUnlock(); });
        error.Rethrow();
        Table->SetHeadersVerified();
    }
    if (Table->IsEncrypted()) RequirePassword();
    LanguageId = Table->DataFile().GetLanguageId();
    SortId = Table->DataFile().GetSortId();
    // Noted before any contents are used, so a write by another user after this point shows up as
    // a difference in TableChanged.
    SaveChangeCounters();
    LoadFieldDescriptors();
    Position.Pages = &Table->IndexFile();
    CurrentRecord = NewRecordBuffer();
    CurrentPage = NewPageBuffer();
    LeafCopied = false;
    CurrentLeaf = 0;
    CurrentSlot = 1;
    Ordinal = 1;
    PhysicalRecNo = 0;
    RangeFirst = 1;
    RangeLast = GetTableRecordCount();
    RangeActive = false;
    RangeStartKey.fill(0x00);
    RangeEndKey.fill(0xFF);
    Filtered = false;
    VisibleCount = 0;
    Bof = Eof = false;
    // The rebuild has to be finished before an index is chosen and the cursor is placed.
    if (Table->NeedsIndexRebuild()) {
        RebuildDeletedIndex();
        Table->IndexRebuilt();
    }
    // 255 selects record order, as IsNaturalOrder reads it; index 0 means record order too when
    // the table has no primary key.
    SetIndexNumber(SourceCursor ? 255 : 0);
    // Record order works through the filter bitmaps from the start, even though no filter has been
    // set yet.
    if (IsNaturalOrder()) {
        Filtered = true;
        UpdateRangeOrdinals();
        EvaluateAllFilters();
        CombineFilterBitmaps();
    }
    SetToBegin();
}

void TDataCursor::RequirePassword() {
    RequireTablePassword(Directory->Session(), Table->DataFile().GetPassword(), [this] { return DoPassword(); },
                         ErrorContext());
}

// Gives back what the cursor holds, in an order where the table is still there for blobs, locks
// and the record object. Each failure is noted and the rest still runs; the first one is raised at
// the very end. A second call returns at once.
void TDataCursor::CloseCursor(bool allowDiscard) {
    if (!IsOpen) return;
    // Every step runs even when one fails, so that the table is given back.
    TFirstError error;
    if (IsRemote()) error.Run([&] { CloseRemote(); });
    error.Run([&] { FreeAllBlobs(true, IsRemote()); });
    error.Run([&] { FreeFilters(); });
    Filtered = false;
    RangeActive = false;
    if (!IsRemote()) {
        VisibleBitmap->SetSize(0);
        RangeBitmap->SetSize(0);
        LiveBitmap->SetSize(0);
    }
    if (Table != nullptr && !IsRemote()) {
        // A record this cursor locked for editing would otherwise stay locked
        // for the table's other users until the table closes.
        if (LockedRecord != 0) error.Run([&] { UnlockRecord(LockedRecord, false); });
        // Only the lock this cursor's own read frame took is given back.
        if (ReadFrameLocked) error.Run([&] { Table->ReadUnlock(); });
        if (CurrentRecord) Table->DataFile().FreeRecordObject(std::move(CurrentRecord));
        error.Run([&] { SaveTextIndexParams(); });
    }
    TextParamsLoaded = TextParamsChanged = false;
    LockedRecord = 0;
    EditConflict = false;
    ReadFrameLocked = false;
    CurrentRecord.reset();
    CurrentPage.reset();
    LeafCopied = false;
    CurrentLeaf = 0;
    CurrentSlot = Ordinal = PhysicalRecNo = 0;
    RangeFirst = RangeLast = VisibleCount = 0;
    Bof = Eof = false;
    if (Table != nullptr) {
        // The member is cleared before the table is closed, so nothing reached from the close
        // finds a table that is going away.
        TDataTable* table = Table;
        Table = nullptr;
        error.Run([&] {
            const int32_t result = Directory->CloseTable(table, allowDiscard, SourceCursor, QueryResult);
            if (result < 0) RaiseError(uint16_t(-result));
        });
    }
    Position.Pages = nullptr;
    Position.ClearPath();
    LanguageId = SortId = 0;
    FreeFieldDescriptors();
    error.Run([&] { FreeIndexFieldDescriptors(); });
    // The hooks last for one open only. Since a failed open also ends here, they must be set again
    // before another try.
    PasswordHook = nullptr;
    RestructureProgressHook = nullptr;
    DataLostHook = nullptr;
    // Cleared before the rethrow, so the cursor counts as closed even when the caller gets an
    // error.
    IsOpen = false;
    error.Rethrow();
}

// Builds the copy in the order its parts rest on each other: options, open, field list, index,
// range, filters and finally the position. The read frame covers the whole of it and ends on the
// error path as well.
std::unique_ptr<TDataCursor> TDataCursor::CloneCursor() {
    if (!IsOpen) RaiseError(VARNOK_NOTINITIALIZED);
    if (IsRemote()) return CloneRemote();
    BeginRead();
    std::unique_ptr<TDataCursor> clone;
    try {
        clone = std::make_unique<TDataCursor>(*Directory);
        CopyOptionsToClone(*clone);
        clone->OpenCursor(false);
        std::vector<TFieldDescriptor> fields;
        for (int32_t n = 1; n <= GetFieldCount(); ++n) fields.push_back(FieldList.GetFieldDescriptor(n));
        // SetFieldDescriptors copies the expression trees, so the clone owns its own and may
        // outlive this cursor's.
        clone->SetFieldDescriptors(fields, {CalcExpressions.begin(), CalcExpressions.end()});
        // By number: record order has no index name to give.
        if (clone->ActiveIndex != ActiveIndex) clone->SwitchToIndex(ActiveIndex);
        // Set after the index switch, because the key bounds are laid out for the active index.
        // Both bounds are given with the index's full field count.
        if (RangeActive) {
            const int32_t fieldCount = Position.Index.FieldCount;
            clone->SetRange(true, RangeStartKey.data(), fieldCount, RangeEndKey.data(), fieldCount);
        }
        CopyFiltersTo(*clone);
        // The steps above may move the clone, so it takes this cursor's position last.
        clone->SetToCursor(*this);
    } catch (...) {
        // The half-built clone is closed and destroyed while the read frame still stands.
        clone.reset();
        EndRead();
        throw;
    }
    EndRead();
    return clone;
}

// Must run before the clone is opened, since OpenCursor hands these options to the directory.
// Hooks, DiscardOnClose and the restructure setting are not carried over.
void TDataCursor::CopyOptionsToClone(TDataCursor& clone) const {
    clone.TableName = TableName;
    clone.Exclusive = Exclusive;
    clone.SharedExclusive = Exclusive;  // the clone shares this cursor's exclusive open
    clone.ReadOnly = ReadOnly;
    clone.InMemory = InMemory;
    clone.QueryResult = QueryResult;
    clone.SourceCursor = SourceCursor;
}

void TDataCursor::Refresh() {
    if (!IsOpen) return;
    if (IsRemote()) {
        RefreshRemote();
        return;
    }
    try {
        // Another program's writes are seen through the read lock even
        // without strict change detection.
        if (!LockReadAndRefresh()) RefreshPosition();
    } catch (...) {
        EndRead();
        throw;
    }
    EndRead();
}

// ---- Options ------------------------------------------------------------------------------------

void TDataCursor::SetTableName(std::string_view name) {
    CheckClosed();
    const std::string folder = FolderOf(name);
    std::string base(name.substr(folder.size()));
    // The extension goes whatever its case, so Orders.dat and Orders name the same table.
    if (base.size() >= 4 && platform::SameText(std::string_view(base).substr(base.size() - 4), ".DAT"))
        base.resize(base.size() - 4);
    // Temporary tables live in the session's private folder and are named
    // with it; any other folder is dropped: the table lives in the database.
    if (Directory != nullptr && InPrivateFolder(Directory->Session(), folder)) base = folder + base;
    // The limit applies to the name with its private folder, so the folder takes up part of it.
    if (base.size() > MaxTableNameLength) base.resize(MaxTableNameLength);
    TableName = std::move(base);
}

void TDataCursor::SetExclusive(bool value) {
    CheckClosed();
    Exclusive = value;
}

void TDataCursor::SetSharedExclusive(bool value) {
    CheckClosed();
    SharedExclusive = value;
}

void TDataCursor::SetReadOnly(bool value) {
    CheckClosed();
    ReadOnly = value;
}

void TDataCursor::SetInMemory(bool value) {
    CheckClosed();
    InMemory = value;
}

void TDataCursor::SetSourceCursor(bool value) {
    // Setting the value it already has is allowed on an open cursor, unlike in the setters above,
    // which check first.
    if (value == SourceCursor) return;
    CheckClosed();
    SourceCursor = value;
}

void TDataCursor::SetOpenOption(bool value) {
    if (value == DiscardOnClose) return;
    CheckClosed();
    DiscardOnClose = value;
}

void TDataCursor::SetRestructureTarget(bool value) {
    if (value == RestructureTarget) return;
    CheckClosed();
    RestructureTarget = value;
    // The field list has to follow the setting; LoadFieldDescriptors passes it on again at each
    // local open.
    FieldList.SetMapByNumber(value);
}

void TDataCursor::SetSuppressAutoInc(bool value) {
    // Ignored for a table without an autoincrement field. This option may change while the cursor
    // is open, and a remote session is told at once.
    if (!HasAutoInc() || value == SuppressAutoInc) return;
    SuppressAutoInc = value;
    if (IsRemote()) SendSuppressAutoInc();
}

// ---- Checks and errors -----------------------------------------------------------------------

void TDataCursor::CheckClosed() const {
    if (IsOpen) RaiseError(VARNOK_TABLEOPEN);
}

void TDataCursor::CheckExclusive() const {
    if (!Exclusive) RaiseError(VARNOK_NEEDEXCLACCESS);
}

void TDataCursor::CheckNotReadOnly() const {
    // Also raised when the cursor asked for write access, because OpenLocal turns ReadOnly on for
    // a read-only table or medium.
    if (ReadOnly) RaiseError(VARNOK_OSEACCES);
}

std::string TDataCursor::GetDatabaseName() const { return Directory ? Directory->GetDisplayName() : std::string(); }

TErrorInfo TDataCursor::ErrorContext(const std::string& field, const std::string& index) const {
    return {.DatabaseName = GetDatabaseName(), .TableName = TableName, .FieldName = field, .IndexName = index};
}

void TDataCursor::RaiseError(uint16_t code, const std::string& field, const std::string& index) const {
    RaiseEngineError(code, ErrorContext(field, index));
}

// ---- Hooks ------------------------------------------------------------------------------------

bool TDataCursor::DoPassword() { return PasswordHook ? PasswordHook(*this) : false; }

void TDataCursor::DoRestructureProgress(uint16_t percent) {
    if (RestructureProgressHook) RestructureProgressHook(*this, percent);
}

void TDataCursor::DoDataLost(uint8_t cause, const std::string& context, bool& continueOperation, bool& stopAsking) {
    // The hook answers through the two references. Without one the caller's own values stand.
    if (DataLostHook) DataLostHook(*this, cause, context, continueOperation, stopAsking);
}

// ---- Definition operations on the closed table ----------------------------------------------

TCursorTarget TDataCursor::Target() {
    TCursorTarget target;
    target.Directory = Directory;
    target.TableName = TableName;
    target.IsOpen = IsOpen;
    target.Exclusive = Exclusive;
    target.ReadOnly = ReadOnly;
    target.InMemory = InMemory;
    target.DiscardOnClose = DiscardOnClose;
    // The callback keeps a pointer to this cursor, so a target must not be used after the cursor
    // is gone.
    target.Password = [this] { return DoPassword(); };
    return target;
}

void TDataCursor::CreateTable(TCreateTableParams& params) {
    if (IsRemote()) return CreateTableRemote(params);
    // The qualifier is needed: inside the class the plain name finds the member, which takes other
    // arguments.
    varnok3::CreateTable(Target(), params);
    WriteNewTableTextIndexParams(params);
}
void TDataCursor::DeleteTable() {
    if (IsRemote()) return DeleteTableRemote();
    varnok3::DeleteTable(Target());
}
void TDataCursor::RenameTable(const std::string& newName) {
    if (IsRemote()) return RenameTableRemote(newName);
    varnok3::RenameTable(Target(), newName);
}

// An open cursor answers from the table it holds. A closed one has to fetch the header, from the
// server in a remote session and otherwise through the target.
TDataHeaderImage TDataCursor::GetDataHeader() {
    if (IsOpen && !IsRemote()) return varnok3::GetDataHeader(*Table);
    if (IsRemote()) return IsOpen ? Table->DataFile().GetHeader() : GetDataHeaderRemote();
    return varnok3::GetDataHeader(Target());
}

// ---- Field list ---------------------------------------------------------------------------------

void TDataCursor::LoadFieldDescriptors() {
    FreeFieldDescriptors();
    FieldList.LoadFieldDescriptors(*Table, TableName, QueryResult, SourceCursor);
    FieldList.SetMapByNumber(RestructureTarget);
    // Set after FreeFieldDescriptors, which clears this callback. It holds a pointer to the
    // cursor, whose field list it belongs to.
    FieldList.CalculateFields = [this](uint8_t* image) { CalculateFields(image); };
}

// Replaces the field list together with the expressions its calculated fields refer to. The new
// trees are copied and the list is set before the old trees are freed, so a failed copy leaves the
// old ones in use, and trees taken from this cursor itself may be passed in.
void TDataCursor::SetFieldDescriptors(const std::vector<TFieldDescriptor>& fields,
                                      const std::vector<const TExpToken*>& expressions) {
    if (!IsOpen) RaiseError(VARNOK_NOTINITIALIZED);
    for (const TFieldDescriptor& field : fields) {
        // References count from 1, so with two expressions 2 is the highest allowed. A calculated
        // field may carry 0 and then has no expression; a stored field must carry 0.
        if (field.Calculated && field.Expression > expressions.size()) RaiseError(VARNOK_INVALIDFLDTYPE, field.Name);
        if (!field.Calculated && field.Expression != 0) RaiseError(VARNOK_INVALIDFLDTYPE, field.Name);
    }
    std::vector<TExpToken*> copies;
    // With the room reserved, push_back cannot fail after a tree has been copied, which would
    // leave that tree without an owner.
    copies.reserve(expressions.size());
    try {
        for (const TExpToken* tree : expressions) copies.push_back(CopyExpression(tree));
        FieldList.SetFieldDescriptors(fields);
    } catch (...) {
        for (TExpToken*& tree : copies) FreeExpression(tree);
        throw;
    }
    for (TExpToken*& tree : CalcExpressions) FreeExpression(tree);
    CalcExpressions = std::move(copies);
    // The new list may change the record size, and the current buffer has to match it.
    if (CurrentRecord) CurrentRecord->SetSize(GetRecordSize());
}

void TDataCursor::FreeFieldDescriptors() {
    FieldList.FreeFieldDescriptors();
    FieldList.CalculateFields = nullptr;
    for (TExpToken*& tree : CalcExpressions) FreeExpression(tree);
    CalcExpressions.clear();
}

void TDataCursor::PrepareCalculatedFields() {
    if (!IsOpen) RaiseError(VARNOK_NOTINITIALIZED);
    std::vector<TFieldDescriptor> fields;
    const std::string path = Directory->Path();
    for (int32_t n = 1; n <= GetFieldCount(); ++n) {
        TFieldDescriptor field = FieldList.GetFieldDescriptor(n);
        // Names longer than the layout holds are cut, not refused.
        field.QualifiedName = (TableName + "." + field.Name).substr(0, FieldLayout::LongNameLength);
        field.SourceField = field.FieldNumber;
        field.DatabaseName = path.substr(0, FieldLayout::LongNameLength);
        fields.push_back(std::move(field));
    }
    FieldList.SetFieldDescriptors(std::move(fields));
    if (CurrentRecord) CurrentRecord->SetSize(GetRecordSize());
}

const TExpToken* TDataCursor::CalculatedExpression(uint32_t reference) const {
    // References count from 1: reference 2 gives element 1. Zero or a number past the end gives
    // null, and CalculateFields then skips the field.
    return reference >= 1 && reference <= CalcExpressions.size() ? CalcExpressions[reference - 1] : nullptr;
}

// Evaluates the expression of each calculated field against the record image and writes the result
// back into that image. A field without a usable expression keeps what the image holds.
void TDataCursor::CalculateFields(uint8_t* image) {
    if (!HasCalcFields() || image == nullptr) return;
    for (int32_t n = 1; n <= GetFieldCount(); ++n) {
        const TFieldDescriptor& field = FieldList.GetFieldDescriptor(n);
        const TExpToken* tree = field.Calculated ? CalculatedExpression(field.Expression) : nullptr;
        if (tree == nullptr) continue;
        TPooledExpToken result(EvaluateExpression(*tree, image, this, &ReadCalcColumn, LanguageId, SortId));
        // The value is brought to the field's type in a buffer every
        // conversion may use; a value that has no form there is NULL.
        std::array<uint8_t, ValueBufferSize + 5> value{};
        bool isNull = result->IsNull != 0 || result->DataType == dtNull || field.Type == ftBlob;
        if (!isNull) {
            // The size the expression reports is held to what the result and the local buffer can
            // take, so the copy stays inside both. The rest of the buffer stays zero.
            const int32_t size = std::clamp(result->DataSize, 0, std::min<int32_t>(result->ValueCapacity,
                                                                                    int32_t(ValueBufferSize)));
            if (size > 0) std::memcpy(value.data(), result->Value(), size_t(size));
            if (result->DataType != field.Type) {
                const TFieldConversion conversion{
                    .From = {result->DataType, uint8_t(std::min(result->DataSize, 255)), result->Scale},
                    .To = {field.Type, field.StoredSize, field.StoredDecimals}};
                isNull = !ConvertFieldValue(conversion, std::span<uint8_t>(value.data(), ValueBufferSize));
            }
        }
        FieldList.PutFieldValue(field, image, false, true, isNull ? nullptr : value.data());
    }
}

void TDataCursor::ReadCalcColumn(TExpressionCursor* reader, uint8_t* image, TExpToken& node) {
    auto* cursor = dynamic_cast<TDataCursor*>(reader);
    // The node starts out as NULL, so the early return and a BLOB column need no handling of their
    // own.
    node.IsNull = 1;
    node.DataSize = 0;
    // Reading a column can lead back to the calculated fields and from there to this function. The
    // flag makes such an inner read NULL, which ends the recursion.
    if (cursor == nullptr || image == nullptr || cursor->CalcBusy) return;
    cursor->CalcBusy = true;
    try {
        // The field number wins when the node has one; the name is looked up only for number 0.
        const TFieldDescriptor& field = node.FieldNumber != 0
                                            ? cursor->FieldList.GetPhysicalFieldDescriptor(node.FieldNumber)
                                            : cursor->FieldList.FindPhysicalFieldDescriptor(node.ColumnName);
        // BLOB values are NULL until the cursor reads BLOBs.
        if (field.Type != ftBlob) {
            node.SetBufferSize(std::max<int32_t>(field.StoredSize + 1, TExpToken::DefaultValueSize));
            bool isNull = true;
            cursor->FieldList.GetFieldValue(field, image, isNull, node.Value());
            node.IsNull = isNull ? 1 : 0;
            // A string's size counts its terminator: abc gives 4. The search for the end stops at
            // the stored size, so a value that fills its field gives the stored size plus 1.
            node.DataSize = field.Type == ftString
                                ? int32_t(strnlen(reinterpret_cast<const char*>(node.Value()), field.StoredSize)) + 1
                                : (field.IsAutoInc() ? int32_t(sizeof(int32_t)) : field.StoredSize);
        }
    } catch (...) {
        // Left set, the flag would turn later column reads of this cursor into NULL.
        cursor->CalcBusy = false;
        throw;
    }
    cursor->CalcBusy = false;
}

void TDataCursor::GetField(int32_t n, const uint8_t* image, bool& isNull, uint8_t* destination) const {
    FieldList.GetField(n, image, isNull, destination);
}

void TDataCursor::PutField(int32_t n, uint8_t* image, bool emptyBlob, bool force, const uint8_t* value) const {
    FieldList.PutField(n, image, emptyBlob, force, value);
}

void TDataCursor::GetPhysicalField(int32_t n, const uint8_t* image, bool& isNull, uint8_t* destination) const {
    FieldList.GetPhysicalField(n, image, isNull, destination);
}

void TDataCursor::PutPhysicalField(int32_t n, uint8_t* image, bool emptyBlob, bool force,
                                   const uint8_t* value) const {
    FieldList.PutPhysicalField(n, image, emptyBlob, force, value);
}

// ---- Queries of the open or closed table -----------------------------------------------------

uint16_t TDataCursor::GetLanguageId() {
    if (IsOpen) return LanguageId;
    return GetUInt16(GetDataHeader().data() + DataHeader::LanguageId);
}

uint16_t TDataCursor::GetSortId() {
    if (IsOpen) return SortId;
    return GetUInt16(GetDataHeader().data() + DataHeader::SortId);
}

int32_t TDataCursor::GetBlobBlockSize() {
    const uint16_t size = GetUInt16(GetDataHeader().data() + DataHeader::BlobBlockSize);
    // A header with 0 here stands for blocks of 512 bytes.
    return size == 0 ? 512 : size;
}

int32_t TDataCursor::GetBlobBlockDataSize() { return GetBlobBlockSize() - BlockHeaderSize; }

int32_t TDataCursor::GetLastRecordId() { return GetInt32(GetDataHeader().data() + DataHeader::LastRecordId); }

bool TDataCursor::IsEncrypted() { return GetDataHeader()[DataHeader::Encrypted] != 0; }

std::string TDataCursor::GetPassword() { return DecodeHeaderPassword(GetDataHeader()); }

uint16_t TDataCursor::GetProgressStep() const { return Directory ? Directory->Session().GetProgressStep() : 5; }

bool TDataCursor::HasNoPrimaryKey() const { return Table != nullptr && Table->HasNoPrimaryKey(); }

bool TDataCursor::IsNaturalOrder() const { return ActiveIndex == 255 || (ActiveIndex == 0 && HasNoPrimaryKey()); }

// ---- Change detection and frames --------------------------------------------------------------

void TDataCursor::SaveChangeCounters() {
    if (Table == nullptr) return;
    DataChangeCount = uint32_t(Table->GetDataChangeCount());
    IndexChangeCount = uint32_t(Table->GetIndexChangeCount());
    BlobChangeCount = uint32_t(Table->GetBlobChangeCount());
}

bool TDataCursor::TableChanged() const {
    // A cursor with the table to itself cannot meet foreign changes, and read-only media do not
    // change. An exclusive open shared with other cursors is still compared, because one of those
    // may have written.
    if (Table == nullptr || (Exclusive && !SharedExclusive) || ReadOnlyMedia) return false;
    return DataChangeCount != uint32_t(Table->GetDataChangeCount()) ||
           IndexChangeCount != uint32_t(Table->GetIndexChangeCount()) ||
           BlobChangeCount != uint32_t(Table->GetBlobChangeCount());
}

void TDataCursor::RefreshPosition() {
    // The counters are saved first. The steps below read pages, and a cache miss calls
    // LockReadAndRefresh, which would find the table still changed and start another refresh
    // inside this one.
    SaveChangeCounters();
    TKeyBuffer bookmark{};
    // The position is kept as a bookmark because the range and filters are rebuilt before the
    // cursor is placed again.
    GetBookmark(bookmark.data());
    UpdateRangeAndFilters();
    SetToBookmark(bookmark.data(), true, true);
}

bool TDataCursor::RefreshIfChanged() {
    if (!IsOpen || IsRemote() || !TableChanged()) return false;
    RefreshPosition();
    return true;
}

// Opens a read frame, which EndRead must close. With strict change detection the read lock is
// taken here; otherwise the counters are compared without a lock, and one may still be taken later
// on a cache miss.
void TDataCursor::BeginRead() {
    if (!IsOpen || IsRemote()) return;
    if (Directory->Session().Settings().StrictChangeDetection)
        LockReadAndRefresh();
    else
        RefreshIfChanged();
}

void TDataCursor::EndRead() {
    if (!ReadFrameLocked) return;
    // Cleared before the unlock, so a failing unlock is not tried again by CloseCursor.
    ReadFrameLocked = false;
    if (Table != nullptr) Table->ReadUnlock();
}

// True means the cursor was refreshed, not merely that a lock was taken. A lock the table already
// holds is used as it is and does not become this frame's to release.
bool TDataCursor::LockReadAndRefresh() {
    if (!IsOpen || IsRemote()) return false;
    bool changed = false;
    if (!Table->IsReadLocked() && !Table->IsWriteLocked()) {
        // The table takes no lock for an exclusive table or read-only media.
        changed = Table->ReadLock();
        ReadFrameLocked = Table->IsReadLocked();
    }
    if (!changed && !TableChanged()) return false;
    RefreshPosition();
    return true;
}

// Takes the write lock and brings the cursor up to date under it. False covers a closed or remote
// cursor as well as an unchanged table, so it does not mean that the lock failed.
bool TDataCursor::BeginWrite() {
    if (!IsOpen || IsRemote()) return false;
    TKeyBuffer bookmark{};
    GetBookmark(bookmark.data());
    // The table's reader slot lies inside the writer ranges: a write lock
    // asked for while it is held would wait for this program itself.
    if (Table->IsReadLocked()) Table->ReadUnlock();
    ReadFrameLocked = false;
    const bool changed = Table->WriteLock();
    // Checked after the write lock is held: between giving up the read lock and getting this one,
    // another program may have written.
    if (!changed && !TableChanged()) return false;
    try {
        SaveChangeCounters();
        UpdateRangeAndFilters();
        SetToBookmark(bookmark.data(), true, true);
    } catch (...) {
        // The caller gets an exception and not an open write frame, so the lock has to go back
        // here.
        EndWrite();
        throw;
    }
    return true;
}

void TDataCursor::EndWrite() {
    if (IsOpen && Table != nullptr && !IsRemote()) Table->WriteUnlock();
}

}  // namespace varnok3
