// Throughput of the digest and the cipher on 64 KB buffers, the size class of
// the engine's table buffers and remote messages.
#include "gen4/support/blowfish.h"
#include "gen4/support/md5.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace varnok4;

namespace {

constexpr size_t kBufferSize = 64 * 1024;

std::vector<uint8_t> SampleBuffer() {
    std::vector<uint8_t> buffer(kBufferSize);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = uint8_t(i * 131 + 7);
    return buffer;
}

void BM_MD5DigestOfBuffer(benchmark::State& state) {
    const auto buffer = SampleBuffer();
    TMD5Digest digest;
    for (auto _ : state) {
        MD5DigestOfBuffer(buffer.data(), buffer.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBufferSize));
}
BENCHMARK(BM_MD5DigestOfBuffer);

// Whole blocks in place with the chain running across the buffer, then a reset:
// the engine's buffer transform.
void BM_BlowfishEncryptBuffer(benchmark::State& state) {
    auto buffer = SampleBuffer();
    TMD5Digest key;
    MD5DigestOfText("benchmark password", key);
    auto context = std::make_unique<TBlowfishContext>();
    BlowfishInitialize(*context, key.data(), key.size(), nullptr);
    for (auto _ : state) {
        for (size_t at = 0; at + 8 <= buffer.size(); at += 8)
            BlowfishEncryptBlock(*context, buffer.data() + at, buffer.data() + at);
        BlowfishResetChain(*context);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBufferSize));
}
BENCHMARK(BM_BlowfishEncryptBuffer);

void BM_BlowfishDecryptBuffer(benchmark::State& state) {
    auto buffer = SampleBuffer();
    TMD5Digest key;
    MD5DigestOfText("benchmark password", key);
    auto context = std::make_unique<TBlowfishContext>();
    BlowfishInitialize(*context, key.data(), key.size(), nullptr);
    for (auto _ : state) {
        for (size_t at = 0; at + 8 <= buffer.size(); at += 8)
            BlowfishDecryptBlock(*context, buffer.data() + at, buffer.data() + at);
        BlowfishResetChain(*context);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBufferSize));
}
BENCHMARK(BM_BlowfishDecryptBuffer);

// The key schedule, which is why a context is made once per key.
void BM_BlowfishInitialize(benchmark::State& state) {
    TMD5Digest key;
    MD5DigestOfText("benchmark password", key);
    auto context = std::make_unique<TBlowfishContext>();
    for (auto _ : state) {
        BlowfishInitialize(*context, key.data(), key.size(), nullptr);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BlowfishInitialize);

}  // namespace
