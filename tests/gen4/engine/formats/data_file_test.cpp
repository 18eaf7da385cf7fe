#include "gen4/engine/formats/data_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/data_engine.h"
#include "platform/datetime.h"
#include "platform/sametext.h"
#include "gen4/engine/formats/table_file_test_support.h"

using namespace varnok4;
using varnok4_test::ExpectEngineError;
using varnok4_test::FakeTable;
using varnok4_test::FileBytes;
using varnok4_test::InstalledEngine;
using varnok4_test::LayOut;
using varnok4_test::MakeField;
using varnok4_test::PutFileBytes;
using varnok4_test::RunInChild;
using varnok4_test::TempFolder;

namespace {

using L = TDataFileLayout;

// Each field takes one flag byte followed by its data. Name has its flag at 25 and its text from
// 26, Qty starts at 47 and Photo at 52. Several tests rely on these offsets and on the resulting
// record size of 64.
std::vector<TFieldDescriptor> PartFields() {
    return LayOut({MakeField(1, "Name", dtString, 20), MakeField(2, "Qty", dtInteger),
                   MakeField(3, "Photo", dtBlob)});
}

class DataFileTest : public ::testing::Test {
protected:
    DataFileTest() { Installed.Engine.Activate("varnok.lck"); }

    // A new table file with `fields`, header and descriptors written, left open.
    void Create(bool inMemory, const std::vector<TFieldDescriptor>& fields, bool encrypted = false) {
        Table->Name(inMemory ? "Parts" : Folder.Path("Parts"), inMemory);
        Table->Data.CreateFile();
        // The digest is set before SetHeaderInfo because that call takes it as an argument. An
        // unencrypted table passes an all-zero one.
        Table->PasswordDigest = encrypted ? TMD5Digest{1, 2, 3} : TMD5Digest{};
        // The 1 and 2 are the user major and minor version, 4096 is the index page size and 512
        // the BLOB block size. The header tests look for these values at their offsets.
        Table->Data.SetHeaderInfo(0, 1, 2, encrypted, Table->PasswordDigest, "Spare parts", 4096, 512, 0);
        // Descriptors are set before the header is written, since the header carries the field
        // count and the record size that follow from them.
        Table->Data.SetFieldDescriptors(fields);
        Table->Data.WriteHeader(true);
        Table->Data.WriteFieldDescriptors();
    }

    // Makes the checks that follow depend on what was stored. It works for in-memory tables too,
    // because their contents outlive Close. It also turns the exclusive access of a newly created
    // file into shared access.
    void Reopen() {
        Table->Data.Close();
        Table->Data.Open();
    }

    // Record `n`, pinned: appended when n is one past the last.
    TRecord* Record(int32_t n) {
        // The record comes back pinned, so each caller has to pass it to ReleaseBuffer when done.
        TBuffer* buffer = nullptr;
        EXPECT_TRUE(Table->Data.GetBuffer(nullptr, 0, n, false, 0, buffer));
        return static_cast<TRecord*>(buffer);
    }

    // Appends a live record with `id` and a name, flushes it and the header.
    void AddRecord(int32_t id, const std::string& name) {
        // One past the current buffer count makes GetBuffer append. The header's record count is
        // not raised here, so a test that needs it sets it itself.
        TRecord* r = Record(Table->Data.GetBufferCount() + 1);
        r->SetStatus(L::StatusLive);
        r->SetPhysicalNumber(r->Number);
        r->SetRecordID(id);
        // Byte 25 is the flag of the first field, where 1 means it holds a value, and the text
        // follows from 26. A name longer than 21 bytes would run into Qty's flag at 47.
        r->Bytes()[25] = 1;
        std::memcpy(r->Bytes() + 26, name.data(), name.size());
        // The record is unpinned and flushed first, then the header is stored, so that the next
        // record number on file covers the new record after a reopen.
        Table->Data.ReleaseBuffer(r);
        Table->Data.FlushBuffers(false);
        Table->Data.WriteHeader(false);
    }

