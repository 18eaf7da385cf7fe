// Upgrade of tables written by older table versions (1.00 to 3.00).
//
// The old files are read directly, never through the table objects: the data
// file gives the header, the field descriptors and the records, the index file
// only its index definitions (and for 3.00 the full-text parameter pages), the
// BLOB file its blocks. Each becomes a file of the current format under a
// temporary name; only when all three are complete do the old files take the
// upgrade extensions and the new ones the table's names, and a failure on the
// way puts every name back and deletes the temporary files. No B-tree page is
// converted: the closing repair rebuilds every index, recounts the records,
// and gives the BLOB blocks their records' stamps.
//
// Every count, size, offset and link read from an old file is checked against
// the file and the buffer it fills before it is used. An old table's password
// is stored (scrambled) in its header: its clear text goes only into the
// session and into work copies that are wiped; no log line shows it.
//
// An old BLOB block size that is not a multiple of 8 cannot be kept: the
// current files round it up, and blocks copied one for one into larger blocks
// would all be short, which the repair reads as broken chains. Such a table's
// values are read along their old chains and written as new chains in the
// rounded size instead.
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/field_values.h"
#include "gen4/engine/core/locales.h"
#include "gen4/engine/cursor/cursor_progress.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/maintenance/old_table_header.h"
#include "gen4/engine/files/engine_file.h"
#include "gen4/engine/files/os_file.h"
#include "gen4/engine/formats/blob_file_format.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/formats/index_file_format.h"
#include "gen4/engine/formats/old_table_format.h"
#include "gen4/engine/tables/table_passwords.h"
#include "gen4/support/bcd.h"
#include "gen4/support/collation.h"
#include "gen4/support/values.h"
#include "platform/datefmt.h"
#include "platform/datetext.h"
#include "platform/datetime.h"
#include "platform/format_settings.h"
#include "platform/numtext.h"
#include "platform/sametext.h"

namespace varnok4 {

namespace {

using O = TOldTableLayout;
using L = TDataFileLayout;
using B = TBlobFileLayout;

// Stored in the new data header and used as the step between copied full-text parameter pages.
// CopyTextParamPages writes this many bytes out of a buffer of O::IndexPageSize bytes, so the old
// page size must not be smaller than this value.
constexpr int32_t NewIndexPageSize = 4096;
constexpr size_t MaxLogLine = 255;

// The characters are overwritten before clear(), because clear() only sets the length to zero and
// would leave the password readable in the string's buffer.
void Wipe(std::string& text) {
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
}

// A file of the table being upgraded; its failures name the cursor's table.
class TUpgradeFile final : public TEngineFile {
public:
    // The in-memory flag follows the table's directory, so the new files of an in-memory table are
    // created in memory as well.
    TUpgradeFile(TDataCursor& cursor, const std::string& name) : Cursor(cursor) {
        FileName = name;
        InMemory = cursor.Directory.IsInMemory();
    }
    std::string GetTableName() override { return Cursor.GetDisplayName(); }

    using TEngineFile::ReadAt;
    // A ReadAt declared here hides the overloads of the base class, so the using line above is
    // needed for the four-argument call inside.
    void ReadAt(int64_t offset, void* buffer, int32_t count) { ReadAt(offset, buffer, count, false); }
    // Does nothing for an empty range, which happens when a table has no fields and its descriptor
    // buffer is empty. The lock spans both the seek and the write, so that the position set is the
    // one written at.
    void WriteAt(int64_t offset, const void* buffer, int32_t count) {
        if (count <= 0) return;
        TEngineFileLock hold(*this);
        if (Seek(SeekFromStart, offset) != offset) Cursor.RaiseError(VARNOK_WRITEERR);
        Write(buffer, count);
    }

protected:
    std::string GetErrorDatabaseName() override { return Cursor.GetDatabaseName(); }

private:
    TDataCursor& Cursor;
};

// What the conversion needs of an old data file.
struct TOldTable {
    TOldTable() = default;
    // ReadOldTable decodes the clear password into the header, so it is wiped here on each way
    // out, an exception included. Copying is deleted below so that no second instance holds the
    // password.
    ~TOldTable() { Wipe(Header.Password); }
    TOldTable(const TOldTable&) = delete;
    TOldTable& operator=(const TOldTable&) = delete;

