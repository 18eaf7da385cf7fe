// Filters of a remote cursor: the server builds and keeps the real filter, with
// its bitmap; this cursor keeps the filter object with the server's handle and
// optimisation level, sends each change of the list and reads the position the
// server's cursor has afterwards.
//
// An expression filter travels as its prepared tree in the stream layout the
// server reads: servers from 30400 take the current layout, older ones the
// legacy layout, whose trees hold a function's arguments as operand links.
// A callback filter stays on this side: the server asks it about each record
// (a server callback of kind 1, answered by the cursor's first callback filter).
#include <algorithm>
#include <vector>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/filters/filter.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/support/expr_token.h"
#include "gen3/support/support_routines.h"

namespace varnok3 {

namespace {

// The tree in the layout a server of `version` reads.
std::vector<uint8_t> FilterStream(TExpToken* tree, int64_t version) {
    struct TStreamBuffer {
        void* Data = nullptr;
        int32_t Capacity = 0;
        ~TStreamBuffer() { ResizeBuffer(0, 1, Data, Capacity); }
    } buffer;
    int32_t size = 0;
    TExpToken* legacy = nullptr;
    try {
        if (version >= ServerVersion304) {
            size = WriteExpression(tree, buffer.Data, buffer.Capacity);
        } else {
            // The reshaping works in place: the filter keeps its own tree.
            legacy = CopyExpression(tree);
            ArgumentsToOperandLinks(legacy);
            size = WriteLegacyExpression(legacy, buffer.Data, buffer.Capacity);
        }
    } catch (...) {
        FreeExpression(legacy);
        throw;
    }
    FreeExpression(legacy);
    const auto* bytes = static_cast<const uint8_t*>(buffer.Data);
    return std::vector<uint8_t>(bytes, bytes + size);
}

}  // namespace

void TDataCursor::AddRemoteFilter(TFilter& filter) {
    TDataSession& session = RemoteSession();
    const int64_t version = session.GetServerVersion();
    EnsureConnected();
    if (filter.IsCallback) {
        SetRequestCode(REQUEST_ADDCALLBACKFILTER);
        BeginRequest();
        session.WriteRequestValue<int32_t>(ServerHandle);
    } else {
        const std::vector<uint8_t> stream = FilterStream(filter.Expression, version);
        SetRequestCode(REQUEST_ADDEXPRFILTER);
        BeginRequest();
        session.WriteRequestValue<int32_t>(ServerHandle);
        session.WriteRequestValue<int32_t>(int32_t(stream.size()));
        WriteRequestField(stream.data(), int32_t(stream.size()));
        // The server's copy of the tree is always its own.
        session.WriteRequestValue<uint8_t>(1);
    }
    session.WriteRequestValue<uint8_t>(filter.AfterOthers ? 1 : 0);
    session.WriteRequestValue<uint8_t>(filter.UseCostRules ? 1 : 0);
    if (version >= ServerVersion311) session.WriteRequestValue<uint8_t>(filter.EstimateCosts ? 1 : 0);
    FinishRequest();
    SendAndWait();
    CheckReplyError();
    filter.ServerHandle = session.ReadReplyValue<int32_t>();
    filter.OptimizeLevel = filter.IsCallback ? 0 : session.ReadReplyValue<uint8_t>();
}

void TDataCursor::SendFilterRequest(uint16_t code, int32_t filterHandle) {
    BeginPositionRequest(code);
    RemoteSession().WriteRequestValue<int32_t>(filterHandle);
    SendPositionRequest();
    ReadCursorState();
}

}  // namespace varnok3
