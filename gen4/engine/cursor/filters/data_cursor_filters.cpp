// Filters of a cursor: adding, activating, deactivating and dropping them, the
// view they make (`FilterBitmap`, `FilteredCount`, `FilteredKeyList`), and the
// record-wise upkeep navigation and editing call after a record changed.
//
// The view of a filtered cursor is the AND of the active filters' bitmaps and,
// with a range, of `RangeBitmap`. It holds live records only: index ranges
// mark only keys of live records, record-by-record tests clear deleted slots,
// and where no filter narrows the view (natural order with no active filter)
// the deleted slots are dropped explicitly, so that `FilteredCount` is always
// the number of records a walk over `FilterBitmap` visits.
//
// The sorted key list costs one record read per visible record. An activation
// decides whether the view keeps one and owes it (btree_position.h); the list
// is read from `FilterBitmap` when navigation first needs its order. Until
// then the record-wise upkeep leaves it alone: the bitmap it is built from
// holds every change by then.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <strings.h>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/engine/cursor/filters/filter_optimizer.h"
#include "gen4/engine/cursor/uncached_scan.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/formats/data_file.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/core/field_values.h"
#include "gen4/support/expr_evaluator.h"
#include "gen4/support/expr_parser.h"
#include "gen4/support/expr_verifier.h"