    TOldDataHeader Header;
    std::vector<TOldFieldDescriptor> Fields;
    int32_t Records = 0;        // physical records
    int64_t RecordsOffset = 0;  // where record 1 starts
};

// Old autoinc fields are a special case in two places that must agree: OldValueWidth counts them
// without a NULL byte, and ConvertRecord supplies that byte.
bool IsAutoInc(uint8_t type, uint8_t subtype) { return type == dtInteger && subtype == dstAutoInc; }

// ReadOldTable stops on a type outside this list, before any size is derived from it. A type added
// here also needs its old width in OldValueWidth and its copying in ConvertRecord to be right.
bool IsKnownType(uint8_t type) {
    switch (type) {
        case dtString: case dtDate: case dtBlob: case dtBoolean: case dtSmallInt: case dtInteger:
        case dtFloat: case dtBCD: case dtBytes: case dtTime: case dtTimestamp: case dtWord:
        case dtVarBytes: case dtLargeInt:
            return true;
        default:
            return false;
    }
}

// Bytes a field takes in an old record from its record offset on.
int32_t OldValueWidth(uint8_t version, const TOldFieldDescriptor& old, const TFieldDescriptor& field) {
    // An old autoinc value is four bytes with no NULL byte in front. The cases here must match the
    // branches of ConvertRecord, since ConvertFields relies on this width to prove that the record
    // copy stays inside the old record.
    if (IsAutoInc(old.Type, old.Subtype)) return 4;
    // Before 3.00 a BCD value is a NULL byte and an 8-byte currency integer, 9 bytes together,
    // whatever size the new BCD field has.
    if (old.Type == dtBCD && version < O::Version300) return 1 + 8;
    // The first versions store a NULL byte and a 4-byte link, 5 bytes in all. From 2.00 on a
    // 4-byte stamp follows the link, which makes 9.
    if (old.Type == dtBlob) return version < O::Version200 ? 1 + 4 : 1 + 8;
    return 1 + field.PhysicalSize();
}

// Reads and checks the old header and field descriptors; `image` is the
// header as stored.
void ReadOldTable(TDataCursor& cursor, TUpgradeFile& file, std::span<const uint8_t, O::HeaderSize> image,
                  TOldTable& table) {
    DecodeOldDataHeader(image, table.Header);
    const TOldDataHeader& h = table.Header;
    auto corrupt = [&]() { cursor.RaiseError(VARNOK_HEADERCORRUPT); };
    // The descriptor buffer is sized from FieldCount, and BlobFieldCount later decides whether a
    // BLOB file is opened and how stamps are numbered, so both are bounded before use.
    if (h.FieldCount > L::MaxFieldCount || h.BlobFieldCount > std::min<int32_t>(h.FieldCount, L::MaxBlobFieldCount))
        corrupt();
    if (h.RecordSize < O::RecordHeaderSize || h.NextRecord < 1) corrupt();
    const int32_t descriptorSize = OldFieldDescriptorSize(h.Version);
    const int64_t fileSize = file.GetSize();
    // NextRecord is the number the next appended record would get, so a value of 101 means 100
    // physical records. The check above for at least 1 keeps this from going negative.
    table.Records = h.NextRecord - 1;
    // The old file is laid out as the header, then the descriptors, then the records without gaps.
    // The products are taken in 64 bits so that a large record count cannot wrap and slip past the
    // size check.
    table.RecordsOffset = O::HeaderSize + int64_t(h.FieldCount) * descriptorSize;
    if (table.RecordsOffset + int64_t(table.Records) * h.RecordSize > fileSize) corrupt();

    std::vector<uint8_t> descriptors(size_t(h.FieldCount) * size_t(descriptorSize));
    if (!descriptors.empty()) file.ReadAt(O::HeaderSize, descriptors.data(), int32_t(descriptors.size()));
    table.Fields.assign(h.FieldCount, TOldFieldDescriptor{});
    for (size_t i = 0; i < h.FieldCount; ++i) {
        // Each descriptor was scrambled on its own, so each is unscrambled as a separate span;
        // treating the whole buffer as one run would not be the same operation.
        std::span<uint8_t> one(&descriptors[i * size_t(descriptorSize)], size_t(descriptorSize));
        if (h.Encrypted != 0) UnscrambleOldContent(one);
        DecodeOldFieldDescriptor(h.Version, one, table.Fields[i]);
        if (!IsKnownType(table.Fields[i].Type)) corrupt();
    }
}

// One old descriptor in the current layout, its NULL byte at `nullOffset`.
// With `settings` the texts of versions before 3.00 are converted.
TFieldDescriptor ConvertField(uint8_t version, const TOldFieldDescriptor& old, int32_t nullOffset,
                              const TLocaleFormatSettings* settings) {
    TFieldDescriptor f;
    f.SetNumber(old.Number);
    // These two names belong to the engine's own record id and record hash. The comparison ignores
    // case, so a field called recordid becomes _recordid. ConvertDataFile notices the changed name
    // and logs it.
    const bool reserved = platform::SameText(old.Name, "RecordID") || platform::SameText(old.Name, "RecordHash");
    f.SetName(reserved ? "_" + old.Name : old.Name);
    f.SetDescription(old.Description);
    f.SetType(old.Type);
    uint8_t subtype = old.Subtype;
    // A BLOB subtype other than none, memo or graphic is reduced to none; the stored bytes of the
    // value are not changed by this.
    if (old.Type == dtBlob && subtype != dstNone && subtype != dstMemo && subtype != dstGraphic) subtype = dstNone;
    f.SetSubtype(subtype);
    f.SetDeclaredSize(old.Size);
    f.SetDecimals(old.Type == dtBCD ? old.BcdScale : old.Scale);
    // These two calls get nothing but the descriptor, so type, subtype, declared size and decimals
    // must be set before them. The physical size decides the offsets of all following fields.
    SetFieldPhysicalSize(f);
    SetFieldPhysicalScale(f);
    // The clamp keeps the 16-bit cast from wrapping around to a small offset. ConvertFields sums
    // the offsets in 32 bits and judges the record size on that sum, so an oversized record is
    // still refused.
    f.SetNullOffset(uint16_t(std::min(nullOffset, int32_t(UINT16_MAX))));
    f.SetRequired(old.Required != 0);
    f.SetCharCase(version >= O::Version200 ? old.CharCase : 0);
    // Texts of 3.00 are taken over unchanged. Without settings nothing is converted either, which
    // is enough for a caller that needs just counts and sizes, such as TOldHeaderConverter.
    const bool convert = settings != nullptr && version < O::Version300;
    auto text = [&](const std::string& t) {
        return convert ? TDataCursor::UpgradeDefaultText(t, old.Type, *settings) : t;
    };
    f.SetMinimumText(text(old.Minimum));
    f.SetMaximumText(text(old.Maximum));
    f.SetDefaultText(text(old.Default));
    // The conversion compresses no BLOB data, so the new descriptor declares none.
    f.SetCompressionLevel(0);
    return f;
}

// The converted descriptors with the new record size; each old field checked
// to lie inside the old record.
struct TConvertedFields {
    std::vector<TFieldDescriptor> Fields;
    int32_t RecordSize = 0;
    int32_t BlobFields = 0;
};

// Walks the old fields in order and lays them out afresh behind the new record header. The
// perField callback runs once for a field after its old position has been checked, and
// ConvertDataFile uses it for logging and progress. The result keeps the order of table.Fields,
// which ConvertRecord depends on when it pairs both lists by index.
template <typename PerField>
TConvertedFields ConvertFields(TDataCursor& cursor, const TOldTable& table, const TLocaleFormatSettings* settings,
                               PerField&& perField) {
    TConvertedFields result;
    const uint8_t version = table.Header.Version;
    int32_t offset = L::RecordHeaderSize;
    for (size_t i = 0; i < table.Fields.size(); ++i) {
        const TOldFieldDescriptor& old = table.Fields[i];
        TFieldDescriptor f = ConvertField(version, old, offset, settings);
        const int32_t width = OldValueWidth(version, old, f);
        // This is the bounds check for the record conversion: ConvertRecord reads at RecordOffset
        // without checking again. A field may end exactly at the record's end.
        if (old.RecordOffset < O::RecordHeaderSize || old.RecordOffset + width > table.Header.RecordSize)
            cursor.RaiseError(VARNOK_HEADERCORRUPT);
        // A field takes its NULL byte and its physical size, autoinc fields included, so these
        // grow by one byte against the old record.
        offset += f.PhysicalSize() + 1;
        if (f.Type() == dtBlob) ++result.BlobFields;
        perField(old, f, int32_t(i));
        result.Fields.push_back(f);
    }
    // Rounds up to the next multiple of the alignment: if that were 8, a sum of 45 would give (45
    // + 7) / 8 * 8 = 48 and a sum of 48 would stay. The padding is part of the record that is
    // hashed.
    result.RecordSize = (offset + L::RecordSizeAlignment - 1) / L::RecordSizeAlignment * L::RecordSizeAlignment;
    if (result.RecordSize > L::MaxRecordSize) cursor.RaiseError(VARNOK_RECTOOBIG);
    return result;
}

// The block size of the new BLOB file; 0 for a table without BLOB fields
// whose old size no current file could have.
int32_t NewBlobBlockSize(TDataCursor& cursor, const TOldTable& table) {
    // Rounds up to the granule in 64 bits, so that a huge old size cannot overflow. With a granule
    // of 8, 500 becomes 507 / 8 * 8 = 504, while 512 stays 512.
    const int64_t old = table.Header.BlobBlockSize;
    const int64_t rounded = (old + L::SizeGranule - 1) / L::SizeGranule * L::SizeGranule;
    // The old size must leave room for data behind the block header, and the rounded one must be
    // allowed in a current file. Passing here also guarantees a non-zero divisor for LinkToBlock
    // and at least one data byte per block for RepackValue.
    if (old > B::BlockHeaderSize && rounded >= L::MinBlobBlockSize && rounded <= L::MaxBlobBlockSize)
        return int32_t(rounded);
    if (table.Header.BlobFieldCount > 0) cursor.RaiseError(VARNOK_HEADERCORRUPT);
    return 0;
}

// What an encrypted table stores to test a password: its digest enciphered
// with its own cipher.
TMD5Digest StoredPasswordDigest(TDataEngine& engine, const TDataPassword& password) {
    // A copy of the digest is enciphered in place, so the password object keeps its own digest.
    TMD5Digest digest = password.PasswordDigest();
    engine.EncryptBuffer(*password.CipherContext(), digest);
    return digest;
}

// Shared by the upgrade itself and by TOldHeaderConverter, so that the header reported for a
// closed old table has the same values as the one an upgrade writes.
TDataFileHeader NewDataHeader(TDataEngine& engine, const TOldTable& table, const TConvertedFields& fields,
                              int32_t blobBlockSize, const TMD5Digest& passwordDigest) {
    const TOldDataHeader& old = table.Header;
    TDataFileHeader h;
    h.ChangeCount = old.ChangeCount;
    h.Version = L::CurrentVersion;
    h.SignatureDigest = engine.EngineSignatureDigest();
    // Records are converted one for one and keep their numbers, so the free record link and the
    // next record number can be carried over without translation.
    h.FreeRecord = old.FreeRecord;
    h.NextRecord = old.NextRecord;
    h.LastRecordId = old.LastRecordId;
    // The counter for autoinc values starts from the last record id, the same value that the line
    // above stores for the record ids.
    h.LastAutoIncValue = old.LastRecordId;
    // Left at zero for the repair to fill in; the old count is not consulted.
    h.RecordCount = 0;
    h.RecordSize = uint16_t(fields.RecordSize);
    h.FieldCount = uint16_t(fields.Fields.size());
    h.BlobFieldCount = uint16_t(fields.BlobFields);
    h.BlobBlockSize = blobBlockSize;
    // Before 2.00 the conversion hands out the stamps (record - 1) x BLOB
    // fields + k; the last of them is the counter.
    h.LastBlobStamp = old.Version < O::Version200 ? int32_t(int64_t(fields.BlobFields) * table.Records)
                                                  : old.LastBlobStamp;
    h.IndexPageSize = NewIndexPageSize;
    h.LastUpdated = old.LastUpdated;
    h.Description = old.Description;
    // Any non-zero old flag becomes 1.
    h.Encrypted = old.Encrypted != 0 ? 1 : 0;
    h.PasswordDigest = passwordDigest;
    h.LocaleId = MakeLocaleId(old.LanguageId, old.SortId);
    h.UserMajorVersion = old.UserMajorVersion;
    h.UserMinorVersion = old.UserMinorVersion;
    return h;
}

// The header reader `GetDataHeader` uses for a closed old table.
class TOldHeaderConverter final : public TOldDataHeaderReader {
public:
    void Convert(TDataCursor& cursor, std::span<const uint8_t> image,
                 std::array<uint8_t, L::HeaderSize>& header, std::string& password) override {
        if (image.size() < size_t(O::HeaderSize)) cursor.RaiseError(VARNOK_HEADERCORRUPT);
        TDataSession& session = cursor.GetSession();
        TDataEngine& engine = session.Engine();
        TOldTable table;
        {
            // The file lives just for this block. Opening it again is needed because the image
            // passed in holds the header alone, while the new record size depends on the field
            // descriptors behind it.
            TUpgradeFile file(cursor, cursor.Directory.GetPath() + cursor.GetTableName() + engine.TableDataExtension());
            file.Open();
            ReadOldTable(cursor, file, image.first<O::HeaderSize>(), table);
        }
        const TConvertedFields fields =
            ConvertFields(cursor, table, nullptr, [](const TOldFieldDescriptor&, const TFieldDescriptor&, int32_t) {});
        TMD5Digest digest{};
        if (table.Header.Encrypted != 0) {
            // A password object local to this call computes the digest, so reading the header of
            // an encrypted table does not require the session to hold its password.
            TDataPassword work(&session);
            work.SetPassword(table.Header.Password);
            digest = StoredPasswordDigest(engine, work);
        }
        const TDataFileHeader values = NewDataHeader(engine, table, fields, NewBlobBlockSize(cursor, table), digest);
        EncodeDataFileHeader(values, header);
        // Swapping hands over the password without making another copy. Whatever the caller's
        // string held before goes into the table object and is wiped by its destructor.
        password.swap(table.Header.Password);
    }
};

// One upgrade run over the files of a closed table.
class TUpgradeRun {
public:
    // Engine is initialised from Session, and FieldProgress further down uses Name, so the order
    // in which the members are declared matters.
    explicit TUpgradeRun(TDataCursor& cursor)
        : Cursor(cursor), Session(cursor.GetSession()), Engine(Session.Engine()),
          InMemory(cursor.Directory.IsInMemory()), Name(cursor.GetTableName()),
          Base(cursor.Directory.GetPath() + cursor.GetTableName()) {}
    // Runs on success and on failure alike. Until SwitchFiles has set Switched, the new files are
    // leftovers of a failed or refused run and are removed; afterwards they are the table and must
    // stay.
    ~TUpgradeRun() {
        Wipe(PasswordText);
        if (!Switched) DeleteTemporaryFiles();
    }
    TUpgradeRun(const TUpgradeRun&) = delete;
    TUpgradeRun& operator=(const TUpgradeRun&) = delete;

