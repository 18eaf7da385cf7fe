/*
 * Exercises the index file against real files in a test folder: creation, opening, index
 * definitions, roots, the page cache, verification, repair and headers received from a remote
 * table. Definitions and header values change in memory first and reach the disk through
 * WriteHeader and WriteIndexDescriptors, so tests write, close or reopen before they look at or
 * patch bytes. Slot 0 holds the primary index, slots 1 to 30 the secondary ones and the last slot
 * the full-text index; pages follow at offset 25088. The fixtures build a valid file that a test
 * then damages in one chosen way. Expected errors are compared by code, and repair findings by
 * their exact log lines.
 */
#include "gen4/engine/formats/index_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <array>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <stdexcept>
#include <utility>
#include <random>
#include <string>
#include <vector>

#include "gen4/support/md5.h"
#include "gen4/engine/formats/index_test_support.h"

using namespace varnok4;
using varnok4_test::EngineErrorOf;
using varnok4_test::IndexFileFixture;
using varnok4_test::MakeField;

namespace {

int32_t Le32(const std::string& s, size_t at) {
    // Each char is cast to uint8_t first, since a signed char above 127 would otherwise extend its
    // sign over the higher bytes.
    return int32_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8 | uint8_t(s[at + 2]) << 16 |
                   uint32_t(uint8_t(s[at + 3])) << 24);
}

// A table with four fields: Name (string 20), Amount (integer), Notes (memo)
// and Title (string 40).
struct TableFixture : IndexFileFixture {
    // The tests refer to these fields by number. Field 3 is a memo, which no key may use, and
    // field 2 is an integer, which the full-text index refuses.
    explicit TableFixture(int32_t pageSize = 4096) : IndexFileFixture(pageSize) {
        Table.AddField(MakeField(1, "Name", dtString, 20));
        Table.AddField(MakeField(2, "Amount", dtInteger));
        Table.AddField(MakeField(3, "Notes", dtBlob, 0, dstMemo));
        Table.AddField(MakeField(4, "Title", dtString, 40));
    }
    // A definition over `fields` with its key size.
    TIndexDescriptor Index(const std::string& name, std::vector<int16_t> fields, bool unique = false) {
        TIndexDescriptor d;
        d.SetName(name);
        d.SetUnique(unique);
        d.SetFieldCount(uint8_t(fields.size()));
        // A key that is not unique ends with a four-byte record id, and each field found in the
        // table adds its compare size and one byte. Fields 1 and 2 give 4 + 22 + 5 = 31. A number
        // the table does not know, such as 0 or 9, adds nothing, so a test can still build such a
        // definition.
        int32_t size = unique ? 0 : 4;
        for (size_t i = 0; i < fields.size(); ++i) {
            d.SetFieldNumber(int32_t(i), fields[i]);
            if (const TFieldDescriptor* f = Table.FindFieldDescriptor(fields[i]))
                size += GetFieldCompareSize(*f) + 1;
        }
        d.SetKeySize(uint16_t(size));
        return d;
    }
    // The full-text slot as a new table has it.
    void SetTextIndex(std::vector<int16_t> fields = {}) {
        TIndexDescriptor d = Index(TextIndexName, fields);
        // The full-text slot has a fixed key size, whatever fields it covers, so the size Index
        // worked out is replaced. Verification compares the size and compression, which is why a
        // valid file needs these values.
        d.SetKeySize(uint16_t(TextIndexKeySize));
        d.SetCompression(IndexCompressionFull);
        d.SetNoKeyCounts(true);
        File->SetIndexDescriptor(TextIndexSlot, d);
    }
    // A valid file: default primary index, full-text slot, written.
    void CreateValid() {
        // The definitions go into memory after the file is created, and the two writes then store
        // them; leaving out WriteIndexDescriptors would leave the block on disk without them.
        File->CreateFile();
        File->SetIndexDescriptor(0, TIndexDescriptor::DefaultPrimary());
        SetTextIndex();
        File->WriteHeader(false);
        File->WriteIndexDescriptors(false);
    }
    std::string Bytes() { return Folder.ReadFile("orders.idx"); }
    // Replaces as many bytes as it is given, so the file keeps its length as long as the patch
    // ends inside it. Call it on plain files: in an encrypted one the header, definitions and
    // pages are enciphered.
    void Patch(size_t at, const std::string& bytes) {
        std::string all = Bytes();
        all.replace(at, bytes.size(), bytes);
        Folder.WriteFile("orders.idx", all);
    }
};

}  // namespace