    // Members are destroyed in reverse order: the table goes first, then the folder that holds its
    // file, and the engine last. Moving Table up would let it outlive what it works on.
    InstalledEngine Installed;
    TempFolder Folder;
    std::unique_ptr<FakeTable> Table = std::make_unique<FakeTable>();
};

// The parameter is passed on to Create as inMemory: true keeps the file in memory, false puts it
// in the temporary folder.
class DataFileStorage : public DataFileTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(MemoryAndDisk, DataFileStorage, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Memory" : "Disk"; });

TEST_P(DataFileStorage, NewFileHoldsTheHeaderAndTheDescriptorsOnly) {
    Create(GetParam(), PartFields());
    TDataFile& data = Table->Data;
    EXPECT_EQ(data.GetSize(), 512 + 3 * 768);
    EXPECT_EQ(data.GetDataOffset(), 512 + 3 * 768);
    // 25 + (21 + 1) + (4 + 1) + (8 + 1) = 61, rounded up to 64.
    EXPECT_EQ(data.GetRecordSize(), 64);
    EXPECT_EQ(data.GetBlobFieldCount(), 1);

    // Integers are stored low byte first. Offset 0 is the change counter, 8 the format version, 9
    // the 16-byte signature, 25 the head of the free list, 29 the next record, 41 the record
    // count, 45 the record size, 47 the field count, 51 the BLOB block size and 59 the index page
    // size.
    std::vector<uint8_t> header = FileBytes(data, 0, 512);
    EXPECT_EQ(GetInt32LE(&header[0]), 1) << "one header write";
    EXPECT_EQ(header[8], 6);
    EXPECT_EQ(0, std::memcmp(&header[9], Installed.Engine.EngineSignatureDigest().data(), 16));
    EXPECT_EQ(GetInt32LE(&header[25]), 0);
    EXPECT_EQ(GetInt32LE(&header[29]), 1);
    EXPECT_EQ(GetInt32LE(&header[41]), 0);
    EXPECT_EQ(GetUInt16LE(&header[45]), 64);
    EXPECT_EQ(GetUInt16LE(&header[47]), 3);
    EXPECT_EQ(GetInt32LE(&header[51]), 512);
    EXPECT_EQ(GetInt32LE(&header[59]), 4096);
    EXPECT_EQ(header[197], 1) << "written because it had changed";

    // Descriptors are 768 bytes each and start at 512, so the second one is at 1280. Its number is
    // at 0, the name length at 2, the name from 3, and at 172 the offset of the field in the
    // record: 25 + 22 = 47, right after Name.
    std::vector<uint8_t> second = FileBytes(data, 512 + 768, 768);
    EXPECT_EQ(GetInt16LE(&second[0]), 2);
    EXPECT_EQ(second[2], 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&second[3]), 3), "Qty");
    EXPECT_EQ(GetUInt16LE(&second[172]), 25 + 22);

    Reopen();
    EXPECT_EQ(data.GetFieldCount(), 3);
    EXPECT_EQ(data.GetDescription(), "Spare parts");
    EXPECT_EQ(data.GetUserMajorVersion(), 1);
    EXPECT_EQ(data.GetUserMinorVersion(), 2);
    EXPECT_EQ(data.GetFieldDescriptor(3)->Name(), "Photo");
    EXPECT_NEAR(data.GetLastUpdated(), platform::Now(), 1.0 / 24);
}

TEST_P(DataFileStorage, RecordsRoundTripThroughTheCache) {
    Create(GetParam(), PartFields());
    AddRecord(10, "bolt");
    AddRecord(11, "nut");
    EXPECT_EQ(Table->Data.GetSize(), Table->Data.GetDataOffset() + 2 * 64);

    // Record numbers count from 1. With three descriptors the data starts at 512 + 2304 = 2816, so
    // record 2 lies at 2880. There, byte 0 is the status (0 for live), 1 to 4 the physical number
    // and 5 to 8 the record ID.
    std::vector<uint8_t> second = FileBytes(Table->Data, RecordOffset(3, 64, 2), 64);
    EXPECT_EQ(second[0], 0);
    EXPECT_EQ(GetInt32LE(&second[1]), 2);
    EXPECT_EQ(GetInt32LE(&second[5]), 11);
    EXPECT_EQ(second[25], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&second[26]), 3), "nut");

    Reopen();
    EXPECT_EQ(Table->Data.GetBufferCount(), 2);
    TRecord* r = Record(1);
    EXPECT_EQ(r->GetRecordID(), 10);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->Bytes() + 26), 4), "bolt");
    Table->Data.ReleaseBuffer(r);
}

TEST_P(DataFileStorage, EncryptedTablesEncipherRecordsAndDescriptorsButNotTheHeader) {
    Create(GetParam(), PartFields(), true);
    AddRecord(10, "bolt");

    // The version and the encryption flag at 172 have to be readable without the password, as an
    // open needs them to know that a password is required.
    std::vector<uint8_t> header = FileBytes(Table->Data, 0, 512);
    EXPECT_EQ(header[8], 6);
    EXPECT_EQ(header[172], 1);
    std::vector<uint8_t> descriptor = FileBytes(Table->Data, 512, 768);
    // The descriptor in memory stays in plain form, so a difference from the stored bytes shows
    // that enciphering took place on the way out.
    EXPECT_NE(0, std::memcmp(descriptor.data(), Table->Data.GetFieldDescriptor(1)->Bytes.data(), 768));
    std::vector<uint8_t> record = FileBytes(Table->Data, Table->Data.GetDataOffset(), 64);
    EXPECT_NE(GetInt32LE(&record[5]), 10);

    Table->Data.Close();
    // A fresh table object must find the password before it reads anything else.
    Table = std::make_unique<FakeTable>();
    Table->Name(GetParam() ? "Parts" : Folder.Path("Parts"), GetParam());
    // The new object has no digest yet. The refused open leaves it closed, which lets the same
    // object try again once the digest is set.
    ExpectEngineError(VARNOK_NOTSUFFTABLERIGHTS, [&] { Table->Data.Open(); });
    EXPECT_FALSE(Table->Data.IsOpen);
    Table->PasswordDigest = TMD5Digest{1, 2, 3};
    Table->Data.Open();
    EXPECT_EQ(Table->Data.GetFieldDescriptor(2)->Name(), "Qty");
    TRecord* r = Record(1);
    EXPECT_EQ(r->GetRecordID(), 10);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->Bytes() + 26), 4), "bolt");
    Table->Data.ReleaseBuffer(r);
}

