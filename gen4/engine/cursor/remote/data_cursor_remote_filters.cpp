// Filters of a remote cursor: the server evaluates them on its own copy of
// the table and answers callback filters through the client.
//
// The client keeps a `TFilter` per server filter, holding the server's number
// in `RemoteHandle`; an expression filter also keeps its prepared tree, whose
// stream form the server received, and the level the server answered. The
// records of a callback filter are tested here, one callback message per
// record, by the cursor's reply loop (data_cursor_remote.cpp).
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/remote/data_cursor_remote.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/support/expr_stream.h"

namespace varnok4 {

namespace {

// Servers below this version read one obsolete byte in the add requests.
constexpr int64_t FilterSpareByteServerVersion = 41100;
// Servers from this version send the evaluation time of an activation.
constexpr int64_t FilterTimeServerVersion = 40600;

// The stream form of `tree` for a server of `version`: servers up to 4.05
// number node classes the old way, which a converted copy carries (the
// filter's own tree keeps its classes).
std::vector<uint8_t> FilterStream(TExpToken* tree, int64_t version) {
    std::vector<uint8_t> stream;
    WriteExpression(tree, stream);
    if (!PeerUsesOldStreamClasses(int32_t(version))) return stream;
    TExpToken* read = nullptr;
    ReadExpression(stream, read);
    TExpressionPtr copy(read);
    EncodeStreamClasses(copy.get());
    WriteExpression(copy.get(), stream);
    return stream;
}

}  // namespace

void TDataCursor::RemoteAddFilter(TFilter& filter, bool ownsTree, bool costed) {
    const bool expression = !filter.IsCallback;
    TCursorRequest request(*this, expression ? REQUEST_ADDEXPRFILTER : REQUEST_ADDCALLBACKFILTER);
    const int64_t version = GetSession().GetServerVersion();
    if (expression) {
        const std::vector<uint8_t> stream = FilterStream(filter.Tree, version);
        WriteI32Field(request, int32_t(stream.size()));
        request.WriteField(stream);
        WriteBoolField(request, ownsTree);
    }
    WriteBoolField(request, filter.EvaluateAfterOthers);
    if (version < FilterSpareByteServerVersion) WriteU8Field(request, 0);
    WriteBoolField(request, costed);
    request.Run();
    filter.RemoteHandle = ReadI32Field(request);
    if (!expression) return;
    const uint8_t level = ReadU8Field(request);
    if (level > olOptimized) request.RaiseMalformed();
    filter.OptimizationLevel = level;
}

void TDataCursor::RemoteFilterRequest(uint16_t code, const TFilter* filter) {
    TCursorRequest request(*this, code, true);
    WriteI32Field(request, filter != nullptr ? filter->RemoteHandle : 0);
    request.Run();
    if (code == REQUEST_ACTIVATEFILTER) {
        FilterTime = GetSession().GetServerVersion() >= FilterTimeServerVersion ? ReadDoubleField(request) : 0;
    }
    request.ReadState();
}

}  // namespace varnok4