    // False when the table is already at the current version or later.
    bool Run() {
        OldData = std::make_unique<TUpgradeFile>(Cursor, Base + Engine.TableDataExtension());
        // Exclusive is set before Open, so that the mode applies to the opening itself. The other
        // files of the run follow the same order.
        OldData->Exclusive = true;
        OldData->Open();
        std::array<uint8_t, O::HeaderSize> image{};
        int32_t count = 0;
        {
            TEngineFileLock hold(*OldData);
            if (OldData->Seek(SeekFromStart, 0) != 0) Cursor.RaiseError(VARNOK_READERR);
            // This read may return fewer bytes than asked for, and the count is judged in two
            // steps: first whether the version byte is there, and the full old header size only
            // once the table is known to be old. A table at the current version or later is thus
            // not held to the old header's size.
            count = OldData->Read(image.data(), O::HeaderSize, true);
        }
        if (count <= O::VersionOffset) Cursor.RaiseError(VARNOK_HEADERCORRUPT);
        const uint8_t version = image[O::VersionOffset];
        if (version == L::CurrentVersion) {
            Log(Name + " is already at the highest " + "table version of " + CurrentVersionText() +
                ", upgrade aborted");
            return false;
        }
        if (version > L::CurrentVersion) {
            Log(Name + " is already at a higher " + "table version then the current engine version" +
                ", upgrade aborted");
            return false;
        }
        if (count < O::HeaderSize) Cursor.RaiseError(VARNOK_HEADERCORRUPT);
        Log("Upgrade of table " + Name + " to version " + CurrentVersionText() + " started at " + NowText());

        ReadOldTable(Cursor, *OldData, image, Old);
        Version = Old.Header.Version;
        // The order of these steps matters. The password comes first because the new files are
        // enciphered as they are written. The data file precedes the index file, whose key lengths
        // come from the new fields, and it precedes the BLOB file, whose header needs the block
        // count left by repacking.
        TakePassword();
        MakeTemporaryFiles();
        ConvertDataFile();
        ConvertIndexFile();
        if (HasBlobs) ConvertBlobFile();
        CloseFiles();
        SwitchFiles();
        return true;
    }