// Damage one header value on disk; the open must refuse it and leave the file closed.
TEST_F(DataFileTest, OpenRefusesHeadersItCannotUse) {
    Create(false, PartFields());
    Table->Data.Close();
    // A second handle on the same file patches bytes while the table is closed, going round the
    // checks that TDataFile makes.
    TEngineFile raw;
    raw.FileName = Folder.Path("Parts.dat");
    raw.Open();
    // The whole header is kept and written back after each case, so damage from one case cannot
    // cause the error expected in the next.
    const std::vector<uint8_t> sound = FileBytes(raw, 0, 512);
    struct Case {
        const char* what;
        int32_t offset;
        std::vector<uint8_t> bytes;
        uint16_t code;
    };
    // Values are low byte first: {0x01, 0x04} is 0x0401 = 1025, and {0x08, 0, 0x01, 0} is 0x10008
    // = 65544. The negative page size 0x80001000 has 4096 in its low bits, so dropping the sign
    // bit would make it look valid. Versions below 6 give the upgrade error, whereas 7 is treated
    // as a foreign file.
    const Case cases[] = {
        {"version 5 can be upgraded", 8, {5}, VARNOK_OLDVERSION},
        {"version 0 can be upgraded", 8, {0}, VARNOK_OLDVERSION},
        {"version 7 is unknown", 8, {7}, VARNOK_BADSIGNATURE},
        {"foreign signature", 9, {uint8_t(sound[9] ^ 0xFF)}, VARNOK_BADSIGNATURE},
        {"1025 fields", 47, {0x01, 0x04}, VARNOK_HEADERCORRUPT},
        {"record smaller than its header", 45, {24, 0}, VARNOK_HEADERCORRUPT},
        {"record larger than 65534 bytes", 45, {0xFF, 0xFF}, VARNOK_HEADERCORRUPT},
        {"more BLOB fields than fields", 49, {4, 0}, VARNOK_HEADERCORRUPT},
        {"index page size 2^30", 59, {0, 0, 0, 0x40}, VARNOK_HEADERCORRUPT},
        {"index page size 1016", 59, {0xF8, 0x03, 0, 0}, VARNOK_HEADERCORRUPT},
        {"index page size 16392", 59, {0x08, 0x40, 0, 0}, VARNOK_HEADERCORRUPT},
        {"index page size 1028 off the granule", 59, {0x04, 0x04, 0, 0}, VARNOK_HEADERCORRUPT},
        {"negative index page size", 59, {0, 0x10, 0, 0x80}, VARNOK_HEADERCORRUPT},
        {"BLOB block size 56", 51, {56, 0, 0, 0}, VARNOK_HEADERCORRUPT},
        {"BLOB block size 65544", 51, {0x08, 0, 0x01, 0}, VARNOK_HEADERCORRUPT},
        {"BLOB block size 2^31 - 1", 51, {0xFF, 0xFF, 0xFF, 0x7F}, VARNOK_HEADERCORRUPT},
        {"record count 2^31 - 1", 41, {0xFF, 0xFF, 0xFF, 0x7F}, VARNOK_HEADERCORRUPT},
        {"negative record count", 41, {0xFF, 0xFF, 0xFF, 0xFF}, VARNOK_HEADERCORRUPT},
        {"next physical record 0", 29, {0, 0, 0, 0}, VARNOK_HEADERCORRUPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PutFileBytes(raw, c.offset, c.bytes);
        auto e = ExpectEngineError(c.code, [&] { Table->Data.Open(); });
        // The table was named by its full path, but the error carries only the last part.
        EXPECT_EQ(e.TableName, "Parts");
        EXPECT_EQ(e.DatabaseName, "Stock");
        EXPECT_FALSE(Table->Data.IsOpen);
        PutFileBytes(raw, 0, sound);
    }
    // With the sound header back, the same object opens, so the refusals left nothing behind in
    // it.
    Table->Data.Open();
    EXPECT_EQ(Table->Data.GetFieldCount(), 3);
}

TEST_F(DataFileTest, TheDefaultSignatureOpensUnderAnotherEngineSignature) {
    // This table is created before a signature is set, so it is stamped with the default one,
    // which stays acceptable after the engine switches to another.
    Create(false, PartFields());
    Table->Data.Close();
    Installed.Engine.Deactivate();
    Installed.Engine.SetEngineSignature("ACME_SIG");
    Installed.Engine.Activate("varnok.lck");
    Table->Data.Open();

    // A table stamped with the new signature opens; it would not under another.
    Table = std::make_unique<FakeTable>();
    Table->Name(Folder.Path("Other"), false);
    Table->Data.CreateFile();
    Table->Data.SetFieldDescriptors(PartFields());
    Table->Data.WriteHeader(true);
    Table->Data.WriteFieldDescriptors();
    Table->Data.Close();
    Installed.Engine.Deactivate();
    Installed.Engine.SetEngineSignature("OTHER_SIG");
    Installed.Engine.Activate("varnok.lck");
    // The file carries the ACME_SIG stamp, which is neither the active signature nor the default,
    // so the open is refused.
    ExpectEngineError(VARNOK_BADSIGNATURE, [&] { Table->Data.Open(); });
}

TEST_F(DataFileTest, RecordLayoutLimits) {
    Create(true, PartFields());
    TDataFile& data = Table->Data;

    std::vector<TFieldDescriptor> blobs;
    for (int16_t i = 1; i <= 128; ++i) blobs.push_back(MakeField(i, "B" + std::to_string(i), dtBlob));
    data.SetFieldDescriptors(LayOut(blobs));
    EXPECT_EQ(data.GetBlobFieldCount(), 128);
    // The limit is on BLOB fields, not on record size: 129 of them need only 25 + 129 x 9 = 1186
    // bytes.
    blobs.push_back(MakeField(129, "B129", dtBlob));
    ExpectEngineError(VARNOK_BLOBLIMIT, [&] { data.SetFieldDescriptors(LayOut(blobs)); });
    EXPECT_EQ(data.GetFieldCount(), 128) << "a refused definition changes nothing";

    // 25 + 127 x 513 + (351 + 1) = 65528; one byte more rounds up to 65536.
    std::vector<TFieldDescriptor> wide;
    for (int16_t i = 1; i <= 127; ++i) wide.push_back(MakeField(i, "W" + std::to_string(i), dtBytes, 512));
    wide.push_back(MakeField(128, "Last", dtBytes, 351));
    data.SetFieldDescriptors(LayOut(wide));
    EXPECT_EQ(data.GetRecordSize(), 65528);
    wide.back() = MakeField(128, "Last", dtBytes, 352);
    ExpectEngineError(VARNOK_RECTOOBIG, [&] { data.SetFieldDescriptors(LayOut(wide)); });
    EXPECT_EQ(data.GetRecordSize(), 65528);

    // A computed field has no place in the record.
    std::vector<TFieldDescriptor> computed = {MakeField(1, "A", dtInteger), MakeField(2, "C", dtFloat)};
    // Only A counts: 25 + (4 + 1) = 30, rounded up to 32. With the float included it would be 39,
    // rounded up to 40.
    computed[1].SetComputed(true);
    data.SetFieldDescriptors(computed);
    EXPECT_EQ(data.GetRecordSize(), 32);
    EXPECT_TRUE(data.DescriptorsModified());
}

TEST_F(DataFileTest, CountersWrapAndSettersMarkOnlyChanges) {
    Create(true, PartFields());
    TDataFile& data = Table->Data;
    // Starting one below the largest 32-bit value shows both the last regular step and the wrap,
    // which goes to 1 and passes over 0 and the negative numbers.
    data.SetLastRecordId(2147483646);
    EXPECT_EQ(data.NextRecordId(), 2147483647);
    EXPECT_EQ(data.NextRecordId(), 1);
    for (int i = 0; i < 2; ++i) data.NextBlobStamp();
    EXPECT_EQ(data.Header().LastBlobStamp, 2);

    // Writing clears the modified mark, which gives the setters below a clean start. They are then
    // given the values the header already holds.
    data.WriteHeader(false);
    EXPECT_FALSE(data.HeaderModified());
    data.SetRecordCount(0);
    data.SetLastAutoIncValue(0);
    data.SetFreeRecord(0);
    EXPECT_FALSE(data.HeaderModified()) << "unchanged values mark nothing";
    // The stored head is 0, so GetFreeRecord falls back to the next record number, which is 1 in a
    // table without records.
    EXPECT_EQ(data.GetFreeRecord(), 1) << "an empty free list hands out the next record";
    data.SetFreeRecord(7);
    EXPECT_TRUE(data.HeaderModified());
    EXPECT_EQ(data.GetFreeRecord(), 7);
    data.IncRecordCount();
    data.IncRecordCount();
    data.DecRecordCount();
    EXPECT_EQ(data.GetRecordCount(), 1);

    // The stored modified byte tells a changed header from a forced rewrite.
    const int32_t before = data.GetChangeCount();
    EXPECT_TRUE(data.WriteHeader(false));
    EXPECT_EQ(FileBytes(data, 197, 1)[0], 1);
    EXPECT_FALSE(data.WriteHeader(false));
    EXPECT_TRUE(data.WriteHeader(true));
    EXPECT_EQ(FileBytes(data, 197, 1)[0], 0);
    // Two header writes have taken place since `before` was read, and the call between them that
    // had nothing to write added nothing. MarkHeaderModified below raises the count in memory
    // without a write.
    EXPECT_EQ(GetInt32LE(FileBytes(data, 0, 4).data()), before + 2);
    data.MarkHeaderModified();
    EXPECT_EQ(data.GetChangeCount(), before + 3);
    // A change counter at 2147483647 goes on with 1, in memory and on disk.
    PutFileBytes(data, 0, {0xFF, 0xFF, 0xFF, 0x7F});
    // HeaderChanged finds a stored counter different from its own and rereads the header, which
    // brings 2147483647 into memory. Without this call the next step would count on from the old
    // value.
    EXPECT_TRUE(data.HeaderChanged());
    data.MarkHeaderModified();
    EXPECT_EQ(data.GetChangeCount(), 1);
    PutFileBytes(data, 0, {0xFF, 0xFF, 0xFF, 0x7F});
    // Called for the reload alone, so that the forced write starts from the patched counter.
    data.HeaderChanged();
    EXPECT_TRUE(data.WriteHeader(true));
    EXPECT_EQ(GetInt32LE(FileBytes(data, 0, 4).data()), 1);
}

TEST_F(DataFileTest, AnotherWriterIsSeenThroughTheChangeCounter) {
    Create(false, PartFields());
    Reopen();  // shared now: a created file is exclusive
    FakeTable other;
    other.Name(Folder.Path("Parts"), false);
    other.Data.Open();
    EXPECT_FALSE(Table->Data.HeaderChanged());
    other.Data.SetRecordCount(5);
    Table->Changed = false;
    other.Data.WriteHeader(false);
    EXPECT_TRUE(other.Changed);
    // The write by the other table raised the stored counter, so this call rereads the header and
    // the new record count appears. The second call returns false because both counters agree
    // again.
    EXPECT_TRUE(Table->Data.HeaderChanged());
    EXPECT_EQ(Table->Data.GetRecordCount(), 5);
    EXPECT_FALSE(Table->Data.HeaderChanged());

    // A header damaged since is refused, not used to size records.
    PutFileBytes(other.Data, 45, {8, 0});
    ExpectEngineError(VARNOK_HEADERCORRUPT, [&] { Table->Data.HeaderChanged(); });
}

TEST_F(DataFileTest, FieldLookups) {
    Create(true, PartFields());
    TDataFile& data = Table->Data;
    // The two built-in fields have negative numbers and user fields count from 1, which leaves 0
    // free to mean that no field has the name.
    EXPECT_EQ(data.GetFieldNumber("recordid"), -1);
    EXPECT_EQ(data.GetFieldNumber("RECORDHASH"), -2);
    EXPECT_EQ(data.GetFieldNumber("qty"), 2);
    EXPECT_EQ(data.GetFieldNumber("Weight"), 0);
    EXPECT_EQ(data.FindFieldByName("Weight"), nullptr);
    // Every field is found by its own name in any case, and by no longer or
    // shorter name.
    ASSERT_GT(data.GetFieldCount(), 0);
    for (int32_t n = 1; n <= data.GetFieldCount(); ++n) {
        const std::string name = data.GetFieldDescriptor(n)->Name();
        ASSERT_FALSE(name.empty());
        EXPECT_EQ(data.GetFieldNumber(name), n) << name;
        EXPECT_EQ(data.GetFieldNumber(platform::UpperCase1252(name)), n) << name;
        EXPECT_EQ(data.GetFieldNumber(name + "s"), 0) << name;
        EXPECT_EQ(data.GetFieldNumber(name.substr(1)), 0) << name;
    }

    // The built-in descriptors point into the record header: the ID takes bytes 5 to 8 and the
    // 16-byte hash 9 to 24, which is why user fields begin at 25.
    const TFieldDescriptor* id = data.FindFieldByName("recordid");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->Number(), -1);
    EXPECT_EQ(id->Name(), "RecordID");
    EXPECT_EQ(id->Type(), dtInteger);
    EXPECT_EQ(id->PhysicalSize(), 4);
    EXPECT_EQ(id->NullOffset(), 5);
    const TFieldDescriptor* hash = data.GetFieldDescriptor(-2);
    EXPECT_EQ(hash->Type(), dtBytes);
    EXPECT_EQ(hash->Subtype(), 100);
    EXPECT_EQ(hash->DeclaredSize(), 16);
    EXPECT_EQ(hash->NullOffset(), 9);
    EXPECT_EQ(data.GetFieldDescriptor(0), nullptr);
    EXPECT_EQ(data.GetFieldDescriptor(4), nullptr);

    // The pointer leads into the table's own descriptors, so the effect of SetFieldDescriptor
    // below is visible through it.
    TFieldDescriptor* qty = data.FindFieldDescriptor(2);
    ASSERT_NE(qty, nullptr);
    EXPECT_EQ(qty->Position(), 2);
    EXPECT_EQ(data.FindFieldDescriptor(9), nullptr);

    // Writing the descriptors first clears their modified mark, so that the mark seen later can
    // only come from SetFieldDescriptor.
    data.WriteFieldDescriptors();
    // The type and length differ on purpose. Name, required flag and default text are taken over,
    // while the field keeps its type and its four bytes in the record.
    TFieldDescriptor changed = MakeField(2, "Quantity", dtString, 99);
    changed.SetRequired(true);
    changed.SetDefaultText("1");
    data.SetFieldDescriptor(2, changed);
    EXPECT_TRUE(data.DescriptorsModified());
    EXPECT_EQ(qty->Name(), "Quantity");
    EXPECT_TRUE(qty->Required());
    EXPECT_EQ(qty->DefaultText(), "1");
    EXPECT_EQ(qty->Type(), dtInteger) << "the type is not replaced";
    EXPECT_EQ(qty->PhysicalSize(), 4);
}