TEST(IndexFile, CreateWritesHeaderAndDescriptorBlock) {
    TableFixture f;
    f.Create();
    const std::string bytes = f.Bytes();
    // 512 bytes of header and 32 slots of 768 bytes. The definitions are still zero, because
    // creating the file defines no index, not even the primary one.
    ASSERT_EQ(bytes.size(), 25088u);
    EXPECT_EQ(Le32(bytes, 0), 1);  // one header write
    EXPECT_EQ(uint8_t(bytes[8]), 6);
    EXPECT_EQ(std::memcmp(&bytes[9], f.Engine.Engine.EngineSignatureDigest().data(), 16), 0);
    EXPECT_EQ(Le32(bytes, 25), 0);
    EXPECT_EQ(Le32(bytes, 29), 1);  // next page
    EXPECT_EQ(uint8_t(bytes[290]), 1);  // written because it was modified
    EXPECT_TRUE(f.Table.Changed);
    for (size_t i = 512; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_FALSE(f.File->IsHeaderModified());
    // Without force, an unmodified header is not written and the call returns false, so the change
    // counter stays at 1. The forced write raises it to 2.
    EXPECT_FALSE(f.File->WriteHeader(false));
    EXPECT_TRUE(f.File->WriteHeader(true));
    EXPECT_EQ(Le32(f.Bytes(), 0), 2);
    EXPECT_EQ(uint8_t(f.Bytes()[290]), 0);  // a forced write of an unchanged header
}

TEST(IndexFile, OpenChecksVersionSignatureAndCount) {
    // A correct 16-byte digest of some other text, so that the case fails because the signature
    // differs and not because it is malformed.
    TMD5Digest other;
    MD5DigestOfText("another signature", other);
    struct Case {
        const char* What;
        size_t Offset;
        std::string Bytes;
        uint16_t Code;
    };
    // Code 0 means that Open must succeed. Key sizes are stored low byte first: 56 05 is 1366 and
    // 55 05 is 1365, and the limit is (4096 - 13) / 3 = 1361 plus 4. The byte at 33 is the count
    // of secondary indexes, where 0x1E is 30, the most a file may have. The key field count of
    // slot 0 lies at 512 + 130.
    const Case cases[] = {
        {"version 5", 8, std::string(1, '\x05'), VARNOK_OLDVERSION},
        {"version 7", 8, std::string(1, '\x07'), VARNOK_BADSIGNATURE},
        {"foreign signature", 9, std::string(other.begin(), other.end()), VARNOK_BADSIGNATURE},
        {"31 secondary indexes", 33, std::string(1, '\x1F'), VARNOK_HEADERCORRUPT},
        {"30 secondary indexes", 33, std::string(1, '\x1E'), 0},
        // Slot 0's key size (offset 512 + 61) against a third of a 4096-byte
        // page's data, + 4 for the RecordID of a non-unique key.
        {"key of 1366 bytes", 573, std::string("\x56\x05", 2), VARNOK_HEADERCORRUPT},
        {"key of 1365 bytes", 573, std::string("\x55\x05", 2), 0},
        {"129 key fields", 512 + 130, std::string(1, '\x81'), VARNOK_HEADERCORRUPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TableFixture f;
        f.CreateValid();
        f.File->Close();
        f.Patch(c.Offset, c.Bytes);
        // Receives the thrown error, so the table and database names can be checked besides the
        // code. EngineErrorOf gives 0 when nothing is thrown.
        EVARNOKEngineError error(0, f.Engine.Engine);
        EXPECT_EQ(EngineErrorOf([&] { f.File->Open(); }, &error), c.Code);
        // A refused open must leave the file closed, or a caller that catches the error would go
        // on with a half-read header.
        EXPECT_EQ(f.File->IsOpen, c.Code == 0);
        if (c.Code != 0) {
            EXPECT_EQ(error.TableName, "Orders");
            EXPECT_EQ(error.DatabaseName, "Sales");
        }
    }

    // A file too short for its header and definitions is damaged, not new:
    // nothing is read from it.
    for (size_t length : {size_t(0), size_t(300), size_t(25087)}) {
        SCOPED_TRACE(length);
        TableFixture f;
        f.CreateValid();
        f.File->Close();
        // The longest length tried, 25087, is one byte short of header and definitions, so even
        // the smallest loss at the end counts as damage.
        f.Folder.WriteFile("orders.idx", f.Bytes().substr(0, length));
        EXPECT_EQ(EngineErrorOf([&] { f.File->Open(); }), VARNOK_HEADERCORRUPT);
        EXPECT_FALSE(f.File->IsOpen);
    }

    // Pages are sized by the table's page size: it must be one creation gives.
    for (int32_t pageSize : {0, 1016, 1028, 16392, 1 << 30}) {
        SCOPED_TRACE(pageSize);
        TableFixture f;
        f.CreateValid();
        f.File->Close();
        // The file on disk stays valid and just the table's page size changes while it is closed,
        // so the refusal comes from that number alone, before any page is placed by it.
        f.Table.PageSize = pageSize;
        EXPECT_EQ(EngineErrorOf([&] { f.File->Open(); }), VARNOK_HEADERCORRUPT);
        EXPECT_FALSE(f.File->IsOpen);
    }

    // A table stamped with the default signature opens under another one.
    TableFixture f;
    f.CreateValid();
    f.File->Close();
    // The file was stamped while the engine still had its default signature; the engine is then
    // activated again with another one, and the stamp on disk stays as it was.
    f.Engine.Engine.Deactivate();
    f.Engine.Engine.SetEngineSignature("custom");
    f.Engine.Engine.Activate("varnok.lck");
    EXPECT_NO_THROW(f.File->Open());
}

TEST(IndexFile, DescriptorsTravelThroughTheFile) {
    TableFixture f;
    f.CreateValid();
    // Key size 31: 22 bytes for the name, 5 for the integer and 4 for the record id, as checked on
    // disk below.
    TIndexDescriptor d = f.Index("ByName", {1, 2});
    d.SetCaseInsensitive(true);
    d.SetFieldDescending(1, true);
    d.Bytes[70] = 0x77;  // bytes 63..125 are other code's
    f.File->AddSecondaryIndex(d);
    // The roots are set after the definition, since storing a definition in a slot puts its root
    // back to 0.
    f.File->SetIndexRoot(1, 3);
    f.File->SetIndexDataRoot(TextIndexSlot, 4);
    f.File->WriteHeader(false);
    f.File->WriteIndexDescriptors(false);
    const std::string bytes = f.Bytes();
    EXPECT_EQ(uint8_t(bytes[33]), 1);
    EXPECT_EQ(Le32(bytes, 34 + 4), 3);
    EXPECT_EQ(Le32(bytes, 162 + 31 * 4), 4);
    // Slot 1 starts at 1280. Within a slot the key size is at 61, the case flag at 127 and the
    // descending flags from 131, so 132 belongs to the second field, the one set above.
    const size_t slot1 = 512 + 768;
    EXPECT_EQ(bytes.substr(slot1 + 1, 6), "ByName");
    EXPECT_EQ(uint8_t(bytes[slot1 + 61]), 22 + 5 + 4);
    EXPECT_EQ(uint8_t(bytes[slot1 + 127]), 1);
    EXPECT_EQ(uint8_t(bytes[slot1 + 132]), 1);
    EXPECT_EQ(bytes.substr(512 + 31 * 768 + 1, 8), TextIndexName);
    // Slots 2 to 30 have no definition and must be zero on disk, not whatever the memory held.
    for (size_t i = 512 + 2 * 768; i < 512 + 31 * 768; ++i) ASSERT_EQ(bytes[i], 0) << i;

    f.Reopen();
    EXPECT_EQ(f.File->GetIndexCount(), 1);
    EXPECT_EQ(f.File->GetIndexDescriptor(1).Name(), "ByName");
    EXPECT_TRUE(f.File->GetIndexDescriptor(1).FieldDescending(1));
    EXPECT_EQ(f.File->GetIndexRoot(1), 3);
    // Names are looked up without regard to case: the index is stored as ByName.
    EXPECT_TRUE(f.File->IndexExists("BYNAME"));
    EXPECT_TRUE(f.File->HasNoPrimaryKey());

    // Encrypted: header and descriptors are enciphered on disk, plain in memory.
    TableFixture e;
    e.Table.Encrypt("secret");
    e.CreateValid();
    e.File->AddSecondaryIndex(e.Index("ByName", {1}));
    e.File->WriteHeader(false);
    e.File->WriteIndexDescriptors(false);
    const std::string secret = e.Bytes();
    // The version byte at 8 reads 6 in a plain file, so another value here, together with the
    // missing name text, shows that both blocks were enciphered.
    EXPECT_NE(uint8_t(secret[8]), 6);
    EXPECT_EQ(secret.find("ByName"), std::string::npos);
    e.Reopen();
    EXPECT_EQ(e.File->GetIndexDescriptor(1).Name(), "ByName");
    EXPECT_EQ(e.File->GetHeader().Version, 6);
}

TEST(IndexFile, SetIndexDescriptorCopiesTheDefinition) {
    TableFixture f;
    f.CreateValid();
    // Slot 1 is put in use and given a root first, so that the check below can see
    // SetIndexDescriptor reset the root from 9 to 0.
    f.File->SetIndexCount(1);
    f.File->SetIndexRoot(1, 9);
    TIndexDescriptor d = f.Index(std::string(70, 'n'), {4});
    // Marks placed in parts of a descriptor that must not be taken over: the range 63 to 125, the
    // two state flags and the bytes after the fields.
    d.Bytes[100] = 0x55;
    d.SetChangedDefinition(true);
    d.SetRemoveIndex(true);
    d.Bytes[600] = 0x66;
    f.File->SetIndexDescriptor(1, d);
    // A reference into the file, not a copy, so the checks after SetTextIndexDescriptor see the
    // changed slot without fetching it again.
    const TIndexDescriptor& s = f.File->GetIndexDescriptor(1);
    EXPECT_EQ(s.Name().size(), 60u);
    EXPECT_EQ(s.KeySize(), d.KeySize());
    EXPECT_EQ(s.Bytes[100], 0);  // bytes 63..125 are not the index file's to set
    EXPECT_FALSE(s.ChangedDefinition());
    EXPECT_FALSE(s.RemoveIndex());
    EXPECT_EQ(s.Bytes[600], 0);
    EXPECT_EQ(f.File->GetIndexRoot(1), 0);
    EXPECT_TRUE(f.File->AreDescriptorsModified());

    TIndexDescriptor renumbered = f.Index("Renamed", {2});
    // A key size that must not arrive: SetTextIndexDescriptor leaves the slot's own size in place,
    // so 99 would show up at once.
    renumbered.SetKeySize(99);
    renumbered.SetFieldDescending(0, true);
    f.File->SetTextIndexDescriptor(1, renumbered);
    EXPECT_EQ(s.Name(), "Renamed");
    EXPECT_EQ(s.FieldNumber(0), 2);
    EXPECT_TRUE(s.FieldDescending(0));
    EXPECT_EQ(s.KeySize(), d.KeySize());  // only name, numbers and flags
}

TEST(IndexFile, AddingIndexesChecksTheirDefinitions) {
    TableFixture f;
    f.CreateValid();
    struct Case {
        const char* What;
        std::string Name;
        std::vector<int16_t> Fields;
        uint16_t Code;
        const char* Field;
    };
    // One file serves all cases, so their order matters: "same name" needs the ByName stored just
    // before it, and matches it despite upper case and a trailing blank. In "memo key field" the
    // first field is valid and the second is named in the error.
    const Case cases[] = {
        {"no name", "", {1}, VARNOK_INDEXNAMEREQUIRED, ""},
        {"digit first", "1st", {1}, VARNOK_INVALIDINDEXNAME, ""},
        {"blank first", " x", {1}, VARNOK_INVALIDINDEXNAME, ""},
        {"memo key field", "ByNotes", {1, 3}, VARNOK_SEARCHCOLREQD, "Notes"},
        {"first", "ByName", {1}, 0, ""},
        {"same name", "BYNAME ", {2}, VARNOK_INDEXEXISTS, ""},
        {"underscore", "_x", {2}, 0, ""},
        {"high character", "\xC9t\xE9", {2}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        EVARNOKEngineError error(0, f.Engine.Engine);
        EXPECT_EQ(EngineErrorOf([&] { f.File->AddSecondaryIndex(f.Index(c.Name, c.Fields)); }, &error), c.Code);
        if (c.Code != 0) {
            EXPECT_EQ(error.IndexName, c.Name);
            EXPECT_EQ(error.FieldName, c.Field);
            EXPECT_EQ(error.TableName, "Orders");
        }
    }
    // Three cases succeed: ByName, the underscore name and the one that begins with a high
    // character. Refused definitions use up no slot.
    EXPECT_EQ(f.File->GetIndexCount(), 3);
    TIndexDescriptor many = f.Index("Many", {1});
    many.SetFieldCount(129);
    EXPECT_EQ(EngineErrorOf([&] { f.File->AddSecondaryIndex(many); }), VARNOK_INDEXLIMIT);
    for (int i = f.File->GetIndexCount(); i < MaxSecondaryIndexes; ++i)
        f.File->AddSecondaryIndex(f.Index("I" + std::to_string(i), {2}));
    // The name is empty as well, yet the limit is reported: with 30 indexes in place the count is
    // checked before the name.
    EXPECT_EQ(EngineErrorOf([&] { f.File->AddSecondaryIndex(f.Index("", {2})); }), VARNOK_INDEXLIMIT);

    // The primary index: only over the default one, never over a memo.
    EXPECT_EQ(EngineErrorOf([&] { f.File->AddPrimaryIndex(f.Index("P", {3})); }), VARNOK_SEARCHCOLREQD);
    EXPECT_EQ(EngineErrorOf([&] { f.File->AddPrimaryIndex(many); }), VARNOK_INDEXLIMIT);
    // Given a name and marked as not unique on purpose; the primary index is stored without a name
    // and unique, whatever the definition says.
    f.File->AddPrimaryIndex(f.Index("P", {1}, false));
    EXPECT_EQ(f.File->GetIndexDescriptor(0).Name(), "");
    EXPECT_TRUE(f.File->GetIndexDescriptor(0).Unique());
    EXPECT_FALSE(f.File->HasNoPrimaryKey());
    EVARNOKEngineError error(0, f.Engine.Engine);
    EXPECT_EQ(EngineErrorOf([&] { f.File->AddPrimaryIndex(f.Index("", {2})); }, &error), VARNOK_PRIMARYKEYREDEFINE);
    // The stored primary index has no name, so the error carries the display name instead.
    EXPECT_EQ(error.IndexName, PrimaryIndexDisplayName);
}

TEST(IndexFile, DeletingIndexes) {
    TableFixture f;
    f.CreateValid();
    // Different roots for each slot make it visible whether names, roots and data roots move
    // together when an index is deleted.
    for (int i = 1; i <= MaxSecondaryIndexes; ++i) {
        f.File->AddSecondaryIndex(f.Index("I" + std::to_string(i), {2}));
        f.File->SetIndexRoot(i, 100 + i);
        f.File->SetIndexDataRoot(i, 200 + i);
    }
    f.File->SetIndexRoot(TextIndexSlot, 77);
    // Removing slot 1 moves the later indexes down by one: slot 1 now holds I2 with roots 102 and
    // 202, and slot 30 is emptied. The full-text slot does not take part in the move.
    f.File->DeleteIndex(1, true);
    EXPECT_EQ(f.File->GetIndexCount(), 29);
    for (int slot = 1; slot <= 29; ++slot) {
        EXPECT_EQ(f.File->GetIndexDescriptor(slot).Name(), "I" + std::to_string(slot + 1));
        EXPECT_EQ(f.File->GetIndexRoot(slot), 100 + slot + 1);
        EXPECT_EQ(f.File->GetIndexDataRoot(slot), 200 + slot + 1);
    }
    EXPECT_EQ(f.File->GetIndexDescriptor(30).Name(), "");
    EXPECT_EQ(f.File->GetIndexRoot(30), 0);
    EXPECT_EQ(f.File->GetIndexDataRoot(30), 0);
    EXPECT_EQ(f.File->GetIndexRoot(TextIndexSlot), 77);
    EXPECT_EQ(f.File->GetIndexDescriptor(TextIndexSlot).Name(), TextIndexName);

    // Without Remove the index is emptied and keeps its definition; a slot not in
    // use is never removed.
    f.File->DeleteIndex(5, false);
    EXPECT_EQ(f.File->GetIndexRoot(5), 0);
    EXPECT_EQ(f.File->GetIndexDescriptor(5).Name(), "I6");
    // Slot 30 went out of use with the first deletion, when the count fell to 29, so this call
    // must not lower the count again.
    f.File->DeleteIndex(30, true);
    EXPECT_EQ(f.File->GetIndexCount(), 29);

    // A user-defined primary key returns to the default one.
    f.File->AddPrimaryIndex(f.Index("", {1}));
    f.File->SetIndexRoot(0, 5);
    // Slot 0 is not closed up like a secondary one: the default primary index takes its place,
    // with key size 5 and no root.
    f.File->DeleteIndex(0, true);
    EXPECT_TRUE(f.File->HasNoPrimaryKey());
    EXPECT_EQ(f.File->GetIndexDescriptor(0).KeySize(), 5);
    EXPECT_EQ(f.File->GetIndexRoot(0), 0);
}

TEST(IndexFile, HeaderValuesTruncateAndChanges) {
    TableFixture f;
    f.CreateValid();
    EXPECT_EQ(f.File->GetFreePage(), 1);  // empty list: the next page
    f.File->SetFreePage(4);
    EXPECT_EQ(f.File->GetFreePage(), 4);
    // Raises the page count in the header without writing a page. The reported size is worked out
    // from that count, here 25088 + 2 * 4096.
    f.File->IncBufferCount();
    f.File->IncBufferCount();
    EXPECT_EQ(f.File->GetBufferCount(), 2);
    EXPECT_EQ(f.File->GetFileSize(), 25088 + 2 * 4096);
    EXPECT_EQ(f.File->GetRecordSize(), 4096);
    // The page size less its 13-byte header. The buffer limit divides 65536 by this plus the size
    // of the page object.
    EXPECT_EQ(f.File->GetBufferSize(), 4083);
    EXPECT_EQ(f.File->GetMaxBufferCount(), 65536 / (4083 + int32_t(sizeof(TPage))));
    f.File->WriteHeader(false);
    f.Reopen();  // a created file is held exclusively

    // Another opener's header write is seen through the change counter.
    varnok4_test::FakeIndexTable otherTable;
    // Two file objects have the same file open. The first one notices the other's write through
    // the change counter and then shows its root without a reopen.
    TIndexFile other(otherTable);
    other.FileName = f.File->FileName;
    other.Open();
    EXPECT_FALSE(f.File->HeaderChanged());
    other.SetIndexRoot(2, 1);
    other.WriteHeader(false);
    EXPECT_TRUE(f.File->HeaderChanged());
    EXPECT_EQ(f.File->GetIndexRoot(2), 1);
    other.Close();
    // A change counter at 2147483647 goes on with 1, as the other files' do.
    f.File->WriteHeader(true);
    // 2147483647 in little-endian order, the highest value a signed 32-bit counter holds; one more
    // would overflow, so the count goes on from 1.
    const std::string highest("\xFF\xFF\xFF\x7F", 4);
    f.Patch(0, highest);
    EXPECT_TRUE(f.File->HeaderChanged());
    f.File->MarkHeaderModified();
    EXPECT_EQ(f.File->GetChangeCount(), 1);
    f.Patch(0, highest);
    // Called to take the patched counter into memory. Without it the forced write would count on
    // from the older value it still holds.
    f.File->HeaderChanged();
    EXPECT_TRUE(f.File->WriteHeader(true));
    EXPECT_EQ(Le32(f.Bytes(), 0), 1);

    f.File->SetIndexRoot(3, 2);
    f.File->SetIndexDataRoot(TextIndexSlot, 2);
    // Drops the pages and all that points to them: page count, free list and both kinds of root.
    // The definitions stay, so the indexes can be filled again, and the file is back to 25088
    // bytes.
    f.File->Truncate();
    EXPECT_EQ(f.File->GetBufferCount(), 0);
    EXPECT_EQ(f.File->GetFreePage(), 1);
    EXPECT_EQ(f.File->GetIndexRoot(3), 0);
    EXPECT_EQ(f.File->GetIndexDataRoot(TextIndexSlot), 0);
    EXPECT_EQ(f.File->GetChangeCount(), 0);
    EXPECT_TRUE(f.File->IsHeaderModified());
    EXPECT_EQ(f.Bytes().size(), 25088u);
    EXPECT_EQ(f.File->GetIndexDescriptor(TextIndexSlot).Name(), TextIndexName);

    // Growth stops at the engine's file size limit.
    EXPECT_NO_THROW(f.File->CheckFull());
    // The loop grows just the counted size, one page at a time, until it passes the limit;
    // CheckFull goes by that size, so no huge file is needed.
    const int64_t limit = f.Engine.Engine.LockLayout().MaxTableFileSize;
    while (f.File->GetFileSize() <= limit) f.File->IncBufferCount();
    EXPECT_EQ(EngineErrorOf([&] { f.File->CheckFull(); }), VARNOK_TABLEFULL);
}

// Pages through the cache: appended, written, read back, and refused when the
// bytes on disk are damaged.
TEST(IndexFile, PagesThroughTheCache) {
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted);
    TableFixture f;
    if (encrypted) f.Table.Encrypt("pages");
    f.CreateValid();
    f.File->AddSecondaryIndex(f.Index("ByAmount", {2}));
    f.File->WriteHeader(false);
    f.File->WriteIndexDescriptors(false);
    f.Reopen();
    // A fixed seed gives the same key references in each run.
    std::mt19937 rng(3);
    std::vector<std::vector<uint8_t>> keys;
    for (int32_t number = 1; number <= 3; ++number) {
        TBuffer* buffer = nullptr;
        // Asking for the page after the last one appends it, which is why the buffer count is 3
        // after this loop although nothing was added explicitly.
        ASSERT_TRUE(f.File->GetBuffer(nullptr, 1, number, false, 0, buffer));
        auto* page = static_cast<TPage*>(buffer);
        page->SetPageType(ptLeaf);
        page->SetNextPage(number + 1);
        // The loop has no step of its own: InsertKey advances n. The key takes its value from n
        // before the insert, while SetKeyReference uses n after it, so keys on a page are numbered
        // from 1.
        for (int32_t n = 0; n < 50;) {
            std::vector<uint8_t> key(9, 0);
            key[0] = 1;
            // Rises without a break over the pages: 50 to 99, 100 to 149 and 150 to 199. All of
            // them fit into one byte, so keys stay in ascending order.
            key[4] = uint8_t(number * 50 + n);
            page->InsertKey(n, key.data());
            page->SetKeyReference(n, int32_t(rng() % 1000));
            keys.push_back(key);
        }
        f.File->ReleaseBuffer(buffer);
    }
    EXPECT_EQ(f.File->GetBufferCount(), 3);
    // The pages are flushed before the header that counts them is written. After the reopen, what
    // is read comes from the file and not from the cache.
    ASSERT_TRUE(f.File->FlushBuffers(false));
    f.File->WriteHeader(false);
    EXPECT_EQ(f.Bytes().size(), 25088u + 3 * 4096);
    f.Reopen();
    for (int32_t number = 3; number >= 1; --number) {
        TBuffer* buffer = nullptr;
        ASSERT_TRUE(f.File->GetBuffer(nullptr, 1, number, false, 0, buffer));
        auto* page = static_cast<TPage*>(buffer);
        EXPECT_EQ(page->GetKeyCount(), 50);
        EXPECT_EQ(page->GetNextPage(), number + 1);
        // Taken from the definition of ByAmount: 5 bytes for the integer and 4 for the record id.
        EXPECT_EQ(page->KeyInfo().KeySize, 9);
        // Key 7 of a page is the seventh inserted there, index 6 within its group of 50. For page
        // 2 that is keys[56].
        EXPECT_EQ(std::vector<uint8_t>(page->GetKey(7), page->GetKey(7) + 9), keys[size_t((number - 1) * 50 + 6)]);
        f.File->ReleaseBuffer(buffer);
    }

    // The damage below is written as plain bytes, which an encrypted page would not take as a key
    // count.
    if (encrypted) continue;
    // A key count beyond the page on disk.
    f.File->Close();
    // Page 2 begins at 25088 + 4096, and its key count follows the type byte. FF FF claims 65535
    // keys. Open still succeeds, as it checks the header and definitions; the count is refused
    // when the page is fetched.
    f.Patch(25088 + 4096 + 1, std::string("\xFF\xFF"));
    f.File->Open();
    TBuffer* buffer = nullptr;
    EXPECT_EQ(EngineErrorOf([&] { f.File->GetBuffer(nullptr, 1, 2, false, 0, buffer); }), VARNOK_INDEXCORRUPT);
  }
}

// ---------------------------------------------------------------------------
// Verification

namespace {

// A valid table with two secondary indexes and two long text fields, for
// damaging one thing at a time.
struct VerifyFixture : TableFixture {
    VerifyFixture() {
        // Fields 5 and 6 sit on either side of the key limit: a string key takes its length plus 2
        // bytes, so 1359 gives 1361 and 1360 gives 1362, one too many.
        Table.AddField(MakeField(5, "Long", dtString, 1359));   // 1361 key bytes: (4096 - 13) / 3
        Table.AddField(MakeField(6, "Longer", dtString, 1360));
        CreateValid();
        File->AddSecondaryIndex(Index("ByName", {1}));
        File->AddSecondaryIndex(Index("ByAmount", {2, -1}));
    }
    // Stores the definition without the checks AddSecondaryIndex makes on names and fields, so a
    // test can put a faulty one in place.
    void Redefine(int32_t slot, const TIndexDescriptor& d) { File->SetIndexDescriptor(slot, d); }
};

}  // namespace

TEST(IndexFile, VerifyHeaderFindsEachInconsistency) {
    struct Case {
        const char* What;
        std::function<void(VerifyFixture&)> Damage;
        uint16_t Code;
    };
    // The cases with code 0 mark the allowed side of a rule, next to the damage that breaks it.
    // Page numbers start at 1, so page 1 is already beyond a file without pages. Names compare
    // without case and outer blanks, so " byname" in slot 2 repeats ByName in slot 1. Field number
    // 0 ends the list, so a number after it is a fault even if that field exists.
    const Case cases[] = {
        {"nothing", [](VerifyFixture&) {}, 0},
        {"free page beyond the file", [](VerifyFixture& f) { f.File->SetFreePage(1); }, VARNOK_HEADERCORRUPT},
        {"free page within the file",
         [](VerifyFixture& f) {
             TBuffer* page = nullptr;
             ASSERT_TRUE(f.File->GetBuffer(nullptr, 1, 1, false, 0, page));
             // Marking the page modified makes the flush write it, so page 1 is really in the file
             // before the free list points to it.
             page->MarkModified();
             f.File->ReleaseBuffer(page);
             f.File->FlushBuffers(false);
             f.File->SetFreePage(1);
         },
         0},
        {"page counted beyond the file", [](VerifyFixture& f) { f.File->IncBufferCount(); }, VARNOK_HEADERCORRUPT},
        {"named primary index",
         [](VerifyFixture& f) {
             TIndexDescriptor d = TIndexDescriptor::DefaultPrimary();
             d.SetName("P");
             f.Redefine(0, d);
         },
         VARNOK_HEADERCORRUPT},
        {"primary index not unique",
         [](VerifyFixture& f) {
             TIndexDescriptor d = TIndexDescriptor::DefaultPrimary();
             d.SetUnique(false);
             f.Redefine(0, d);
         },
         VARNOK_HEADERCORRUPT},
        {"primary index without fields", [](VerifyFixture& f) { f.Redefine(0, TIndexDescriptor{}); },
         VARNOK_HEADERCORRUPT},
        {"name begins with a digit", [](VerifyFixture& f) { f.Redefine(1, f.Index("9x", {1})); },
         VARNOK_HEADERCORRUPT},
        {"duplicate name", [](VerifyFixture& f) { f.Redefine(2, f.Index(" byname", {2})); },
         VARNOK_HEADERCORRUPT},
        {"no key fields",
         [](VerifyFixture& f) {
             // The field number stays in place and just the count is 0, so the two disagree.
             TIndexDescriptor d = f.Index("ByName", {1});
             d.SetFieldCount(0);
             f.Redefine(1, d);
         },
         VARNOK_HEADERCORRUPT},
        {"field after the end of the list", [](VerifyFixture& f) { f.Redefine(1, f.Index("ByName", {1, 0, 2})); },
         VARNOK_HEADERCORRUPT},
        {"unknown field", [](VerifyFixture& f) { f.Redefine(1, f.Index("ByName", {9})); }, VARNOK_HEADERCORRUPT},
        {"memo field", [](VerifyFixture& f) { f.Redefine(1, f.Index("ByName", {3})); }, VARNOK_HEADERCORRUPT},
        {"key of a third of the page", [](VerifyFixture& f) { f.Redefine(1, f.Index("ByName", {5})); }, 0},
        {"key one byte longer", [](VerifyFixture& f) { f.Redefine(1, f.Index("ByName", {6})); },
         VARNOK_HEADERCORRUPT},
        {"root beyond the file", [](VerifyFixture& f) { f.File->SetIndexRoot(2, 1); }, VARNOK_HEADERCORRUPT},
        {"data root beyond the file", [](VerifyFixture& f) { f.File->SetIndexDataRoot(TextIndexSlot, 1); },
         VARNOK_HEADERCORRUPT},
        {"full-text slot renamed",
         [](VerifyFixture& f) {
             // Starts from the valid full-text definition and changes one property, so the others
             // cannot be the reason for the error.
             TIndexDescriptor d = f.File->GetIndexDescriptor(TextIndexSlot);
             d.SetName("Words");
             f.Redefine(TextIndexSlot, d);
         },
         VARNOK_HEADERCORRUPT},
        {"full-text slot named in lower case",
         [](VerifyFixture& f) {
             TIndexDescriptor d = f.File->GetIndexDescriptor(TextIndexSlot);
             d.SetName("sys text");
             f.Redefine(TextIndexSlot, d);
         },
         0},
        {"full-text key size",
         [](VerifyFixture& f) {
             TIndexDescriptor d = f.File->GetIndexDescriptor(TextIndexSlot);
             d.SetKeySize(67);
             f.Redefine(TextIndexSlot, d);
         },
         VARNOK_HEADERCORRUPT},
        {"full-text compression",
         [](VerifyFixture& f) {
             TIndexDescriptor d = f.File->GetIndexDescriptor(TextIndexSlot);
             d.SetCompression(IndexCompressionPrefix);
             f.Redefine(TextIndexSlot, d);
         },
         VARNOK_HEADERCORRUPT},
        {"full-text over text and memo", [](VerifyFixture& f) { f.SetTextIndex({1, 3, 4}); }, 0},
        {"full-text over an integer", [](VerifyFixture& f) { f.SetTextIndex({1, 2}); }, VARNOK_HEADERCORRUPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // A new fixture for each case, since a damage stays in its file.
        VerifyFixture f;
        c.Damage(f);
        EVARNOKEngineError error(0, f.Engine.Engine);
        EXPECT_EQ(EngineErrorOf([&] { f.File->VerifyHeader(); }, &error), c.Code);
        if (c.Code != 0) {
            EXPECT_EQ(error.TableName, "Orders");
        }
    }

    // A name longer than 60 characters only a damaged file can hold.
    VerifyFixture f;
    f.File->WriteHeader(false);
    f.File->WriteIndexDescriptors(false);
    f.File->Close();
    // The first byte of slot 1 is the length of its name. It has to be patched on disk, because
    // setting a name in memory stops at 60. Open accepts it, and VerifyHeader is what refuses it.
    f.Patch(512 + 768, std::string(1, char(61)));
    f.File->Open();
    EXPECT_EQ(EngineErrorOf([&] { f.File->VerifyHeader(); }), VARNOK_HEADERCORRUPT);
}

// Every finding as its log line; a repair mends what the definitions allow and
// removes the indexes it cannot keep.
TEST(IndexFile, VerifyAndRepairLogsEveryFinding) {
    // Applied to two equal files, one for verifying and one for repairing, so the two logs can be
    // compared line by line.
    auto damage = [](TableFixture& f) {
        f.File->SetFreePage(99);
        TIndexDescriptor primary = TIndexDescriptor::DefaultPrimary();
        primary.SetName("X");
        f.File->SetIndexDescriptor(0, primary);
        // Puts slots 1 to 4 in use before they are filled; the definitions then go in unchecked,
        // faults included.
        f.File->SetIndexCount(4);
        f.File->SetIndexDescriptor(1, f.Index("1abc", {1}));
        f.File->SetIndexDescriptor(2, f.Index("ByName", {1, 0, 2}));  // 2 stands after the end
        f.File->SetIndexDescriptor(3, f.Index("byname ", {3}));       // a memo: nothing is left
        // A unique key on Amount needs 5 bytes. The 9 set here is the size the same key has with a
        // record id behind it.
        TIndexDescriptor keyed = f.Index("Keyed", {2}, true);
        keyed.SetKeySize(9);
        f.File->SetIndexDescriptor(4, keyed);
        f.File->SetIndexRoot(4, 7);
        TIndexDescriptor text = f.File->GetIndexDescriptor(TextIndexSlot);
        text.SetName("Words");
        f.File->SetIndexDescriptor(TextIndexSlot, text);
        f.File->SetIndexDataRoot(TextIndexSlot, 8);
    };

    TableFixture verify;
    verify.CreateValid();
    damage(verify);
    // A copy of each slot as the damage left it; verification must report the faults without
    // changing a byte of any definition.
    std::array<TIndexDescriptor, 32> before;
    for (int32_t s = 0; s < 32; ++s) before[size_t(s)] = verify.File->GetIndexDescriptor(s);
    EXPECT_FALSE(verify.File->VerifyAndRepair(nullptr, true));
    // Names are checked for all secondary indexes first, then the fields, key size and field count
    // of each, then the roots, and the full-text definition last. Nothing is renamed here, so both
    // ByName and "byname " are reported as duplicates.
    const std::vector<std::string> found = {
        "Invalid free index page pointer",
        "Invalid primary index definition",
        "Invalid index name for index 1abc",
        "Duplicate index name for index ByName",
        "Duplicate index name for index byname ",
        "Invalid field number 2 in index ByName",
        "Invalid key size of 31 for index ByName",
        "Invalid key field count of 3 for index ByName",
        "Invalid field number 3 in index byname ",
        "Invalid key size of 0 for index byname ",
        "Invalid key field count of 1 for index byname ",
        "Invalid key size of 9 for index Keyed",
        "Invalid root page pointer for index Keyed",
        "Invalid data root page pointer for index Words",
        "Invalid index definition for index Words",
    };
    EXPECT_EQ(verify.Table.Log, found);
    for (int32_t s = 0; s < 32; ++s) EXPECT_EQ(verify.File->GetIndexDescriptor(s).Bytes, before[size_t(s)].Bytes);
    EXPECT_EQ(verify.File->GetIndexCount(), 4);

    TableFixture repair;
    repair.CreateValid();
    damage(repair);
    EXPECT_FALSE(repair.File->VerifyAndRepair(nullptr, false));
    // One line fewer than when verifying: ByName becomes _ByName first, so "byname " no longer
    // repeats it. Later lines already use the new name.
    const std::vector<std::string> fixed = {
        "Invalid free index page pointer, error fixed",
        "Invalid primary index definition, error fixed",
        "Invalid index name for index 1abc, error fixed",
        "Duplicate index name for index ByName, error fixed",
        "Invalid field number 2 in index _ByName, error fixed and field removed from index",
        "Invalid key size of 31 for index _ByName, error fixed",
        "Invalid key field count of 3 for index _ByName, error fixed",
        "Invalid field number 3 in index byname , error fixed and field removed from index",
        "Invalid key size of 0 for index byname , error fixed and index removed",
        "Invalid key field count of 1 for index byname , error fixed",
        "Invalid key size of 9 for index Keyed, error fixed",
        "Invalid root page pointer for index Keyed, error fixed",
        "Invalid data root page pointer for index Words, error fixed",
        "Invalid index definition for index Words, error fixed",
    };
    EXPECT_EQ(repair.Table.Log, fixed);
    TIndexFile& file = *repair.File;
    EXPECT_EQ(file.GetIndexDescriptor(0).Name(), "");
    EXPECT_TRUE(file.GetIndexDescriptor(0).Unique());
    // Four indexes less the one over the memo field, which has no key field left. Keyed moves from
    // slot 4 to 3 and slot 4 is emptied.
    EXPECT_EQ(file.GetIndexCount(), 3);
    EXPECT_EQ(file.GetIndexDescriptor(1).Name(), "_1abc");
    const TIndexDescriptor& byName = file.GetIndexDescriptor(2);
    EXPECT_EQ(byName.Name(), "_ByName");
    EXPECT_EQ(byName.FieldCount(), 1);
    EXPECT_EQ(byName.FieldNumber(1), 0);
    EXPECT_EQ(byName.FieldNumber(2), 0);
    EXPECT_EQ(byName.KeySize(), 22 + 4);  // the record id of a non-unique key stays counted
    EXPECT_EQ(file.GetIndexDescriptor(3).Name(), "Keyed");  // moved down
    // Keys sized for the record id: not unique, so no record is lost to it.
    EXPECT_EQ(file.GetIndexDescriptor(3).KeySize(), 9);
    // The stored size of 9 is what a key with a record id takes, so the repair keeps the size and
    // drops the unique flag instead.
    EXPECT_FALSE(file.GetIndexDescriptor(3).Unique());
    EXPECT_EQ(file.GetIndexRoot(3), 7);
    EXPECT_EQ(file.GetIndexDescriptor(4).Name(), "");
    const TIndexDescriptor& text = file.GetIndexDescriptor(TextIndexSlot);
    EXPECT_EQ(text.Name(), TextIndexName);
    EXPECT_EQ(text.KeySize(), TextIndexKeySize);
    EXPECT_EQ(text.Compression(), IndexCompressionFull);
    EXPECT_TRUE(text.NoKeyCounts());
    EXPECT_TRUE(file.IsHeaderModified());
    EXPECT_TRUE(file.AreDescriptorsModified());

    // Page pointers are left to the table repair, which rebuilds every index.
    repair.Table.Log.clear();
    // The definitions are now in order, so what remains are the three page pointers. Their lines
    // said "error fixed", yet the values stay, as the root 7 above shows. The full-text slot
    // appears under its restored name.
    EXPECT_FALSE(file.VerifyAndRepair(nullptr, true));
    EXPECT_EQ(repair.Table.Log, (std::vector<std::string>{"Invalid free index page pointer",
                                                          "Invalid root page pointer for index Keyed",
                                                          "Invalid data root page pointer for index Sys Text"}));

    // A primary index that lost its fields becomes the default one.
    TableFixture empty;
    empty.CreateValid();
    empty.File->SetIndexDescriptor(0, TIndexDescriptor{});
    EXPECT_FALSE(empty.File->VerifyAndRepair(nullptr, false));
    EXPECT_EQ(empty.Table.Log, (std::vector<std::string>{"Invalid primary index definition, error fixed"}));
    EXPECT_TRUE(empty.File->HasNoPrimaryKey());
    EXPECT_EQ(empty.File->GetIndexDescriptor(0).KeySize(), 5);
    empty.Table.Log.clear();
    EXPECT_TRUE(empty.File->VerifyAndRepair(nullptr, true));
    EXPECT_TRUE(empty.Table.Log.empty());
}

// A damaged file opened for a repair: what reads back is kept, plain or
// enciphered, and the rest is reported lost; definitions stored after the
// count come back. The file is not read again while it is open.
TEST(IndexFile, ARepairOpensADamagedFileWithWhatReadsBack) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    // Ends with Close, so the bytes can be cut or patched on disk before the file is opened again.
    auto make = [&](TableFixture& f) {
        if (encrypted) f.Table.Encrypt("salvage");
        f.CreateValid();
        f.File->AddSecondaryIndex(f.Index("ByName", {1}));
        f.File->AddSecondaryIndex(f.Index("ByAmount", {2}));
        f.File->WriteHeader(false);
        f.File->WriteIndexDescriptors(false);
        f.File->Close();
    };
    // Cut inside slot 2: the header, slot 0 and slot 1 read back whole.
    TableFixture cut;
    make(cut);
    // Slot 1 covers 1280 to 2047, so 1950 bytes end 670 bytes into it, past its last flag at 517:
    // its definition is whole. Slot 2 and the full-text slot lie after the cut and are lost.
    cut.Folder.WriteFile("orders.idx", cut.Bytes().substr(0, 1950));
    EXPECT_EQ(EngineErrorOf([&] { cut.File->Open(); }), VARNOK_HEADERCORRUPT);
    cut.File->OpenForRepair();
    EXPECT_EQ(cut.File->GetIndexCount(), 1);
    EXPECT_EQ(cut.File->GetIndexDescriptor(1).Name(), "ByName");
    EXPECT_TRUE(cut.File->HasNoPrimaryKey());
    // The slot could not be read back, so the default full-text definition stands in for it; the
    // loss is still reported below.
    EXPECT_EQ(cut.File->GetIndexDescriptor(TextIndexSlot).Name(), TextIndexName);
    // Asks for the header again on purpose: the count must remain the 1 worked out when opening,
    // and not be replaced by the 2 still stored on disk.
    cut.File->ReadHeader();
    EXPECT_EQ(cut.File->GetIndexCount(), 1);
    EXPECT_FALSE(cut.File->VerifyAndRepair(nullptr, true));
    const std::vector<std::string> lost = {"Index file is shorter than its header and index definitions",
                                           "Index definition lost for index number 2",
                                           "Index definition lost for index Sys Text"};
    EXPECT_EQ(cut.Table.Log, lost);
    cut.Table.Log.clear();
    EXPECT_FALSE(cut.File->VerifyAndRepair(nullptr, false));
    EXPECT_EQ(cut.Table.Log, (std::vector<std::string>{lost[0] + ", error fixed",
                                                        lost[1] + ", error fixed and index removed",
                                                        lost[2] + ", error fixed"}));
    cut.Table.Log.clear();
    // The repair also clears the record of what was lost, so a second check of the same open file
    // finds nothing.
    EXPECT_TRUE(cut.File->VerifyAndRepair(nullptr, true));

    // Slot 1 cut after its name: the name is reported.
    TableFixture named;
    make(named);
    // Leaves 100 bytes of slot 1: the name, which ends at 60, but not the key fields from 259 on.
    // The index cannot be kept, yet the report can name it instead of giving a number.
    named.Folder.WriteFile("orders.idx", named.Bytes().substr(0, 512 + 768 + 100));
    named.File->OpenForRepair();
    EXPECT_EQ(named.File->GetIndexCount(), 0);
    EXPECT_FALSE(named.File->VerifyAndRepair(nullptr, true));
    EXPECT_EQ(named.Table.Log[1], "Index definition lost for index ByName");

    // The header of an enciphered table cannot be changed a byte at a time.
    if (encrypted) continue;
    // A count beyond 30 is taken from the definitions stored.
    TableFixture counted;
    make(counted);
    // 0x82 is 130. The two definitions themselves are undamaged, so the count can be found again
    // from the slots that hold one.
    counted.Patch(33, std::string(1, '\x82'));
    EXPECT_EQ(EngineErrorOf([&] { counted.File->Open(); }), VARNOK_HEADERCORRUPT);
    counted.File->OpenForRepair();
    EXPECT_EQ(counted.File->GetIndexCount(), 2);
    EXPECT_FALSE(counted.File->VerifyAndRepair(nullptr, true));
    EXPECT_EQ(counted.Table.Log, std::vector<std::string>{"Invalid index count of 130"});

    // A count lowered below the definitions stored opens; a repair takes
    // them back.
    TableFixture lowered;
    make(lowered);
    lowered.Patch(33, std::string(1, '\0'));
    lowered.File->Open();
    EXPECT_EQ(lowered.File->GetIndexCount(), 0);
    // Verifying reports the wrong count but leaves it at 0; just the repair call after it raises
    // it to 2. The log is not cleared in between, so it holds a line from each call.
    EXPECT_FALSE(lowered.File->VerifyAndRepair(nullptr, true));
    EXPECT_EQ(lowered.File->GetIndexCount(), 0);
    EXPECT_FALSE(lowered.File->VerifyAndRepair(nullptr, false));
    EXPECT_EQ(lowered.Table.Log,
              (std::vector<std::string>{"Invalid index count of 0", "Invalid index count of 0, error fixed"}));
    EXPECT_EQ(lowered.File->GetIndexCount(), 2);
    EXPECT_EQ(lowered.File->GetIndexDescriptor(2).Name(), "ByAmount");
  }
}