    void Log(const std::string& text) { Cursor.DoLogMessage(text.substr(0, MaxLogLine)); }
    static std::string CurrentVersionText() { return TableVersionText(L::CurrentVersion); }
    static std::string NowText() { return platform::DateTimeToStr(platform::Now()); }

private:
    std::string UpgradedLine(const std::string& what) const {
        return what + Name + " upgraded to " + "latest table version " + CurrentVersionText();
    }

    // Works in place and leaves the bytes alone for an unencrypted table. Afterwards the buffer
    // holds cipher text, so anything to be hashed or read from it has to be taken before.
    void Encipher(std::span<uint8_t> bytes) {
        if (Cipher != nullptr) Engine.EncryptBuffer(*Cipher, bytes);
    }

    // The session must hold the password the old header stores; it enciphers
    // the new files.
    void TakePassword() {
        if (Old.Header.Encrypted == 0) return;
        // Moves the password out of the header into a member, so that it is kept in one place and
        // wiped by the destructor.
        PasswordText = Old.Header.Password;
        Wipe(Old.Header.Password);
        // Asks again as long as the session lacks the right password. A password the user gives
        // that fits some other table does not end the loop; giving up raises the rights error,
        // before any temporary file exists.
        while (!Session.PasswordExists(PasswordText)) {
            if (!Session.DoPassword()) Cursor.RaiseError(VARNOK_NOTSUFFTABLERIGHTS);
        }
        // The loop above ends only when the session has this password, so the pointer can be used
        // without a test. The cipher taken from it belongs to the session's password, which has to
        // stay there for the whole run.
        const TDataPassword* password = Session.FindPassword(PasswordText);
        Cipher = password->CipherContext();
        PasswordDigest = StoredPasswordDigest(Engine, *password);
    }

    // The new files take names nothing uses yet, in the in-memory database for
    // a table of it, else in the database's folder when the engine keeps
    // temporary tables there, else in the session's private folder.
    void MakeTemporaryFiles() {
        HasBlobs = Old.Header.BlobFieldCount > 0;
        const std::string folder = InMemory || Engine.CreateTempTablesInDatabase() ? Cursor.Directory.GetPath()
                                                                                    : Session.GetPrivateDir();
        auto make = [&](std::unique_ptr<TUpgradeFile>& file, const std::string& extension) {
            std::string name;
            Engine.MakeTempFileName(folder, extension, InMemory, name);
            file = std::make_unique<TUpgradeFile>(Cursor, name);
            file->Exclusive = true;
            // The name is noted before the file is created, so that a creation that fails halfway
            // is still cleaned up. DeleteTemporaryFiles skips names for which no file exists.
            Temporary.push_back(name);
            file->CreateFile();
        };
        make(NewData, Engine.TableDataTempExtension());
        make(NewIndex, Engine.TableIndexTempExtension());
        if (HasBlobs) make(NewBlob, Engine.TableBlobTempExtension());
    }

    // ---- Data file ------------------------------------------------------------

    void ConvertDataFile() {
        TLocaleFormatSettings settings;
        // The texts for minimum, maximum and default were written in the format of the table's own
        // locale, so that locale is used to read them and not the one of the running session.
        Engine.GetLocaleFormatSettings(MakeLocaleId(Old.Header.LanguageId, Old.Header.SortId), settings);
        const int32_t total = int32_t(Old.Fields.size());
        Fields = ConvertFields(Cursor, Old, &settings,
                               [&](const TOldFieldDescriptor& old, const TFieldDescriptor& field, int32_t i) {
                                   if (field.Name() != old.Name)
                                       Log("Field name '" + old.Name + "'" +
                                           " is a reserved field name and has been changed to " + "'" +
                                           field.Name() + "'");
                                   FieldProgress.ReachedShare(i + 1, total);
                               });
        FieldProgress.Finish();
        BlobBlockSize = NewBlobBlockSize(Cursor, Old);
        // NewBlobBlockSize has already rounded the size, so this is true exactly when a table with
        // BLOB fields gets blocks larger than its old ones.
        Repack = HasBlobs && Old.Header.BlobBlockSize % L::SizeGranule != 0;

        std::array<uint8_t, L::HeaderSize> header{};
        EncodeDataFileHeader(NewDataHeader(Engine, Old, Fields, BlobBlockSize, PasswordDigest), header);
        // The data header is written without enciphering, unlike the descriptors below and the
        // headers of the index and BLOB files.
        NewData->WriteAt(0, header.data(), L::HeaderSize);
        std::vector<uint8_t> descriptors(Fields.Fields.size() * L::FieldDescriptorSize);
        for (size_t i = 0; i < Fields.Fields.size(); ++i)
            std::memcpy(&descriptors[i * L::FieldDescriptorSize], Fields.Fields[i].Bytes.data(), L::FieldDescriptorSize);
        // All new descriptors are enciphered together as one run, where the old file scrambled
        // them one by one.
        Encipher(descriptors);
        NewData->WriteAt(L::HeaderSize, descriptors.data(), int32_t(descriptors.size()));
        Log(UpgradedLine("Field definitions of "));

        // Must come before the records: RepackValue reads the old BLOB file, checks links against
        // OldBlocks and numbers its blocks from NextNewBlock, all of which are set up there.
        if (HasBlobs) OpenBlobFiles();
        ConvertRecords();
    }

    void ConvertRecords() {
        const int32_t oldSize = Old.Header.RecordSize;
        const int32_t newSize = Fields.RecordSize;
        std::vector<uint8_t> old(static_cast<size_t>(oldSize));
        std::vector<uint8_t> record(static_cast<size_t>(newSize));
        std::vector<uint8_t> hash(static_cast<size_t>(newSize));
        TCursorProgress progress(Cursor, "Upgrading records for " + Name);
        for (int32_t n = 1; n <= Old.Records; ++n) {
            OldData->ReadAt(Old.RecordsOffset + int64_t(n - 1) * oldSize, old.data(), oldSize);
            if (Old.Header.Encrypted != 0) UnscrambleOldContent(old);
            ConvertRecord(n, old.data(), record.data());
            // The hash is taken from a copy in which the BLOB fields are zeroed, NULL byte
            // included. It therefore does not depend on block numbers or stamps, and the record
            // itself keeps its references.
            std::memcpy(hash.data(), record.data(), hash.size());
            for (const TFieldDescriptor& f : Fields.Fields)
                if (f.Type() == dtBlob) std::memset(&hash[f.NullOffset()], 0, 1 + TBlobFieldLayout::Size);
            TMD5Digest digest{};
            // Covers the bytes from behind the record header to the end, with NULL bytes and
            // padding. It must be computed before Encipher, which turns the record into cipher
            // text in place.
            MD5DigestOfBuffer(hash.data() + L::RecordHeaderSize, size_t(newSize - L::RecordHeaderSize), digest);
            std::memcpy(&record[L::RecordHashOffset], digest.data(), digest.size());
            Encipher(record);
            NewData->WriteAt(RecordOffset(int32_t(Fields.Fields.size()), newSize, n), record.data(), newSize);
            progress.ReachedShare(n, Old.Records);
        }
        progress.Finish();
        Log(std::to_string(Old.Records) + " records of " + UpgradedLine(""));
    }