TEST_F(DataFileTest, DeletedRecordsChainThroughTheirLinks) {
    Create(true, PartFields());
    for (int32_t id = 1; id <= 3; ++id) AddRecord(id, "x");
    // Delete 2, then 3: each goes to the head, linking to the old head.
    for (int32_t n : {2, 3}) {
        TRecord* r = Record(n);
        r->SetStatus(L::StatusDeleted);
        // The old head must be read before SetFreeRecord replaces it. It comes from the raw header
        // field because GetFreeRecord would return the next record number for an empty list, and
        // record 2 would then link to 4 instead of 0.
        r->SetNextFree(Table->Data.Header().FreeRecord);
        Table->Data.SetFreeRecord(n);
        Table->Data.ReleaseBuffer(r);
    }
    Table->Data.FlushBuffers(false);
    Table->Data.WriteHeader(false);
    EXPECT_EQ(GetInt32LE(FileBytes(Table->Data, 25, 4).data()), 3);
    // A deleted record has status 1 and keeps its free link in bytes 1 to 4, where a live record
    // has its physical number. Record 3 links to 2, and 2 ends the chain with 0.
    std::vector<uint8_t> third = FileBytes(Table->Data, RecordOffset(3, 64, 3), 5);
    EXPECT_EQ(third[0], 1);
    EXPECT_EQ(GetInt32LE(&third[1]), 2);

    Reopen();
    EXPECT_EQ(Table->Data.GetFreeRecord(), 3);
    TRecord* r3 = Record(3);
    EXPECT_EQ(r3->GetNextFree(), 2);
    TRecord* r1 = Record(1);
    EXPECT_EQ(r1->GetNextFree(), 0) << "a live record has no free link";
    // Record 1 already holds this physical number, so setting it again must not mark the buffer as
    // modified.
    r1->SetPhysicalNumber(1);
    EXPECT_FALSE(r1->Modified);
    Table->Data.ReleaseBuffer(r1);
    Table->Data.ReleaseBuffer(r3);
}

