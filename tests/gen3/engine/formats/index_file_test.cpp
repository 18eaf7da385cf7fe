/*
 * Exercises an index file against a real file on disk: header bytes, index slots, page allocation
 * and reuse, caching, change detection, header checks and locks. An object is named, then created
 * or opened, given indexes and pages, and flushed; the outcome is checked in the raw bytes or
 * through a second object on the same name. Pages taken from NewPage or GetPage go back through
 * ReleasePage, and a fake owner supplies encryption, cache limits and the private directory.
 */
#include "gen3/engine/formats/index_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "data_file_fixture.h"
#include "fake_table_owner.h"
#include "gen3/support/engine_error_codes.h"
#include "gen3/support/engine_exception.h"
#include "gen4/support/os_test_support.h"
#include "gen4/support/text_utils.h"

namespace varnok3 {
namespace {

using testing::ErrorOf;
using testing::Field;
using testing::TFakeTableOwner;
using varnok4::testing::TempFolder;
using Bytes = std::vector<uint8_t>;

// NAME string[10], N integer, NOTES memo, DATA binary BLOB.
std::vector<TFieldDescriptor> Fields() {
    return {Field(1, "NAME", ftString, 10, 9), Field(2, "N", ftInteger, 0, 21), Field(3, "NOTES", ftBlob, 0, 26, 22),
            Field(4, "DATA", ftBlob, 0, 35, 23)};
}

// KeySize stays at 9 whatever field is passed, which suits the integer N; VerifyHeader sets 16
// itself for its index on NAME.
TIndexDescriptor Secondary(const std::string& name, int16_t field = 2, bool temporary = false) {
    TIndexDescriptor d;
    d.Name = name;
    d.KeySize = 9;  // presence, 4 value bytes, record ID
    d.FieldCount = 1;
    d.FieldNumbers[0] = field;
    d.Temporary = temporary;
    return d;
}

class IndexFileTest : public ::testing::Test {
public:
    void SetUp() override {
        CreateFileList();
        Owner.Private = Folder.Name("") ;
    }
    // Runs after the test body, when the file objects held by its local pointers are already gone.
    void TearDown() override { FreeFileList(); }

    // Only names the file, so the caller still has to call CreateFile or Open. Two calls give two
    // objects on one disk file sharing the fixture's owner, which lets a test play reader against
    // writer.
    std::unique_ptr<TIndexFile> Make() {
        auto file = std::make_unique<TIndexFile>(Owner);
        file->SetFileName(Folder.Name("customer.IDX"));
        return file;
    }
    Bytes OnDisk() {
        std::ifstream in(Folder.Os("customer.IDX"), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // A leaf of the slot with `count` keys, written to the file.
    int32_t AddLeaf(TIndexFile& file, uint8_t slot, int32_t count) {
        TPage* page = file.NewPage(nullptr, slot);
        page->SetPageType(ptRootLeaf);
        for (int32_t i = 0; i < count; ++i) {
            // Value and record ID suffix are both i, so keys rise in order: i = 2 gives 1, 0 0 0
            // 2, 0 0 0 2. The reference is i + 1, so the last key of a leaf refers to count.
            uint8_t key[9] = {1, 0, 0, 0, uint8_t(i), 0, 0, 0, uint8_t(i)};
            // Going in, n is the number of keys that stay in front; InsertEntryAt leaves the new
            // key's number, counted from 1, for SetKeyReference.
            int32_t n = i;
            page->InsertEntryAt(key, n);
            page->SetKeyReference(n, i + 1);
        }
        const int32_t number = int32_t(page->PageNumber);
        file.ReleasePage(page);
        return number;
    }

    TempFolder Folder;
    TFakeTableOwner Owner;
};

TEST_F(IndexFileTest, NewFileHeaderLayout) {
    auto file = Make();
    file->CreateFile();
    ASSERT_TRUE(file->WriteHeader(false));
    const Bytes image = OnDisk();
    ASSERT_EQ(image.size(), 4096u);
    EXPECT_EQ(GetInt32(&image[0]), 1);  // the change counter rose once
    EXPECT_EQ(image[8], 5);
    EXPECT_EQ(GetInt32(&image[9]), 1);
    EXPECT_EQ(image[13], 0);
    // Descriptors take 120 bytes each from offset 14, so slot 31 lies at 3734 and slot 32 at 3854,
    // ending at 3974. The first byte of a name is its length.
    const uint8_t* deleted = &image[14 + 120 * 31];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(deleted + 1), deleted[0]), "Sys Deleted");
    EXPECT_EQ(GetInt16(deleted + 31), 5);
    EXPECT_EQ(deleted[36], kpNone);
    const uint8_t* text = &image[14 + 120 * 32];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text + 1), text[0]), "Sys Text");
    EXPECT_EQ(GetInt16(text + 31), 68);
    EXPECT_EQ(text[36], kpBoth);
    EXPECT_EQ(GetInt32(&image[3974]), 0);
    EXPECT_FALSE(file->WriteHeader(false));  // nothing changed since
    EXPECT_TRUE(file->IsValidPage(0));
    EXPECT_FALSE(file->IsValidPage(1));
}

