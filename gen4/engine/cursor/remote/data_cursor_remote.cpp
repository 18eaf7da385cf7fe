// The remote half of the cursor: the request pattern, creation and freeing,
// open and close, the cursor state, refresh and the table size.
#include "gen4/engine/cursor/remote/data_cursor_remote.h"

#include <algorithm>
#include <cstring>

#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/engine/cursor/remote/session_exchange.h"
#include "gen4/engine/tables/data_table.h"

namespace varnok4 {

TRemoteCursorState::TRemoteCursorState() = default;
TRemoteCursorState::~TRemoteCursorState() = default;

namespace {

// The message header in front of a reply's fields.
constexpr uint32_t ReplyHeaderSize = 27;

// Requests that leave the cursor where it stands: they keep the read-ahead of
// the last move valid.
bool RequestMovesCursor(uint16_t code) {
    switch (code) {
    case REQUEST_FLUSHBUFFERS:
    case REQUEST_FLUSHOSBUFFERS:
    case REQUEST_UNLOCKTABLE:
    case REQUEST_UNLOCKRECORD:
    case REQUEST_LOCKSEMAPHORE:
    case REQUEST_UNLOCKSEMAPHORE:
    case REQUEST_GETDATAHEADER:
    case REQUEST_OPENBLOB:
    case REQUEST_FREEBLOB:
    case REQUEST_FREEALLBLOBS:
    case REQUEST_GETBLOB:
    case REQUEST_PUTBLOB:
    case REQUEST_TRUNCATEBLOB:
    case REQUEST_GETBLOBSIZE:
    case REQUEST_TEXTINDEXPARAMS:
    case REQUEST_ADDEXPRFILTER:
    case REQUEST_ADDCALLBACKFILTER:
    case REQUEST_CALLBACKRESPONSE:
        return false;
    default:
        return true;
    }
}

// The cursor's exchange: its own reply loop hands the server's callbacks to the
// cursor while the request runs, and answers those that wait for an answer.
class TCursorExchange final : public TSessionExchange {
public:
    TCursorExchange(TDataCursor& cursor, TDataSession& session, bool onceOnly)
        : TSessionExchange(session), Cursor(cursor), OnceOnly(onceOnly) {}
    bool MayBeResent(bool sendFailed) const override {
        return sendFailed || (!OnceOnly && TRequestExchange::MayBeResent(false));
    }
    void Wait() override {
        for (;;) {
            uint16_t kind = 0;
            Session.WaitForReply(kind);
            if (Session.GetReplyCode() != VARNOK_REMOTECALLBACK || !Serve(kind)) return;
        }
    }

private:
    // Serves one callback; false for a kind that ends the wait (its 11284 is
    // then raised as the reply's error).
    bool Serve(uint16_t kind);
    void FilterRecord();
    void DataLost();
    void RecordError();