    void ConvertRecord(int32_t number, const uint8_t* old, uint8_t* record) {
        // The buffer is reused from record to record. Without the clearing, values of the previous
        // record would remain in NULL BCD fields and in the padding, and would change the hash of
        // equal records.
        std::memset(record, 0, size_t(Fields.RecordSize));
        std::memcpy(record, old, O::RecordHeaderSize);
        int32_t blobField = 0;
        for (size_t i = 0; i < Fields.Fields.size(); ++i) {
            const TOldFieldDescriptor& o = Old.Fields[i];
            const TFieldDescriptor& f = Fields.Fields[i];
            const uint8_t* from = old + o.RecordOffset;
            uint8_t* to = record + f.NullOffset();
            if (IsAutoInc(o.Type, o.Subtype)) {
                // The old record has no NULL byte for this field, so the value is marked as
                // present and its four bytes follow behind the mark.
                to[0] = 1;
                std::memcpy(to + 1, from, 4);
            } else if (o.Type == dtBCD && Version < O::Version300) {
                to[0] = from[0];
                // A NULL value is not converted; its bytes stay zero from the clearing above. The
                // scale comes from the new descriptor, to which ConvertField gave the old BCD
                // scale.
                if (from[0] != 0) WriteBcd(CurrencyToBCD(int64_t(GetUInt64LE(from + 1)), TDecimalScale{f.Decimals()}), to + 1);
            } else if (o.Type == dtBlob) {
                // Counts the BLOB fields of the record from 1, NULL ones too, so that a stamp
                // depends on the position of the field and not on its content.
                ++blobField;
                to[0] = from[0];
                int32_t first = GetInt32LE(from + 1);
                // Before 2.00 records hold no stamp, so one is made up from the position. With 2
                // BLOB fields, the second one of record 3 gets (3 - 1) * 2 + 2 = 6 and the first
                // one of record 4 gets 7, so no two values share a stamp.
                int32_t stamp = Version < O::Version200 ? (number - 1) * Old.Header.BlobFieldCount + blobField
                                                        : GetInt32LE(from + 5);
                // RepackValue expects a block number, so the link is translated first. When
                // repacking, the value is written to the new BLOB file right here, and the record
                // gets the number of its new first block.
                first = LinkToBlock(first);
                if (Repack) first = RepackValue(first, stamp);
                PutInt32LE(to + 1 + TBlobFieldLayout::FirstBlockOffset, first);
                PutInt32LE(to + 1 + TBlobFieldLayout::StampOffset, stamp);
            } else {
                // The remaining types are stored alike in both formats, so the NULL byte and the
                // value are copied in one piece.
                std::memcpy(to, from, size_t(1 + f.PhysicalSize()));
            }
        }
    }

    // ---- BLOB file --------------------------------------------------------------

    // A BLOB link as a block number: before 3.00 links are byte offsets; a
    // link into the header is no link.
    int32_t LinkToBlock(int32_t link) const {
        if (Version >= O::Version300) return link;
        // With 512-byte blocks, a link 1024 bytes behind the header gives 1024 / 512 + 1 = 3. Zero
        // stands for no block, since numbering starts at 1, and an offset inside a block yields
        // the block that contains it.
        if (link < B::HeaderSize) return 0;
        return int32_t((int64_t(link) - B::HeaderSize) / Old.Header.BlobBlockSize + 1);
    }

    void OpenBlobFiles() {
        OldBlob = std::make_unique<TUpgradeFile>(Cursor, Base + Engine.TableBlobExtension());
        OldBlob->Exclusive = true;
        OldBlob->Open();
        std::array<uint8_t, O::BlobHeaderSize> image{};
        if (OldBlob->GetSize() < O::BlobHeaderSize) Cursor.RaiseError(VARNOK_HEADERCORRUPT);
        OldBlob->ReadAt(0, image.data(), O::BlobHeaderSize);
        if (Old.Header.Encrypted != 0) UnscrambleOldContent(image);
        DecodeOldBlobHeader(image, OldBlobHeader);
        // At first the number of whole blocks the file has room for; a partial block at its end
        // does not count. It serves as the limit for the stored end and is then replaced by it.
        OldBlocks = int32_t((OldBlob->GetSize() - B::HeaderSize) / Old.Header.BlobBlockSize);
        // End points behind the last block in use. For a file without blocks that is the end of
        // the header, which translates to 1 and leaves 0 blocks. A value of 11 means blocks 1 to
        // 10, and the file must be long enough to contain them.
        const int32_t end = LinkToBlock(OldBlobHeader.End);
        if (end < 1 || end - 1 > OldBlocks) Cursor.RaiseError(VARNOK_HEADERCORRUPT);
        OldBlocks = end - 1;
        NextNewBlock = 1;
    }

    // Old block `number` (1..OldBlocks), unscrambled, with its decoded header.
    void ReadOldBlock(int32_t number, std::vector<uint8_t>& block, TBlockHeader& header) {
        const int32_t size = Old.Header.BlobBlockSize;
        block.resize(size_t(size));
        OldBlob->ReadAt(B::HeaderSize + int64_t(number - 1) * size, block.data(), size);
        if (Old.Header.Encrypted != 0) {
            // Header and data of a block were scrambled separately, so they are unscrambled in two
            // calls. The links in the decoded header are still in the old form, and callers pass
            // them through LinkToBlock.
            UnscrambleOldContent(std::span<uint8_t>(block.data(), O::BlockHeaderSize));
            UnscrambleOldContent(std::span<uint8_t>(block.data() + O::BlockHeaderSize, size_t(size - O::BlockHeaderSize)));
        }
        DecodeBlockHeader(std::span<const uint8_t, B::BlockHeaderSize>(block.data(), B::BlockHeaderSize), header);
    }

    void WriteNewBlock(int32_t number, std::vector<uint8_t>& block) {
        // The caller's buffer is enciphered in place and has to be filled anew for the next block.
        // It must be BlobBlockSize bytes long, the amount written.
        Encipher(block);
        NewBlob->WriteAt(B::HeaderSize + int64_t(number - 1) * BlobBlockSize, block.data(), BlobBlockSize);
    }