TEST_F(IndexFileTest, IndexDefinitionErrors) {
    auto file = Make();
    file->CreateFile();
    const auto fields = Fields();
    for (int i = 1; i <= 30; ++i) file->AddSecondaryIndex(Secondary("Index" + std::to_string(i)), fields);
    EXPECT_EQ(ErrorOf([&] { file->AddSecondaryIndex(Secondary("More"), fields); }), VARNOK_INDEXLIMIT);
    // Frees a slot so that the cases below fail for their own reason and not for lack of room.
    file->DeleteIndex(30, true);
    struct Case {
        const char* Name;
        int16_t Field;
        uint16_t Code;
    };
    const Case cases[] = {
        {"INDEX7", 2, VARNOK_INDEXEXISTS},   // another case of an existing name
        {" index7 ", 2, VARNOK_INDEXEXISTS}, // trimmed too
        {"7th", 2, VARNOK_INVALIDINDEXNAME},
        {"  ", 2, VARNOK_INDEXNAMEREQUIRED},
        {"ByNotes", 3, VARNOK_SEARCHCOLREQD},
    };
    // A refused index must take no slot: 29 are in use here, and adding Wide further down needs
    // the thirtieth.
    for (const Case& c : cases) {
        EXPECT_EQ(ErrorOf([&] { file->AddSecondaryIndex(Secondary(c.Name, c.Field), fields); }), c.Code) << c.Name;
    }
    TIndexDescriptor primary = Secondary("");
    primary.FieldNumbers[0] = 1;
    file->AddPrimaryIndex(primary, fields);
    // Secondary never sets Unique, yet the primary index in slot 0 must come back unique.
    EXPECT_TRUE(file->GetIndexDescriptor(0).Unique);
    EXPECT_EQ(ErrorOf([&] { file->AddPrimaryIndex(primary, fields); }), VARNOK_PRIMARYKEYREDEFINE);
    TIndexDescriptor tooMany = primary;
    tooMany.FieldCount = 17;
    EXPECT_EQ(ErrorOf([&] { file->AddSecondaryIndex(Secondary("Wide"), fields); }), 0);
    EXPECT_EQ(ErrorOf([&] {
                  tooMany.Name = "Wider";
                  file->AddSecondaryIndex(tooMany, fields);
              }),
              VARNOK_INDEXLIMIT);
}

TEST_F(IndexFileTest, DeletingASlotMovesTheOnesAboveDown) {
    auto file = Make();
    file->CreateFile();
    for (int i = 1; i <= 30; ++i) file->AddSecondaryIndex(Secondary("I" + std::to_string(i)), Fields());
    file->DeleteIndex(3, true);
    EXPECT_EQ(file->GetIndexCount(), 29);
    for (int slot = 1; slot <= 29; ++slot) {
        // Slots 1 and 2 keep their index; slot 3 now holds I4, and slot 29 holds I30.
        const int former = slot < 3 ? slot : slot + 1;
        EXPECT_EQ(file->GetIndexDescriptor(uint8_t(slot)).Name, "I" + std::to_string(former));
    }
}

