// The engine's cipher: the program's cipher hooks when installed, Blowfish in CBC
// mode otherwise.
#include <cstdlib>
#include <cstring>

#include "gen4/engine/core/data_engine.h"
#include "gen4/support/blowfish.h"
#include "platform/exceptions.h"

namespace varnok4 {

namespace {

// A key or context the cipher cannot work with reads, to the user, as a
// password that cannot be used.
constexpr uint16_t CipherFailureCode = VARNOK_INVALIDPASSWORD;

TBlowfishContext& BlowfishOf(const TCipherContext& context) {
    return *static_cast<TBlowfishContext*>(context.Data());
}

}  // namespace

TCipherContext TDataEngine::CryptoInit(std::span<const uint8_t> key) {
    const auto hook = EngineHooks.OnCryptoInit;
    if (hook.Installed()) {
        void* data = nullptr;
        int32_t size = 0;
        bool done = false;
        try {
            done = hook.Routine(hook.Context, key.data(), int32_t(key.size()), data, size);
        } catch (...) {
            std::free(data);  // a context made before the hook raised
            throw;
        }
        THeapBuffer block(static_cast<uint8_t*>(data));
        if (!done || size < 0 || (size > 0 && !block)) RaiseEngineError(CipherFailureCode);
        return TCipherContext(std::move(block), size, /*builtIn=*/false);
    }
    // An empty key schedules nothing: Blowfish would be keyless.
    if (key.empty()) RaiseEngineError(CipherFailureCode);
    THeapBuffer block(static_cast<uint8_t*>(std::calloc(1, sizeof(TBlowfishContext))));
    if (!block) throw platform::EOutOfMemory();
    auto* blowfish = reinterpret_cast<TBlowfishContext*>(block.get());
    if (!BlowfishInitialize(*blowfish, key.data(), key.size(), nullptr))
        RaiseEngineError(CipherFailureCode);
    return TCipherContext(std::move(block), int32_t(sizeof(TBlowfishContext)), /*builtIn=*/true);
}

void TDataEngine::EncryptBlock(TCipherContext& context, std::span<uint8_t, CipherBlockSize> block) {
    const auto hook = EngineHooks.OnEncryptBlock;
    if (hook.Installed()) {
        if (!hook.Routine(hook.Context, context.Data(), block.data())) RaiseEngineError(CipherFailureCode);
        return;
    }
    // A hook's context has a layout only the hooks know.
    if (!context.BuiltIn()) RaiseEngineError(CipherFailureCode);
    BlowfishEncryptBlock(BlowfishOf(context), block.data(), block.data());
}

void TDataEngine::DecryptBlock(TCipherContext& context, std::span<uint8_t, CipherBlockSize> block) {
    const auto hook = EngineHooks.OnDecryptBlock;
    if (hook.Installed()) {
        if (!hook.Routine(hook.Context, context.Data(), block.data())) RaiseEngineError(CipherFailureCode);
        return;
    }
    if (!context.BuiltIn()) RaiseEngineError(CipherFailureCode);
    BlowfishDecryptBlock(BlowfishOf(context), block.data(), block.data());
}

void TDataEngine::CryptoReset(TCipherContext& context) {
    const auto hook = EngineHooks.OnCryptoReset;
    if (hook.Installed()) {
        if (!hook.Routine(hook.Context, context.Data())) RaiseEngineError(CipherFailureCode);
        return;
    }
    if (!context.BuiltIn()) RaiseEngineError(CipherFailureCode);
    BlowfishResetChain(BlowfishOf(context));
}

namespace {

// Runs `transform` over the whole blocks of the buffer, then resets the chain so
// the next buffer starts from the initial value. When a block fails, the reset
// still runs and the block's error is the one that passes on.
template <typename TTransform>
void TransformBuffer(TDataEngine& engine, TCipherContext& context, std::span<uint8_t> buffer,
                     TTransform transform) {
    try {
        for (size_t at = 0; at + CipherBlockSize <= buffer.size(); at += CipherBlockSize)
            transform(std::span<uint8_t, CipherBlockSize>(buffer.data() + at, CipherBlockSize));
    } catch (...) {
        try {
            engine.CryptoReset(context);
        } catch (...) {
        }
        throw;
    }
    engine.CryptoReset(context);
}

}  // namespace

void TDataEngine::EncryptBuffer(TCipherContext& context, std::span<uint8_t> buffer) {
    TransformBuffer(*this, context, buffer, [&](std::span<uint8_t, CipherBlockSize> block) {
        EncryptBlock(context, block);
    });
}

void TDataEngine::DecryptBuffer(TCipherContext& context, std::span<uint8_t> buffer) {
    TransformBuffer(*this, context, buffer, [&](std::span<uint8_t, CipherBlockSize> block) {
        DecryptBlock(context, block);
    });
}

}  // namespace varnok4