TEST_F(DataFileTest, TruncateKeepsHeaderAndDescriptors) {
    Create(true, PartFields());
    for (int32_t id = 1; id <= 3; ++id) AddRecord(id, "x");
    // This and the two setters give the counters values other than zero, as AddRecord does not
    // touch them. Otherwise the resets checked below would prove nothing.
    Table->Data.NextRecordId();
    Table->Data.SetRecordCount(3);
    Table->Data.SetLastAutoIncValue(9);
    Table->Data.Truncate();
    EXPECT_EQ(Table->Data.GetSize(), Table->Data.GetDataOffset());
    const TDataFileHeader& h = Table->Data.Header();
    EXPECT_EQ(h.ChangeCount, 0);
    EXPECT_EQ(h.NextRecord, 1);
    EXPECT_EQ(h.RecordCount, 0);
    EXPECT_EQ(h.LastRecordId, 0);
    EXPECT_EQ(h.LastAutoIncValue, 0);
    EXPECT_EQ(h.FreeRecord, 0);
    // Truncate resets the header in memory and leaves it marked, so a later WriteHeader(false)
    // will store it.
    EXPECT_TRUE(Table->Data.HeaderModified());
    EXPECT_EQ(Table->Data.GetFieldCount(), 3);
}

TEST_F(DataFileTest, CacheSizesFollowTheEngineBudget) {
    Create(true, PartFields());
    TDataFile& data = Table->Data;
    Reopen();
    // Each cached record costs its 64 bytes plus its TRecord object. The memory budget is divided
    // by that sum, capped by the engine's buffer count and kept at 1 or more.
    const int32_t expected = std::max<int32_t>(
        std::min<int32_t>(Installed.Engine.MaxTableDataBufferSize() / int32_t(64 + sizeof(TRecord)),
                          Installed.Engine.MaxTableDataBufferCount()),
        1);
    EXPECT_EQ(data.GetMaxBufferCount(), expected);
    EXPECT_EQ(data.BufferCapacity(), expected);
    EXPECT_EQ(data.GetReadAheadLimit(), std::max(expected / 2, 1));
    // A wish beyond the limit is cut down to it, and a wish of 0 is raised to 1, since the record
    // asked for has to be read anyway.
    Table->ReadAhead = 1000;
    EXPECT_EQ(data.GetReadAheadCount(nullptr, TBufferedFile::Forwards), data.ReadAheadLimit);
    Table->ReadAhead = 0;
    EXPECT_EQ(data.GetReadAheadCount(nullptr, TBufferedFile::Forwards), 1);
    EXPECT_EQ(data.GetProbeDepth(), 4);
    EXPECT_EQ(data.GetGrowStep(), 64);
}

