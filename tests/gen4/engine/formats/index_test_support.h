// Shared pieces of the index file tests: an active engine installed for the test,
// a table that owns an index file (page size, cipher, fields, log), and a check
// for the engine error a statement raises.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "gen4/engine/files/file_test_support.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/support/field_descriptor.h"
#include "gen4/engine/core/field_values.h"
#include "gen4/engine/formats/index_file.h"

namespace varnok4_test {

// An active engine, the process's engine while the object lives; the engine
// installed before comes back afterwards.
class ActiveIndexEngine {
public:
    ActiveIndexEngine() : Previous(varnok4::GetDataEngine()) {
        varnok4::InstallGlobalEngine(nullptr, &Engine);
        Engine.Activate("varnok.lck");
    }
    ~ActiveIndexEngine() {
        Engine.Deactivate();
        varnok4::InstallGlobalEngine(nullptr, Previous);
    }
    ActiveIndexEngine(const ActiveIndexEngine&) = delete;
    ActiveIndexEngine& operator=(const ActiveIndexEngine&) = delete;

    varnok4::TDataEngine Engine;

private:
    varnok4::TDataEngine* Previous;
};

// The engine error code `body` raises; 0 when it raises none.
inline uint16_t EngineErrorOf(const std::function<void()>& body, varnok4::EVARNOKEngineError* out = nullptr) {
    try {
        body();
    } catch (const varnok4::EVARNOKEngineError& e) {
        if (out != nullptr) *out = e;
        return e.ErrorCode;
    }
    return 0;
}

// A field descriptor as the data file holds it.
inline varnok4::TFieldDescriptor MakeField(int16_t number, const std::string& name, uint8_t type,
                                           uint16_t size = 0, uint8_t subtype = 0) {
    varnok4::TFieldDescriptor f;
    f.SetNumber(number);
    f.SetName(name);
    f.SetType(type);
    f.SetSubtype(subtype);
    f.SetDeclaredSize(size);
    varnok4::SetFieldPhysicalSize(f);
    return f;
}

// The fields of a reply, handed out in order.
class FieldQueue : public varnok4::TReplyFieldReader {
public:
    std::vector<uint8_t> ReadReplyField() override {
        if (Fields.empty()) throw std::runtime_error("no reply field");
        std::vector<uint8_t> field = std::move(Fields.front());
        Fields.pop_front();
        return field;
    }
    std::deque<std::vector<uint8_t>> Fields;
};

// The table side of an index file.
class FakeIndexTable : public varnok4::TIndexFileOwner {
public:
    FakeIndexTable() {
        RecordId = MakeField(-1, "RecordID", varnok4::dtInteger);
        RecordHash = MakeField(-2, "RecordHash", varnok4::dtBytes, 16, 100);
    }

    bool InTransaction() override { return false; }
    bool TableChanged() override { return Changed; }
    void SetTableChanged() override { Changed = true; }
    bool StrictChangeDetection() override { return false; }
    bool ForceBufferFlush() override { return ForceFlush; }
    bool ConfirmTable(varnok4::TDataCursor*) override { return false; }
    std::string GetTableName() override { return "Orders"; }
    std::string GetDatabaseName() override { return "Sales"; }

    int32_t GetIndexPageSize() override { return PageSize; }
    bool IsEncrypted() override { return Cipher.has_value(); }
    void EncryptBuffer(std::span<uint8_t> buffer) override {
        varnok4::GetDataEngine()->EncryptBuffer(*Cipher, buffer);
    }
    void DecryptBuffer(std::span<uint8_t> buffer) override {
        varnok4::GetDataEngine()->DecryptBuffer(*Cipher, buffer);
    }
    const varnok4::TFieldDescriptor* FindFieldDescriptor(int16_t number) override {
        if (number == -1) return &RecordId;
        if (number == -2) return &RecordHash;
        auto it = Fields.find(number);
        return it == Fields.end() ? nullptr : &it->second;
    }
    void LogMessage(varnok4::TDataCursor*, const std::string& text) override { Log.push_back(text); }
    void CheckPassword(const varnok4::TMD5Digest&) override {}
    int32_t GetBlobBlockSize() override { return 512; }
    int32_t CursorReadAheadCount(varnok4::TDataCursor*, int32_t) override { return 1; }
    varnok4::TReplyFieldReader& RemoteReply() override { return Reply; }
    int64_t ServerEngineVersion() override { return 41600; }
    void SetRemotePassword(const std::string&) override {}

    void Encrypt(const std::string& password) {
        std::vector<uint8_t> key(password.begin(), password.end());
        Cipher = varnok4::GetDataEngine()->CryptoInit(key);
    }
    void AddField(const varnok4::TFieldDescriptor& field) { Fields[field.Number()] = field; }

    int32_t PageSize = 4096;
    bool Changed = false;
    bool ForceFlush = false;
    std::optional<varnok4::TCipherContext> Cipher;
    std::map<int16_t, varnok4::TFieldDescriptor> Fields;
    varnok4::TFieldDescriptor RecordId, RecordHash;
    std::vector<std::string> Log;
    FieldQueue Reply;
};

// An index file of a fake table in a private folder.
struct IndexFileFixture {
    explicit IndexFileFixture(int32_t pageSize = 4096) {
        Table.PageSize = pageSize;
        File = std::make_unique<varnok4::TIndexFile>(Table);
        File->FileName = Folder.Path("orders.idx");
    }
    // A new empty file, header and descriptors on disk.
    void Create() {
        File->CreateFile();
        File->WriteHeader(false);
        File->WriteIndexDescriptors(true);
    }
    void Reopen() {
        File->Close();
        File->Open();
    }

    ActiveIndexEngine Engine;
    TempFolder Folder;
    FakeIndexTable Table;
    std::unique_ptr<varnok4::TIndexFile> File;
};

}  // namespace varnok4_test