    // Reads the value along its old chain and writes it as a new chain in the
    // new block size; the new first block (0 for no value or a broken start).
    int32_t RepackValue(int32_t first, int32_t stamp) {
        // A first block outside the old file means no value, so the field is stored with block 0.
        if (first < 1 || first > OldBlocks) return 0;
        std::vector<uint8_t> block;
        TBlockHeader header;
        std::vector<uint8_t> value;
        const int32_t oldData = Old.Header.BlobBlockSize - B::BlockHeaderSize;
        // Minus one means that the length is not yet known. It is taken from the first block of
        // the chain, and the sizes found in later blocks are ignored.
        int32_t total = -1;
        // A chain visits each block at most once.
        for (int32_t current = first, steps = 0; current >= 1 && current <= OldBlocks && steps < OldBlocks; ++steps) {
            ReadOldBlock(current, block, header);
            if (total < 0) total = std::max(header.BlobSize, 0);
            // Takes the smallest of what the block claims to hold, what fits behind its header and
            // what is still missing from the value. The insert below therefore stays inside the
            // block, and the value cannot grow past its stated length.
            const int32_t used = std::min<int32_t>({header.DataLength, oldData, int32_t(total - value.size())});
            value.insert(value.end(), block.begin() + B::BlockHeaderSize, block.begin() + B::BlockHeaderSize + used);
            if (int32_t(value.size()) >= total) break;
            current = LinkToBlock(header.NextBlock);
        }
        if (value.empty()) return 0;
        const int32_t newData = BlobBlockSize - B::BlockHeaderSize;
        // Rounded up: with 490 data bytes per block, 1000 bytes take (1000 + 489) / 490 = 3
        // blocks, filled with 490, 490 and 20 bytes.
        const int32_t blocks = int32_t((value.size() + size_t(newData) - 1) / size_t(newData));
        const int32_t start = NextNewBlock;
        std::vector<uint8_t> image;
        for (int32_t i = 0; i < blocks; ++i) {
            image.assign(size_t(BlobBlockSize), 0);
            const size_t from = size_t(i) * size_t(newData);
            const int32_t used = int32_t(std::min(value.size() - from, size_t(newData)));
            TBlockHeader h;
            // A chain takes consecutive blocks. Three blocks from number 5 on are linked as 5 (0,
            // 6), 6 (5, 7) and 7 (6, 0), with the prior and the next block in brackets.
            h.PriorBlock = i == 0 ? 0 : start + i - 1;
            h.NextBlock = i + 1 < blocks ? start + i + 1 : 0;
            h.DataLength = uint16_t(used);
            h.Stamp = stamp;
            // The total length is kept in the first block and is zero in the others. It is the
            // length really read, so a chain that broke off early gives a shorter but consistent
            // value.
            h.BlobSize = i == 0 ? int32_t(value.size()) : 0;
            EncodeBlockHeader(h, std::span<uint8_t, B::BlockHeaderSize>(image.data(), B::BlockHeaderSize));
            std::memcpy(image.data() + B::BlockHeaderSize, value.data() + from, size_t(used));
            WriteNewBlock(start + i, image);
        }
        // Moved on by exactly the blocks written, so the new file has no gaps and NextNewBlock - 1
        // is the number of its blocks.
        NextNewBlock += blocks;
        return start;
    }

    void ConvertBlobFile() {
        TBlobFileHeader header;
        header.ChangeCount = OldBlobHeader.ChangeCount;
        header.Version = B::CurrentVersion;
        header.SignatureDigest = Engine.EngineSignatureDigest();
        // Repacked chains leave no free blocks, so the free list starts empty. Blocks copied one
        // for one keep their numbers, and the old free list stays usable once its start is
        // translated.
        header.FreeBlock = Repack ? 0 : LinkToBlock(OldBlobHeader.FreeBlock);
        header.NextBlock = Repack ? NextNewBlock : OldBlocks + 1;
        std::array<uint8_t, B::HeaderSize> image{};
        EncodeBlobFileHeader(header, image);
        Encipher(image);
        NewBlob->WriteAt(0, image.data(), B::HeaderSize);
        Log(UpgradedLine("BLOB header of "));

        // When repacking, ConvertRecords has already written the blocks, so what is left here is
        // the header, the closing of the progress and the log line.
        int32_t written = NextNewBlock - 1;
        if (!Repack) {
            TCursorProgress progress(Cursor, "Upgrading BLOB blocks for " + Name);
            std::vector<uint8_t> block;
            TBlockHeader h;
            std::vector<uint8_t> out;
            for (int32_t n = 1; n <= OldBlocks; ++n) {
                ReadOldBlock(n, block, h);
                // Both links are translated in the decoded header, which then replaces the old
                // header bytes in the output block. The copy of the old block must come before
                // that, or it would bring the old links back.
                h.PriorBlock = LinkToBlock(h.PriorBlock);
                h.NextBlock = LinkToBlock(h.NextBlock);
                out.assign(size_t(BlobBlockSize), 0);
                // Fits because this branch runs only when the old block size was a multiple of the
                // granule, so that old and new blocks are equally long.
                std::memcpy(out.data(), block.data(), block.size());
                EncodeBlockHeader(h, std::span<uint8_t, B::BlockHeaderSize>(out.data(), B::BlockHeaderSize));
                WriteNewBlock(n, out);
                progress.ReachedShare(n, OldBlocks);
            }
            progress.Finish();
            written = OldBlocks;
        } else {
            TCursorProgress progress(Cursor, "Upgrading BLOB blocks for " + Name);
            progress.Finish();
        }
        Log(std::to_string(written) + " BLOB blocks of " + UpgradedLine(""));
    }

    // ---- Index file -------------------------------------------------------------