TEST_F(IndexFileTest, TemporaryIndexesLiveInTheirOwnFileAndNeverInTheHeader) {
    auto file = Make();
    file->CreateFile();
    file->AddSecondaryIndex(Secondary("Kept"), Fields());
    AddLeaf(*file, 1, 3);  // page 1 of the table's file
    file->AddSecondaryIndex(Secondary("Scratch", 2, true), Fields());
    ASSERT_NE(file->TemporaryFile(), nullptr);
    const std::string tempName = file->TemporaryFile()->FileName();
    EXPECT_EQ(tempName.rfind(Owner.Private, 0), 0u) << tempName;  // in the session's private folder
    EXPECT_EQ(AddLeaf(*file, 2, 4), 1);  // numbered from 1 in its own file
    EXPECT_EQ(file->GetPageFileCount(), 1);
    // The flag picks the file: false writes the table's own pages, true those of the temporary
    // file.
    EXPECT_TRUE(file->FlushPages(false));
    EXPECT_TRUE(file->FlushPages(true));
    file->WriteHeader(true);
    const Bytes image = OnDisk();
    EXPECT_EQ(image.size(), 2u * 4096);
    EXPECT_EQ(image[13], 1);  // the highest slot leaves the temporary one out
    // Slot 2 covers bytes 254 to 373 and stays zero, although Scratch occupies that slot in
    // memory.
    EXPECT_EQ(Bytes(image.begin() + 14 + 240, image.begin() + 14 + 360), Bytes(120, 0));
    // Its pages read back from its own file.
    file->FreePages(true);
    TPage* page = nullptr;
    // Both files have a page 1; finding 4 keys proves this is the temporary one, as the table's
    // page 1 has 3.
    ASSERT_TRUE(file->GetPage(nullptr, 2, 1, page));
    EXPECT_EQ(page->KeyCount, 4);
    file->ReleasePage(page);
    file->Close();
    EXPECT_FALSE(EngineFileExists(tempName, false));
}

TEST_F(IndexFileTest, FreedPagesAreReusedBeforeTheFileGrows) {
    auto file = Make();
    file->CreateFile();
    file->AddSecondaryIndex(Secondary("A"), Fields());
    file->AddSecondaryIndex(Secondary("B"), Fields());
    const int32_t p1 = AddLeaf(*file, 1, 2);
    const int32_t p2 = AddLeaf(*file, 1, 2);
    TPage* page = nullptr;
    ASSERT_TRUE(file->GetPage(nullptr, 1, p1, page));
    file->FreePage(1, page);
    file->ReleasePage(page);
    ASSERT_TRUE(file->GetPage(nullptr, 1, p2, page));
    file->FreePage(1, page);
    file->ReleasePage(page);
    // Each index keeps its own list: B grows the file, A takes its freed pages.
    EXPECT_EQ(AddLeaf(*file, 2, 1), 3);
    // The list works last in, first out: page 1 was freed before page 2, so 2 comes back first,
    // then 1. With the list empty the next leaf is page 4, because B took 3.
    EXPECT_EQ(AddLeaf(*file, 1, 1), p2);
    EXPECT_EQ(AddLeaf(*file, 1, 1), p1);
    EXPECT_EQ(AddLeaf(*file, 1, 1), 4);
    // A free page is written with its header only.
    ASSERT_TRUE(file->GetPage(nullptr, 2, 3, page));
    file->FreePage(2, page);
    file->ReleasePage(page);
    file->FlushPages(false);
    const Bytes image = OnDisk();
    // Page n starts at n * 4096 with its key count at byte 1; this leaf had one key before it was
    // freed.
    EXPECT_EQ(GetUInt16(&image[3 * 4096 + 1]), 0);
}

TEST_F(IndexFileTest, PagesSurviveEvictionEncryptedAndReadBack) {
    Owner.Encrypted = true;
    Owner.Settings.MaxIndexBufferSize = 16384;  // two pages a slot
    auto file = Make();
    file->CreateFile();
    file->AddSecondaryIndex(Secondary("A"), Fields());
    // Page n gets n keys, so the read-back below can tell each page from the others.
    for (int i = 0; i < 12; ++i) AddLeaf(*file, 1, i + 1);
    // Pages were written to make room: the cache stays near its budget.
    EXPECT_LE(file->CachedPageCount(1), 6);
    // Flushed first, so that trimming the cache to two pages loses no change.
    file->FlushPages(false);
    file->TrimPages();
    EXPECT_EQ(file->CachedPageCount(1), 2);
    file->WriteHeader(true);
    const Bytes image = OnDisk();
    // Byte 4096 is the type byte of page 1, which would read ptRootLeaf without encryption.
    EXPECT_NE(image[4096], ptRootLeaf);  // scrambled on disk
    file->Close();
    auto again = Make();
    again->Open();
    for (int32_t n = 1; n <= 12; ++n) {
        TPage* page = nullptr;
        ASSERT_TRUE(again->GetPage(nullptr, 1, n, page));
        EXPECT_EQ(page->KeyCount, n);
        EXPECT_EQ(page->GetKeyReference(n), n);
        again->ReleasePage(page);
    }
}

