// The cipher and compression events of the engine component.
#include "gen4/components/engine_component.h"

namespace varnok4 {

void TVARNOKEngine::SetOnCryptoInit(TCryptoInitEvent Value) { FOnCryptoInit = std::move(Value); }
void TVARNOKEngine::SetOnEncryptBlock(TEncryptBlockEvent Value) { FOnEncryptBlock = std::move(Value); }
void TVARNOKEngine::SetOnDecryptBlock(TDecryptBlockEvent Value) { FOnDecryptBlock = std::move(Value); }
void TVARNOKEngine::SetOnCryptoReset(TCryptoResetEvent Value) { FOnCryptoReset = std::move(Value); }
void TVARNOKEngine::SetOnCompress(TCompressEvent Value) { FOnCompress = std::move(Value); }
void TVARNOKEngine::SetOnDecompress(TDecompressEvent Value) { FOnDecompress = std::move(Value); }

}  // namespace varnok4
