// The cursor's filter list: adding filters from a text, a prepared tree or a
// callback, activating, deactivating, dropping and replacing them, and the
// column reader their trees evaluate with.
//
// A filter text is parsed whole, bound to the table's fields, given the column
// on the left of its comparisons and prepared once; the filter keeps the
// prepared tree. Activation turns it into its bitmap; the cursor's visible
// bitmap is then rebuilt and the cursor re-positioned. The remote forms of
// these requests are in remote/data_cursor_remote_filters.cpp: a remote cursor's
// filters are kept here without a bitmap.
#include <algorithm>
#include <cstring>
#include <vector>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/filters/filter.h"
#include "gen3/engine/cursor/filters/filter_optimizer.h"
#include "gen3/engine/tables/data_table.h"
#include "gen3/engine/tables/remote_message.h"
#include "gen3/support/expr_binder.h"
#include "gen3/support/expr_parser.h"
#include "gen3/support/expr_prepare.h"
#include "gen3/support/value_types.h"

namespace varnok3 {

namespace {

// Gives a tree back to the pool unless it was handed on.
struct TTreeHold {
    TExpToken* Tree = nullptr;
    ~TTreeHold() { FreeExpression(Tree); }
    TExpToken* Release() {
        TExpToken* tree = Tree;
        Tree = nullptr;
        return tree;
    }
};

// Runs an operation inside the cursor's read frame.
template <class Operation>
void InReadFrame(TDataCursor& cursor, Operation&& operation) {
    cursor.BeginRead();
    try {
        operation();
    } catch (...) {
        cursor.EndRead();
        throw;
    }
    cursor.EndRead();
}

// A condition: a boolean, or a comparison, logical operator or predicate whose
// type a NULL constant left open. The binder types `N = NULL` (and `N IS NULL`)
// as NULL, yet the comparison answers true or false for every record.
bool IsCondition(const TExpToken* node) {
    if (node == nullptr) return false;
    if (node->DataType == dtBoolean) return true;
    if (node->DataType != dtNull) return false;
    switch (node->TokenClass) {
    case tcBinaryOperator:
        if (node->Code >= ocEqual && node->Code <= ocLessEqual) return true;
        if (node->Code == ocAnd || node->Code == ocOr) return IsCondition(node->Left) && IsCondition(node->Right);
        return false;
    case tcUnaryOperator: return node->Code == ocNot && IsCondition(node->Left);
    case tcCompareOperator:
    case tcExtendedOperator: return true;
    default: return false;
    }
}

}  // namespace

TExpToken* TDataCursor::ParseFilter(const std::string& text) {
    TExpressionParser parser;
    parser.ErrorCode = VARNOK_INVALIDFILTER;
    parser.TableName = TableName;
    parser.DatabaseName = GetDatabaseName();
    parser.ContextName = "filter expression";
    parser.SetText(text);
    parser.NextToken();
    if (parser.TokenType() == ttEnd) RaiseErrorWithText(VARNOK_INVALIDFILTER, "filter expression is empty");
    TTreeHold tree{parser.ParseExpression(pfExtendedPredicates)};
    // The parser stops at the first token it cannot use: what follows would
    // otherwise be dropped without a word.
    if (parser.TokenType() != ttEnd)
        parser.RaiseError("Unknown or unexpected symbol '" + parser.GetTokenText() + "' found in filter expression");
    return tree.Release();
}

bool TDataCursor::ResolveFilterColumn(void* object, TExpToken& column) {
    auto* cursor = static_cast<TDataCursor*>(object);
    if (cursor->Table == nullptr) return false;
    const int32_t position = cursor->Table->DataFile().GetFieldNumber(column.ColumnName);
    if (position == 0) return false;
    const TFieldDescriptor& field = cursor->FieldList.GetPhysicalFieldDescriptorAt(position);
    column.FieldNumber = uint16_t(field.FieldNumber != 0 ? field.FieldNumber : position);
    column.TableName.clear();
    column.DataType = field.Type;
    column.SubType = field.Subtype;
    column.DataSize = field.StoredSize;
    column.Scale = field.StoredDecimals;
    return true;
}

void TDataCursor::VerifyFilter(TExpToken* tree) {
    TBindContext context = BindContextFor(TBindCaller::bcFilter);
    context.ErrorCode = VARNOK_INVALIDFILTER;
    context.TableName = TableName;
    context.DatabaseName = GetDatabaseName();
    context.ContextText = "filter expression";
    context.ResolverObject = this;
    context.Resolver = &TDataCursor::ResolveFilterColumn;
    BindExpression(context, tree, nullptr);
    if (!IsCondition(tree))
        RaiseErrorWithText(VARNOK_INVALIDFILTER, "filter expression must be a boolean expression");
}

void TDataCursor::PutColumnsLeft(TExpToken* node) {
    while (node != nullptr && node->TokenClass == tcUnaryOperator) node = node->Left;
    if (node == nullptr || node->TokenClass != tcBinaryOperator) return;
    if (node->Code < ocEqual || node->Code > ocLessEqual) return;
    if (FirstColumnToken(node->Left) == nullptr && FirstColumnToken(node->Right) != nullptr) {
        SwapOperands(*node);
        MirrorCompareOperator(*node);
    }
}

void TDataCursor::ReadFilterColumn(TExpressionCursor* reader, uint8_t* image, TExpToken& node) {
    auto* cursor = dynamic_cast<TDataCursor*>(reader);
    node.IsNull = 1;
    node.DataSize = 0;
    if (cursor == nullptr || image == nullptr) return;
    const TFieldDescriptor& field = node.FieldNumber != 0
                                        ? cursor->FieldList.GetPhysicalFieldDescriptor(node.FieldNumber)
                                        : cursor->FieldList.FindPhysicalFieldDescriptor(node.ColumnName);
    if (field.Type == ftBlob) {
        // The whole value, a memo's text zero-terminated; an empty value is
        // NULL, as the record's presence byte says.
        const bool memo = field.Subtype == subMemo;
        std::vector<uint8_t> value;
        if (image[field.RecordOffset] != 0) cursor->ReadBlobValue(field, image, value);
        const int32_t size = int32_t(value.size()) + (memo ? 1 : 0);
        if (node.ValueCapacity < std::max(size, 1)) node.SetBufferSize(std::max(size, 1));
        if (!value.empty()) std::memcpy(node.Value(), value.data(), value.size());
        if (memo) node.Value()[value.size()] = 0;
        node.IsNull = image[field.RecordOffset] != 0 ? 0 : 1;
        node.DataSize = size;
        return;
    }
    const int32_t needed = std::max<int32_t>(field.StoredSize + 1, TExpToken::DefaultValueSize);
    if (node.ValueCapacity < needed) node.SetBufferSize(needed);
    bool isNull = true;
    cursor->FieldList.GetFieldValue(field, image, isNull, node.Value());
    node.IsNull = isNull ? 1 : 0;
    node.DataSize = field.Type == ftString
                        ? int32_t(strnlen(reinterpret_cast<const char*>(node.Value()), field.StoredSize)) + 1
                        : (field.IsAutoInc() ? int32_t(sizeof(int32_t)) : field.StoredSize);
}

TFilter* TDataCursor::AddFilter(void* owner, const char* text, TExpToken* tree, bool owns, TFilterCallback callback,
                                bool afterOthers, bool estimateCosts, bool useCostRules, bool caseInsensitive,
                                bool noPartialCompare) {
    if (!IsOpen) RaiseError(VARNOK_NOTINITIALIZED);
    TTreeHold given{owns ? tree : nullptr};
    if (Filters.size() >= MaxFilters) RaiseError(VARNOK_INTERNALLIMIT);
    TTreeHold prepared;
    bool ownsTree = owns;
    if (text != nullptr) {
        TTreeHold parsed{ParseFilter(text)};
        VerifyFilter(parsed.Tree);
        PutColumnsLeft(parsed.Tree);
        prepared.Tree = PrepareFilterTree(parsed.Tree, this, &ReadFilterColumn, noPartialCompare, caseInsensitive,
                                          SortId, LanguageId);
        ownsTree = true;
    } else if (tree != nullptr) {
        prepared.Tree = owns ? given.Release() : tree;
    } else if (!callback) {
        RaiseErrorWithText(VARNOK_INVALIDFILTER, "filter expression is invalid");
    }
    TExpToken* kept = prepared.Tree;
    auto filter = std::make_unique<TFilter>(*this, kept, ownsTree, std::move(callback), owner, afterOthers,
                                            estimateCosts, useCostRules);
    if (ownsTree) prepared.Release();
    // Filters asked after the others stay behind every filter that is not.
    auto place = Filters.end();
    if (!afterOthers)
        place = std::find_if(Filters.begin(), Filters.end(), [](TFilter* f) { return f->AfterOthers; });
    TFilter* added = filter.get();
    Filters.insert(place, added);
    filter.release();
    if (IsRemote()) {
        try {
            AddRemoteFilter(*added);
        } catch (...) {
            Filters.erase(std::find(Filters.begin(), Filters.end(), added));
            delete added;
            throw;
        }
    }
    return added;
}

namespace {

// The filter's place in the list; the end when the cursor does not hold it.
std::vector<TFilter*>::const_iterator FindFilter(const std::vector<TFilter*>& filters, const TFilter* filter) {
    return std::find(filters.begin(), filters.end(), filter);
}

}  // namespace

void TDataCursor::DropFilter(TFilter* filter) {
    if (!IsOpen) return;
    if (filter != nullptr && FindFilter(Filters, filter) == Filters.end()) {
        UpdateFilterState();
        RaiseError(VARNOK_NOSUCHFILTER);
    }
    // A remote filter goes on the server first: one the server still keeps
    // after a failed request stays in the list.
    if (IsRemote()) SendFilterRequest(REQUEST_DROPFILTER, filter != nullptr ? filter->ServerHandle : 0);
    if (filter == nullptr) {
        FreeFilters();
    } else {
        Filters.erase(FindFilter(Filters, filter));
        delete filter;
    }
    UpdateFilterState();
    if (IsRemote()) return;
    InReadFrame(*this, [&] {
        CombineFilterBitmaps();
        Reposition();
    });
}

void TDataCursor::ActivateFilter(TFilter* filter) { SwitchFilter(filter, true); }

void TDataCursor::DeactivateFilter(TFilter* filter) { SwitchFilter(filter, false); }

void TDataCursor::SwitchFilter(TFilter* filter, bool active) {
    if (!IsOpen) return;
    if (filter != nullptr && FindFilter(Filters, filter) == Filters.end()) {
        UpdateFilterState();
        RaiseError(VARNOK_NOSUCHFILTER);
    }
    // A remote filter switches on the server first: a failed request leaves
    // the flags as they were.
    if (IsRemote())
        SendFilterRequest(active ? REQUEST_ACTIVATEFILTER : REQUEST_DEACTIVATEFILTER,
                          filter != nullptr ? filter->ServerHandle : 0);
    const auto set = [active](TFilter* f) {
        if (active) {
            f->Activate();
        } else {
            f->Deactivate();
        }
    };
    if (filter == nullptr) {
        for (TFilter* f : Filters) set(f);
    } else {
        set(filter);
    }
    UpdateFilterState();
    if (IsRemote()) return;
    InReadFrame(*this, [&] {
        // A filter switched on is evaluated anew; switching off only recombines.
        if (active && filter == nullptr) {
            EvaluateAllFilters();
        } else if (active) {
            EvaluateFilter(filter);
        }
        CombineFilterBitmaps();
        Reposition();
    });
}

void TDataCursor::ReplaceFilterExpression(TExpToken* tree, TFilter* filter) {
    if (tree == nullptr || !IsOpen || IsRemote()) return;
    InReadFrame(*this, [&] {
        if (filter == nullptr || FindFilter(Filters, filter) == Filters.end() || !filter->Active)
            RaiseError(VARNOK_NOSUCHFILTER);
        filter->SetExpression(tree);
        EvaluateFilter(filter);
        CombineFilterBitmaps();
        Reposition();
    });
}

void TDataCursor::EvaluateFilter(TFilter* filter) {
    if (BuildingBitmaps || ComputingRange || filter == nullptr || !filter->Active || IsRemote()) return;
    if (VisibleBitmap->GetSize() == 0) {
        EvaluateAllFilters();
        return;
    }
    BuildingBitmaps = true;
    try {
        for (bool restart = true; restart;) {
            restart = false;
            const int32_t records = GetPhysicalRecordCount();
            VisibleBitmap->SetSize(records);
            if (records == 0) {
                RangeBitmap->SetSize(0);
                LiveBitmap->SetSize(0);
                break;
            }
            BuildRangeBitmap(restart);
            if (!restart) BuildLiveRecordsBitmap(restart);
            if (restart) continue;
            StartFilterBitmap(*filter);
            filter->Evaluate(restart);
        }
    } catch (...) {
        BuildingBitmaps = false;
        throw;
    }
    BuildingBitmaps = false;
}

void TDataCursor::StartFilterBitmap(TFilter& filter) {
    TRecordsBitmap& bitmap = *filter.Bitmap;
    bitmap.Assign(*LiveBitmap);
    if (RangeActive) bitmap.AndBitmap(*RangeBitmap);
    if (filter.OptimizeLevel == 2 || !filter.AfterOthers) return;
    for (TFilter* before : Filters) {
        if (before == &filter) break;
        if (before->Active && before->Bitmap != nullptr) bitmap.AndBitmap(*before->Bitmap);
    }
}

void TDataCursor::EvaluateActiveFilters(bool& restart) {
    restart = false;
    for (TFilter* filter : Filters) {
        if (!filter->Active || filter->Bitmap == nullptr) continue;
        StartFilterBitmap(*filter);
        filter->Evaluate(restart);
        if (restart) return;
    }
}

void TDataCursor::CopyFiltersTo(TDataCursor& clone) const {
    for (TFilter* filter : Filters) {
        TFilter* copy = clone.AddFilter(filter->CallbackOwner, nullptr, CopyExpression(filter->Expression), true,
                                        filter->Callback, filter->AfterOthers, filter->EstimateCosts,
                                        filter->UseCostRules, false, false);
        if (filter->Active) clone.ActivateFilter(copy);
    }
}

void TDataCursor::FreeFilters() {
    std::vector<TFilter*> filters;
    filters.swap(Filters);
    for (TFilter* filter : filters) delete filter;
}

}  // namespace varnok3