    TDataCursor& Cursor;
    bool OnceOnly;
};

// A reader over the session's reply for the callback fields.
class TReplyReader final : public TWireFieldReader {
public:
    explicit TReplyReader(TDataSession& session) : Session(session) {}
    uint32_t ReadField(std::span<uint8_t> destination) override { return Session.ReadReplyField(destination); }
    uint32_t Remaining() const override { return uint32_t(Session.GetReplyBuffer().size()); }
    [[noreturn]] void RaiseMalformed() override {
        Session.Engine().RaiseEngineError(VARNOK_UNCOMPRESS, {.RemoteAddress = Session.GetServerAddress()});
    }

private:
    TDataSession& Session;
};

// The action byte that skips a failed record.
constexpr uint8_t RecordErrorSkip = 3;

// Longest step, log or context text a callback carries.
constexpr size_t MaxCallbackText = 4096;

bool TCursorExchange::Serve(uint16_t kind) {
    TReplyReader reply(Session);
    switch (kind) {
    case cbProgress:
        Cursor.DoProgress(ReadU16Field(reply));
        return true;
    case cbSteppedProgress: {
        const std::string step = ReadTextField(reply, MaxCallbackText);
        Cursor.DoSteppedProgress(step, ReadU16Field(reply));
        return true;
    }
    case cbLog:
        Cursor.DoLogMessage(ReadTextField(reply, MaxCallbackText));
        return true;
    case cbFilterRecord:
        FilterRecord();
        return true;
    case cbDataLost:
        DataLost();
        return true;
    case cbRecordError:
        RecordError();
        return true;
    default:
        return false;
    }
}

void TCursorExchange::FilterRecord() {
    TReplyReader reply(Session);
    std::vector<uint8_t> record(size_t(Cursor.GetRecordSize()));
    ReadExactField(reply, record);
    const int32_t number = ReadI32Field(reply);
    Session.AnswerCallback(cbFilterRecord, [&] {
        // The first callback filter decides; a cursor without one rejects.
        for (const auto& filter : Cursor.GetFilters()) {
            if (!filter->IsCallback || filter->Callback == nullptr) continue;
            return TCallbackAnswer{.Accept = filter->Callback(filter->CallbackData, int32_t(record.size()),
                                                               record.data(), number)};
        }
        return TCallbackAnswer{};
    });
}

void TCursorExchange::DataLost() {
    TReplyReader reply(Session);
    const uint8_t cause = ReadU8Field(reply);
    if (cause > dlFieldConversion) reply.RaiseMalformed();
    const std::string context = ReadTextField(reply, MaxCallbackText);
    // The server's current values; the cursor's callback starts from its own.
    ReadBoolField(reply);
    ReadBoolField(reply);
    Session.AnswerCallback(cbDataLost, [&] {
        TCallbackAnswer answer;
        Cursor.DoDataLost(TDataLossCause(cause), context, answer.Continue, answer.StopAsking);
        return answer;
    });
}

void TCursorExchange::RecordError() {
    TReplyReader reply(Session);
    const size_t recordSize = size_t(Cursor.GetRecordSize());
    std::vector<uint8_t> record(recordSize), current(recordSize);
    ReadExactField(reply, record);
    ReadExactField(reply, current);
    const int32_t position = ReadI32Field(reply);
    const uint8_t kind = ReadU8Field(reply);
    if (kind > sukDelete) reply.RaiseMalformed();
    const bool retrying = Session.GetServerVersion() >= RecordErrorRetryingVersion && ReadBoolField(reply);
    // The error body that follows, raised, is the exception the callback sees.
    std::exception_ptr error;
    try {
        Session.RaiseReplyError();
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    Session.AnswerCallback(cbRecordError, [&] {
        int32_t action = raFail;
        const THook<TRecordErrorRoutine>& hook = Cursor.RecordErrorCallback;
        if (hook.Installed()) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& failure) {
                hook.Routine(hook.Context, int32_t(recordSize), record.data(), current.data(), position,
                             TStreamUpdateKind(kind), retrying, failure, action);
            }
        }
        // Any answer but the three known ones skips the record, also one
        // that a byte cannot hold.
        const bool known = action == raFail || action == raAbort || action == raRetry;
        return TCallbackAnswer{.Action = uint8_t(known ? action : RecordErrorSkip)};
    });
}

}  // namespace

// ---- The request ------------------------------------------------------------------

TCursorRequest::TCursorRequest(TDataCursor& cursor, uint16_t code, uint32_t handle, bool withPosition)
    : Cursor(cursor), Session(cursor.GetSession()), Scope(Session) {
    Session.EnsureConnected();
    Session.SetRequestCode(code);
    Session.BeginRequest();
    WriteU32Field(*this, handle);
    if (withPosition) {
        WriteClientPosition(*this, {cursor.CurrentKey.data(), size_t(cursor.GetBookmarkSize())},
                            cursor.Position.Bof, cursor.Position.Eof);
    }
}

TCursorRequest::TCursorRequest(TDataCursor& cursor, uint16_t code, bool withPosition)
    : TCursorRequest(cursor, code, cursor.Remote.ServerHandle, withPosition) {}

TCursorRequest::TCursorRequest(TDataCursor& cursor, TReplyInHand)
    : Cursor(cursor), Session(cursor.GetSession()), Scope(Session) {}

void TCursorRequest::WriteField(std::span<const uint8_t> bytes) { Session.WriteRequestField(bytes); }

uint32_t TCursorRequest::ReadField(std::span<uint8_t> destination) {
    const uint32_t length = Session.ReadReplyField(destination);
    Consumed += WireFieldPrefixSize + length;
    return length;
}

uint32_t TCursorRequest::Remaining() const {
    const size_t size = Session.GetReplyBuffer().size();
    const size_t used = size_t(ReplyHeaderSize) + Consumed;
    return size > used ? uint32_t(size - used) : 0;
}

void TCursorRequest::RaiseMalformed() {
    Session.Engine().RaiseEngineError(VARNOK_UNCOMPRESS, {.RemoteAddress = Session.GetServerAddress()});
}

void TCursorRequest::Run() {
    Session.FinishRequest();
    const uint16_t code = Session.GetRequestCode();
    if (RequestMovesCursor(code)) {
        Cursor.Remote.LastRequestCode = code;
        Cursor.Remote.DropReadAhead();
    }
    TCursorExchange exchange(Cursor, Session, OnceOnly);
    RunRequestExchange(exchange);
    Session.CheckReplyError();
}

void TCursorRequest::ReadState() {
    TWireCursorState state;
    ReadCursorState(*this, uint32_t(Cursor.GetBookmarkSize()), state);
    Cursor.ApplyRemoteState(state);
}

int64_t TCursorRequest::ReadI64() {
    uint8_t bytes[8];
    ReadExactField(*this, bytes);
    return int64_t(GetUInt64LE(bytes));
}

// ---- The cursor -------------------------------------------------------------------

