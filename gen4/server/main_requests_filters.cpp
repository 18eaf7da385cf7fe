// The main server's filter requests: expression and callback filters on a
// client's cursor, evaluated on the server.
//
// A filter the client adds is a `TFilter` of the server cursor; the client
// names it by the number the server put in its `RemoteHandle`, and every
// request looks that number up in the cursor's own filter list, so a handle is
// never an address and a filter freed with its cursor is simply not found
// (10050). Handle 0 names every filter of the cursor.
//
// Expression trees arrive in their stream form, prepared by the client; the
// stream reader bounds their sizes and depth, and `AdoptReceivedTree` below
// makes them as safe to evaluate as a tree the server parsed itself.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/server/cursor_fields.h"
#include "gen4/server/main_thread.h"
#include "gen4/support/expr_stream.h"

namespace varnok4 {

namespace {

// Clients below this version send one obsolete byte in the add requests.
constexpr int64_t FilterSpareByteClientVersion = 41100;
// Clients from this version read the evaluation time of an activation.
constexpr int64_t FilterTimeClientVersion = 40600;

// Filter numbers: unique within a cursor for as long as the server runs
// (until the counter wraps), never 0, which names every filter.
std::atomic<int32_t> NextFilterHandle{1};

int32_t NewFilterHandle() {
    for (;;) {
        int32_t handle = NextFilterHandle.fetch_add(1);
        if (handle > 0) return handle;
        NextFilterHandle.store(1);
    }
}

[[noreturn]] void RefuseTree(TDataCursor& cursor) {
    cursor.RaiseError(VARNOK_INVALIDFILTER, {.DatabaseName = cursor.GetDatabaseName(),
                                             .TableName = cursor.GetDisplayName(),
                                             .MessageText = "invalid filter specified"});
}

// The arguments a function node needs present, counted from the first; -1 for
// codes a filter received from a client may not use (aggregates, sub-selects,
// table lookups, and the parts of CASE outside their CASE).
int RequiredArguments(uint8_t code) {
    switch (code) {
        case ocPi:
        case ocRand:
        case ocCurrentDate:
        case ocCurrentTime:
        case ocCurrentTimestamp:
        case ocCurrentGuid:
        case ocCustomFunction: return 0;
        case ocUpper:
        case ocLower:
        case ocLength:
        case ocCast:
        case ocCoalesce:
        case ocAbs:
        case ocRound:
        case ocTruncate:
        case ocConcat: return 1;
        case ocSubstring:
        case ocPosition:
        case ocOccurs:
        case ocTrimLeading:
        case ocTrimTrailing:
        case ocTrimBoth:
        case ocLeft:
        case ocRight:
        case ocRepeat:
        case ocMod:
        case ocATan2:
        case ocPower:
        case ocNullIf:
        case ocTextSearch:
        case ocTextOccurs:
        case ocCase: return 2;
        case ocReplace:
        case ocIf:
        case ocIfNull: return 3;
        default:
            // The one-argument EXTRACT parts, conversions and numeric functions
            // (those of other counts are named above).
            if ((code >= ocExtractYear && code <= ocMSecsFromMSecs) || (code >= ocACos && code <= ocTan)) return 1;
            return -1;
    }
}

bool IsComparison(uint8_t code) { return code >= ocEqual && code <= ocLessEqual; }

bool IsBinaryCode(uint8_t code) {
    return IsComparison(code) || code == ocAnd || code == ocOr || (code >= ocAdd && code <= ocDivide) || code == ocMod;
}

bool IsBlank(const TExpToken* node) {
    return node != nullptr && node->TokenClass == 0 && node->Left == nullptr && node->Right == nullptr &&
           node->Arguments.empty();
}

// The compare nodes of a prepared tree, which the verifier does not know: it
// sees them as the comparisons they are, and they get their case flag and
// prefix length back afterwards.
struct TCompareNode {
    TExpToken* Node;
    uint8_t CaseInsensitive;
    int32_t PartialLength;
};

// Checks the shape the evaluator relies on: known classes and codes, operands
// and the arguments each operator or function reads. Blank nodes, which the
// stream writes for absent arguments, become absent again.
void CheckShape(TDataCursor& cursor, TExpToken* node, std::vector<TCompareNode>& compares) {
    if (node == nullptr) RefuseTree(cursor);
    for (TExpToken*& argument : node->Arguments) {
        if (IsBlank(argument)) {
            FreeExpression(argument);
            argument = nullptr;
        }
    }
    const bool leaf = node->Left == nullptr && node->Right == nullptr && node->Arguments.empty();
    const int32_t count = node->ArgumentCount();
    auto present = [&](int32_t n) {
        for (int32_t i = 0; i < n; ++i)
            if (node->GetArgument(i) == nullptr) RefuseTree(cursor);
    };
    switch (node->TokenClass) {
        case tcUnaryOperator:
            if ((node->Code != ocNot && node->Code != ocNegate && node->Code != ocUnaryPlus) ||
                node->Left == nullptr || node->Right != nullptr || count != 0)
                RefuseTree(cursor);
            break;
        case tcCompareOperator:
            if (!IsComparison(node->Code)) RefuseTree(cursor);
            compares.push_back({node, node->CaseInsensitive, node->PartialLength});
            node->TokenClass = tcBinaryOperator;
            [[fallthrough]];
        case tcBinaryOperator:
            if (!IsBinaryCode(node->Code) || node->Left == nullptr || node->Right == nullptr || count != 0)
                RefuseTree(cursor);
            break;
        case tcExtendedOperator:
            switch (node->Code) {
                case ocLike:
                case ocNotLike:
                    if (count > 3) RefuseTree(cursor);
                    present(2);
                    break;
                case ocBetween:
                case ocNotBetween:
                    if (count != 3) RefuseTree(cursor);
                    present(3);
                    break;
                case ocIn:
                case ocNotIn:
                    if (count < 2) RefuseTree(cursor);
                    present(count);
                    break;
                default: RefuseTree(cursor);
            }
            if (node->Left != nullptr || node->Right != nullptr) RefuseTree(cursor);
            break;
        case tcColumnName:
        case tcConstantValue:
            if (!leaf) RefuseTree(cursor);
            break;
        case tcFunctionName: {
            const int required = RequiredArguments(node->Code);
            if (required < 0 || count < required || node->Left != nullptr || node->Right != nullptr)
                RefuseTree(cursor);
            present(required);
            // These walk every argument they hold.
            if (node->Code == ocCoalesce || node->Code == ocConcat) present(count);
            if (node->Code == ocCase) {
                const TExpToken* whens = node->GetArgument(0);
                const TExpToken* results = node->GetArgument(1);
                if (whens->TokenClass != tcFunctionName || whens->Code != ocCaseWhenList ||
                    results->TokenClass != tcFunctionName || results->Code != ocCaseResultList ||
                    results->ArgumentCount() < whens->ArgumentCount() || count != 2)
                    RefuseTree(cursor);
                for (TExpToken* list : node->Arguments) {
                    if (list->Left != nullptr || list->Right != nullptr) RefuseTree(cursor);
                    for (const TExpToken* item : list->Arguments)
                        if (item == nullptr || IsBlank(item)) RefuseTree(cursor);
                    for (TExpToken* item : list->Arguments) CheckShape(cursor, item, compares);
                }
                return;
            }
            break;
        }
        default: RefuseTree(cursor);
    }
    if (node->Left != nullptr) CheckShape(cursor, node->Left, compares);
    if (node->Right != nullptr) CheckShape(cursor, node->Right, compares);
    for (TExpToken* argument : node->Arguments)
        if (argument != nullptr) CheckShape(cursor, argument, compares);
}

// A tree received from a client, made fit for this cursor: its shape checked,
// its columns resolved again by name against the cursor's own fields, every
// type, size and scale settled again by the verifier (so nothing the client
// claimed about them is trusted), and a root that is no condition refused.
// Raises 10051 for a tree that fails; the caller still owns it.
void AdoptReceivedTree(TDataCursor& cursor, TExpToken* tree) {
    std::vector<TCompareNode> compares;
    CheckShape(cursor, tree, compares);
    cursor.VerifyFilter(tree);
    if (ExpressionHasNonConstantLikeEscape(tree)) RefuseTree(cursor);
    for (const TCompareNode& compare : compares) {
        TExpToken& node = *compare.Node;
        node.TokenClass = tcCompareOperator;
        node.CaseInsensitive = compare.CaseInsensitive != 0 ? 1 : 0;
        // A prefix compare matches the first characters of a text constant:
        // never more of them than the constant holds.
        const TExpToken* constant = node.Right;
        int32_t limit = 0;
        if (constant != nullptr && constant->TokenClass == tcConstantValue && constant->DataType == dtString &&
            constant->BufferSize > 0)
            limit = int32_t(strnlen(constant->Chars(), size_t(constant->BufferSize)));
        node.PartialLength = std::clamp(compare.PartialLength, 0, limit);
    }
}

}  // namespace

TServerThread::THandler TServerThread::RouteOfFilterRequest(uint16_t code) {
    switch (code) {
        case REQUEST_ADDEXPRFILTER: return &TServerThread::HandleAddExprFilter;
        case REQUEST_ADDCALLBACKFILTER: return &TServerThread::HandleAddCallbackFilter;
        case REQUEST_DROPFILTER: return &TServerThread::HandleDropFilter;
        case REQUEST_ACTIVATEFILTER: return &TServerThread::HandleActivateFilter;
        case REQUEST_DEACTIVATEFILTER: return &TServerThread::HandleDeactivateFilter;
        default: return RouteOfProcedureRequest(code);
    }
}

TFilter* TServerThread::ReadFilterHandle(TDataCursor& cursor) {
    const int32_t handle = Request().ReadI32();
    if (handle == 0) return nullptr;
    for (const auto& filter : cursor.GetFilters())
        if (filter->RemoteHandle == handle) return filter.get();
    cursor.RaiseError(VARNOK_NOSUCHFILTER,
                      {.DatabaseName = cursor.GetDatabaseName(), .TableName = cursor.GetDisplayName()});
}

void TServerThread::ReplyFilterHandle(TFilter& filter, bool withLevel) {
    filter.RemoteHandle = NewFilterHandle();
    BeginReply(0);
    Reply().WriteI32(filter.RemoteHandle);
    if (withLevel) Reply().WriteU8(filter.OptimizationLevel);
    FinishReply();
}

void TServerThread::HandleAddExprFilter() {
    TDataCursor& cursor = ReadCursorHandle();
    const int32_t length = Request().ReadI32();
    if (length < 0 || uint32_t(length) > Request().Remaining()) Engine().RaiseEngineError(VARNOK_UNCOMPRESS, {});
    std::vector<uint8_t> stream(static_cast<size_t>(length));
    TRequestFields in(Request());
    ReadExactField(in, stream);
    // The server's copy of the tree is its own whatever the client's filter
    // does with its tree: the filter frees it.
    Request().ReadBool();  // OwnsExpression
    const bool appendLast = Request().ReadBool();
    if (ClientVersion < FilterSpareByteClientVersion) Request().ReadU8();
    const bool optimize = Request().ReadBool();
    TExpToken* read = nullptr;
    const int32_t end = ReadExpression(stream, read);
    TExpressionPtr tree(read);
    stream.clear();
    if (end != length || !tree) RefuseTree(cursor);
    if (PeerUsesOldStreamClasses(int32_t(ClientVersion))) DecodeStreamClasses(tree.get());
    AdoptReceivedTree(cursor, tree.get());
    TFilter* filter = cursor.AddFilter(nullptr, {}, tree.get(), true, nullptr, appendLast, optimize, false, false);
    (void)tree.release();  // the filter's now
    ReplyFilterHandle(*filter, true);
}

void TServerThread::HandleAddCallbackFilter() {
    TDataCursor& cursor = ReadCursorHandle();
    const bool appendLast = Request().ReadBool();
    if (ClientVersion < FilterSpareByteClientVersion) Request().ReadU8();
    const bool optimize = Request().ReadBool();
    // This thread is the filter's context; a reconnect hands it to the new one.
    TFilter* filter = cursor.AddFilter(this, {}, nullptr, false, &FilterRecordCallback, appendLast, optimize, false,
                                       false);
    ReplyFilterHandle(*filter, false);
}

TDataCursor& TServerThread::ReadFilterRequest(TFilter*& filter) {
    TDataCursor& cursor = ReadCursorHandle();
    TRequestFields in(Request());
    RestoreClientPosition(in, cursor);
    filter = ReadFilterHandle(cursor);
    return cursor;
}

void TServerThread::HandleDropFilter() {
    TFilter* filter = nullptr;
    TDataCursor& cursor = ReadFilterRequest(filter);
    cursor.DropFilter(filter);
    ReplyState(cursor);
}

void TServerThread::HandleActivateFilter() {
    TFilter* filter = nullptr;
    TDataCursor& cursor = ReadFilterRequest(filter);
    cursor.ActivateFilter(filter);
    BeginReply(0);
    if (ClientVersion >= FilterTimeClientVersion) Reply().WriteDouble(cursor.FilterTime);
    TReplyFields out(Reply());
    WriteCursorStateOf(out, cursor);
    FinishReply();
}

void TServerThread::HandleDeactivateFilter() {
    TFilter* filter = nullptr;
    TDataCursor& cursor = ReadFilterRequest(filter);
    cursor.DeactivateFilter(filter);
    ReplyState(cursor);
}

bool TServerThread::FilterRecordCallback(void* data, int32_t recordSize, const uint8_t* record, int32_t number) {
    TCallbackMessage message;
    message.Kind = cbFilterRecord;
    message.Record.assign(record, record + recordSize);
    message.RecordNumber = number;
    // No answer (a lost connection, a time-out, a bad message, a thread being
    // stopped) rejects the record.
    return static_cast<TServerThread*>(data)->Callback(message).Accept;
}

}  // namespace varnok4