TEST_F(IndexFileTest, AppendingBeyondTheFileLimitsIsTableFull) {
    auto file = Make();
    file->CreateFile();
    file->AddSecondaryIndex(Secondary("A"), Fields());
    // Page 976561 is the last that ends within 4,000,000,000 bytes.
    PutInt32(const_cast<uint8_t*>(file->HeaderData()) + HdrNextPageOffset, 976561);
    TPage* page = file->NewPage(nullptr, 1);
    EXPECT_EQ(page->PageNumber, 976561u);
    file->ReleasePage(page);
    EXPECT_EQ(ErrorOf([&] { file->NewPage(nullptr, 1); }), VARNOK_TABLEFULL);
    file->FreePages(false);
}

TEST_F(IndexFileTest, AnotherWritersHeaderReplacesOurs) {
    auto writer = Make();
    writer->CreateFile();
    writer->WriteHeader(true);
    writer->Close();
    writer->Open();
    auto reader = Make();
    reader->Open();
    EXPECT_FALSE(reader->HeaderChanged());
    writer->IncRecordCount();
    writer->WriteHeader(false);
    // HeaderChanged does more than answer: on a change it takes over the header from disk, which
    // is why the record count below is new and the second call finds nothing.
    EXPECT_TRUE(reader->HeaderChanged());
    EXPECT_EQ(reader->GetRecordCount(), 1);
    EXPECT_EQ(reader->GetChangeCount(), writer->GetChangeCount());
    EXPECT_FALSE(reader->HeaderChanged());
}

TEST_F(IndexFileTest, DamagedPagesAndLinksRaiseIndexCorrupt) {
    auto file = Make();
    file->CreateFile();
    file->AddSecondaryIndex(Secondary("A"), Fields());
    AddLeaf(*file, 1, 3);
    file->FlushPages(false);
    file->WriteHeader(true);
    file->Close();
    {
        std::fstream out(Folder.Os("customer.IDX"), std::ios::binary | std::ios::in | std::ios::out);
        // The key count sits at bytes 1 and 2 of the page, low byte first, so overwriting the high
        // byte turns 3 into 0xFF03, or 65283.
        out.seekp(4096 + 2);
        out.put(char(0xFF));  // key count beyond the page
    }
    auto again = Make();
    again->Open();
    TPage* page = nullptr;
    EXPECT_EQ(ErrorOf([&] { again->GetPage(nullptr, 1, 1, page); }), VARNOK_INDEXCORRUPT);
    EXPECT_EQ(ErrorOf([&] { again->GetPage(nullptr, 1, 2, page); }), VARNOK_INDEXCORRUPT);  // beyond the file
    EXPECT_EQ(ErrorOf([&] { again->GetPage(nullptr, 1, -5, page); }), VARNOK_INDEXCORRUPT);
    // A page that failed to load must not stay in the cache, where a later GetPage could find it.
    EXPECT_EQ(again->CachedPageCount(1), 0);
}