    void ConvertIndexFile() {
        TOldIndexHeader old;
        // Local to this method, so it is gone before SwitchFiles renames the file; CloseFiles has
        // no entry for it.
        std::unique_ptr<TUpgradeFile> file;
        const std::string oldName = Base + Engine.TableIndexExtension();
        // A table without an index file gets the default primary index alone.
        if (Engine.FileExists(oldName, InMemory)) {
            file = std::make_unique<TUpgradeFile>(Cursor, oldName);
            file->Exclusive = true;
            file->Open();
            HasOldIndex = true;
            const int32_t size = OldIndexHeaderSize(Version);
            if (file->GetSize() < size) Cursor.RaiseError(VARNOK_HEADERCORRUPT);
            std::vector<uint8_t> image(static_cast<size_t>(size));
            file->ReadAt(0, image.data(), size);
            if (Old.Header.Encrypted != 0) UnscrambleOldContent(image);
            DecodeOldIndexHeader(Version, image, old);
            // Bounds the slots written below: the descriptor area is fixed in size, and the count
            // is stored in a single byte.
            if (old.IndexCount > MaxSecondaryIndexes) Cursor.RaiseError(VARNOK_HEADERCORRUPT);
        } else {
            old.NoPrimary = 1;
        }

        TCursorProgress progress(Cursor, "Upgrading index definitions for " + Name);
        // Covers the whole descriptor area, so unused slots are written as zeros.
        std::vector<uint8_t> descriptors(size_t(IndexDescriptorsSize), 0);
        auto put = [&](int32_t slot, const TIndexDescriptor& d) {
            std::memcpy(&descriptors[size_t(slot) * TIndexDescriptor::Size], d.Bytes.data(), TIndexDescriptor::Size);
        };
        const int32_t count = old.IndexCount;
        // The primary index is not part of the count, so there is one slot more than
        // old.IndexCount. A table that declares no primary index gets the default one in that
        // slot.
        for (int32_t slot = 0; slot <= count; ++slot) {
            const bool defaultPrimary = slot == PrimaryIndexSlot && (old.NoPrimary != 0 || !HasOldIndex);
            put(slot, defaultPrimary ? TIndexDescriptor::DefaultPrimary() : ConvertIndex(old.Indexes[size_t(slot)], slot));
            progress.ReachedShare(slot + 1, count + 1);
        }
        TIndexDescriptor text = TIndexDescriptor::DefaultText();
        // A count beyond the key field limit is cut, since the loop below uses it as an index into
        // the old field list.
        const int32_t textFields = std::min<int32_t>(old.TextFieldCount, O::IndexKeyFields);
        text.SetFieldCount(uint8_t(textFields));
        for (int32_t i = 0; i < textFields; ++i) text.SetFieldNumber(i, old.TextFields[size_t(i)]);
        put(TextIndexSlot, text);
        progress.Finish();

        TIndexFileHeader header;
        header.ChangeCount = old.ChangeCount;
        header.Version = IndexFileVersion;
        header.Signature = Engine.EngineSignatureDigest();
        header.IndexCount = uint8_t(count);
        // The pages are copied before the header is written, because the header needs their
        // number. With 3 pages copied, the next free page is 4 and the text index has its data
        // root at page 1; with none they are 1 and 0.
        const int32_t pages = file ? CopyTextParamPages(*file, old.TextParamPage) : 0;
        header.NextPage = pages + 1;
        header.DataRoots[TextIndexSlot] = pages > 0 ? 1 : 0;
        std::array<uint8_t, TIndexFileHeader::Size> image{};
        EncodeIndexFileHeader(header, image.data());
        Encipher(image);
        NewIndex->WriteAt(0, image.data(), int32_t(image.size()));
        Encipher(descriptors);
        NewIndex->WriteAt(IndexDescriptorsOffset, descriptors.data(), int32_t(descriptors.size()));
        Log(UpgradedLine("Index definitions of "));
    }

    // The field's key length (compare size and NULL byte); 0 for a number no
    // field has, which the repair reports.
    int32_t KeyFieldLength(int16_t number) const {
        // The record id takes 4 bytes and the MD5 record hash 16, each with one more for the NULL
        // byte.
        if (number == RecordIdFieldNumber) return 5;
        if (number == RecordHashFieldNumber) return 17;
        for (const TFieldDescriptor& f : Fields.Fields)
            if (f.Number() == number && f.Type() != dtBlob) return GetFieldCompareSize(f) + 1;
        return 0;
    }

    TIndexDescriptor ConvertIndex(const TOldIndexDescriptor& old, int32_t slot) {
        TIndexDescriptor d;
        // The primary index is kept without a name and is marked unique below, whatever the old
        // descriptor says.
        d.SetName(slot == PrimaryIndexSlot ? std::string() : old.Name);
        d.SetDescending(old.Descending != 0);
        d.SetCaseInsensitive(old.CaseInsensitive != 0);
        d.SetUnique(slot == PrimaryIndexSlot || old.Unique != 0);
        // Index compression is read from version 1.08 on and limited to the highest level known
        // here; older tables get none.
        d.SetCompression(Version >= O::Version108 ? uint8_t(std::min<int>(old.Compression, IndexCompressionFull)) : 0);
        const int32_t fields = std::min<int32_t>(old.FieldCount, O::IndexKeyFields);
        d.SetFieldCount(uint8_t(fields));
        // Sums the key lengths of the fields. A non-unique index on the record id field alone
        // would come to 5 + 4 = 9 bytes, a unique one to 5.
        int32_t keySize = 0;
        for (int32_t i = 0; i < fields; ++i) {
            d.SetFieldNumber(i, old.Fields[size_t(i)]);
            // The old index has one direction for the whole key, which is handed down to each of
            // its fields.
            d.SetFieldDescending(i, old.Descending != 0);
            keySize += KeyFieldLength(old.Fields[size_t(i)]);
        }
        // A non-unique key ends with the record id.
        d.SetKeySize(uint16_t(keySize + (d.Unique() ? 0 : 4)));
        return d;
    }

    // Copies the old chain of full-text parameter pages to new pages 1, 2, ...;
    // the count copied.
    int32_t CopyTextParamPages(TUpgradeFile& file, int32_t first) {
        const int64_t oldPages = file.GetSize() / O::IndexPageSize;
        std::vector<int32_t> chain;
        std::vector<uint8_t> page(static_cast<size_t>(O::IndexPageSize));
        // The pages are collected before any is written, since a page's new link depends on
        // whether another one follows.
        std::vector<std::vector<uint8_t>> images;
        // Page 0 is the header; a chain visits each page at most once.
        for (int32_t current = first; current >= 1 && current < oldPages && int64_t(images.size()) < oldPages;) {
            file.ReadAt(int64_t(current) * O::IndexPageSize, page.data(), O::IndexPageSize);
            if (Old.Header.Encrypted != 0) UnscrambleOldContent(page);
            images.push_back(page);
            current = GetInt32LE(page.data() + O::IndexPageNextOffset);
        }
        const int32_t count = int32_t(images.size());
        for (int32_t i = 0; i < count; ++i) {
            std::vector<uint8_t>& image = images[size_t(i)];
            TPageHeader header;
            DecodePageHeader(image.data(), header);
            header.PageType = ptTextParams;
            // Page i of the list, counted from 0, becomes page i + 1 of the file. Three pages are
            // linked as 1 (0, 2), 2 (1, 3) and 3 (2, 0), prior and next in brackets; the old links
            // are dropped.
            header.PriorPage = i == 0 ? 0 : i;
            header.NextPage = i + 1 < count ? i + 2 : 0;
            EncodePageHeader(header, image.data());
            Encipher(image);
            NewIndex->WriteAt(IndexPagesOffset + int64_t(i) * NewIndexPageSize, image.data(), NewIndexPageSize);
        }
        return count;
    }

    // ---- Switching ----------------------------------------------------------------

    void CloseFiles() {
        // Files that were not opened are skipped. When the switch fails, this runs a second time
        // from DeleteTemporaryFiles, so Close has to bear being called on a closed file.
        for (std::unique_ptr<TUpgradeFile>* file : {&OldData, &NewData, &NewIndex, &OldBlob, &NewBlob})
            if (*file) (*file)->Close();
    }