// ---------------------------------------------------------------------------
// Remote tables

TEST(IndexFile, RemoteHeaderComesFromTheReply) {
    TableFixture f;
    TIndexFileHeader header;
    header.Version = 6;
    header.IndexCount = 2;
    header.NextPage = 12;
    header.Roots[2] = 5;
    std::vector<uint8_t> image(512);
    EncodeIndexFileHeader(header, image.data());
    auto& reply = f.Table.Reply.Fields;
    reply.push_back(image);
    // The reply carries the header, then slot 0, the secondary slots and the full-text slot: with
    // a count of 2 that makes four definitions. The first name is empty because the primary index
    // has none.
    for (const char* name : {"", "ByName", "ByAmount", "Sys Text"}) {
        TIndexDescriptor d;
        d.SetName(name);
        reply.emplace_back(d.Bytes.begin(), d.Bytes.end());
    }
    f.File->ReadRemoteHeader();
    // Each field is taken out of the reply as it is read, so a field left over would mean that too
    // few slots were read.
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(f.File->GetIndexCount(), 2);
    // The header holds the next page number, 12, which is one more than the number of pages.
    EXPECT_EQ(f.File->GetBufferCount(), 11);
    EXPECT_EQ(f.File->GetIndexRoot(2), 5);
    EXPECT_EQ(f.File->GetIndexDescriptor(2).Name(), "ByAmount");
    EXPECT_EQ(f.File->GetIndexDescriptor(TextIndexSlot).Name(), TextIndexName);

    // A count no file can hold is refused before any descriptor is read; a field
    // of the wrong size is a broken reply. Nothing is taken either way.
    header.IndexCount = 200;
    EncodeIndexFileHeader(header, image.data());
    // Just the header is supplied. If the count of 200 were not checked first, reading would run
    // out of fields and end in a different error.
    reply = {image};
    EXPECT_EQ(EngineErrorOf([&] { f.File->ReadRemoteHeader(); }), VARNOK_HEADERCORRUPT);
    reply = {std::vector<uint8_t>(511)};
    EXPECT_EQ(EngineErrorOf([&] { f.File->ReadRemoteHeader(); }), VARNOK_UNCOMPRESS);
    header.IndexCount = 0;
    EncodeIndexFileHeader(header, image.data());
    // With a count of 0, two definitions are expected. The primary one has the right size and the
    // full-text one is a byte short, so the failure comes after part of the reply was read, and
    // still the earlier state must remain.
    reply = {image, std::vector<uint8_t>(768), std::vector<uint8_t>(767)};
    EXPECT_EQ(EngineErrorOf([&] { f.File->ReadRemoteHeader(); }), VARNOK_UNCOMPRESS);
    EXPECT_EQ(f.File->GetIndexCount(), 2);
    EXPECT_EQ(f.File->GetIndexDescriptor(2).Name(), "ByAmount");
}