void TDataCursor::ApplyRemoteState(const TWireCursorState& state) {
    Position.Ordinal = state.RecNo;
    Position.PhysicalRecNo = state.PhysicalRecNo;
    Position.RemoteRecordCount = state.RecordCount;
    if (Table != nullptr)
        Table->SetRemoteCounters(state.PhysicalRecordCount, state.LastAutoIncValue, state.LastUpdated,
                                 state.TableRecordCount);
    const size_t size = std::min(state.Key.size(), CurrentKey.size());
    std::memcpy(CurrentKey.data(), state.Key.data(), size);
    Position.Bof = state.Bof;
    Position.Eof = state.Eof;
}

void TDataCursor::ResetRemoteResult(const TWireCursorState& state, bool canned) {
    // The reply is the session's last: nothing below sends a request.
    const uint64_t requests = GetSession().RequestsBegun();
    Remote.AtExecutedBegin = false;
    FreeAllBlobs(true, true);
    FreeFilters();
    UpdateFilterState();
    Remote.DropReadAhead();
    Remote.LastRequestCode = 0;
    ApplyRemoteState(state);
    if (!canned || LiveResult || !Exclusive || !Remote.StatementResult || !state.Bof) return;
    if (!Remote.ExecutedBegin) Remote.ExecutedBegin = std::make_unique<TWireCursorState>();
    *Remote.ExecutedBegin = state;
    Remote.ExecutedBeginRequests = requests;
    Remote.AtExecutedBegin = true;
}

void TDataCursor::RemoteCreate() {
    TCursorRequest request(*this, REQUEST_CREATECURSOR, Directory.GetRemoteHandle(), false);
    request.Run();
    Remote.ServerHandle = ReadU32Field(request);
}

void TDataCursor::RemoteFree() noexcept {
    try {
        TCursorRequest request(*this, REQUEST_FREECURSOR);
        request.Run();
    } catch (const std::exception&) {
        // Freeing the server's cursor is best effort: a lost server has freed it.
    }
    Remote.ServerHandle = 0;
}

void TDataCursor::RemoteOpen(bool attachOnly) {
    // The table is taken (`OpenCursor`); the reply fills it and the cursor.
    try {
        TWireCursorState state;
        uint8_t indexNumber = WireNaturalOrderIndex;
        auto readReply = [&](TCursorRequest& reply) {
            const TWireOpenReplyLead lead = ReadOpenReplyLead(reply);
            std::optional<int32_t> recNo;
            if (lead.HeaderBlock) {
                Table->ReadRemoteHeaders(lead.ReadOnly != 0);
            } else {
                recNo = lead.RecNo;
            }
            ReadOpenCursorState(reply, uint32_t(MaxKeyBufferSize), state, recNo);
            indexNumber = ReadU8Field(reply);
        };
        if (attachOnly) {
            // The reply in hand opened the cursor on the server; the caller holds
            // the request lock.
            TCursorRequest reply(*this, TCursorRequest::TReplyInHand{});
            readReply(reply);
        } else {
            TCursorRequest request(*this, REQUEST_OPENCURSOR);
            WriteTextField(request, TableName);
            WriteBoolField(request, Exclusive);
            WriteBoolField(request, ReadOnly);
            request.Run();
            readReply(request);
        }
        TakeOpenedTable();
        Position.Filtered = false;
        Position.RangeActive = false;
        const int32_t index = indexNumber;
        if (index != NaturalOrderIndex && (index >= IndexSlotCount || Table->GetIndexDescriptor(index).KeySize() <= 0))
            GetSession().Engine().RaiseEngineError(VARNOK_UNCOMPRESS,
                                                   {.RemoteAddress = GetSession().GetServerAddress()});
        SetIndexNumber(index);
        if (state.Key.size() != size_t(GetBookmarkSize()))
            GetSession().Engine().RaiseEngineError(VARNOK_UNCOMPRESS,
                                                   {.RemoteAddress = GetSession().GetServerAddress()});
        ApplyRemoteState(state);
    } catch (...) {
        try {
            CloseCursor(true);
        } catch (const std::exception&) {
            // The open's own failure is the one to report.
        }
        throw;
    }
}

void TDataCursor::RemoteClose() noexcept {
    try {
        TCursorRequest request(*this, REQUEST_CLOSECURSOR);
        request.Run();
    } catch (const std::exception&) {
        // A close never fails for its request: the cursor closes anyway.
    }
    Remote.DropReadAhead();
}

void TDataCursor::RemoteRefresh() {
    TCursorRequest request(*this, REQUEST_REFRESH, true);
    request.Run();
    request.ReadState();
}

int64_t TDataCursor::RemoteTableSize() {
    TCursorRequest request(*this, REQUEST_TABLESIZE);
    request.Run();
    return request.ReadI64();
}

void TDataCursor::RemotePositionRequest(uint16_t code, bool withPosition) {
    TCursorRequest request(*this, code, withPosition);
    request.Run();
    request.ReadState();
}

}  // namespace varnok4
