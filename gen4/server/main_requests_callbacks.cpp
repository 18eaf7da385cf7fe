// The callback messages a running operation sends its client: the routines the
// server installs on a cursor or a backup with the connection thread as their
// context. The engine calls them from inside the operation, in that thread.
#include <algorithm>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/server/main_thread.h"

namespace varnok4 {

void TServerThread::ProgressCallback(void* context, uint16_t percent) {
    TCallbackMessage message;
    message.Kind = cbProgress;
    message.Percent = percent;
    static_cast<TServerThread*>(context)->Callback(message);
}

void TServerThread::QueryProgressCallback(void* context, uint16_t percent, bool& abort) {
    TCallbackMessage message;
    message.Kind = cbQueryProgress;
    message.Percent = percent;
    message.Abort = abort;
    // Without an answer the value stays; a connection that is ending aborts.
    abort = static_cast<TServerThread*>(context)->Callback(message).Abort;
}

void TServerThread::SteppedProgressCallback(void* context, const std::string& text, uint16_t percent) {
    TCallbackMessage message;
    message.Kind = cbSteppedProgress;
    message.Text = text;
    message.Percent = percent;
    static_cast<TServerThread*>(context)->Callback(message);
}

void TServerThread::LogCallback(void* context, const std::string& text) {
    TCallbackMessage message;
    message.Kind = cbLog;
    message.Text = text;
    static_cast<TServerThread*>(context)->Callback(message);
}

void TServerThread::DataLostCallback(void* context, TDataLossCause cause, const std::string& contextInfo,
                                     bool& continueOperation, bool& stopAsking) {
    TCallbackMessage message;
    message.Kind = cbDataLost;
    message.Cause = cause;
    message.Text = contextInfo;
    message.Continue = continueOperation;
    message.StopAsking = stopAsking;
    // No answer (a lost connection, a time-out, a bad message) stops the
    // operation: losing records needs the client's consent.
    const TCallbackAnswer answer = static_cast<TServerThread*>(context)->Callback(message);
    continueOperation = answer.Continue;
    stopAsking = answer.StopAsking;
}

void TServerThread::RecordErrorCallback(void* context, int32_t recordSize, const uint8_t* streamRecord,
                                        const uint8_t* currentRecord, int32_t position, TStreamUpdateKind kind,
                                        bool retry, const std::exception& error, int32_t& answer) {
    auto* thread = static_cast<TServerThread*>(context);
    const size_t size = size_t(std::max(recordSize, 0));
    TCallbackMessage message;
    message.Kind = cbRecordError;
    message.Record.assign(streamRecord, streamRecord + size);
    message.OtherRecord.assign(currentRecord, currentRecord + size);
    message.RecordNumber = position;
    message.UpdateType = kind;
    message.Retrying = retry;
    uint16_t code = 0;
    message.Error = thread->ErrorBodyOf(error, code);
    // No answer fails the load: the failed record is the client's to decide on.
    answer = thread->Callback(message).Action;
}

void TServerThread::SetCursorCallback(TDataCursor& cursor, TServerCallbackKind kind, bool wanted,
                                      bool removeUnwanted) {
    if (!wanted && !removeUnwanted) return;
    void* context = wanted ? this : nullptr;
    switch (kind) {
        case cbProgress: cursor.SetProgressCallback(context, wanted ? &ProgressCallback : nullptr); break;
        case cbSteppedProgress:
            cursor.SetSteppedProgressCallback(context, wanted ? &SteppedProgressCallback : nullptr);
            break;
        case cbLog: cursor.SetLogCallback(context, wanted ? &LogCallback : nullptr); break;
        case cbDataLost: cursor.SetDataLostCallback(context, wanted ? &DataLostCallback : nullptr); break;
        case cbRecordError: cursor.SetRecordErrorCallback(context, wanted ? &RecordErrorCallback : nullptr); break;
        default: break;
    }
}

}  // namespace varnok4
