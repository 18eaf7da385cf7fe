// Raising engine errors, the error context and the error messages.
#include "gen4/engine/core/engine_errors.h"

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/support/os.h"

namespace varnok4 {

namespace {

// Pending errors of the calling thread: set by a failing call, consumed by the
// thread's next engine error. Threads never see each other's failures.
thread_local uint32_t PendingOsErrorCode = 0;
thread_local uint32_t PendingOsErrorRaw = 0;
thread_local uint32_t PendingSocketErrorCode = 0;

// Indexed directly by the table format version byte, so the order is fixed: byte 0 reads "1.00"
// and byte 4 reads "2.00".
const char* const TableVersionTexts[] = {"1.00", "1.02", "1.04", "1.08", "2.00", "3.00", "4.00"};
// Must match the number of texts above, because it is the sole bound check before the array is
// indexed.
constexpr uint8_t TableVersionCount = 7;

std::string CutName(const std::string& name) { return name.substr(0, MaxErrorNameLength); }

// Returns a reference into `context`, so the result lives only as long as that context does. The
// default branch takes number fields as well as `efEventName`, so a row's field has to agree with
// its placeholder: "%s" paired with `efLine` would print the event name.
const std::string& TextField(const TErrorContext& context, TErrorField field) {
    switch (field) {
        case efRemoteAddress: return context.RemoteAddress;
        case efUserName: return context.UserName;
        case efDatabaseName: return context.DatabaseName;
        case efTableName: return context.TableName;
        case efFieldName: return context.FieldName;
        case efIndexName: return context.IndexName;
        case efMessageText: return context.MessageText;
        case efProcedureName: return context.ProcedureName;
        default: return context.EventName;
    }
}

// Line and column are signed in the context but print as unsigned, so -1 would come out as
// 4294967295.
uint32_t NumberField(const TErrorContext& context, TErrorField field) {
    switch (field) {
        case efLine: return static_cast<uint32_t>(context.Line);
        case efColumn: return static_cast<uint32_t>(context.Column);
        default: return context.OsErrorNumber;
    }
}

// Fills the message's placeholders from the context, in order: "%s" a text, "%u"
// an unsigned number. Texts are inserted as they are, never read as formats.
std::string FormatMessage(const TEngineErrorEntry& entry, const TErrorContext& context) {
    std::string text;
    size_t next = 0;
    for (const char* p = entry.Message; *p; ++p) {
        // Reading `p[1]` stays in bounds, since after a final '%' it is the terminating zero. A
        // row holds four sources, so a fifth placeholder is copied literally, as is any other '%'
        // sequence: "%%" stays two characters.
        if (p[0] == '%' && (p[1] == 's' || p[1] == 'u') && next < std::size(entry.Fields)) {
            TErrorField field = entry.Fields[next++];
            if (p[1] == 's')
                text += TextField(context, field);
            else
                text += std::to_string(NumberField(context, field));
            // Steps onto the placeholder's letter; the loop's own increment then moves past it.
            ++p;
        } else {
            text += *p;
        }
    }
    return text;
}

}  // namespace

std::string ErrorCodeName(uint16_t code) {
    const TEngineErrorEntry* entry = FindEngineError(code);
    // The name is tested too, because a row may hold nullptr there and a `std::string` cannot be
    // built from it.
    return (entry && entry->Name) ? entry->Name : std::string();
}

std::string TableVersionText(uint8_t version) {
    return version < TableVersionCount ? TableVersionTexts[version] : std::string();
}

bool TDataEngine::IsValidTableVersion(uint8_t version) { return version < TableVersionCount; }

// ---- Pending errors ---------------------------------------------------------

uint16_t TDataEngine::SaveOsError() {
    // The raw number is read first, before another call has a chance to change the OS error state.
    const int osError = LastOsError();
    const uint16_t code = static_cast<uint16_t>(MapOsError());
    PendingOsErrorCode = code;
    PendingOsErrorRaw = static_cast<uint32_t>(osError);
    return code;
}

// The pending values belong to the thread, not to this object, so every engine used on one thread
// sees the same ones.
uint32_t TDataEngine::PendingOsError() const { return PendingOsErrorCode; }
uint32_t TDataEngine::PendingOsErrorNumber() const { return PendingOsErrorRaw; }
uint32_t TDataEngine::PendingSocketError() const { return PendingSocketErrorCode; }
void TDataEngine::SetPendingSocketError(uint32_t code) { PendingSocketErrorCode = code; }

// ---- Error context ----------------------------------------------------------

void TDataEngine::SetErrorContext(const TErrorContext& context) {
    CriticalSectionGuard guard(ErrorLock);
    // Replaces the whole record, so fields the caller left unset go back to empty or 0 and nothing
    // remains from the previous error.
    Context = context;
    for (std::string* name :
         {&Context.RemoteAddress, &Context.UserName, &Context.DatabaseName, &Context.TableName,
          &Context.FieldName, &Context.IndexName, &Context.MessageText, &Context.ProcedureName,
          &Context.EventName})
        *name = CutName(*name);
}

void TDataEngine::ClearErrorContext() {
    CriticalSectionGuard guard(ErrorLock);
    Context = TErrorContext{};
}

TErrorContext TDataEngine::ErrorContext() {
    CriticalSectionGuard guard(ErrorLock);
    // Returns a copy made under the lock, which the caller can read after another thread has
    // raised its own error.
    return Context;
}

void TDataEngine::RaiseEngineError(uint16_t code, const TErrorInfo& info) {
    CriticalSectionGuard guard(ErrorLock);
    // `SetErrorContext` takes the same lock again, which works only because it is re-entrant.
    // Holding it from here until the throw keeps another thread from replacing the record in
    // between.
    SetErrorContext(TErrorContext{
        .Code = code,
        .OsErrorCode = PendingOsErrorCode,
        .OsErrorNumber = PendingOsErrorRaw,
        .SocketErrorCode = PendingSocketErrorCode,
        .RemoteAddress = info.RemoteAddress,
        .UserName = info.UserName,
        .DatabaseName = info.DatabaseName,
        .TableName = info.TableName,
        .FieldName = info.FieldName,
        .IndexName = info.IndexName,
        .MessageText = info.MessageText,
        .ProcedureName = info.ProcedureName,
        .EventName = info.EventName,
        .Line = info.Line,
        .Column = info.Column,
    });
    // Cleared only after being copied into the context, so a later error on this thread reports 0
    // unless a new failure was saved.
    PendingOsErrorCode = 0;
    PendingOsErrorRaw = 0;
    PendingSocketErrorCode = 0;
    // The exception reads the context while the lock is still held; the guard
    // releases it as the exception leaves.
    RaiseEngineException(code, *this);
}

std::string TDataEngine::GetErrorMessage(uint16_t code) {
    CriticalSectionGuard guard(ErrorLock);
    const TEngineErrorEntry* entry = FindEngineError(code);
    // Names come from the last stored context, whatever `code` is: asking for a code other than
    // the last one raised fills its text with the last error's names.
    std::string text = (entry && entry->Message) ? FormatMessage(*entry, Context)
                                                 : std::string(UnknownErrorMessage);
    // A counted string holds 255 characters, the caller's buffer 254 of them.
    text.resize(std::min(text.size(), MaxErrorMessageLength));
    return text;
}

uint16_t TDataEngine::GetErrorCode(const std::exception& error) {
    // The pointer form of the cast yields nullptr instead of throwing, so a foreign exception such
    // as `std::bad_alloc` falls through to the general code.
    if (auto* engineError = dynamic_cast<const EVARNOKEngineError*>(&error))
        return engineError->ErrorCode;
    return VARNOK_OSUNKNOWN;
}

}  // namespace varnok4
