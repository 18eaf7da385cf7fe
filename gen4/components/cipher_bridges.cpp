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

TVARNOKEngine& EngineOf(void* context) { return *static_cast<TVARNOKEngine*>(context); }

// Each bridge runs a copy of the handler: a handler may replace its own event
// while it runs. Without a handler (the hook outlived it) the engine is told
// that the work was not done.

bool CryptoInitBridge(void* context, const void* key, int32_t keyLength, void*& outData,
                      int32_t& outDataBytes) {
    TVARNOKEngine& engine = EngineOf(context);
    const TCryptoInitEvent handler = engine.OnCryptoInit();
    if (!handler) return false;
    handler(&engine, key, keyLength, outData, outDataBytes);
    return true;
}

bool EncryptBlockBridge(void* context, void* cipherData, void* block) {
    TVARNOKEngine& engine = EngineOf(context);
    const TEncryptBlockEvent handler = engine.OnEncryptBlock();
    if (!handler) return false;
    handler(&engine, cipherData, block);
    return true;
}

bool DecryptBlockBridge(void* context, void* cipherData, void* block) {
    TVARNOKEngine& engine = EngineOf(context);
    const TDecryptBlockEvent handler = engine.OnDecryptBlock();
    if (!handler) return false;
    handler(&engine, cipherData, block);
    return true;
}

bool CryptoResetBridge(void* context, void* cipherData) {
    TVARNOKEngine& engine = EngineOf(context);
    const TCryptoResetEvent handler = engine.OnCryptoReset();
    if (!handler) return false;
    handler(&engine, cipherData);
    return true;
}

bool CompressBridge(void* context, const void* inBuffer, int32_t inBytes, uint8_t level, void*& outBuffer,
                    int32_t& outBytes) {
    TVARNOKEngine& engine = EngineOf(context);
    const TCompressEvent handler = engine.OnCompress();
    if (!handler) return false;
    handler(&engine, inBuffer, inBytes, level, outBuffer, outBytes);
    return true;
}

bool DecompressBridge(void* context, const void* inBuffer, int32_t inBytes, void*& outBuffer,
                      int32_t& outBytes) {
    TVARNOKEngine& engine = EngineOf(context);
    const TDecompressEvent handler = engine.OnDecompress();
    if (!handler) return false;
    handler(&engine, inBuffer, inBytes, outBuffer, outBytes);
    return true;
}

}  // namespace

void TVARNOKEngine::SetOnCryptoInit(TCryptoInitEvent Value) {
    FOnCryptoInit = std::move(Value);
    if (FOnCryptoInit) FEngine->SetOnCryptoInit(this, &CryptoInitBridge);
    else FEngine->SetOnCryptoInit(nullptr, nullptr);
}

void TVARNOKEngine::SetOnEncryptBlock(TEncryptBlockEvent Value) {
    FOnEncryptBlock = std::move(Value);
    if (FOnEncryptBlock) FEngine->SetOnEncryptBlock(this, &EncryptBlockBridge);
    else FEngine->SetOnEncryptBlock(nullptr, nullptr);
}

void TVARNOKEngine::SetOnDecryptBlock(TDecryptBlockEvent Value) {
    FOnDecryptBlock = std::move(Value);
    if (FOnDecryptBlock) FEngine->SetOnDecryptBlock(this, &DecryptBlockBridge);
    else FEngine->SetOnDecryptBlock(nullptr, nullptr);
}

void TVARNOKEngine::SetOnCryptoReset(TCryptoResetEvent Value) {
    FOnCryptoReset = std::move(Value);
    if (FOnCryptoReset) FEngine->SetOnCryptoReset(this, &CryptoResetBridge);
    else FEngine->SetOnCryptoReset(nullptr, nullptr);
}

void TVARNOKEngine::SetOnCompress(TCompressEvent Value) {
    FOnCompress = std::move(Value);
    if (FOnCompress) FEngine->SetOnCompress(this, &CompressBridge);
    else FEngine->SetOnCompress(nullptr, nullptr);
}

void TVARNOKEngine::SetOnDecompress(TDecompressEvent Value) {
    FOnDecompress = std::move(Value);
    if (FOnDecompress) FEngine->SetOnDecompress(this, &DecompressBridge);
    else FEngine->SetOnDecompress(nullptr, nullptr);
}

}  // namespace varnok4
