// The cipher and compression events of the engine component: each setter keeps
// the engine's hook in step with its event, so a cleared event gives the engine
// back its own cipher (Blowfish) or compressor (zlib).
//
// The bridges hand the engine's arguments to the handlers unchanged. Blocks a
// handler answers (a cipher context, a compressed or decompressed buffer) are
// malloc'd; the engine takes them over and frees them. The engine also judges
// the answers: a handler's exception, a negative size or a missing block is a
// cipher or compression failure there, never a crash.
#include "gen4/components/engine_component.h"

#include "gen4/engine/core/data_engine.h"

namespace varnok4 {

namespace {

// Runs the event that `Getter` reads, with the engine component as Sender and
// the engine's arguments unchanged. The handler runs from a copy: a handler may
// replace its own event while it runs. Without a handler (the hook outlived it)
// the engine is told that the work was not done.
template <auto Getter, typename... Args>
bool EventBridge(void* context, Args... args) {
    auto& engine = *static_cast<TVARNOKEngine*>(context);
    const auto handler = (engine.*Getter)();
    if (!handler) return false;
    handler(&engine, args...);
    return true;
}

// Stores the event and keeps the engine's hook in step with it.
template <typename Event, typename Routine>
void InstallEvent(TVARNOKEngine* component, Event& stored, Event value, TDataEngine& engine,
                  void (TDataEngine::*setHook)(void*, Routine), Routine bridge) {
    stored = std::move(value);
    if (stored) (engine.*setHook)(component, bridge);
    else (engine.*setHook)(nullptr, nullptr);
}

}  // namespace

void TVARNOKEngine::SetOnCryptoInit(TCryptoInitEvent Value) {
    InstallEvent(this, FOnCryptoInit, std::move(Value), *FEngine, &TDataEngine::SetOnCryptoInit,
                 TCryptoInitRoutine(&EventBridge<&TVARNOKEngine::OnCryptoInit, const void*, int32_t, void*&,
                                                 int32_t&>));
}

void TVARNOKEngine::SetOnEncryptBlock(TEncryptBlockEvent Value) {
    InstallEvent(this, FOnEncryptBlock, std::move(Value), *FEngine, &TDataEngine::SetOnEncryptBlock,
                 TCryptoBlockRoutine(&EventBridge<&TVARNOKEngine::OnEncryptBlock, void*, void*>));
}

void TVARNOKEngine::SetOnDecryptBlock(TDecryptBlockEvent Value) {
    InstallEvent(this, FOnDecryptBlock, std::move(Value), *FEngine, &TDataEngine::SetOnDecryptBlock,
                 TCryptoBlockRoutine(&EventBridge<&TVARNOKEngine::OnDecryptBlock, void*, void*>));
}

void TVARNOKEngine::SetOnCryptoReset(TCryptoResetEvent Value) {
    InstallEvent(this, FOnCryptoReset, std::move(Value), *FEngine, &TDataEngine::SetOnCryptoReset,
                 TCryptoResetRoutine(&EventBridge<&TVARNOKEngine::OnCryptoReset, void*>));
}

void TVARNOKEngine::SetOnCompress(TCompressEvent Value) {
    InstallEvent(this, FOnCompress, std::move(Value), *FEngine, &TDataEngine::SetOnCompress,
                 TCompressRoutine(&EventBridge<&TVARNOKEngine::OnCompress, const void*, int32_t, uint8_t,
                                               void*&, int32_t&>));
}

void TVARNOKEngine::SetOnDecompress(TDecompressEvent Value) {
    InstallEvent(this, FOnDecompress, std::move(Value), *FEngine, &TDataEngine::SetOnDecompress,
                 TDecompressRoutine(&EventBridge<&TVARNOKEngine::OnDecompress, const void*, int32_t, void*&,
                                                 int32_t&>));
}

}  // namespace varnok4
