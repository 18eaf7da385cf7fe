// Fuzz target: generation 3's data and BLOB files, damaged, then read. A small
// sound table (a string, an integer and a BLOB field; records, a deleted record
// on the free list, BLOB chains and a free block) is built once; each input is a
// list of 8-byte edits to its two files. The damaged files are opened, verified
// and walked through the record and block caches: every record read and keyed
// through its descriptors, every block read; and when a file passes
// verification (as the engine has it before use), records allocated and
// deleted, chains freed and blocks taken. Only success and engine errors are allowed: a
// crash, a sanitizer report, a hang or another exception is a finding.
//
// An edit is 8 bytes: file (data, BLOB), kind, offset (uint32), value (uint16).
// Kinds: flip the bits of the value's low byte at the offset; write a boundary
// int32 at the offset; cut the file at the offset; extend the file by value
// bytes. Offsets are taken modulo the file's size.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gen3/engine/files/file_registry.h"
#include "gen3/engine/formats/blob_file.h"
#include "gen3/engine/formats/data_file.h"
#include "gen3/engine/formats/data_file_fixture.h"
#include "gen3/support/engine_exception.h"

using namespace varnok3;

namespace {

const std::string DataName = "Memory\\FUZZ.DAT";
const std::string BlobName = "Memory\\FUZZ.BLB";
constexpr int32_t BlockSize = 128;
constexpr int32_t MaxWalk = 64;  // records and blocks visited per input

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "gen3 table files finding: %s\n", what);
    std::abort();
}

std::vector<uint8_t> FileBytes(const std::string& name) {
    TFileHandler file;
    file.SetFileName(name);
    file.SetInMemory(true);
    file.Open();
    std::vector<uint8_t> bytes(size_t(file.GetSize()));
    if (!bytes.empty()) file.ReadAt(0, bytes.data(), int32_t(bytes.size()), false);
    return bytes;
}

void PutFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    TFileHandler file;
    file.SetFileName(name);
    file.SetInMemory(true);
    file.CreateFile();
    if (!bytes.empty()) file.WriteAt(0, bytes.data(), int32_t(bytes.size()));
}

struct TSoundTable {
    std::vector<uint8_t> Data;
    std::vector<uint8_t> Blob;
};

// The sound table's two files.
TSoundTable BuildTable() {
    varnok3::testing::TFakeTableOwner owner;
    TDataFile data(owner);
    data.SetFileName(DataName);
    data.SetInMemory(true);
    data.CreateHeader(0, 0, 1, 0, false, "", "fuzz", BlockSize,
                      {varnok3::testing::Field(1, "NAME", ftString, 12, 9), varnok3::testing::Field(2, "N", ftInteger, 0, 23),
                       varnok3::testing::Field(3, "MEMO", ftBlob, 0, 28)});
    TBlobFile blob(owner);
    blob.SetFileName(BlobName);
    blob.SetInMemory(true);
    blob.SetBlockSize(BlockSize);
    blob.CreateFile();
    for (int32_t n = 1; n <= 6; ++n) {
        TRecord* record = nullptr;
        data.AllocateRecord(nullptr, record);
        record->SetRecordId(data.NextRecordId());
        uint8_t* bytes = record->GetData();
        bytes[9] = 1;
        std::snprintf(reinterpret_cast<char*>(bytes + 10), 13, "name %d", n);
        bytes[23] = 1;
        std::memcpy(bytes + 24, &n, 4);
        // A chain of n blocks for the record's memo.
        int32_t first = 0, prior = 0;
        TBlock* previous = nullptr;
        for (int32_t i = 0; i < n; ++i) {
            TBlock* block = nullptr;
            blob.NewBlock(nullptr, block);
            std::vector<uint8_t> text(size_t(blob.GetBlockDataSize()), uint8_t('a' + n));
            block->WriteData(0, int32_t(text.size()), text.data());
            block->SetBlobId(n);
            block->SetPriorBlock(prior);
            if (i == 0) {
                first = int32_t(block->Number);
                block->SetBlobSize(n * blob.GetBlockDataSize());
            }
            if (previous) {
                previous->SetNextBlock(int32_t(block->Number));
                blob.ReleaseBlock(previous);
            }
            prior = int32_t(block->Number);
            previous = block;
        }
        blob.ReleaseBlock(previous);
        bytes[28] = 1;
        std::memcpy(bytes + 29, &first, 4);
        record->Modified = true;
        data.ReleaseRecord(record);
    }
    // A deleted record on the free list and a freed chain.
    TRecord* third = nullptr;
    data.GetRecord(nullptr, 3, false, false, 1, third);
    data.DeleteRecord(third);
    data.ReleaseRecord(third);
    int32_t chain = 4;
    blob.FreeChain(nullptr, chain, false, 3, 3);
    data.FlushRecords();
    data.WriteHeader(true);
    data.WriteFieldDescriptors();
    blob.FlushBlocks();
    blob.WriteHeader(true);
    data.Close();
    blob.Close();
    return {FileBytes(DataName), FileBytes(BlobName)};
}