// Definition slots are zeroed when first written, not when the file object is
// made or closed: each read of a slot not written since must still give zeros,
// also when its storage holds an earlier table's definition.
TEST(IndexFile, DefinitionSlotsReadZeroUntilWritten) {
    const TIndexDescriptor zero{};
    TIndexDescriptorSlots slots;
    // Reading through a const reference does not build a slot, while the non-const index operator
    // does. The checks go through the view so that they do not change what they look at.
    const TIndexDescriptorSlots& view = slots;
    for (size_t slot = 0; slot < size_t(IndexSlotCount); ++slot) ASSERT_EQ(view[slot].Bytes, zero.Bytes) << slot;
    slots[5].SetName("Orders");
    EXPECT_EQ(view[5].Name(), "Orders");
    EXPECT_EQ(view[4].Bytes, zero.Bytes);
    // Marks the slots as unwritten; a read gives zeros from then on, although the storage of slot
    // 5 may still hold the earlier name.
    slots.Clear();
    EXPECT_EQ(view[5].Bytes, zero.Bytes);
    EXPECT_EQ(slots[5].Bytes, zero.Bytes);  // rebuilt from zeros, not from what it held
    std::array<TIndexDescriptor, IndexSlotCount> all{};
    all[TextIndexSlot] = TIndexDescriptor::DefaultText();
    slots = all;
    EXPECT_EQ(view[TextIndexSlot].Bytes, all[TextIndexSlot].Bytes);
    EXPECT_EQ(view[5].Bytes, zero.Bytes);

    // A file object closed and used for a new table writes only the new
    // table's definitions; every other byte of the block stays zero.
    TableFixture f;
    f.CreateValid();
    // Leaves definitions in slots 1 to 3 of the object's memory, which the next file, written by
    // the same object, must not show.
    for (int i = 1; i <= 3; ++i) f.File->AddSecondaryIndex(f.Index("I" + std::to_string(i), {2}));
    f.File->WriteHeader(false);
    f.File->WriteIndexDescriptors(false);
    f.File->Close();
    std::filesystem::remove(f.Folder.OsPath("orders.idx"));
    f.CreateValid();
    f.File->AddSecondaryIndex(f.Index("Only", {4}));
    // Slot 1 is emptied and then used again, so "Again" is written where "Only" stood. None of the
    // first definition may be left in the 768 bytes compared below.
    f.File->DeleteIndex(1, true);
    f.File->AddSecondaryIndex(f.Index("Again", {1}));
    f.File->WriteHeader(false);
    f.File->WriteIndexDescriptors(true);
    for (int slot = 2; slot < TextIndexSlot; ++slot) EXPECT_EQ(f.File->GetIndexDescriptor(slot).Name(), "") << slot;
    const std::string bytes = f.Bytes();
    const size_t block = size_t(IndexDescriptorsOffset);
    const TIndexDescriptor primary = TIndexDescriptor::DefaultPrimary();
    const TIndexDescriptor again = f.Index("Again", {1});
    EXPECT_EQ(std::memcmp(&bytes[block], primary.Bytes.data(), TIndexDescriptor::Size), 0);
    EXPECT_EQ(std::memcmp(&bytes[block + TIndexDescriptor::Size], again.Bytes.data(), TIndexDescriptor::Size), 0);
    // Covers slots 2 to 30, where the earlier table had I2 and I3.
    for (size_t i = block + 2 * TIndexDescriptor::Size; i < block + TextIndexSlot * TIndexDescriptor::Size; ++i)
        ASSERT_EQ(bytes[i], 0) << i;
}

