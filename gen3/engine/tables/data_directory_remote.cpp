// The requests of a remote database: table existence and transactions, and the
// session's request steps for the requests other layers send about it.
#include "gen3/engine/tables/data_directory.h"
#include "gen3/engine/tables/data_session.h"

namespace varnok3 {

// Carries the requests of one remote database through the session that owns it. The one-line
// methods pass each request step on to Owner, which holds the connection and both message buffers,
// so one request must be finished before another begins. The larger methods run the whole sequence
// and name the database to the server by ServerHandleValue.
void TDataDirectory::EnsureConnected() { Owner.EnsureConnected(); }
void TDataDirectory::SetRequestCode(uint16_t code) { Owner.SetRequestCode(code); }
void TDataDirectory::BeginRequest() { Owner.BeginRequest(); }
void TDataDirectory::WriteRequestField(const void* data, int32_t length) { Owner.WriteRequestField(data, length); }
void TDataDirectory::FinishRequest() { Owner.FinishRequest(); }
void TDataDirectory::SendAndWait() { Owner.SendAndWait(); }
void TDataDirectory::CheckReplyError() { Owner.CheckReplyError(); }
int32_t TDataDirectory::ReadReplyField(void* buffer, int32_t capacity) {
    return Owner.ReadReplyField(buffer, capacity);
}

bool TDataDirectory::RemoteTableExists(const std::string& name, bool inMemory) {
    Owner.EnsureConnected();
    Owner.SetRequestCode(REQUEST_TABLEEXISTS);
    Owner.BeginRequest();
    Owner.WriteRequestValue<uint32_t>(ServerHandleValue);
    Owner.WriteRequestText(name);
    Owner.WriteRequestValue<uint8_t>(inMemory ? 1 : 0);
    Owner.FinishRequest();
    Owner.SendAndWait();
    // Must come before the answer is read: an error reply carries context texts where the answer
    // byte would be.
    Owner.CheckReplyError();
    return Owner.ReadReplyValue<uint8_t>() != 0;
}

void TDataDirectory::SendTransactionRequest(uint16_t code, bool end, bool forceFlush) {
    Owner.EnsureConnected();
    Owner.SetRequestCode(code);
    Owner.BeginRequest();
    Owner.WriteRequestValue<uint32_t>(ServerHandleValue);
    // Only a commit carries the two flags; for other codes the handle is the whole payload, and
    // end and forceFlush are ignored.
    if (code == REQUEST_COMMITTXN) {
        Owner.WriteRequestValue<uint8_t>(end ? 1 : 0);
        Owner.WriteRequestValue<uint8_t>(forceFlush ? 1 : 0);
    }
    Owner.FinishRequest();
    Owner.SendAndWait();
    Owner.CheckReplyError();
}

}  // namespace varnok3
