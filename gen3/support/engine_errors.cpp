// The process-wide error context of generation 3 and the raising of engine errors.
#include "gen3/support/engine_errors.h"

#include <array>

#include "gen3/support/engine_exception.h"
#include "gen4/support/os.h"
#include "gen4/support/sync.h"

namespace varnok3 {

namespace {

// The one error context of the process and its lock.
struct TErrorState {
    varnok4::TCriticalSection Lock;
    uint16_t Code = 0;
    int32_t OsErrorCode = 0;
    int32_t SocketErrorCode = 0;
    std::array<std::string, 7> Texts;  // items 0 to 6
};

// Made on first use, so that an error raised while other static objects are
// made still finds it.
TErrorState& State() {
    static TErrorState state;
    return state;
}

thread_local int32_t SocketError = 0;

std::string ContextText(const std::string& text) { return text.substr(0, MaxContextTextLength); }

}  // namespace

int32_t LastSocketError() { return SocketError; }
void SetLastSocketError(int32_t error) { SocketError = error; }

void LockErrorContext() { varnok4::CriticalSectionEnter(&State().Lock); }
void UnlockErrorContext() { varnok4::CriticalSectionLeave(&State().Lock); }

void SetErrorContext(uint16_t code, int32_t osErrorCode, int32_t socketErrorCode, const TErrorInfo& texts) {
    TErrorState& state = State();
    varnok4::CriticalSectionGuard guard(&state.Lock);
    state.Code = code;
    state.OsErrorCode = osErrorCode;
    state.SocketErrorCode = socketErrorCode;
    state.Texts = {ContextText(texts.RemoteAddress), ContextText(texts.UserName),
                   ContextText(texts.DatabaseName),  ContextText(texts.TableName),
                   ContextText(texts.FieldName),     ContextText(texts.IndexName),
                   ContextText(texts.MessageText)};
}

void ClearErrorContext() { SetErrorContext(0, 0, 0, {}); }

uint16_t GetErrorContextCode() {
    TErrorState& state = State();
    varnok4::CriticalSectionGuard guard(&state.Lock);
    return state.Code;
}

std::string GetErrorContextItem(int n) {
    const TErrorState& state = State();
    if (n >= ciRemoteAddress && n <= ciMessageText) return state.Texts[size_t(n)];
    if (n == ciOsErrorCode) return std::to_string(state.OsErrorCode);
    if (n == ciSocketErrorCode) return std::to_string(state.SocketErrorCode);
    return {};
}

std::string GetErrorMessage(uint16_t code) {
    const TEngineErrorEntry* entry = FindEngineError(code);
    if (!entry || !entry->Message) return UnknownErrorMessage;
    // Each "%s" takes the next context item as it is: the texts are never formats.
    std::string text;
    uint8_t next = 0;
    for (const char* p = entry->Message; *p; ++p) {
        if (p[0] == '%' && p[1] == 's' && next < entry->ItemCount) {
            text += GetErrorContextItem(entry->Items[next++]);
            ++p;
        } else {
            text += *p;
        }
    }
    if (text.size() > MaxErrorMessageLength) text.resize(MaxErrorMessageLength);
    return text;
}

void RaiseEngineError(uint16_t code, const TErrorInfo& info) {
    TErrorState& state = State();
    // Held until the exception has left: the guard is released as it unwinds.
    varnok4::CriticalSectionGuard guard(&state.Lock);
    ClearErrorContext();
    const int32_t socketError = LastSocketError();
    const int32_t osError = varnok4::LastOsError();
    SetErrorContext(code, osError, socketError, info);
    RaiseEngineException(code);
}

}  // namespace varnok3