// A copy takes the slots written so far and no others, whatever its own
// storage held; `InUse` builds the slots a table uses from zeros; and a set
// assigned from nothing reads as zero throughout.
TEST(IndexFile, DefinitionSlotsCopyOnlyWhatWasWritten) {
    const TIndexDescriptor zero{};
    TIndexDescriptor stale;
    // A pattern other than zero, so bytes that leak from old storage cannot be mistaken for an
    // unwritten slot.
    stale.Bytes.fill(0xA5);
    std::array<TIndexDescriptor, IndexSlotCount> staleSlots;
    staleSlots.fill(stale);
    // Slots in the map are checked by name and the others must be zero throughout. The slots come
    // in by const reference, so the check itself builds none.
    const auto expectSlots = [&](const TIndexDescriptorSlots& slots, const std::map<size_t, std::string>& named) {
        for (size_t slot = 0; slot < size_t(IndexSlotCount); ++slot) {
            const auto found = named.find(slot);
            if (found == named.end()) {
                EXPECT_EQ(slots[slot].Bytes, zero.Bytes) << "slot " << slot;
            } else {
                EXPECT_EQ(slots[slot].Name(), found->second) << "slot " << slot;
            }
        }
    };

    TIndexDescriptorSlots source;
    // Fills the storage with the pattern and then clears it, which leaves the slots unwritten over
    // stale bytes. Copying from it must not bring those bytes along.
    source = staleSlots;
    source.Clear();
    source[0].SetName("First");
    source[TextIndexSlot].SetName("Words");
    const std::map<size_t, std::string> written = {{0, "First"}, {size_t(TextIndexSlot), "Words"}};

    TIndexDescriptorSlots assigned;
    // The target is filled as well: assignment has to forget slots that the source never wrote,
    // not just copy the two it has.
    assigned = staleSlots;
    assigned = source;
    expectSlots(assigned, written);
    const TIndexDescriptorSlots constructed(source);
    expectSlots(constructed, written);
    // A slot first written in the copy starts from zeros, not from the
    // stale bytes its storage held.
    assigned[3].SetName("Third");
    // Read through as_const, since the plain index operator would build the slot itself. The key
    // size must be 0 here, not the 0xA5 of the old storage.
    EXPECT_EQ(std::as_const(assigned)[3].Bytes[TIndexDescriptor::OffsetKeySize], 0);
    expectSlots(source, written);

    TIndexDescriptorSlots used;
    used = staleSlots;
    used.Clear();
    // For two secondary indexes the slots in use are 0, 1, 2 and the full-text one. Slot 3 stays
    // unbuilt, so reading the span there would not give dependable zeros.
    const std::span<TIndexDescriptor, IndexSlotCount> inUse = used.InUse(2);
    for (const size_t slot : {size_t(0), size_t(1), size_t(2), size_t(TextIndexSlot)})
        EXPECT_EQ(inUse[slot].Bytes, zero.Bytes) << "slot " << slot;
    EXPECT_FALSE(used.IsBuilt(3));
    expectSlots(used, {});
    // Counts beyond the secondary slots build no more than there are.
    used.InUse(200);
    EXPECT_TRUE(used.IsBuilt(size_t(MaxSecondaryIndexes)));

    assigned = {};
    expectSlots(assigned, {});
}
