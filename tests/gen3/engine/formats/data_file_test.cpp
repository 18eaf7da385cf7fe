// The data file: header, descriptors and their bytes at the offsets of the
// format, the counters, scrambling, verification and the bounds of open.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "data_file_fixture.h"

namespace varnok3 {
namespace {

using testing::CustomerFields;
using testing::CustomerRecordSize;
using testing::ErrorOf;
using testing::Field;
using Gen3DataFile = testing::TDataFileTest;


// The table is made through the fixture but checked as raw bytes, so a writer and reader that
// share the same wrong offset cannot hide it. The second half then opens the file and expects the
// same values back through the getters.
TEST_F(Gen3DataFile, ANewFileHasItsHeaderAndDescriptorsAtTheirOffsets) {
    CreateTable(CustomerFields());
    const std::string bytes = Bytes();
    // A table without records is its 127 byte header and three descriptors of 768 bytes, 2431
    // bytes in all. A shorter file must stop the test here, because the checks below index into
    // the string.
    ASSERT_EQ(bytes.size(), size_t(127 + 3 * 768));
    EXPECT_EQ(Int32At(bytes, 0), 1);     // change counter: one write
    EXPECT_EQ(Int32At(bytes, 4), 0);     // block size as given (0 means 512)
    EXPECT_EQ(bytes[8], 5);              // version
    EXPECT_EQ(Int32At(bytes, 9), 0);     // no free record
    EXPECT_EQ(Int32At(bytes, 13), 1);    // next record
    EXPECT_EQ(Int32At(bytes, 17), 0);    // last record id
    // The two bytes are joined low byte first. The casts matter where char is signed: a byte of
    // 0x80 or more would otherwise be sign-extended and spoil the result.
    EXPECT_EQ(uint8_t(bytes[21]) | uint8_t(bytes[22]) << 8, CustomerRecordSize);
    EXPECT_EQ(bytes[23], 3);             // field count
    EXPECT_EQ(bytes[25], 0);             // BLOB fields
    // Texts are stored as a length byte and then the characters. The literal is in two parts
    // because C is a hex digit, so an escape written directly before "Customers" would swallow it.
    EXPECT_EQ(bytes.substr(35, 10), std::string("\x09") + "Customers");
    EXPECT_EQ(bytes[86], 0);             // not encrypted
    EXPECT_EQ(bytes[87], 0);             // so no password
    EXPECT_EQ(bytes[107], 1);            // user major version
    EXPECT_EQ(Int32At(bytes, 116), 32700);
    EXPECT_EQ(Int32At(bytes, 120), 0);

    // Descriptor 2 (NAME) at 127 + 768.
    const size_t name = 127 + 768;
    EXPECT_EQ(bytes[name + 0], 2);
    EXPECT_EQ(bytes.substr(name + 2, 5), std::string("\x04") + "NAME");
    EXPECT_EQ(bytes[name + 84], ftString);
    EXPECT_EQ(bytes[name + 86], 10);      // declared length
    // One byte more than the declared length. With the byte that precedes each value, NAME takes
    // 12 bytes from offset 9, which puts N at 21.
    EXPECT_EQ(bytes[name + 88], 11);      // stored size
    EXPECT_EQ(bytes[name + 90], 9);       // record offset
    // The autoinc field is not stored: its value is the record id at offset 5.
    EXPECT_EQ(bytes[127 + 90], 5);
    EXPECT_EQ(bytes[127 + 85], fstAutoInc);

    TDataFile file(Owner);
    file.SetFileName(Name);
    file.Open();
    EXPECT_EQ(file.GetFieldCount(), 3);
    EXPECT_EQ(file.GetRecordSize(), CustomerRecordSize);
    // The stored block size is still 0; the getter turns it into 512.
    EXPECT_EQ(file.GetBlobBlockSize(), 512);
    EXPECT_EQ(file.GetDescription(), "Customers");
    EXPECT_EQ(file.GetFieldDescriptor(2).Name, "NAME");
    // Lookup by name ignores case, and so does the search for "n" below. A field number that does
    // not exist makes FindFieldDescriptor return false.
    EXPECT_EQ(file.GetFieldNumber("name"), 2);
    TFieldDescriptor found;
    ASSERT_TRUE(file.FindFieldByName("n", found));
    EXPECT_EQ(found.Position, 3);
    EXPECT_FALSE(file.FindFieldDescriptor(9, found));
    // VerifyHeader reports by throwing, so simply returning from it is the check.
    file.VerifyHeader();
}

TEST_F(Gen3DataFile, RecordSizesAndBlobFieldsAtTheirLimits) {
    // An autoinc field alone takes no room.
    TDataFile file(Owner);
    file.SetFileName(Name);
    file.CreateHeader(0, 0, 1, 0, false, "", "", 0, {Field(1, "ID", ftInteger, 0, 5, fstAutoInc)});
    // These 9 bytes are what every record starts with. The autoinc value is the record id at
    // offset 5, inside them, so the field adds nothing.
    EXPECT_EQ(file.GetRecordSize(), 9);
    file.Close();

    // 260 strings of 250 (252 bytes each) and bytes of 5 (6) make 65535 exactly.
    std::vector<TFieldDescriptor> fields;
    uint16_t offset = 9;
    // The offsets start after the 9 record header bytes and end at 9 + 260 * 252 = 65529, which
    // still fits the 16-bit offset. The last field then adds its 6 bytes to reach 65535.
    for (int16_t i = 1; i <= 260; ++i) {
        fields.push_back(Field(i, "F" + std::to_string(i), ftString, 250, offset));
        offset = uint16_t(offset + 252);
    }
    fields.push_back(Field(261, "LAST", ftBytes, 5, offset));
    file.CreateHeader(0, 0, 1, 0, false, "", "", 0, fields);
    EXPECT_EQ(file.GetRecordSize(), 65535);
    file.Close();
    // One more byte makes 65536, which the header's two-byte record size cannot hold.
    fields.back() = Field(261, "LAST", ftBytes, 6, offset);
    EXPECT_EQ(ErrorOf([&] { file.CreateHeader(0, 0, 1, 0, false, "", "", 0, fields); }), VARNOK_RECTOOBIG);

    std::vector<TFieldDescriptor> blobs;
    // A BLOB field takes 8 stored bytes and its leading byte, so field i starts at 9 * i: the
    // first at 9, the last at 1152.
    for (int16_t i = 1; i <= 128; ++i) blobs.push_back(Field(i, "B" + std::to_string(i), ftBlob, 0, uint16_t(9 * i)));
    file.CreateHeader(0, 0, 1, 0, false, "", "", 0, blobs);
    EXPECT_EQ(file.GetBlobFieldCount(), 128);
    file.Close();
    // The offset of 0 does not fit the layout either, yet the expected code is the one for the
    // number of BLOB fields.
    blobs.push_back(Field(129, "B129", ftBlob, 0, 0));
    EXPECT_EQ(ErrorOf([&] { file.CreateHeader(0, 0, 1, 0, false, "", "", 0, blobs); }), VARNOK_BLOBLIMIT);

    // Tables that could not be opened again are never made: more fields than a
    // data file holds, or a stored size other than the type's.
    std::vector<TFieldDescriptor> many(1025, Field(1, "X", ftBoolean, 0, 9));
    EXPECT_EQ(ErrorOf([&] { file.CreateHeader(0, 0, 1, 0, false, "", "", 0, many); }), VARNOK_FLDLIMIT);
    std::vector<TFieldDescriptor> missized = {Field(1, "N", ftInteger, 0, 9)};
    // Set after Field has run, because Field works out the right size, 4, by itself.
    missized[0].StoredSize = 2;
    EXPECT_EQ(ErrorOf([&] { file.CreateHeader(0, 0, 1, 0, false, "", "", 0, missized); }), VARNOK_INVALIDFLDTYPE);
}

TEST_F(Gen3DataFile, CountersWrapAndEveryHeaderWriteRaisesTheChangeCounter) {
    CreateTable(CustomerFields());
    TDataFile file(Owner);
    file.SetFileName(Name);
    file.Open();
    const int32_t start = file.GetChangeCount();
    // With false the header is written only if something changed. Here nothing did, so the call
    // returns false and the counter on disk stays as it was.
    EXPECT_FALSE(file.WriteHeader(false));
    EXPECT_EQ(Int32At(Bytes(), 0), start);

    // This is the largest signed 32-bit value. The next id must wrap to 1, not to a negative
    // number and not to 0, which stands for no record yet.
    file.SetLastRecordId(2147483647);
    EXPECT_EQ(file.NextRecordId(), 1);
    EXPECT_EQ(file.NextRecordId(), 2);
    EXPECT_EQ(file.NextBlobId(), 1);
    EXPECT_TRUE(file.IsHeaderModified());
    // Creating the table has already written a header with the same owner, so the count is cleared
    // to see this write alone.
    Owner.WrittenMarks = 0;
    EXPECT_TRUE(file.WriteHeader(false));
    EXPECT_EQ(Owner.WrittenMarks, 1);
    EXPECT_FALSE(file.IsHeaderModified());
    std::string bytes = Bytes();
    EXPECT_EQ(Int32At(bytes, 0), start + 1);
    EXPECT_EQ(Int32At(bytes, 17), 2);
    EXPECT_EQ(Int32At(bytes, 112), 1);

    EXPECT_TRUE(file.WriteHeader(true));
    file.MarkHeaderModified();
    // The first write made the counter start + 1 and the forced one start + 2; marking the header
    // shows as start + 3 before anything is written. The write that follows adds its own step, so
    // the file ends at start + 4.
    EXPECT_EQ(file.GetChangeCount(), start + 3);
    file.WriteHeader(false);
    EXPECT_EQ(Int32At(Bytes(), 0), start + 4);

    // Another program's write shows as a changed counter, and its header is taken.
    TDataFile other(Owner);
    other.SetFileName(Name);
    other.Open();
    EXPECT_FALSE(file.HeaderChanged());
    other.SetLastRecordId(77);
    other.WriteHeader(false);
    // Asking has an effect: the call that reports the change also loads the new header. That is
    // why the last record id goes from 2 to 77 and why the same question, asked again, gets false.
    EXPECT_TRUE(file.HeaderChanged());
    EXPECT_EQ(file.GetLastRecordId(), 77);
    EXPECT_FALSE(file.HeaderChanged());
}

TEST_F(Gen3DataFile, EncryptedTablesScrambleDescriptorsAndHeaderTextsButNotTheHeader) {
    CreateTable(CustomerFields(), true, "Sesame-Open-1234567");
    const std::string bytes = Bytes();
    EXPECT_EQ(bytes[86], 1);
    EXPECT_EQ(bytes[8], 5);  // the header itself stays readable
    EXPECT_EQ(bytes[87], 15);  // the password is cut to 15 characters; its length byte is plain
    // The whole file is searched, so a plain copy of these texts at any offset would be found.
    EXPECT_EQ(bytes.find("Sesame"), std::string::npos);
    EXPECT_EQ(bytes.find("Customers"), std::string::npos);
    EXPECT_EQ(bytes.find("NAME"), std::string::npos);

    TDataFile file(Owner);
    file.SetFileName(Name);
    file.Open();
    EXPECT_EQ(file.GetPassword(), "Sesame-Open-123");
    EXPECT_EQ(file.GetDescription(), "Customers");
    EXPECT_EQ(file.GetFieldDescriptor(2).Name, "NAME");
    file.VerifyHeader();
    file.Close();

    // The same file name is used again, now for a table without encryption. Its password is
    // dropped when the table is made, leaving a length byte of 0.
    CreateTable(CustomerFields(), false, "ignored");
    file.Open();
    EXPECT_EQ(file.GetPassword(), "");
    EXPECT_EQ(Bytes()[87], 0);
}

TEST_F(Gen3DataFile, VerifyFindsEveryInconsistency) {
    struct TCase {
        const char* What;
        std::function<void(std::vector<TFieldDescriptor>&)> Damage;
        uint16_t Expected;
    };
    // Each case changes one thing in the fixture's fields: f[0] is ID, f[1] is NAME and f[2] is N.
    // The gap case, for example, moves N from 21, where NAME ends, to 22.
    const TCase cases[] = {
        {"a name starting with a digit", [](auto& f) { f[1].Name = "1NAME"; }, VARNOK_HEADERCORRUPT},
        {"an empty name", [](auto& f) { f[1].Name = ""; }, VARNOK_HEADERCORRUPT},
        {"a name repeated in another case", [](auto& f) { f[2].Name = "name"; }, VARNOK_HEADERCORRUPT},
        {"a repeated field number", [](auto& f) { f[2].FieldNumber = 2; }, VARNOK_HEADERCORRUPT},
        {"a number other than the position", [](auto& f) { f[2].FieldNumber = 7; }, VARNOK_HEADERCORRUPT},
        {"type 0", [](auto& f) { f[2].Type = 0; }, VARNOK_HEADERCORRUPT},
        {"a string longer than 250", [](auto& f) { f[1].Length = 251; }, VARNOK_HEADERCORRUPT},
        {"a length on an integer", [](auto& f) { f[2].Length = 4; }, VARNOK_HEADERCORRUPT},
        {"decimals on an integer", [](auto& f) { f[2].Decimals = 2; }, VARNOK_HEADERCORRUPT},
        {"an autoinc off offset 5", [](auto& f) { f[0].RecordOffset = 9; }, VARNOK_HEADERCORRUPT},
        {"a gap between fields", [](auto& f) { f[2].RecordOffset = 22; }, VARNOK_HEADERCORRUPT},
        {"an invalid default", [](auto& f) { f[2].DefaultValue = "abc"; }, VARNOK_HEADERCORRUPT},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        std::vector<TFieldDescriptor> fields = CustomerFields();
        c.Damage(fields);
        // The damage may change a type or length, and CreateHeader refuses a stored size that does
        // not match them. Without this step it would throw here, outside ErrorOf, and the case
        // would never reach open.
        for (TFieldDescriptor& field : fields) SetFieldStoredSize(field);
        TDataFile file(Owner);
        file.SetFileName(Name);
        // The record size follows the damaged descriptors, so that open's own
        // bounds pass and verification is what finds the fault.
        file.CreateHeader(0, 0, 1, 0, false, "", "", 0, fields);
        file.WriteHeader(true);
        file.WriteFieldDescriptors();
        file.Close();
        // ErrorOf gives 0 when nothing was thrown. Verification therefore runs only after a
        // successful open, and a fault that open itself reports counts as found too.
        const uint16_t open = ErrorOf([&] { file.Open(); });
        EXPECT_EQ(open ? open : ErrorOf([&] { file.VerifyHeader(); }), c.Expected);
    }
}

TEST_F(Gen3DataFile, VerifyChecksTheFileAgainstItsCounts) {
    struct TCase {
        const char* What;
        // The damage gets the test object itself, because it works on the finished file through
        // Folder, Bytes and Patch.
        std::function<void(Gen3DataFile&)> Damage;
        uint16_t Expected;
    };
    const size_t records = 127 + 3 * 768;
    // The new file counts 1 as its next record, so it should hold none. Appending 26 bytes adds a
    // whole record nobody counted, and setting the counter to 2 promises one that is not there.
    const TCase cases[] = {
        {"a partial record", [](Gen3DataFile& t) { t.Folder.Put("CUSTOMER.DAT", t.Bytes() + "x"); },
         VARNOK_HEADERCORRUPT},
        {"more records than counted",
         [](Gen3DataFile& t) { t.Folder.Put("CUSTOMER.DAT", t.Bytes() + std::string(CustomerRecordSize, '\0')); },
         VARNOK_HEADERCORRUPT},
        {"fewer records than counted", [](Gen3DataFile& t) { t.PatchInt32(13, 2); }, VARNOK_HEADERCORRUPT},
        {"another version", [](Gen3DataFile& t) { t.Patch(8, "\x04"); }, VARNOK_OLDVERSION},
        {"a locale that is not installed", [](Gen3DataFile& t) { t.Patch(103, std::string("\xFF\x03", 2)); },
         VARNOK_CANNOTLOADLDDRV},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        // Made anew for each case, so that the damage of one does not carry over into the next.
        CreateTable(CustomerFields());
        ASSERT_EQ(Bytes().size(), records);
        c.Damage(*this);
        TDataFile file(Owner);
        file.SetFileName(Name);
        const uint16_t open = ErrorOf([&] { file.Open(); });
        EXPECT_EQ(open ? open : ErrorOf([&] { file.VerifyHeader(); }), c.Expected);
    }
}

// Unlike the two tests above, VerifyHeader is not called: open alone has to refuse these files.
TEST_F(Gen3DataFile, OpenBoundsWhatItReadsBeforeUsingIt) {
    struct TCase {
        const char* What;
        size_t Offset;
        std::string Bytes;
    };
    // The numbers are written low byte first, so 1025 is 01 04. The explicit lengths are needed
    // because a literal read as a C string ends at its first zero byte, and the upper bytes would
    // go unpatched.
    const TCase cases[] = {
        {"1025 fields", 23, std::string("\x01\x04", 2)},
        {"a record smaller than its header", 21, std::string("\x05\x00", 2)},
        {"a record smaller than its fields", 21, std::string("\x14\x00", 2)},
        {"a negative next record", 13, std::string("\xFF\xFF\xFF\xFF", 4)},
        {"a free record past the end", 9, std::string("\x05\x00\x00\x00", 4)},
        {"a field count beyond the file", 23, std::string("\xFF\x00", 2)},
        // Values are read at their type's width: a smaller stored size would
        // let a read leave the record.
        {"a stored size its type does not give", 127 + 2 * 768 + 88, std::string("\x01", 1)},
        {"a block size no BLOB block can have", 4, std::string("\x20\x00", 2)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        CreateTable(CustomerFields());
        Patch(c.Offset, c.Bytes);
        TDataFile file(Owner);
        file.SetFileName(Name);
        const uint16_t error = ErrorOf([&] { file.Open(); });
        // A bad count can show as a failed check or as a read past the end of the file, so either
        // code is accepted.
        EXPECT_TRUE(error == VARNOK_HEADERCORRUPT || error == VARNOK_READERR) << error;
        EXPECT_FALSE(file.IsOpen());
    }
}

TEST_F(Gen3DataFile, DescriptorChangesAreWrittenOnlyWhenMade) {
    CreateTable(CustomerFields());
    TDataFile file(Owner);
    file.SetFileName(Name);
    file.Open();
    EXPECT_FALSE(file.WriteFieldDescriptors());
    // This is a copy; the table sees the changes only when SetFieldDescriptor takes it back.
    TFieldDescriptor changed = file.GetFieldDescriptor(2);
    changed.Name = "FULLNAME";
    changed.Required = true;
    changed.Type = ftInteger;  // kept: only the definition's texts and flags change
    file.SetFieldDescriptor(2, changed);
    EXPECT_TRUE(file.WriteFieldDescriptors());
    // Closing and opening again makes the checks below read the descriptor from disk instead of
    // from memory.
    file.Close();
    file.Open();
    EXPECT_EQ(file.GetFieldDescriptor(2).Name, "FULLNAME");
    EXPECT_TRUE(file.GetFieldDescriptor(2).Required);
    EXPECT_EQ(file.GetFieldDescriptor(2).Type, ftString);
}

TEST_F(Gen3DataFile, RecordAndTableLocksLieBeyondTheData) {
    CreateTable(CustomerFields());
    TDataFile first(Owner), second(Owner);
    first.SetFileName(Name);
    second.SetFileName(Name);
    first.Open();
    second.Open();
    EXPECT_TRUE(first.LockRecord(7));
    EXPECT_FALSE(second.LockRecord(7));  // two tables of one process exclude each other
    EXPECT_TRUE(second.LockRecord(8));
    // Held by reference, so the list also shows the transaction lock taken further down.
    const auto& ranges = first.SharedFile()->LockedRanges();
    // Record locks count downwards from 0xFFFFFFFE: record 7 locks at 4294967287, record 8 one
    // below. The transaction byte at 0xFFFFFFFF lies above them, so it meets no record's lock.
    EXPECT_EQ(ranges[0].Start, 0xFFFFFFFELL - 7);
    EXPECT_TRUE(first.LockTransactionByte());
    EXPECT_EQ(ranges.back().Start, 0xFFFFFFFFLL);
    EXPECT_TRUE(first.UnlockTransactionByte());
    EXPECT_TRUE(first.UnlockRecord(7));
    // The lock refused to the second table before is granted once the first has released it.
    EXPECT_TRUE(second.LockRecord(7));
}

}  // namespace
}  // namespace varnok3
