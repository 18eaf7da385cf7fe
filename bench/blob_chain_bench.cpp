// BLOB values as block chains: writing a value over its old chain and reading it
// back, at two block sizes and two value sizes, in the in-memory database so the
// figures show the chain walk and the cache rather than the disk.
#include "gen4/engine/formats/blob_file.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/formats/data_file.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/core/field_values.h"

using namespace varnok4;

namespace {

// A table with one BLOB field whose data and BLOB files live in memory.
class BenchTable : public TTableFileOwner {
public:
    explicit BenchTable(int32_t blockSize) : Data(*this), Blobs(*this) {
        Data.InMemory = Blobs.InMemory = true;
        Data.FileName = "bench" + std::to_string(blockSize) + ".dat";
        Blobs.FileName = "bench" + std::to_string(blockSize) + ".blb";
        Data.CreateFile();
        Data.SetHeaderInfo(0, 0, 0, false, {}, "", 4096, blockSize, 0);
        TFieldDescriptor field;
        field.SetNumber(1);
        field.SetName("Value");
        field.SetType(dtBlob);
        SetFieldPhysicalSize(field);
        field.SetNullOffset(25);
        Data.SetFieldDescriptors({&field, 1});
        Blobs.CreateFile();
    }

    bool InTransaction() override { return false; }
    bool TableChanged() override { return true; }
    void SetTableChanged() override {}
    bool StrictChangeDetection() override { return false; }
    bool ForceBufferFlush() override { return false; }
    bool ConfirmTable(TDataCursor*) override { return false; }
    std::string GetTableName() override { return "bench"; }
    std::string GetDatabaseName() override { return "bench"; }
    bool IsEncrypted() override { return false; }
    void EncryptBuffer(std::span<uint8_t>) override {}
    void DecryptBuffer(std::span<uint8_t>) override {}
    void CheckPassword(const TMD5Digest&) override {}
    int32_t GetBlobBlockSize() override { return Data.GetBlobBlockSize(); }
    int32_t CursorReadAheadCount(TDataCursor*, int32_t) override { return 1; }
    void LogMessage(TDataCursor*, const std::string&) override {}
    TReplyFieldReader& RemoteReply() override { throw std::logic_error("no remote session"); }
    int64_t ServerEngineVersion() override { return 0; }
    void SetRemotePassword(const std::string&) override {}

    TDataFile Data;
    TBlobFile Blobs;
};

// An engine of the benchmark's own, installed while the benchmark runs.
class Engine {
public:
    Engine() { Object.Activate("varnok.lck"); }
    ~Engine() { Object.Deactivate(); }
    TDataEngine Object;
    varnok_bench::EngineInstalled Installed{&Object};
};

// range(0): block size; range(1): value size.
void BM_BlobChainWriteAndFlush(benchmark::State& state) {
    Engine engine;
    {
        BenchTable table(int32_t(state.range(0)));
        TBlobBuffer value(nullptr);
        for (auto _ : state) {
            value.Data.assign(size_t(state.range(1)), uint8_t(state.iterations()));
            value.BlobStamp = table.Data.NextBlobStamp();
            table.Blobs.WriteChain(nullptr, value);
            table.Blobs.FlushBuffers(false);
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * state.range(1));
    }
}
BENCHMARK(BM_BlobChainWriteAndFlush)->ArgsProduct({{512, 4096}, {64 << 10, 1 << 20}});

// Every read misses the cache: the buffers are dropped before each walk.
void BM_BlobChainReadCold(benchmark::State& state) {
    Engine engine;
    {
        BenchTable table(int32_t(state.range(0)));
        TBlobBuffer value(nullptr);
        value.Data.assign(size_t(state.range(1)), 7);
        value.BlobStamp = table.Data.NextBlobStamp();
        table.Blobs.WriteChain(nullptr, value);
        table.Blobs.FlushBuffers(false);
        TBlobBuffer reader(nullptr);
        reader.FirstBlock = value.FirstBlock;
        reader.BlobStamp = value.BlobStamp;
        for (auto _ : state) {
            state.PauseTiming();
            table.Blobs.FreeBuffers();
            state.ResumeTiming();
            if (!table.Blobs.ReadChain(nullptr, reader)) state.SkipWithError("value changed");
            benchmark::DoNotOptimize(reader.Data.data());
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * state.range(1));
    }
}
BENCHMARK(BM_BlobChainReadCold)->ArgsProduct({{512, 4096}, {64 << 10, 1 << 20}});

}  // namespace