    // The old files take the upgrade extensions and the new ones the table's
    // names; on a failure every name done is put back.
    void SwitchFiles() {
        struct TKind {
            const std::string& Extension;
            const std::string& UpgradeExtension;
            TUpgradeFile* New;
            bool OldExists;
        };
        const TKind kinds[] = {
            {Engine.TableDataExtension(), Engine.TableDataUpgradeExtension(), NewData.get(), true},
            {Engine.TableIndexExtension(), Engine.TableIndexUpgradeExtension(), NewIndex.get(), HasOldIndex},
            {Engine.TableBlobExtension(), Engine.TableBlobUpgradeExtension(), NewBlob.get(), HasBlobs},
        };
        struct TMove {
            std::string From;
            std::string To;
        };
        std::vector<TMove> done;
        // The engine's file calls report a failure as a negative error code, which is turned into
        // the matching error here.
        auto check = [&](int32_t result) {
            if (result < 0) Cursor.RaiseError(uint16_t(-result));
        };
        auto move = [&](const std::string& from, const std::string& to) {
            check(Engine.RenameFile(from, InMemory, to));
            // Noted only after the rename has succeeded, so the rollback does not touch a name
            // that was not changed.
            done.push_back({from, to});
        };
        try {
            // All old files are moved away before the first new one takes its place, because the
            // new files need the very names the old ones give up.
            for (const TKind& kind : kinds) {
                if (!kind.OldExists) continue;
                const std::string kept = Base + kind.UpgradeExtension;
                // A file kept by an earlier upgrade is removed so that its name is free for the
                // rename.
                if (Engine.FileExists(kept, InMemory)) check(Engine.DeleteFile(kept, InMemory));
                move(Base + kind.Extension, kept);
            }
            for (const TKind& kind : kinds)
                if (kind.New != nullptr) move(kind.New->FileName, Base + kind.Extension);
        } catch (...) {
            // Undone in reverse order, so the new files leave the table's names before the old
            // ones return to them. Results are ignored so that the remaining names are still
            // tried, and the first error is passed on. The new files are back under their
            // temporary names, where the destructor finds and deletes them.
            for (auto it = done.rbegin(); it != done.rend(); ++it) Engine.RenameFile(it->To, InMemory, it->From);
            throw;
        }
        Switched = true;
    }

    // Called from the destructor, possibly while another exception is on its way, so nothing may
    // be thrown from here. The files are closed before they are deleted.
    void DeleteTemporaryFiles() noexcept {
        try {
            CloseFiles();
            for (const std::string& name : Temporary)
                if (Engine.FileExists(name, InMemory)) Engine.DeleteFile(name, InMemory);
        } catch (const std::exception&) {
            // The failure that ended the upgrade is the one to report.
        }
    }

    TDataCursor& Cursor;
    TDataSession& Session;
    TDataEngine& Engine;
    const bool InMemory;
    const std::string Name;
    const std::string Base;  // folder and table name of the old files

    TOldTable Old;
    uint8_t Version = 0;
    TConvertedFields Fields;
    // Built from Name, so it has to be declared after it.
    TCursorProgress FieldProgress{Cursor, "Upgrading field definitions for " + Name};
    std::string PasswordText;  // a secret; wiped
    // Null for an unencrypted table, in which case Encipher does nothing. The object is not owned
    // here.
    TCipherContext* Cipher = nullptr;
    TMD5Digest PasswordDigest{};

    std::unique_ptr<TUpgradeFile> OldData, NewData, NewIndex, OldBlob, NewBlob;
    std::vector<std::string> Temporary;
    bool HasBlobs = false;
    bool HasOldIndex = false;
    bool Switched = false;

    int32_t BlobBlockSize = 0;
    bool Repack = false;
    TOldBlobHeader OldBlobHeader;
    // Blocks in use in the old BLOB file; RepackValue treats block numbers above it as no link.
    int32_t OldBlocks = 0;
    int32_t NextNewBlock = 1;
};

}  // namespace

TOldDataHeaderReader& OldTableHeaderReader() {
    // The converter has no data members, so a single object serves all callers.
    static TOldHeaderConverter reader;
    return reader;
}

// Turns a minimum, maximum or default text into the canonical form. A text that is neither a
// keyword nor readable in the table's locale is returned as it was, apart from the length limit,
// and so are the texts of types without a case below.
std::string TDataCursor::UpgradeDefaultText(const std::string& text, uint8_t fieldType,
                                            const TLocaleFormatSettings& settings) {
    if (text.empty()) return text;
    platform::TFormatSettings formats;
    ApplyLocaleFormatSettings(settings, formats);
    platform::TDateTime value = 0;
    std::string result = text;
    switch (fieldType) {
        case dtDate:
            if (platform::SameText(text, "DATE"))
                result = CurrentDateKeyword;
            else if (platform::TryStrToDate(text, value, formats))
                result = FormatCanonicalDate(value);
            break;
        case dtTime:
            if (platform::SameText(text, "TIME"))
                result = CurrentTimeKeyword;
            else if (platform::TryStrToTime(text, value, formats))
                result = FormatCanonicalTime(TClockMode::cm24Hour, value);
            break;
        case dtTimestamp:
            // The keywords are tried first, then a date alone, a time alone and finally both
            // together. A text that is just a date therefore becomes a canonical date and not a
            // timestamp with a time added.
            if (platform::SameText(text, "NOW"))
                result = CurrentTimestampKeyword;
            else if (platform::SameText(text, "DATE"))
                result = CurrentDateKeyword;
            else if (platform::SameText(text, "TIME"))
                result = CurrentTimeKeyword;
            else if (platform::TryStrToDate(text, value, formats))
                result = FormatCanonicalDate(value);
            else if (platform::TryStrToTime(text, value, formats))
                result = FormatCanonicalTime(TClockMode::cm24Hour, value);
            else if (platform::TryStrToDateTime(text, value, formats))
                result = FormatCanonicalTimestamp(TClockMode::cm24Hour, value);
            break;
        case dtFloat: {
            double number = 0;
            if (platform::TryTextToFloat(text, number, formats.DecimalSeparator)) result = FormatCanonicalFloat(number);
            break;
        }
        case dtBCD: {
            int64_t currency = 0;
            if (platform::TryTextToCurrency(text, currency, formats.DecimalSeparator))
                result = FormatCanonicalCurrency(currency);
            break;
        }
        default:
            break;
    }
    // Cuts the result to the length the descriptor has room for, since the canonical form can be
    // longer than the text it came from.
    return result.substr(0, TFieldDescriptor::MaxTextLength);
}

void TDataCursor::UpgradeTable(bool logWanted, bool progressWanted) {
    CommitDatabaseTransaction();
    CheckClosed();
    CheckExclusive();
    CheckNotReadOnly();
    // Removes the callbacks on each way out from here on: after the remote call, after a refused
    // upgrade, after success and after an exception.
    struct TClearCallbacks {
        TDataCursor& Cursor;
        ~TClearCallbacks() {
            Cursor.SetLogCallback(nullptr, nullptr);
            Cursor.SetSteppedProgressCallback(nullptr, nullptr);
        }
    } clear{*this};
    if (IsRemote()) return RemoteUpgradeTable(logWanted, progressWanted);
    // Lives until the end of the method, so it can still log the closing line after the repair,
    // and the password is wiped after that.
    TUpgradeRun run(*this);
    // False means that no file was changed, so no repair is run.
    if (!run.Run()) return;
    // Has to follow the switch, because it works on the table under its own name. Until it has
    // run, the new index file holds definitions without any index pages, and the record count in
    // the header is zero.
    RepairTable(false, true, true, progressWanted, logWanted);
    run.Log("Upgrade of table " + TableName + " to version " + TUpgradeRun::CurrentVersionText() +
            " completed at " + TUpgradeRun::NowText());
}

}  // namespace varnok4