// The append that would reach the engine's record limit or file size limit is
// refused; the one before it is not.
TEST_F(DataFileTest, FullTablesRefuseTheNextRecord) {
    // Patches the next record number in the stored header and reopens, so the table takes next - 1
    // records as present and the request for `next` becomes an append. This reaches the limits
    // without writing the records before it.
    auto appendAt = [&](int32_t next) {
        PutFileBytes(Table->Data, 29, std::vector<uint8_t>{uint8_t(next), uint8_t(next >> 8),
                                                            uint8_t(next >> 16), uint8_t(next >> 24)});
        Reopen();
        TBuffer* buffer = nullptr;
        Table->Data.GetBuffer(nullptr, 0, next, false, 0, buffer);
        Table->Data.ReleaseBuffer(buffer);
    };

    // Records of 61,592 bytes reach the 4,000,000,000-byte limit long before the
    // record limit.
    std::vector<TFieldDescriptor> wide;
    for (int16_t i = 1; i <= 120; ++i) wide.push_back(MakeField(i, "W" + std::to_string(i), dtBytes, 512));
    Create(true, LayOut(wide));
    const int64_t recordSize = Table->Data.GetRecordSize();
    // The data starts at 512 + 120 x 768 = 92,672, which leaves room for 64,941 whole records. One
    // more would end at 4,000,000,336, just 336 bytes over the limit.
    const int64_t fitting = (4'000'000'000LL - Table->Data.GetDataOffset()) / recordSize;
    appendAt(int32_t(fitting));
    ExpectEngineError(VARNOK_TABLEFULL, [&] { appendAt(int32_t(fitting + 1)); });
    Table->Data.Close();

    // Small records meet the record limit first.
    Installed.Engine.Deactivate();
    // A billion records of 64 bytes take 64,000,000,000 bytes, so without large file support the
    // size limit would stop the append before the record limit is met.
    Installed.Engine.SetLargeFileSupport(true);
    Installed.Engine.Activate("varnok.lck");
    Table = std::make_unique<FakeTable>();
    Create(false, PartFields());
    appendAt(1'000'000'000);
    ExpectEngineError(VARNOK_TABLEFULL, [&] { appendAt(1'000'000'001); });
}

TEST_F(DataFileTest, LockBytesMeetBetweenOpenersAndPrograms) {
    Create(false, PartFields());
    Reopen();  // shared now: a created file is exclusive
    FakeTable other;
    other.Name(Folder.Path("Parts"), false);
    other.Data.Open();

    EXPECT_TRUE(Table->Data.LockRecord(5));
    EXPECT_FALSE(other.Data.LockRecord(5));
    EXPECT_TRUE(other.Data.LockRecord(6));
    EXPECT_FALSE(other.Data.LockRecordRegion()) << "record locks are held";
    EXPECT_TRUE(Table->Data.LockSemaphore(5)) << "semaphores lie apart from record locks";
    EXPECT_FALSE(other.Data.LockSemaphore(5));
    // Semaphores run from 1 to 1024 and records start at 1. Numbers outside the range are refused
    // with false, not with an error.
    EXPECT_FALSE(Table->Data.LockSemaphore(0));
    EXPECT_FALSE(Table->Data.LockSemaphore(1025));
    EXPECT_FALSE(Table->Data.LockRecord(0));

    // Another program sees the record lock at the same byte.
    const std::string name = Folder.Path("Parts");
    // The child sets up an engine of its own before it opens the table, and reports 1 if it got
    // the lock. Its lock ends with it, so record 7 can be locked again further down.
    auto childTries = [&](int32_t record) {
        return RunInChild([&] {
            TDataEngine engine;
            InstallGlobalEngine(nullptr, &engine);
            engine.Activate("varnok.lck");
            FakeTable table;
            table.Name(name, false);
            table.Data.Open();
            return table.Data.LockRecord(record) ? 1 : 0;
        });
    };
    EXPECT_EQ(childTries(5), 0);
    EXPECT_EQ(childTries(7), 1);

    EXPECT_TRUE(Table->Data.UnlockRecord(5));
    EXPECT_TRUE(other.Data.UnlockRecord(6));
    // Both record locks had to go before the region could be locked. Semaphore 5 is still held at
    // this point and does not stand in the way.
    EXPECT_TRUE(other.Data.LockRecordRegion());
    EXPECT_FALSE(Table->Data.LockRecord(7)) << "the whole record region is locked";
    EXPECT_TRUE(other.Data.UnlockRecordRegion());
    EXPECT_TRUE(Table->Data.LockRecord(7));
    EXPECT_TRUE(Table->Data.UnlockRecord(7));
    EXPECT_TRUE(Table->Data.UnlockSemaphore(5));
}

// Encodes a counter the way a reply carries it, as a field of exactly four bytes, low byte first.
std::vector<uint8_t> Int32Field(int32_t v) {
    std::vector<uint8_t> f(4);
    PutInt32LE(f.data(), v);
    return f;
}

TEST_F(DataFileTest, RemoteHeadersComeFromTheReply) {
    Create(true, PartFields());
    // A local table supplies the header and descriptor bytes that a server would send.
    const auto header = Table->Data.GetHeader();
    std::vector<std::vector<uint8_t>> descriptors;
    for (int32_t p = 1; p <= 3; ++p) {
        const auto& bytes = Table->Data.GetFieldDescriptor(p)->Bytes;
        descriptors.emplace_back(bytes.begin(), bytes.end());
    }

    FakeTable remote;
    // The order of the fields matters: header, password if there is one, then the descriptors by
    // position. The assign also drops anything left over from an earlier reply.
    auto fill = [&](bool withPassword) {
        remote.Reply.Fields.assign(1, std::vector<uint8_t>(header.begin(), header.end()));
        if (withPassword) remote.Reply.Fields.push_back({'p', 'w'});
        for (const auto& d : descriptors) remote.Reply.Fields.push_back(d);
    };
    fill(true);
    remote.Data.ReadRemoteHeader();
    EXPECT_EQ(remote.RemotePassword, "pw");
    EXPECT_EQ(remote.Data.GetFieldCount(), 3);
    EXPECT_EQ(remote.Data.GetFieldDescriptor(3)->Name(), "Photo");
    EXPECT_EQ(remote.Data.GetRecordSize(), 64);
    EXPECT_TRUE(remote.Reply.Fields.empty());

    // Older servers send no password.
    remote.ServerVersion = 41599;
    // Cleared so that the check below shows no field was taken for a password. The field after the
    // header is now the first descriptor.
    remote.RemotePassword.clear();
    fill(false);
    remote.Data.ReadRemoteHeader();
    EXPECT_EQ(remote.RemotePassword, "");
    EXPECT_TRUE(remote.Reply.Fields.empty());

    // A field of the wrong width is a malformed reply, not a header.
    fill(false);
    // Field 1 is the first descriptor here, cut from 768 to 767 bytes.
    remote.Reply.Fields[1].pop_back();
    ExpectEngineError(VARNOK_UNCOMPRESS, [&] { remote.Data.ReadRemoteHeader(); });
    EXPECT_EQ(remote.Data.GetFieldCount(), 3) << "a refused reply changes nothing";

    std::vector<uint8_t> when(8);
    PutDoubleLE(when.data(), 45000.25);
    // The order is last physical record, last auto-increment value, time of update and record
    // count. The next record is derived as 41 + 1 = 42, while the count of 39 is kept apart from
    // it.
    remote.Reply.Fields = {Int32Field(41), Int32Field(7), when, Int32Field(39)};
    remote.Data.ReadRemoteCounters();
    EXPECT_EQ(remote.Data.GetBufferCount(), 41);
    EXPECT_EQ(remote.Data.Header().NextRecord, 42);
    EXPECT_EQ(remote.Data.GetLastAutoIncValue(), 7);
    EXPECT_DOUBLE_EQ(remote.Data.GetLastUpdated(), 45000.25);
    EXPECT_EQ(remote.Data.GetRecordCount(), 39);

    varnok4_test::FakeReply block;
    // The same four counters, this time read from the reply passed in and not from the table's
    // own.
    block.Fields = {Int32Field(1), Int32Field(2), when, Int32Field(3)};
    remote.Data.ReadBlockCounters(block);
    EXPECT_EQ(remote.Data.GetRecordCount(), 3);
}

}  // namespace
