// Fuzz target: a received remote message, framed and decoded at the ceiling
// before login and at the one after, then read as one of the messages both
// sides take apart. Only success and engine errors are allowed, and reading may
// never pass the decoded data: a crash, a sanitizer report, another exception or
// an allocation beyond the ceiling is a finding.
//
// Input: one flags byte, then the frame. Flags: bit 0 the default signature digest
// written over the frame's first 16 bytes, bit 1 the input's length written as its
// TotalLength (so that mutations reach past the prefix), bit 2 the frame
// deciphered with the default wire password's context, bits 3-6 which message
// the payload is read as (the handshake, login, session-parameter, error and
// callback messages, and the admin requests' field groups).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/server/admin_messages.h"
#include "gen4/server/wire_messages.h"

using namespace varnok4;

namespace {

TDataEngine* Engine = nullptr;
TCipherContext* Cipher = nullptr;

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "wire frame finding: %s\n", what);
    std::abort();
}

void ReadAs(TMessageReader& reader, uint8_t kind) {
    switch (kind) {
        case 0: ReadConnectRequest(reader); break;
        case 1: ReadReconnectRequest(reader); break;
        case 2: ReadConnectReply(reader); break;
        case 3: {
            TLoginCredentials credentials;
            ReadLoginRequest(reader, *Engine, *Cipher, credentials);
            if (credentials.UserName.size() > 255 || credentials.Password.size() > 255) Finding("login past its block");
            break;
        }
        case 4: ReadSessionParams(reader); break;
        case 5: ReadErrorBody(reader, 40800); break;
        case 6: ReadErrorBody(reader, WireVersion); break;
        case 7: ReadCallbackMessage(reader, 41800, 64); break;
        case 8: ReadCallbackMessage(reader, WireVersion, 4096); break;
        case 9:
            for (uint16_t k = 0; k < ServerCallbackKindCount; ++k) ReadCallbackAnswer(reader, TServerCallbackKind(k));
            break;
        case 10: ReadNameList(reader); break;
        case 11:
            ReadUserFields(reader, 40800);
            ReadUserFields(reader, WireVersion);
            break;
        case 12: ReadEventFields(reader); break;
        case 13: ReadSettingsFields(reader); break;
        case 14: ReadSessionInfoFields(reader); break;
        default: {
            // Every field in turn into a counted string's room.
            uint8_t room[MaxWireTextLength];
            while (reader.Remaining() > 0) reader.ReadField(room);
            break;
        }
    }
}

void Decode(std::vector<uint8_t>& frame, uint32_t ceiling, uint8_t flags) {
    TMessageReader reader(*Engine);
    if (!reader.SetFrame(frame, ceiling, Engine->EngineSignatureDigest())) return;
    try {
        if (!reader.Decode((flags & 4) ? Cipher : nullptr, ceiling)) return;
        if (reader.Data().size() > ceiling) Finding("decoded past the ceiling");
        if (reader.Header().PayloadLength + MessageHeaderSize != reader.Data().size()) Finding("data and header differ");
        ReadAs(reader, uint8_t((flags >> 3) & 15));
        if (reader.Position() > reader.Data().size()) Finding("read past the data");
    } catch (const EVARNOKEngineError&) {
        if (reader.Position() > MessageHeaderSize + reader.Header().PayloadLength) Finding("failed past the data");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "wire frame finding: %s\n", error.what());
        std::abort();
    } catch (...) {
        Finding("an exception that is no engine error");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Engine = new TDataEngine();
    InstallGlobalEngine(nullptr, Engine);
    TMD5Digest key;
    MD5DigestOfText("mirtopaxund", key);
    Cipher = new TCipherContext(Engine->CryptoInit(key));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    std::vector<uint8_t> frame(data + 1, data + size);
    if ((flags & 1) != 0) {
        const TMD5Digest& digest = DefaultSignatureDigest();
        std::copy_n(digest.begin(), std::min(frame.size(), digest.size()), frame.begin());
    }
    if ((flags & 2) != 0 && frame.size() >= FramePrefixSize) PutUInt32LE(frame.data() + TotalLengthOffset, uint32_t(frame.size()));
    for (uint32_t ceiling : {MaxFrameBeforeLogin, MaxFrameAfterLogin}) {
        std::vector<uint8_t> copy = frame;
        Decode(copy, ceiling, flags);
    }
    return 0;
}