void ApplyEdit(std::vector<uint8_t>& file, const uint8_t* edit) {
    const uint8_t kind = edit[1] % 4;
    uint32_t offset;
    std::memcpy(&offset, edit + 2, 4);
    uint16_t value;
    std::memcpy(&value, edit + 6, 2);
    if (kind == 3) {
        file.resize(file.size() + value, uint8_t(value));
        return;
    }
    if (file.empty()) return;
    offset %= uint32_t(file.size());
    if (kind == 0) {
        file[offset] ^= uint8_t(value | 1);
    } else if (kind == 1) {
        const int32_t boundaries[] = {0, 1, -1, 2147483647, int32_t(0x80000000), 65535, 65536, int32_t(value)};
        const int32_t boundary = boundaries[value % 8];
        for (size_t i = 0; i < 4 && offset + i < file.size(); ++i) file[offset + i] = uint8_t(boundary >> (8 * i));
    } else {
        file.resize(offset);
    }
}

// Reads every record the walk reaches and keys its fields; allocates and deletes.
void WalkRecords(varnok3::testing::TFakeTableOwner& owner, int32_t& blockSize) {
    TDataFile data(owner);
    data.SetFileName(DataName);
    data.SetInMemory(true);
    data.Open();
    blockSize = data.GetBlobBlockSize();
    // A table that fails verification is never opened for use: it is read
    // here, to try the reads, but not written.
    bool verified = true;
    try {
        data.VerifyHeader();
    } catch (const EVARNOKEngineError&) {
        verified = false;
    }
    std::vector<uint8_t> key(600);
    const int32_t count = std::min(data.GetRecordFileCount(), MaxWalk);
    for (int32_t n = 1; n <= count; ++n) {
        TRecord* record = nullptr;
        if (!data.GetRecord(nullptr, n, n % 2 == 0, n % 3 == 0, n % 5 == 0 ? -1 : 1, record)) continue;
        for (int32_t position = 1; position <= data.GetFieldCount(); ++position) {
            const TFieldDescriptor& field = data.GetFieldDescriptor(position);
            if (!field.IsStored()) continue;
            key[0] = 1;
            FieldValueToKey(field, record->GetData() + field.RecordOffset + 1, key.data(), true, n % 2 == 1,
                            0, 0);
        }
        data.ReleaseRecord(record);
    }
    if (!verified) return;
    for (int i = 0; i < 3; ++i) {
        TRecord* record = nullptr;
        if (!data.AllocateRecord(nullptr, record)) break;
        record->SetRecordId(data.NextRecordId());
        if (i == 1) data.DeleteRecord(record);
        data.ReleaseRecord(record);
    }
    data.FlushRecords();
    data.WriteHeader(false);
}

// Reads every block the walk reaches, frees a chain and takes blocks.
void WalkBlocks(varnok3::testing::TFakeTableOwner& owner, int32_t blockSize, bool restamp) {
    TBlobFile blob(owner);
    blob.SetFileName(BlobName);
    blob.SetInMemory(true);
    blob.SetBlockSize(blockSize);
    blob.Open();
    bool verified = true;
    try {
        blob.VerifyHeader();
    } catch (const EVARNOKEngineError&) {
        verified = false;
    }
    std::vector<uint8_t> data(size_t(blob.GetBlockDataSize()));
    const int32_t count = std::min(blob.GetBlockFileCount(), MaxWalk);
    for (int32_t n = 1; n <= count; ++n) {
        TBlock* block = nullptr;
        if (!blob.GetBlock(nullptr, n, block, 4, n % 2 == 0)) continue;
        block->ReadData(0, blob.GetBlockDataSize(), data.data());
        blob.ReleaseBlock(block);
    }
    // The memory files of these runs would grow to whatever a damaged block
    // count says; a table on disk would only become sparse.
    if (!verified || blob.GetSize() < BlobHeaderSize + int64_t(blob.GetBlockFileCount()) * blob.BlockSize()) return;
    for (int32_t first : {1, 2, 6}) {
        int32_t chain = std::min(first, blob.GetBlockFileCount());
        try {
            blob.FreeChain(nullptr, chain, restamp, 1, first);
        } catch (const EVARNOKEngineError&) {
        }
    }
    for (int i = 0; i < 4; ++i) {
        TBlock* block = nullptr;
        if (!blob.NewBlock(nullptr, block)) break;
        blob.ReleaseBlock(block);
    }
    blob.FlushBlocks();
    blob.WriteHeader(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (!FileList()) CreateFileList();
    static const TSoundTable sound = BuildTable();
    TSoundTable damaged = sound;
    for (size_t at = 0; at + 8 <= size; at += 8) ApplyEdit(input[at] % 2 ? damaged.Blob : damaged.Data, input + at);
    PutFile(DataName, damaged.Data);
    PutFile(BlobName, damaged.Blob);
    varnok3::testing::TFakeTableOwner owner;
    owner.Settings.MaxDataBufferSize = 4 * 64;  // small caches: eviction and growth are walked too
    owner.Settings.MaxBlobBufferSize = 4 * BlockSize;
    owner.Exclusive = size % 2 == 1;
    owner.Written = size % 3 == 1;
    int32_t blockSize = BlockSize;
    try {
        WalkRecords(owner, blockSize);
    } catch (const EVARNOKEngineError&) {
    } catch (...) {
        Finding("an exception other than an engine error from the data file");
    }
    try {
        WalkBlocks(owner, blockSize, size % 4 == 0);
    } catch (const EVARNOKEngineError&) {
    } catch (...) {
        Finding("an exception other than an engine error from the BLOB file");
    }
    FileList()->DeleteFile(DataName, true);
    FileList()->DeleteFile(BlobName, true);
    return 0;
}