namespace varnok4 {

namespace {

constexpr const char* FilterContextText = "filter expression";

// Runs `body` inside the cursor's read frame, ending it also on failure.
template <class Body>
void InReadFrame(TDataCursor& cursor, Body&& body) {
    cursor.BeginRead();
    try {
        body();
    } catch (...) {
        cursor.EndRead();
        throw;
    }
    cursor.EndRead();
}

bool IsComparisonCode(uint8_t code) { return code >= ocEqual && code <= ocLessEqual; }

int32_t FilterThreshold() {
    TDataEngine* engine = GetDataEngine();
    return engine != nullptr ? engine->TableFilterIndexThreshhold() : 1;
}

int32_t MaxReadLockCount() {
    TDataEngine* engine = GetDataEngine();
    return engine != nullptr ? engine->TableMaxReadLockCount() : 100;
}

}  // namespace

// --- Adding ---------------------------------------------------------------------------

TExpToken* TDataCursor::ParseFilter(const std::string& text) {
    if (!FilterParser) FilterParser = std::make_unique<TExpressionParser>(this);
    TExpressionParser& parser = *FilterParser;
    parser.ErrorCode = FilterParseErrorCode;
    parser.DatabaseName = GetDatabaseName();
    parser.TableName = GetDisplayName();
    parser.ContextText = FilterContextText;
    parser.Query = this;
    parser.SetText(text, 1, 1);
    parser.NextToken();
    TExpressionPtr tree(parser.ParseExpression(pfPredicates));
    // The parser stops at the first token that does not continue the
    // expression; in a filter nothing may follow it.
    if (!parser.IsTokenType(ttEndOfText)) parser.ErrorInvalidExpression();
    return tree.release();
}

bool TDataCursor::ResolveFilterColumn(void* cursor, TExpToken* node) {
    auto& self = *static_cast<TDataCursor*>(cursor);
    const TFieldDescriptor* found = nullptr;
    for (const TFieldDescriptor& field : self.FieldDescriptors) {
        if (strcasecmp(field.Name().c_str(), node->Name.c_str()) == 0) {
            found = &field;
            break;
        }
    }
    if (found == nullptr || found->Number() == 0) return false;
    int16_t number = found->Number();
    if (self.QueryFieldMap) {
        // A calculated column of the map has no place in the table's record.
        if (found->Computed()) return false;
        number = found->SourceFieldNumber();
    }
    node->ColumnNumber = number;
    node->TableName.clear();
    node->DataType = found->Type();
    node->SubType = found->Subtype();
    node->DataSize = found->PhysicalSize();
    node->Scale = found->PhysicalDecimals();
    return true;
}

void TDataCursor::VerifyFilter(TExpToken* tree) {
    if (!FilterVerifier) FilterVerifier = std::make_unique<TExpressionVerifier>(this);
    TExpressionVerifier& verifier = *FilterVerifier;
    verifier.ErrorCode = FilterParseErrorCode;
    verifier.DatabaseName = GetDatabaseName();
    verifier.TableName = GetDisplayName();
    verifier.ContextText = FilterContextText;
    verifier.SetColumnResolver(this, ResolveFilterColumn);
    verifier.Verify(tree, true, true);
    if (tree->DataType != dtBoolean)
        RaiseError(VARNOK_INVALIDFILTER, {.DatabaseName = GetDatabaseName(),
                                          .TableName = GetDisplayName(),
                                          .MessageText = "filter expression must be a boolean expression"});
}

void TDataCursor::NormalizeFilterComparisons(TExpToken* tree) {
    TExpToken* node = tree;
    while (node != nullptr && node->TokenClass == tcUnaryOperator) node = node->Left;
    if (node == nullptr || node->TokenClass != tcBinaryOperator || !IsComparisonCode(node->Code)) return;
    if (!ExpressionHasColumn(node->Left) && ExpressionHasColumn(node->Right)) ReverseComparison(node);
}

void TDataCursor::InsertFilter(std::unique_ptr<TFilter> filter) {
    auto at = Filters.end();
    if (!filter->EvaluateAfterOthers)
        at = std::find_if(Filters.begin(), Filters.end(), [](const auto& f) { return f->EvaluateAfterOthers; });
    Filters.insert(at, TFilterList::value_type(filter.release()));
}

TFilter* TDataCursor::AddFilter(void* callbackData, const std::string& filterText, TExpToken* tree, bool ownsTree,
                                TFilterCallback callback, bool evaluateAfterOthers, bool costed,
                                bool caseInsensitive, bool noPartialCompare) {
    if (int32_t(Filters.size()) >= MaxCursorFilters)
        RaiseError(VARNOK_INTERNALLIMIT, {.DatabaseName = GetDatabaseName(), .TableName = GetDisplayName()});
    TExpressionPtr prepared;
    if (!filterText.empty()) {
        TExpressionPtr parsed(ParseFilter(filterText));
        VerifyFilter(parsed.get());
        NormalizeFilterComparisons(parsed.get());
        prepared = PrepareFilterTree(parsed.get(), this, ReadFilterColumn, LocaleId, caseInsensitive,
                                     noPartialCompare);
        tree = prepared.get();
        ownsTree = true;
    } else if (tree == nullptr && callback == nullptr) {
        RaiseError(VARNOK_INVALIDFILTER, {.DatabaseName = GetDatabaseName(),
                                          .TableName = GetDisplayName(),
                                          .MessageText = "invalid filter specified"});
    }
    std::unique_ptr<TFilter> filter;
    if (IsRemote()) {
        // The server grades and evaluates; until it has answered, the tree
        // stays with whoever gave it.
        filter = std::make_unique<TFilter>(*this, tree, false, evaluateAfterOthers, costed, callbackData, callback);
        RemoteAddFilter(*filter, ownsTree, costed);
        filter->OwnsTree = tree != nullptr && ownsTree;
    } else {
        // Costed grading reads index pages.
        InReadFrame(*this, [&] {
            filter = std::make_unique<TFilter>(*this, tree, ownsTree, evaluateAfterOthers, costed, callbackData,
                                               callback);
        });
    }
    (void)prepared.release();  // the filter owns it now
    TFilter* added = filter.get();
    InsertFilter(std::move(filter));
    return added;
}

// --- Activating, deactivating, dropping ---------------------------------------------------

namespace {

bool HoldsFilter(const TDataCursor::TFilterList& filters, const TFilter* filter) {
    return std::any_of(filters.begin(), filters.end(), [&](const auto& f) { return f.get() == filter; });
}

}  // namespace

void TDataCursor::ActivateAllFilters() {
    for (auto& filter : Filters) filter->Activate();
}

void TDataCursor::DeactivateAllFilters() {
    for (auto& filter : Filters) filter->Deactivate();
}

void TDataCursor::ActivateFilter(TFilter* filter) {
    if (filter != nullptr && !HoldsFilter(Filters, filter))
        RaiseError(VARNOK_NOSUCHFILTER, {.DatabaseName = GetDatabaseName(), .TableName = GetDisplayName()});
    // A remote activation that fails leaves the filters as they were.
    if (IsRemote()) RemoteFilterRequest(REQUEST_ACTIVATEFILTER, filter);
    if (filter != nullptr) {
        filter->Activate();
    } else {
        ActivateAllFilters();
    }
    UpdateFilterState();
    if (IsRemote()) return;
    InReadFrame(*this, [&] {
        UpdateRangeOrdinals();
        const auto start = std::chrono::steady_clock::now();
        if (filter != nullptr) {
            EvaluateFilter(*filter);
        } else {
            EvaluateAllFilters();
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        FilterTime = double(elapsed.count()) / 1000.0;
        CountFilteredRecords();
        BuildFilteredKeyList();
        // Placing the cursor walks the index from the key it stood on. The
        // one key of a view of one record (a statement's key, given a new
        // value) mostly lies far from it, and the walk would pass its whole
        // budget of hidden keys before it listed the key anyway. Listing it
        // first reads the record that placing the cursor reads in any case,
        // and the cursor lands where the walk would have. A wider view keeps
        // its list owed: counts and record numbers need none.
        if (Position.FilteredCount == 1) EnsureFilteredKeyList();
        // Placing the cursor reads pages and records: inside the frame, so
        // that a read lock a miss takes is given back before the call returns.
        Reposition();
    });
}

void TDataCursor::DeactivateFilter(TFilter* filter) {
    if (filter != nullptr && !HoldsFilter(Filters, filter))
        RaiseError(VARNOK_NOSUCHFILTER, {.DatabaseName = GetDatabaseName(), .TableName = GetDisplayName()});
    if (IsRemote()) RemoteFilterRequest(REQUEST_DEACTIVATEFILTER, filter);
    if (filter != nullptr) {
        filter->Deactivate();
    } else {
        DeactivateAllFilters();
    }
    // The record-wise upkeep passes over inactive filters: their bitmaps age.
    for (auto& f : Filters)
        if (!f->Active) f->Evaluated = {};
    UpdateFilterState();
    if (IsRemote()) return;
    InReadFrame(*this, [&] {
        UpdateRangeOrdinals();
        CountFilteredRecords();
        BuildFilteredKeyList();
        Reposition();
    });
}

void TDataCursor::DropFilter(TFilter* filter, bool localOnly) {
    if (filter != nullptr && !HoldsFilter(Filters, filter))
        RaiseError(VARNOK_NOSUCHFILTER, {.DatabaseName = GetDatabaseName(), .TableName = GetDisplayName()});
    // A request that cannot be sent leaves the filters as they were.
    const bool remote = IsRemote();
    if (remote && !localOnly) RemoteFilterRequest(REQUEST_DROPFILTER, filter);
    if (filter != nullptr) {
        std::erase_if(Filters, [&](const auto& f) { return f.get() == filter; });
    } else {
        Filters.clear();
    }
    UpdateFilterState();
    if (remote || !Active) return;
    InReadFrame(*this, [&] {
        UpdateRangeOrdinals();
        CountFilteredRecords();
        BuildFilteredKeyList();
        Reposition();
    });
}

void TDataCursor::BindFilterParameters(TFilter* filter, void* query, ColumnReader readColumn, uint32_t localeId) {
    if (filter == nullptr || !HoldsFilter(Filters, filter))
        RaiseError(VARNOK_NOSUCHFILTER, {.DatabaseName = GetDatabaseName(), .TableName = GetDisplayName()});
    // Only statements bind filters, and a remote session's statements run on
    // the server, with its cursors: no request re-binds a server filter.
    if (IsRemote()) RequireRemoteCursor();
    InReadFrame(*this, [&] {
        // A join re-binds for every driver row and often with the key of the
        // row before: the bitmap of an unchanged filter on an unchanged table
        // is the answer already.
        const bool changed = filter->BindParameters(query, readColumn, localeId);
        if (changed || !FilterAnswerKept(*filter)) EvaluateFilter(*filter);
        CountFilteredRecords();
        BuildFilteredKeyList();
        Reposition();
    });
}

void TDataCursor::FreeFilters() {
    Filters.clear();
}

bool TDataCursor::FiltersNeedRefresh() const {
    return std::any_of(Filters.begin(), Filters.end(),
                       [](const auto& f) { return f->Active && f->IsCallback; });
}

bool TDataCursor::AnyFilterActive() const {
    return std::any_of(Filters.begin(), Filters.end(), [](const auto& f) { return f->Active; });
}

void TDataCursor::BindFilterCallbacksToThread(void* thread) {
    for (const auto& filter : Filters)
        if (filter && filter->IsCallback) filter->CallbackData = thread;
}

void TDataCursor::UpdateFilterState() {
    ++Position.ViewChanges;
    Position.Filtered =
        IsNaturalOrder() || std::any_of(Filters.begin(), Filters.end(), [](const auto& f) { return f->Active; });
}

// --- Evaluation -----------------------------------------------------------------------------

namespace {

// Evaluating `filter` again would read only the table and the tree: not the
// range, not the bitmaps of the filters before it, not a callback.
bool AnswerDependsOnTableAlone(const TDataCursor& cursor, const TFilter& filter) {
    return filter.Repeatable && !filter.IsCallback && !cursor.Position.RangeActive &&
           (filter.OptimizationLevel == olOptimized || !filter.EvaluateAfterOthers);
}

// A single comparison or AND at the top of an optimised tree writes every bit of
// the bitmap it is given without candidates, so setting them all first is waste.
bool OverwritesBitmap(const TFilter& filter) {
    const TExpToken* top = filter.Tree;
    if (filter.IsCallback || filter.OptimizationLevel != olOptimized || top == nullptr) return false;
    if (top->TokenClass != tcBinaryOperator && top->TokenClass != tcCompareOperator) return false;
    return (top->Code >= ocEqual && top->Code <= ocLessEqual) || top->Code == ocAnd;
}

// `bitmap` becomes its AND with `by` when it already holds candidates (`started`),
// else a copy of `by` sized to `count` records; it holds candidates then.
void NarrowBitmap(TRecordsBitmap& bitmap, const TRecordsBitmap& by, int32_t count, bool& started) {
    if (started) {
        bitmap.AndBitmap(by);
        return;
    }
    bitmap.Assign(by);
    bitmap.SetSize(count);
    started = true;
}

// Starts a filter's bitmap from the range and, for a filter evaluated after the
// others, from their results; true when it then holds the candidates (AND mode).
bool StartFilterBitmap(TDataCursor& cursor, TFilter& filter, int32_t count) {
    TRecordsBitmap& bitmap = *filter.Bitmap;
    bool andMode = false;
    if (cursor.Position.RangeActive) {
        bitmap.Assign(cursor.RangeBitmap);
        andMode = true;
    } else {
        bitmap.SetSize(count);
        if (!OverwritesBitmap(filter)) bitmap.SetAll();
    }
    if (filter.OptimizationLevel != olOptimized && filter.EvaluateAfterOthers) {
        for (const auto& earlier : cursor.Filters) {
            if (earlier.get() == &filter) break;
            if (!earlier->Active || !earlier->Bitmap) continue;
            NarrowBitmap(bitmap, *earlier->Bitmap, count, andMode);
        }
    }
    return andMode;
}

}  // namespace

TTableStamp TDataCursor::GetTableStamp() {
    TTableStamp stamp;
    if (Table == nullptr) return stamp;
    stamp.Valid = true;
    stamp.Records = GetPhysicalRecordCount();
    stamp.DataChanges = Table->GetDataChangeCount();
    stamp.IndexChanges = Table->GetIndexChangeCount();
    stamp.BlobChanges = Table->GetBlobChangeCount();
    return stamp;
}

bool TDataCursor::FilterAnswerKept(TFilter& filter) {
    return filter.Active && filter.Evaluated.Valid && AnswerDependsOnTableAlone(*this, filter) &&
           filter.Evaluated == GetTableStamp();
}

void TDataCursor::EvaluateFilterBitmap(TFilter& filter, int32_t count) {
    // A failed evaluation leaves a bitmap that answers for nothing, and so does
    // one during which another program changed the table (a record-by-record
    // scan lets writers in between its slices).
    filter.Evaluated = {};
    ++Position.ViewChanges;
    const TTableStamp before = GetTableStamp();
    const bool andMode = StartFilterBitmap(*this, filter, count);
    filter.Evaluate(andMode);
    if (AnswerDependsOnTableAlone(*this, filter) && GetTableStamp() == before) filter.Evaluated = before;
}

void TDataCursor::EvaluateFilter(TFilter& filter) {
    if (!filter.Active || IsRemote()) return;
    const int32_t count = GetPhysicalRecordCount();
    if (count <= 0) return;
    Position.FilterBitmap.SetSize(count);
    if (Position.RangeActive) BuildRangeBitmap();
    EvaluateFilterBitmap(filter, count);
}

void TDataCursor::EvaluateAllFilters() {
    if (!Position.Filtered || IsRemote()) return;
    const int32_t count = GetPhysicalRecordCount();
    if (count <= 0) return;
    Position.FilterBitmap.SetSize(count);
    if (Position.RangeActive) BuildRangeBitmap();
    for (auto& filter : Filters)
        if (filter->Active) EvaluateFilterBitmap(*filter, count);
}

void TDataCursor::CountFilteredRecords() {
    if (!Position.Filtered || IsRemote()) return;
    ++Position.ViewChanges;
    TRecordsBitmap& view = Position.FilterBitmap;
    const int32_t count = GetPhysicalRecordCount();
    if (count <= 0) {
        view.SetSize(0);
        Position.FilteredCount = 0;
        return;
    }
    view.SetSize(count);
    if (Position.RangeActive) {
        view.Assign(RangeBitmap);
        view.SetSize(count);
        for (auto& filter : Filters)
            if (filter->Active) view.AndBitmap(*filter->Bitmap);
        Position.FilteredCount = std::min(view.CountBits(), GetTableRecordCount());
        return;
    }
    // The view starts as the first active filter's bitmap and narrows by the
    // others.
    bool narrowed = false;
    for (auto& filter : Filters) {
        if (filter->Active) NarrowBitmap(view, *filter->Bitmap, count, narrowed);
    }
    // Without an active filter the view is every live record.
    if (!narrowed) {
        view.SetAll();
        DropDeletedRecords(view);
    }
    Position.FilteredCount = view.CountBits();
}

// --- The sorted key list ---------------------------------------------------------------------

namespace {

// The scan a cursor runs for the duration of a scope.
class TScanScope {
public:
    explicit TScanScope(TDataCursor& cursor) : Cursor(cursor) {}
    ~TScanScope() {
        Cursor.ScanBitmap = nullptr;
        Cursor.ScanRecord = 0;
    }
    TScanScope(const TScanScope&) = delete;
    TScanScope& operator=(const TScanScope&) = delete;

private:
    TDataCursor& Cursor;
};

// Record `n` of the scan over `bitmap`, pinned in the cache (a refused read is
// repeated once); nullptr when it is refused twice. A scan that visits every
// record reads ahead; one that visits a few scattered records (`rdNone`) reads
// each alone, since a window would carry mostly records it never looks at.
inline TRecord* PinScanRecord(TDataCursor& cursor, const TRecordsBitmap& bitmap, int32_t n,
                              TReadDirection direction = rdForward) {
    cursor.ScanBitmap = &bitmap;
    cursor.ScanRecord = n;
    TRecord* record = nullptr;
    if (!cursor.ReadRecord(n, record, true, direction) && !cursor.ReadRecord(n, record, true, direction))
        return nullptr;
    return record;
}

// Tests every record set in `bitmap` (`total` of them) in ascending order and
// clears the bits of those that fail. `test(n, image)` gets the record's
// image read past the cache, or nullptr when the cache is to read it. Writers
// of other programs get their turn between slices of the scan.
template <class Test>
void ScanRecords(TDataCursor& cursor, TRecordsBitmap& bitmap, int32_t total, Test&& test) {
    const int32_t rhythm = std::max(1, total / std::max(1, MaxReadLockCount()));
    int32_t untilBreak = rhythm;  // records left in the slice
    TScanScope scan(cursor);
    TUncachedScan uncached(cursor, total);
    for (int32_t n = 0; bitmap.FindNext(n, 1);) {
        if (!test(n, uncached.Image(bitmap, n))) bitmap.ClearBit(n);
        if (--untilBreak == 0) {
            untilBreak = rhythm;
            cursor.EndRead();
            cursor.ReadLockTable();
            // Another program may have changed the table meanwhile.
            uncached.Forget();
        }
    }
}

bool IsDeletedImage(const std::vector<uint8_t>& image) {
    return !image.empty() && image[TDataFileLayout::StatusOffset] == TDataFileLayout::StatusDeleted;
}

// Record `n` of the scan over `bitmap` tested by `direct` on its cached image,
// which needs no private copy: false when it is deleted or cannot be read;
// nothing, with the image copied to the cursor's filter record for the
// evaluator, when `direct` leaves it undecided.
std::optional<bool> ScanRecordVerdict(TDataCursor& cursor, const TRecordsBitmap& bitmap, int32_t n,
                                      TDirectComparison& direct) {
    TRecord* record = PinScanRecord(cursor, bitmap, n);
    if (record == nullptr) return false;
    std::optional<bool> verdict = false;
    if (record->GetStatus() != TDataFileLayout::StatusDeleted) verdict = direct.Verdict(record->Bytes());
    if (!verdict) {
        const size_t size = size_t(cursor.GetRecordSize());
        cursor.FilterRecord.resize(size);
        std::memcpy(cursor.FilterRecord.data(), record->Bytes(), std::min(size, size_t(record->Capacity())));
    }
    cursor.ReleaseRecordBuffer(record);
    return verdict;
}

}  // namespace

void TDataCursor::BuildFilteredKeyList() {
    if (!Position.Filtered || IsRemote()) return;
    ++Position.ViewChanges;
    TFilteredKeyList& list = Position.FilteredKeyList;
    list.clear();
    Position.KeyListIndex = -1;
    const int32_t count = GetPhysicalRecordCount();
    if (count <= 0 || IsNaturalOrder() || Position.RangeActive || Position.FilteredCount <= 0) return;
    const double percent = double(Position.FilteredCount) / double(count) * 100.0;
    if (percent > double(FilterThreshold())) return;
    Position.KeyListIndex = Position.IndexNumber;
    list.Owe();
    // A cursor that does not follow other programs' changes keeps the keys of
    // the records as they are now: later reads could see them changed.
    if (SuppressRefresh) EnsureFilteredKeyList();
}

void TDataCursor::FillFilteredKeyList() {
    TBTreePosition& p = Position;
    TFilteredKeyList::TEntries& list = p.FilteredKeyList.Held();
    list.clear();
    if (!p.Filtered || IsRemote() || p.KeyListIndex != p.IndexNumber) {
        // Built only for the index it was owed for, when the cursor is back on it.
        p.FilteredKeyList.Owe();
        return;
    }
    const int32_t keySize = GetCurrentKeySize();
    TKeyBuffer key{};
    {
        TScanScope scan(*this);
        list.reserve(size_t(p.FilteredCount));
        for (int32_t n = 0; p.FilterBitmap.FindNext(n, 1);) {
            // The key is built from the cached image itself: nothing is
            // evaluated on it, so it needs no private copy. The list is built
            // only for a small share of the table, so the records lie far
            // apart: each is read alone.
            TRecord* record = PinScanRecord(*this, p.FilterBitmap, n, rdNone);
            if (record == nullptr) continue;
            const bool deleted = record->GetStatus() == TDataFileLayout::StatusDeleted;
            if (!deleted) BuildKey(record->Bytes(), key.data());
            ReleaseRecordBuffer(record);
            if (!deleted) list.emplace_back(key.begin(), key.begin() + keySize);
        }
    }
    auto before = [&](const auto& a, const auto& b) { return CompareKeys(a.data(), b.data(), keySize) < 0; };
    // Records often lie in the order of the current index (keys appended in
    // ascending order): the list is then sorted already.
    if (!std::is_sorted(list.begin(), list.end(), before)) std::sort(list.begin(), list.end(), before);
    // The cursor was placed by walking the index meanwhile: its key's entry (or
    // the entry after it) becomes the position in the list.
    p.KeyListPosition = 0;
    const uint8_t* current = p.Bof && p.Eof ? nullptr : GetTree().GetCurrentKey();
    if (current != nullptr) GetTree().SearchFilterKeys(current, p.KeyListPosition);
}

void TDataCursor::EnsureFilteredKeyList() {
    if (Position.OwesKeyList()) Position.FilteredKeyList.Settle();
}

void TDataCursor::RebuildFilteredKeyList() {
    BuildFilteredKeyList();
    EnsureFilteredKeyList();
}

bool TDataCursor::ReadScanRecord(const TRecordsBitmap& bitmap, int32_t n) {
    TRecord* record = PinScanRecord(*this, bitmap, n);
    if (record == nullptr) return false;
    const size_t size = size_t(GetRecordSize());
    FilterRecord.resize(size);
    std::memcpy(FilterRecord.data(), record->Bytes(), std::min(size, size_t(record->Capacity())));
    ReleaseRecordBuffer(record);
    return true;
}

bool TDataCursor::SearchFilterKeys(const uint8_t* key, int32_t& position) const {
    // The B-tree searches the list with the current index's comparison.
    if (Tree) return Tree->SearchFilterKeys(key, position);
    position = 0;
    return false;
}

// --- Record-wise upkeep ----------------------------------------------------------------------

namespace {

// The view's bit and count follow one record's verdict.
void SetViewBit(TBTreePosition& position, int32_t number, bool visible) {
    TRecordsBitmap& view = position.FilterBitmap;
    ++position.ViewChanges;
    if (view.GetSize() < number) view.SetSize(number);
    const bool was = view.GetBit(number);
    if (visible && !was) {
        view.SetBit(number);
        ++position.FilteredCount;
    } else if (!visible && was) {
        view.ClearBit(number);
        --position.FilteredCount;
    }
}

}  // namespace

bool TDataCursor::RecordMatchesFilters(int32_t number, const uint8_t* record) {
    if (GetPhysicalRecordCount() <= 0) return false;
    const bool deleted = record[TDataFileLayout::StatusOffset] == TDataFileLayout::StatusDeleted;
    if (!Position.Filtered) {
        if (deleted) return false;
        if (!Position.RangeActive) return true;
        // BuildKey writes every byte the comparisons read.
        TKeyBuffer key;
        BuildKey(record, key.data());
        const int32_t keySize = GetCurrentKeySize();
        return CompareKeys(key.data(), Position.RangeStartKey.data(), keySize) >= 0 &&
               CompareKeys(key.data(), Position.RangeEndKey.data(), keySize) <= 0;
    }
    if (deleted) {
        RemoveRecordFromFilters(number);
        return false;
    }
    if (SkipFilterRetest && Exclusive && !Position.RangeActive &&
        std::all_of(Filters.begin(), Filters.end(),
                    [](const auto& filter) { return !filter->Active || (filter->Repeatable && !filter->IsCallback); }))
        return Position.FilterBitmap.GetBit(number);
    UpdateRecordInFilters(number, record);
    return Position.FilterBitmap.GetBit(number);
}

void TDataCursor::UpdateRecordInFilters(int32_t number, const uint8_t* record) {
    if (!Position.Filtered || IsRemote() || number < 1) return;
    const int32_t count = std::max(GetPhysicalRecordCount(), number);
    bool visible = true;
    if (Position.RangeActive) {
        TKeyBuffer key;
        BuildKey(record, key.data());
        const int32_t keySize = GetCurrentKeySize();
        const bool inside = CompareKeys(key.data(), Position.RangeStartKey.data(), keySize) >= 0 &&
                            CompareKeys(key.data(), Position.RangeEndKey.data(), keySize) <= 0;
        if (RangeBitmap.GetSize() < count) RangeBitmap.SetSize(count);
        if (inside) {
            RangeBitmap.SetBit(number);
        } else {
            RangeBitmap.ClearBit(number);
        }
        visible = inside;
    }
    for (auto& filter : Filters) {
        if (!filter->Active) continue;
        if (!filter->UpdateRecord(number, record)) visible = false;
    }
    SetViewBit(Position, number, visible);
}

void TDataCursor::UpdateFilteredKey(int32_t number, const uint8_t* newRecord, const uint8_t* oldRecord) {
    ++Position.ViewChanges;
    TFilteredKeyList& list = Position.FilteredKeyList;
    // An owed list is built from the bitmap, which already holds the change.
    if (list.Owed() || list.empty() || Position.KeyListIndex != Position.IndexNumber) return;
    const int32_t keySize = GetCurrentKeySize();
    TKeyBuffer key{};
    BuildKey(oldRecord, key.data());
    int32_t at = 0;
    if (SearchFilterKeys(key.data(), at)) list.erase(list.begin() + at);
    if (!Position.FilterBitmap.GetBit(number) || Position.FilteredCount <= 0) return;
    BuildKey(newRecord, key.data());
    SearchFilterKeys(key.data(), at);
    list.emplace(list.begin() + at, key.begin(), key.begin() + keySize);
}

void TDataCursor::RemoveRecordFromFilters(int32_t number) {
    if (IsRemote()) return;
    RangeBitmap.ClearBit(number);
    for (auto& filter : Filters)
        if (filter->Active) filter->ExcludeRecord(number);
    SetViewBit(Position, number, false);
}

void TDataCursor::RemoveFilteredKey(const uint8_t* record) {
    ++Position.ViewChanges;
    TFilteredKeyList& list = Position.FilteredKeyList;
    if (list.Owed() || list.empty() || Position.KeyListIndex != Position.IndexNumber) return;
    TKeyBuffer key{};
    BuildKey(record, key.data());
    int32_t at = 0;
    if (SearchFilterKeys(key.data(), at)) list.erase(list.begin() + at);
}

// --- Record by record ------------------------------------------------------------------------

void TDataCursor::EvaluateRecordByRecord(TRecordsBitmap& bitmap, TExpToken* tree, TFilter* callbackFilter,
                                         bool andMode) {
    // Records are read by physical number: the current index plays no part.
    if (!andMode) bitmap.SetAll();
    const int32_t total = andMode ? bitmap.CountBits() : bitmap.GetSize();
    TDirectComparison direct(*this, callbackFilter == nullptr ? tree : nullptr);
    // A test that finds the record deleted by another program meanwhile fails it.
    auto tested = [&](int32_t n) {
        try {
            return TestRecord(FilterRecord.data(), n, tree, callbackFilter);
        } catch (const EVARNOKEngineError& error) {
            if (error.ErrorCode != VARNOK_KEYORRECDELETED) throw;
            return false;
        }
    };
    ScanRecords(*this, bitmap, total, [&](int32_t n, const uint8_t* image) {
        // Without a verdict here, the evaluator decides on `FilterRecord`.
        std::optional<bool> verdict;
        if (image != nullptr) {
            if (image[TDataFileLayout::StatusOffset] == TDataFileLayout::StatusDeleted) {
                verdict = false;
            } else if (direct.Usable()) {
                verdict = direct.Verdict(image);
            }
            if (!verdict) FilterRecord.assign(image, image + RecordSize);
        } else if (direct.Usable()) {
            verdict = ScanRecordVerdict(*this, bitmap, n, direct);
        } else if (!ReadScanRecord(bitmap, n) || IsDeletedImage(FilterRecord)) {
            verdict = false;
        }
        return verdict ? *verdict : tested(n);
    });
}

bool TDataCursor::TestRecord(const uint8_t* record, int32_t number, TExpToken* tree, TFilter* callbackFilter) {
    if (callbackFilter != nullptr)
        return callbackFilter->Callback(callbackFilter->CallbackData, RecordSize, record, number);
    if (tree == nullptr) return true;
    // The evaluation may open BLOB values in the image, so it works on a copy.
    if (record != FilterRecord.data()) FilterRecord.assign(record, record + RecordSize);
    EvaluateExpression(tree, FilterRecord.data(), this, ReadFilterColumn, LocaleId);
    int16_t verdict = 0;
    std::memcpy(&verdict, tree->Value, sizeof verdict);
    return verdict != 0;
}

void TDataCursor::ReadFilterColumn(void* owner, uint8_t* recordBuffer, TExpToken* node) {
    auto& cursor = *static_cast<TDataCursor*>(owner);
    if (node->Reference == nullptr) node->Reference = owner;
    // Fields mostly stand at the place of their number: no search per record.
    const int32_t number = node->ColumnNumber;
    std::vector<TFieldDescriptor>& fields = cursor.FieldDescriptors;
    const bool physical = cursor.QueryFieldMap;
    const TFieldDescriptor* field = physical ? cursor.ExpressionField(number)
                              : number >= 1 && number <= int32_t(fields.size()) &&
                                      fields[size_t(number - 1)].Number() == number
                                  ? &fields[size_t(number - 1)]
                                  : cursor.FindFieldDescriptor(number);
    if (field == nullptr) cursor.RaiseError(VARNOK_OUTOFRANGE, {.FieldName = std::to_string(number)});
    const bool isNull = recordBuffer[field->NullOffset()] == 0;
    node->IsNull = isNull ? 1 : 0;
    switch (field->Type()) {
        case dtString: {
            SizeNodeValue(node, field->PhysicalSize() + 1);
            std::memset(node->Value, 0, size_t(field->PhysicalSize()) + 1);
            bool null = false;
            if (!isNull) cursor.GetFieldValue(*field, recordBuffer, node->Value, null);
            const size_t length = strnlen(node->Chars(), size_t(field->PhysicalSize()));
            SizeNodeValue(node, int32_t(length) + 1);
            node->Chars()[length] = '\0';
            return;
        }
        case dtBlob: {
            const bool memo = field->Subtype() == dstMemo;
            if (isNull) {
                SizeNodeValue(node, memo ? 1 : 0);
                if (memo) node->Chars()[0] = '\0';
                return;
            }
            const int32_t n = field->Number();
            int32_t size = 0;
            cursor.OpenBlob(n, recordBuffer, bomRead, physical, false, size, true);
            try {
                SizeNodeValue(node, size + (memo ? 1 : 0));
                if (size > 0) cursor.GetBlob(n, recordBuffer, physical, size, node->Bytes(), 0);
                if (memo) node->Chars()[size] = '\0';
            } catch (...) {
                cursor.FreeBlob(n, recordBuffer, physical);
                throw;
            }
            cursor.FreeBlob(n, recordBuffer, physical);
            return;
        }
        default: {
            SizeNodeValue(node, std::max<int32_t>(field->PhysicalSize(), 1));
            bool null = false;
            if (isNull) {
                std::memset(node->Value, 0, size_t(node->DataSize));
            } else {
                cursor.GetFieldValue(*field, recordBuffer, node->Value, null);
            }
            return;
        }
    }
}

void TDataCursor::DropDeletedRecords(TRecordsBitmap& bitmap) {
    // When every slot of the file holds a live record there is nothing to
    // drop, and reading each record to learn it would be the whole cost of a
    // view over a large table.
    const int32_t slots = GetPhysicalRecordCount();
    if (bitmap.GetSize() <= slots && GetTableRecordCount() >= slots) return;
    // The live records as the table keeps them while its records have not
    // changed since some cursor read them (every cursor opened over a table
    // with deleted slots, a view that lost its last filter, a negated filter).
    const TRecordsBitmap* live = Table != nullptr ? Table->KnownLiveRecords() : nullptr;
    if (live != nullptr && live->GetSize() == bitmap.GetSize()) {
        bitmap.AndBitmap(*live);
        return;
    }
    const TLiveRecordsStamp now = Table != nullptr ? Table->GetLiveRecordsStamp() : TLiveRecordsStamp{};
    const int32_t total = bitmap.CountBits();
    const bool everySlot = total == slots && bitmap.GetSize() == slots;
    ScanRecords(*this, bitmap, total, [&](int32_t n, const uint8_t* image) {
        if (image != nullptr) return image[TDataFileLayout::StatusOffset] != TDataFileLayout::StatusDeleted;
        return ReadScanRecord(bitmap, n) && !IsDeletedImage(FilterRecord);
    });
    // Kept only when no writer came in between the slices.
    if (everySlot && now.Valid && Table->GetLiveRecordsStamp() == now) Table->KeepLiveRecords(bitmap, now);
}

}  // namespace varnok4
