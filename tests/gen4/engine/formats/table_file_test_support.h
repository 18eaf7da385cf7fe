// A table stand-in for the tests of the table file formats: it owns the data and
// BLOB file of one table, answers what they ask of their table, enciphers with
// the engine's own cipher, and collects the log lines of verify and repair.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "gen4/engine/core/engine_test_support.h"
#include "gen4/engine/files/file_test_support.h"
#include "gen4/engine/formats/blob_file.h"
#include "gen4/engine/formats/data_file.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/field_values.h"
#include "gen4/engine/files/os_file.h"

namespace varnok4_test {

// The fields of a reply, handed out in order; 15002 when none is left.
class FakeReply : public varnok4::TReplyFieldReader {
public:
    std::vector<uint8_t> ReadReplyField() override {
        if (Fields.empty()) varnok4::GetDataEngine()->RaiseEngineError(varnok4::VARNOK_UNCOMPRESS);
        std::vector<uint8_t> field = std::move(Fields.front());
        Fields.pop_front();
        return field;
    }
    std::deque<std::vector<uint8_t>> Fields;
};

class FakeTable : public varnok4::TTableFileOwner {
public:
    FakeTable() : Data(*this), Blobs(*this) {}

    bool InTransaction() override { return false; }
    bool TableChanged() override { return Changed; }
    void SetTableChanged() override { Changed = true; }
    bool StrictChangeDetection() override { return false; }
    bool ForceBufferFlush() override { return ForceFlush; }
    bool ConfirmTable(varnok4::TDataCursor*) override { return false; }
    std::string GetTableName() override { return "Parts"; }
    std::string GetDatabaseName() override { return "Stock"; }

    bool IsEncrypted() override { return Data.IsEncrypted(); }
    void EncryptBuffer(std::span<uint8_t> bytes) override { Engine().EncryptBuffer(Cipher(), bytes); }
    void DecryptBuffer(std::span<uint8_t> bytes) override { Engine().DecryptBuffer(Cipher(), bytes); }
    void CheckPassword(const varnok4::TMD5Digest& stored) override {
        if (stored != PasswordDigest) Engine().RaiseEngineError(varnok4::VARNOK_NOTSUFFTABLERIGHTS,
                                                                {.DatabaseName = "Stock", .TableName = "Parts"});
    }
    int32_t GetBlobBlockSize() override { return Data.GetBlobBlockSize(); }
    int32_t CursorReadAheadCount(varnok4::TDataCursor*, int32_t) override { return ReadAhead; }
    void LogMessage(varnok4::TDataCursor*, const std::string& text) override { Log.push_back(text); }
    varnok4::TReplyFieldReader& RemoteReply() override { return Reply; }
    int64_t ServerEngineVersion() override { return ServerVersion; }
    void SetRemotePassword(const std::string& password) override { RemotePassword = password; }

    // Names both files (in memory or in `folder`) before they are created or opened.
    void Name(const std::string& base, bool inMemory) {
        Data.InMemory = Blobs.InMemory = inMemory;
        Data.FileName = base + ".dat";
        Blobs.FileName = base + ".blb";
    }

    static varnok4::TDataEngine& Engine() { return *varnok4::GetDataEngine(); }
    varnok4::TCipherContext& Cipher() {
        if (!Context) {
            std::string key = "secret";
            Context = std::make_unique<varnok4::TCipherContext>(
                Engine().CryptoInit({reinterpret_cast<const uint8_t*>(key.data()), key.size()}));
        }
        return *Context;
    }

    bool Changed = false;
    bool ForceFlush = false;
    int32_t ReadAhead = 1;
    int64_t ServerVersion = 41600;
    std::string RemotePassword;
    varnok4::TMD5Digest PasswordDigest{};
    std::vector<std::string> Log;
    FakeReply Reply;
    std::unique_ptr<varnok4::TCipherContext> Context;
    varnok4::TDataFile Data;
    varnok4::TBlobFile Blobs;
};

// A field descriptor as table creation makes it: physical size from the type.
inline varnok4::TFieldDescriptor MakeField(int16_t number, const std::string& name, uint8_t type,
                                           uint16_t size = 0, uint8_t subtype = 0) {
    varnok4::TFieldDescriptor field;
    field.SetNumber(number);
    field.SetName(name);
    field.SetType(type);
    field.SetSubtype(subtype);
    field.SetDeclaredSize(size);
    varnok4::SetFieldPhysicalSize(field);
    return field;
}

// Fields with consecutive NULL-byte offsets from 25, as table creation lays them out.
inline std::vector<varnok4::TFieldDescriptor> LayOut(std::vector<varnok4::TFieldDescriptor> fields) {
    uint16_t offset = varnok4::TDataFileLayout::RecordHeaderSize;
    for (auto& field : fields) {
        field.SetNullOffset(offset);
        offset = uint16_t(offset + field.PhysicalSize() + 1);
    }
    return fields;
}

// `count` bytes of an open engine file at `offset`.
inline std::vector<uint8_t> FileBytes(varnok4::TEngineFile& file, int64_t offset, int32_t count) {
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    varnok4::TEngineFileLock hold(file);
    file.Seek(varnok4::SeekFromStart, offset);
    bytes.resize(size_t(file.Read(bytes.data(), count, true)));
    return bytes;
}

inline void PutFileBytes(varnok4::TEngineFile& file, int64_t offset, const std::vector<uint8_t>& bytes) {
    varnok4::TEngineFileLock hold(file);
    file.Seek(varnok4::SeekFromStart, offset);
    file.Write(bytes.data(), int32_t(bytes.size()));
}

}  // namespace varnok4_test