TEST_F(IndexFileTest, VerifyHeader) {
    const auto fields = Fields();
    struct Case {
        const char* Name;
        std::function<void(TIndexFile&)> Damage;
        uint16_t Code;
    };
    // Patches the header image held in memory, which gets past the checks AddSecondaryIndex makes
    // on a definition.
    auto put = [](TIndexFile& file, int32_t offset, std::vector<uint8_t> bytes) {
        // The header is written to and read back from the file.
        std::memcpy(const_cast<uint8_t*>(file.HeaderData()) + offset, bytes.data(), bytes.size());
    };
    const int32_t slot1 = DescriptorOffset(1);
    // Each damaging case changes one item in otherwise good slots. Field numbers take two bytes,
    // so offset 4 fills the third while the second stays 0, leaving a gap. Key size bytes 0x10,
    // 0x02 read as 528, and page 9 was never allocated. Slot 2 is renamed to "by", which equals
    // "BY" when case is ignored. The text index in slot 32 accepts a memo but not an integer.
    const Case cases[] = {
        {"sound", [](TIndexFile&) {}, 0},
        {"version", [&](TIndexFile& f) { put(f, HdrVersionOffset, {4}); }, VARNOK_OLDVERSION},
        {"name not an identifier", [&](TIndexFile& f) { put(f, slot1 + 1, {'1'}); }, VARNOK_HEADERCORRUPT},
        {"field count", [&](TIndexFile& f) { put(f, slot1 + DescFieldCountOffset, {17}); }, VARNOK_HEADERCORRUPT},
        {"gap in fields", [&](TIndexFile& f) { put(f, slot1 + DescFieldNumbersOffset + 4, {1, 0}); },
         VARNOK_HEADERCORRUPT},
        {"unknown field", [&](TIndexFile& f) { put(f, slot1 + DescFieldNumbersOffset, {9, 0}); },
         VARNOK_HEADERCORRUPT},
        {"BLOB field", [&](TIndexFile& f) { put(f, slot1 + DescFieldNumbersOffset, {4, 0}); },
         VARNOK_HEADERCORRUPT},
        {"root beyond the file", [&](TIndexFile& f) { put(f, slot1 + DescRootPageOffset, {9, 0, 0, 0}); },
         VARNOK_HEADERCORRUPT},
        {"key size beyond a key", [&](TIndexFile& f) { put(f, slot1 + DescKeySizeOffset, {0x10, 0x02}); },
         VARNOK_HEADERCORRUPT},
        {"equal names", [&](TIndexFile& f) { put(f, DescriptorOffset(2), {2, 'b', 'y'}); }, VARNOK_HEADERCORRUPT},
        {"text index on an integer", [&](TIndexFile& f) { put(f, DescriptorOffset(32) + DescFieldNumbersOffset, {2, 0}); },
         VARNOK_HEADERCORRUPT},
        {"text index on a memo", [&](TIndexFile& f) { put(f, DescriptorOffset(32) + DescFieldNumbersOffset, {3, 0}); },
         0},
    };
    for (const Case& c : cases) {
        // Every case starts from a newly created header, so damage does not carry over from the
        // one before.
        auto file = Make();
        file->CreateFile();
        TIndexDescriptor primary = Secondary("");
        primary.FieldNumbers[0] = 2;
        file->AddPrimaryIndex(primary, fields);
        file->AddSecondaryIndex(Secondary("BY"), fields);
        TIndexDescriptor byName = Secondary("Other", 1);
        byName.KeySize = 16;
        file->AddSecondaryIndex(byName, fields);
        c.Damage(*file);
        EXPECT_EQ(ErrorOf([&] { file->VerifyHeader(fields); }), c.Code) << c.Name;
        file->Close();
    }
}

TEST_F(IndexFileTest, ReaderSlotsExcludeTheWriterRange) {
    auto file = Make();
    file->CreateFile();
    file->WriteHeader(true);
    file->Close();
    file->Open();
    int32_t slot = 0;
    ASSERT_TRUE(file->ReadLock(slot));
    EXPECT_GE(slot, 1);
    // Another table of the process cannot take the writer range meanwhile.
    TFileHandler other;
    other.SetFileName(Folder.Name("customer.IDX"));
    other.Open();
    // The first argument takes the lock when true and gives it up when false. A reader's slot
    // conflicts with the writer range, so this request fails until ReadUnlock has run.
    EXPECT_FALSE(other.LockRange(true, WriterRangeOffset, WriterRangeLength));
    EXPECT_TRUE(file->ReadUnlock(slot));
    EXPECT_TRUE(other.LockRange(true, WriterRangeOffset, WriterRangeLength));
    EXPECT_TRUE(other.LockRange(false, WriterRangeOffset, WriterRangeLength));
    other.Close();
    EXPECT_TRUE(file->WriteLock());
    EXPECT_TRUE(file->WriteUnlock());
}

}  // namespace
}  // namespace varnok3
