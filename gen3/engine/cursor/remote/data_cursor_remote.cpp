// The remote half of the table cursor: each operation of a cursor of a remote
// session becomes one request to the database server, whose cursor twin
// (`ServerHandle`) does the work; this cursor mirrors its state from the replies.
//
// While the server works on a request it may call back (passwords, callback
// filters, progress, data lost); `WaitForReply` serves those callbacks until
// the reply that carries the request's own result.
#include <algorithm>
#include <cstring>
#include <vector>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/filters/filter.h"
#include "gen3/engine/cursor/remote/remote_callbacks.h"
#include "gen3/engine/formats/data_file_format.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/support/engine_error_codes.h"
#include "gen3/support/support_routines.h"
#include "gen4/support/memory.h"

namespace varnok3 {

namespace {

// Server callback kinds of a cursor request.
enum TServerCallbackKind : uint16_t {
    cbPassword = 0,
    cbFilter = 1,
    cbVerifyProgress = 2,
    cbVerifyLog = 3,
    cbIndexProgress = 4,
    cbCopyProgress = 5,
    cbOptimizeProgress = 6,
    cbRestructureProgress = 7,
    cbDataLost = 8,
    cbUpgradeProgress = 9,
    cbUpgradeLog = 10,
    cbImportProgress = 15,
    cbExportProgress = 16,
};

// Requests that neither move nor re-read the cursor: their headers are not kept.
bool KeepsLastRequest(uint16_t code) {
    return !(code == 17 || code == 31 || code == 32 || code == 38 || code == 39 || (code >= 41 && code <= 45) ||
             (code >= 61 && code <= 70) || code == 75 || (code >= 83 && code <= 85) || code == 120);
}

}  // namespace

bool TDataCursor::IsRemote() const { return Directory != nullptr && Directory->IsRemote(); }

// ---- Request steps ----------------------------------------------------------------------------

TDataSession& TDataCursor::RemoteSession() const {
    if (Directory == nullptr) RaiseEngineError(VARNOK_NOTINITIALIZED);
    return Directory->Session();
}

void TDataCursor::EnsureConnected() { RemoteSession().EnsureConnected(); }
void TDataCursor::SetRequestCode(uint16_t code) { RemoteSession().SetRequestCode(code); }
void TDataCursor::BeginRequest() { RemoteSession().BeginRequest(); }
void TDataCursor::WriteRequestField(const void* data, int32_t length) {
    RemoteSession().WriteRequestField(data, length);
}
void TDataCursor::FinishRequest() { RemoteSession().FinishRequest(); }
uint16_t TDataCursor::GetReplyCode() const { return RemoteSession().GetReplyCode(); }
void TDataCursor::CheckReplyError() { RemoteSession().CheckReplyError(); }
int32_t TDataCursor::ReadReplyField(void* buffer, int32_t capacity) {
    return RemoteSession().ReadReplyField(buffer, capacity);
}

int64_t TDataCursor::GetServerVersion() const {
    return IsRemote() ? Directory->Session().GetServerVersion() : 0;
}

uint16_t TDataCursor::LastRequestCode() const { return uint16_t(GetInt16(LastRequestHeader.data() + 4)); }

void TDataCursor::SendRequest() {
    TDataSession& session = RemoteSession();
    session.SendRequest();
    if (KeepsLastRequest(session.GetRequestCode()))
        std::memcpy(LastRequestHeader.data(), session.GetRequestBuffer(), LastRequestHeader.size());
}

void TDataCursor::SendAndWait() {
    TDataSession& session = RemoteSession();
    // The header is final once the request is finished; a resent request is the same.
    if (KeepsLastRequest(session.GetRequestCode()))
        std::memcpy(LastRequestHeader.data(), session.GetRequestBuffer(), LastRequestHeader.size());
    session.SendAndWait([this] { WaitForReply(); });
}

namespace {

// The answer to a callback of `kind` that could not be served: the password is
// not tried again, the record does not pass, the operation does not go on.
// Kinds that ask for no answer get none.
TCallbackAnswer RefusalOf(uint16_t kind) {
    switch (kind) {
        case cbPassword:
        case cbFilter:
            return {0};
        case cbDataLost:
            return {0, 0};
        default:
            return {};
    }
}

}  // namespace

uint16_t TDataCursor::WaitForReply() {
    return WaitForRemoteReply(RemoteSession(), [this](uint16_t kind) { return ServeCallback(kind); }, RefusalOf);
}

std::vector<uint8_t> TDataCursor::ServeCallback(uint16_t kind) {
    TDataSession& session = RemoteSession();
    switch (kind) {
        case cbPassword:
            return {uint8_t(DoPassword() ? 1 : 0)};
        case cbFilter: {
            TFilter* filter = nullptr;
            for (TFilter* candidate : Filters)
                if (candidate->IsCallback) {
                    filter = candidate;
                    break;
                }
            if (filter == nullptr || !filter->Callback) return {0};
            // The image must be the record this cursor describes.
            std::vector<uint8_t> image(size_t(std::max(GetRecordSize(), 0)));
            if (session.ReadReplyField(image.data(), int32_t(image.size())) != int32_t(image.size()))
                RaiseEngineError(VARNOK_UNCOMPRESS);
            const int32_t number = session.ReadReplyValue<int32_t>();
            return {uint8_t(filter->Callback(filter->CallbackOwner, *this, image.data(), number) ? 1 : 0)};
        }
        case cbRestructureProgress:
            DoRestructureProgress(session.ReadReplyValue<uint16_t>());
            return {};
        case cbDataLost: {
            const uint8_t cause = session.ReadReplyValue<uint8_t>();
            const std::string context = session.ReadReplyText();
            bool continueOperation = session.ReadReplyValue<uint8_t>() != 0;
            bool stopAsking = session.ReadReplyValue<uint8_t>() != 0;
            DoDataLost(cause, context, continueOperation, stopAsking);
            return {uint8_t(continueOperation ? 1 : 0), uint8_t(stopAsking ? 1 : 0)};
        }
        // The progress and log hooks of verification, repair, upgrade, index
        // building, copying, optimizing, import and export have no setter: their
        // fields are read and nothing is answered.
        case cbVerifyProgress:
        case cbUpgradeProgress:
            session.ReadReplyText();
            session.ReadReplyValue<uint16_t>();
            return {};
        case cbVerifyLog:
        case cbUpgradeLog:
            session.ReadReplyText();
            return {};
        case cbIndexProgress:
        case cbCopyProgress:
        case cbOptimizeProgress:
        case cbImportProgress:
        case cbExportProgress:
            session.ReadReplyValue<uint16_t>();
            return {};
        default:
            return {};  // a kind this client does not know is passed over
    }
}

// ---- The block buffer -------------------------------------------------------------------------

void TDataCursor::ReadRecordBlockReply() {
    TDataSession& session = RemoteSession();
    const int32_t length = session.GetReplyLength();
    if (size_t(length) > BlockBuffer.size())
        BlockBuffer.resize(size_t(varnok4::RoundUpToMultiple(length, RemoteBufferGranule)));
    std::memcpy(BlockBuffer.data(), session.GetReplyBuffer(), size_t(length));
    BlockLength = GetInt32(BlockBuffer.data());
    BlockPos = MessageHeaderSize;
}

int32_t TDataCursor::ReadBlockField(void* buffer, int32_t capacity) {
    const int32_t length =
        ReadMessageField(BlockBuffer.data(), BlockLength, BlockPos, static_cast<uint8_t*>(buffer), capacity);
    if (length < 0) RaiseEngineError(VARNOK_UNCOMPRESS);
    return length;
}

int32_t TDataCursor::SkipBlockField() {
    const int32_t length = ReadMessageField(BlockBuffer.data(), BlockLength, BlockPos, nullptr, INT32_MAX);
    if (length < 0) RaiseEngineError(VARNOK_UNCOMPRESS);
    return length;
}

// ---- Cursor state -----------------------------------------------------------------------------

void TDataCursor::ReadCursorStateFrom(const std::function<int32_t(void*, int32_t)>& readField, bool fromBlock) {
    const auto exact = [&](void* into, int32_t size) {
        if (readField(into, size) != size) RaiseEngineError(VARNOK_UNCOMPRESS);
    };
    int32_t ordinal = 0, physical = 0, count = 0;
    exact(&ordinal, 4);
    exact(&physical, 4);
    exact(&count, 4);
    if (fromBlock)
        Table->ReadRemoteCountersFromBlock(readField);
    else
        Table->ReadRemoteCounters();
    TKeyBuffer key{};
    readField(key.data(), int32_t(key.size()));
    uint8_t bof = 0, eof = 0;
    exact(&bof, 1);
    exact(&eof, 1);
    Ordinal = ordinal;
    PhysicalRecNo = physical;
    RemoteRecordCount = count;
    RemoteKey = key;
    Bof = bof != 0;
    Eof = eof != 0;
}

void TDataCursor::ReadCursorState() {
    ReadCursorStateFrom([this](void* buffer, int32_t capacity) { return ReadReplyField(buffer, capacity); }, false);
}

void TDataCursor::ReadCursorStateFromBlock() {
    ReadCursorStateFrom([this](void* buffer, int32_t capacity) { return ReadBlockField(buffer, capacity); }, true);
}

// ---- Life cycle -------------------------------------------------------------------------------

void TDataCursor::CreateRemote(bool attachOnly) {
    if (attachOnly) return;
    EnsureConnected();
    SetRequestCode(REQUEST_CREATECURSOR);
    BeginRequest();
    RemoteSession().WriteRequestValue<uint32_t>(Directory->ServerHandle());
    FinishRequest();
    SendAndWait();
    CheckReplyError();
    ServerHandle = RemoteSession().ReadReplyValue<int32_t>();
}

void TDataCursor::SendQuietly(uint16_t code) noexcept {
    try {
        EnsureConnected();
        SetRequestCode(code);
        BeginRequest();
        RemoteSession().WriteRequestValue<int32_t>(ServerHandle);
        FinishRequest();
        SendAndWait();
        CheckReplyError();
    } catch (...) {
        // The cursor is closed or freed here whatever the server answered.
    }
}

void TDataCursor::DestroyRemote() {
    if (!QueryResult) SendQuietly(REQUEST_FREECURSOR);
}

void TDataCursor::CloseRemote() {
    if (!QueryResult) SendQuietly(REQUEST_CLOSECURSOR);
}

void TDataCursor::OpenRemote(bool attach) {
    TDataSession& session = RemoteSession();
    if (!attach) {
        EnsureConnected();
        SetRequestCode(REQUEST_OPENCURSOR);
        BeginRequest();
        session.WriteRequestValue<int32_t>(ServerHandle);
        session.WriteRequestText(TableName);
        session.WriteRequestValue<uint8_t>(Exclusive ? 1 : 0);
        session.WriteRequestValue<uint8_t>(ReadOnly ? 1 : 0);
        session.WriteRequestValue<uint8_t>(InMemory ? 1 : 0);
        FinishRequest();
        SendAndWait();
        CheckReplyError();
    }
    // The table's state travels when the server thinks this client has not got
    // it yet: for the first of its openers.
    const int64_t version = session.GetServerVersion();
    bool withState = true;
    if (version >= ServerVersion306)
        withState = QueryResult != SourceCursor || Table->OrdinaryUserCount() == 1;
    else if (version >= ServerVersion305)
        withState = Table->UserCount() == 1;
    if (withState) Table->ReadRemoteState();
    ReadOnlyMedia = Table->IsReadOnlyMedia();
    if (Table->IsReadOnly() || ReadOnlyMedia) ReadOnly = true;
    ReadCursorState();
    const uint8_t index = session.ReadReplyValue<uint8_t>();
    LanguageId = Table->DataFile().GetLanguageId();
    SortId = Table->DataFile().GetSortId();
    LoadFieldDescriptors();
    Filtered = false;
    RangeActive = false;
    SetIndexNumber(index);
    if (IsNaturalOrder()) Filtered = true;
}

std::unique_ptr<TDataCursor> TDataCursor::CloneRemote() {
    auto clone = std::make_unique<TDataCursor>(*Directory, true);
    WritePositionRequest(REQUEST_CLONECURSOR);
    clone->ServerHandle = RemoteSession().ReadReplyValue<int32_t>();
    CopyOptionsToClone(*clone);
    // The rest of the same reply is the clone's open reply; a failure frees it.
    clone->OpenCursor(true);
    // The open gave the clone the table's fields; it takes this cursor's list,
    // calculated fields included, as a local clone does.
    std::vector<TFieldDescriptor> fields;
    for (int32_t n = 1; n <= GetFieldCount(); ++n) fields.push_back(FieldList.GetFieldDescriptor(n));
    clone->SetFieldDescriptors(fields, {CalcExpressions.begin(), CalcExpressions.end()});
    // The server's clone keeps the range; its filters are the server's alone,
    // so the clone's own list is built as a local clone builds it: the
    // server's copies are dropped and each filter is added (and activated)
    // again, which gives this side their handles and levels.
    clone->RangeActive = RangeActive;
    if (!Filters.empty()) {
        clone->SendFilterRequest(REQUEST_DROPFILTER, 0);
        CopyFiltersTo(*clone);
    }
    return clone;
}

void TDataCursor::WritePositionRequest(uint16_t code) {
    BeginPositionRequest(code);
    SendPositionRequest();
}

void TDataCursor::RefreshRemote() {
    WritePositionRequest(REQUEST_REFRESH);
    ReadCursorState();
}

void TDataCursor::SendSuppressAutoInc() {
    EnsureConnected();
    SetRequestCode(REQUEST_SUPPRESSAUTOINC);
    BeginRequest();
    RemoteSession().WriteRequestValue<int32_t>(ServerHandle);
    RemoteSession().WriteRequestValue<uint8_t>(SuppressAutoInc ? 1 : 0);
    FinishRequest();
    SendAndWait();
    CheckReplyError();
}

}  // namespace varnok3
