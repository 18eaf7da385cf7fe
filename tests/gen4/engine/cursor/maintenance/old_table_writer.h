// A writer of the files of older table versions (1.00 to 3.00), for tests
// only: the engine reads these layouts, it never writes them.
//
// An `OldTable` lists fields, records, indexes and, for 3.00, full-text fields
// and stop words; `Write` lays them out as the old version did: the record
// offsets from 9 (an auto-increment value without NULL byte, a money value
// before 3.00 as a currency, a BLOB reference of 4 bytes before 2.00), BLOB
// values as chains of the old block size linked by byte offsets before 3.00,
// and everything scrambled when the table is encrypted.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/formats/blob_file_format.h"
#include "gen4/engine/formats/old_table_format.h"
#include "gen4/support/field_types.h"
#include "gen4/support/text_utils.h"

namespace varnok4_test {

// Builds the three files of a table as byte strings in memory; nothing here saves them. A test
// fills in an `OldTable`, calls `Write` and takes `Data`, `Index` and `Blob`. `Write` first fixes
// the record offsets from `ValueWidth`, because the field descriptors and the records both need
// them, then appends header, descriptors and records in file order. While it writes records,
// `WriteBlob` adds chains to a shared buffer and moves a shared block count on, and `Link` gives
// block references their stored form. Each piece is scrambled only once its plain bytes are
// complete.
struct OldField {
    std::string Name;
    uint8_t Type = varnok4::dtString;
    uint8_t Subtype = 0;
    uint8_t Size = 0;
    uint8_t Scale = 0;  // decimals of a BCD
    std::string Default{};
    std::string Minimum{};
    std::string Maximum{};
};

// One value: NULL, or its bytes in the old binary form (a BLOB: the value).
using OldValue = std::optional<std::string>;

// A deleted record still takes its place in the data file and counts towards the next record
// number. `RecordId` is stored as given and is not compared with `LastRecordId`.
struct OldRecord {
    int32_t RecordId = 0;
    bool Deleted = false;
    std::vector<OldValue> Values;  // one per field
};

// `Fields` holds field numbers, which count from 1 as in the descriptors: the first entry of
// `OldTable::Fields` is field 1.
struct OldIndex {
    std::string Name;
    std::vector<int16_t> Fields;
    bool Unique = false;
    bool Descending = false;
    bool CaseInsensitive = false;
};

struct OldTable {
    uint8_t Version = varnok4::TOldTableLayout::Version300;
    std::string Password;  // encrypted when not empty
    std::string Description;
    // Must be larger than 18, the bytes each block spends on its own header; 256 leaves 238 bytes
    // for data.
    int32_t BlobBlockSize = 256;
    int32_t LastRecordId = 0;
    std::vector<OldField> Fields;
    std::vector<OldRecord> Records;
    bool NoPrimary = false;         // from 1.08 on
    OldIndex Primary;               // when not `NoPrimary`
    std::vector<OldIndex> Secondary;
    std::vector<int16_t> TextFields;      // 3.00
    std::vector<std::string> StopWords;   // 3.00: the parameter pages

    // The three file images.
    std::string Data, Index, Blob;

    // Replaces all three images and leaves the description of the table as it was, so a test can
    // change it and write again.
    void Write();

    // The bytes of values in the old binary form.
    static std::string Int32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
    // Like its neighbours it copies the number as it lies in memory, which agrees with the
    // little-endian numbers `Write` stores only on a little-endian machine.
    static std::string Int64(int64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
    static std::string Double(double v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

private:
    using O = varnok4::TOldTableLayout;
    bool Scrambled() const { return !Password.empty(); }
    // Works in place and does nothing without a password, so callers need no check of their own.
    // Every call passes the same two seeds, which lets each piece be read apart from the others.
    void ScrambleContent(uint8_t* at, size_t n) const {
        if (Scrambled()) varnok4::ScrambleBuffer(at, n, O::ContentSeeds[0], O::ContentSeeds[1]);
    }
    // Stores a length byte and then the text, cut to `capacity`, so the field takes up to
    // `capacity` + 1 bytes. Bytes behind a shorter text are not touched; they are zero because the
    // buffers start zeroed.
    static void PutCounted(uint8_t* at, const std::string& text, size_t capacity) {
        const size_t n = std::min(text.size(), capacity);
        at[0] = uint8_t(n);
        std::memcpy(at + 1, text.data(), n);
    }
    int32_t ValueWidth(const OldField& f) const;
    int32_t Link(int32_t block) const;
    int32_t WriteBlob(const std::string& value, int32_t stamp, std::vector<uint8_t>& blob, int32_t& blocks) const;
};

// The width includes the leading NULL byte, except for an auto-increment integer, which has none.
// That case must come before the switch, where it would fall to the default and get 5 bytes
// instead of 4.
inline int32_t OldTable::ValueWidth(const OldField& f) const {
    using namespace varnok4;
    if (f.Type == dtInteger && f.Subtype == dstAutoInc) return 4;
    switch (f.Type) {
        // One byte follows the characters: a string of size 20 takes 1 + 20 + 1 = 22 bytes.
        case dtString: return 1 + f.Size + 1;
        case dtBCD: return Version < O::Version300 ? 1 + 8 : 1 + 34;
        case dtBlob: return Version < O::Version200 ? 1 + 4 : 1 + 8;
        case dtFloat: case dtTimestamp: case dtLargeInt: return 1 + 8;
        case dtBoolean: case dtSmallInt: case dtWord: return 1 + 2;
        case dtBytes: case dtVarBytes: return 1 + f.Size;
        default: return 1 + 4;
    }
}

// A block number as the old version links it.
inline int32_t OldTable::Link(int32_t block) const {
    // Block 0 means no block and stays 0 in every version. Before 3.00 block 1 lies right behind
    // the file header, and with blocks of 256 bytes block 3 is at the header size + 512.
    if (block == 0 || Version >= O::Version300) return block;
    return varnok4::TBlobFileLayout::HeaderSize + (block - 1) * BlobBlockSize;
}

// Appends the value as a chain; its first block.
inline int32_t OldTable::WriteBlob(const std::string& value, int32_t stamp, std::vector<uint8_t>& blob,
                                   int32_t& blocks) const {
    // An empty value gets no block. Its field still has the NULL byte set to 1, so a link of 0
    // tells an empty BLOB from a NULL one.
    if (value.empty()) return 0;
    // The 18 bytes are the previous link (4), the next link (4), the bytes used (2), the stamp (4)
    // and the length of the whole value (4).
    const int32_t data = BlobBlockSize - 18;
    // Rounds up: with 238 data bytes a value of 500 needs (500 + 237) / 238 = 3 blocks, holding
    // 238, 238 and 24 bytes.
    const int32_t count = int32_t((value.size() + size_t(data) - 1) / size_t(data));
    // Blocks count from 1 over the whole file, since 0 is the mark for no block.
    const int32_t first = blocks + 1;
    for (int32_t i = 0; i < count; ++i) {
        std::vector<uint8_t> block(size_t(BlobBlockSize), 0);
        const size_t from = size_t(i) * size_t(data);
        const size_t used = std::min(value.size() - from, size_t(data));
        varnok4::PutInt32LE(&block[0], i == 0 ? 0 : Link(first + i - 1));
        varnok4::PutInt32LE(&block[4], i + 1 < count ? Link(first + i + 1) : 0);
        varnok4::PutUInt16LE(&block[8], uint16_t(used));
        varnok4::PutInt32LE(&block[10], stamp);
        // Only the first block carries the length of the whole value; the later ones have 0 there.
        varnok4::PutInt32LE(&block[14], i == 0 ? int32_t(value.size()) : 0);
        std::memcpy(&block[18], value.data() + from, used);
        // Block header and data are scrambled by separate calls, so the links can be read without
        // the data.
        ScrambleContent(block.data(), 18);
        ScrambleContent(block.data() + 18, block.size() - 18);
        blob.insert(blob.end(), block.begin(), block.end());
    }
    // The next value's chain starts right behind this one.
    blocks += count;
    return first;
}

inline void OldTable::Write() {
    using namespace varnok4;
    // From 1.08 on field and index descriptors have the long layout; older versions have the short
    // one, with other offsets.
    const bool full = Version >= O::Version108;
    // Record layout.
    std::vector<int32_t> offsets;
    // Each field starts where the one before ends: an auto-increment field at 9 puts the next at
    // 13, and a string of size 20 there puts the one after at 35.
    int32_t recordSize = O::RecordHeaderSize;
    int32_t blobFields = 0;
    for (const OldField& f : Fields) {
        offsets.push_back(recordSize);
        recordSize += ValueWidth(f);
        if (f.Type == dtBlob) ++blobFields;
    }

    // Header.
    std::vector<uint8_t> data(size_t(O::HeaderSize), 0);
    PutInt32LE(&data[O::ChangeCountOffset], 7);
    PutInt32LE(&data[O::BlobBlockSizeOffset], BlobBlockSize);
    data[O::VersionOffset] = Version;
    // Record numbers count from 1, so three records, deleted ones included, give 4.
    PutInt32LE(&data[O::NextRecordOffset], int32_t(Records.size()) + 1);
    PutInt32LE(&data[O::LastRecordIdOffset], LastRecordId);
    PutUInt16LE(&data[O::RecordSizeOffset], uint16_t(recordSize));
    PutUInt16LE(&data[O::FieldCountOffset], uint16_t(Fields.size()));
    PutUInt16LE(&data[O::BlobFieldCountOffset], uint16_t(blobFields));
    PutCounted(&data[O::DescriptionOffset], Description, O::DescriptionCapacity);
    data[O::EncryptedOffset] = Scrambled() ? 1 : 0;
    PutCounted(&data[O::PasswordOffset], Password, O::PasswordCapacity);
    // These two texts are scrambled with the header seeds, over their full capacity and the length
    // byte. The rest of the header, with the version and the encrypted flag, stays plain.
    if (Scrambled()) {
        ScrambleBuffer(&data[O::DescriptionOffset], O::DescriptionCapacity + 1, O::HeaderSeeds[0], O::HeaderSeeds[1]);
        ScrambleBuffer(&data[O::PasswordOffset], O::PasswordCapacity + 1, O::HeaderSeeds[0], O::HeaderSeeds[1]);
    }
    // Equals the stamp the last BLOB field of the last record gets below: two records with three
    // BLOB fields give 6.
    PutInt32LE(&data[O::LastBlobStampOffset], Version >= O::Version200 ? int32_t(Records.size() * blobFields) : 0);

    // Field descriptors.
    const size_t descriptorSize = size_t(OldFieldDescriptorSize(Version));
    for (size_t i = 0; i < Fields.size(); ++i) {
        const OldField& f = Fields[i];
        std::vector<uint8_t> d(descriptorSize, 0);
        PutUInt16LE(&d[O::FieldNumberOffset], uint16_t(i + 1));
        PutCounted(&d[O::FieldNameOffset], f.Name, O::FieldNameCapacity);
        d[O::FieldTypeOffset] = f.Type;
        d[O::FieldSubtypeOffset] = f.Subtype;
        d[O::FieldSizeOffset] = f.Size;
        if (full) {
            d[O::FieldBcdScaleOffset] = f.Scale;
            PutUInt16LE(&d[O::FieldRecordOffset], uint16_t(offsets[i]));
            PutCounted(&d[O::FieldMinimumOffset], f.Minimum, O::FieldTextCapacity);
            PutCounted(&d[O::FieldMaximumOffset], f.Maximum, O::FieldTextCapacity);
            PutCounted(&d[O::FieldDefaultOffset], f.Default, O::FieldTextCapacity);
        } else {
            d[O::ShortFieldScaleOffset] = f.Scale;
            PutUInt16LE(&d[O::ShortFieldRecordOffset], uint16_t(offsets[i]));
            PutCounted(&d[O::ShortFieldMinimumOffset], f.Minimum, O::FieldTextCapacity);
            PutCounted(&d[O::ShortFieldMaximumOffset], f.Maximum, O::FieldTextCapacity);
            PutCounted(&d[O::ShortFieldDefaultOffset], f.Default, O::FieldTextCapacity);
        }
        ScrambleContent(d.data(), d.size());
        data.insert(data.end(), d.begin(), d.end());
    }

    // Records and BLOB chains.
    std::vector<uint8_t> blob(size_t(O::BlobHeaderSize), 0);
    // Counts the blocks of all chains so far; `WriteBlob` numbers new blocks from it.
    int32_t blocks = 0;
    for (size_t r = 0; r < Records.size(); ++r) {
        const OldRecord& record = Records[r];
        std::vector<uint8_t> image(size_t(recordSize), 0);
        image[0] = record.Deleted ? 1 : 0;
        PutInt32LE(&image[5], record.RecordId);
        int32_t k = 0;
        for (size_t i = 0; i < Fields.size(); ++i) {
            const OldField& f = Fields[i];
            uint8_t* at = &image[size_t(offsets[i])];
            // A record with fewer values than fields has NULL in the remaining ones.
            const OldValue& value = i < record.Values.size() ? record.Values[i] : OldValue{};
            if (f.Type == dtInteger && f.Subtype == dstAutoInc) {
                // With no NULL byte the value starts at the offset itself, and a missing one is
                // left as four zero bytes. The value must hold at least 4 bytes, as `Int32` gives.
                if (value) std::memcpy(at, value->data(), 4);
                continue;
            }
            // Counted before the NULL check, so a stamp depends only on the position: the second
            // of two BLOB fields in the third record gets 2 * 2 + 2 = 6, whatever is NULL before
            // it.
            if (f.Type == dtBlob) ++k;
            if (!value) continue;
            at[0] = 1;
            if (f.Type == dtBlob) {
                const int32_t stamp = Version >= O::Version200 ? int32_t(r) * blobFields + k : 0;
                const int32_t first = WriteBlob(*value, stamp, blob, blocks);
                PutInt32LE(at + 1, Link(first));
                // From 2.00 on the stamp is stored beside the link as well as in the blocks;
                // before that the field has room for the link only.
                if (Version >= O::Version200) PutInt32LE(at + 5, stamp);
            } else {
                // Cuts a value that is too long, so it cannot run into the next field; a shorter
                // one is followed by zeros.
                std::memcpy(at + 1, value->data(), std::min<size_t>(value->size(), size_t(ValueWidth(f) - 1)));
            }
        }
        ScrambleContent(image.data(), image.size());
        data.insert(data.end(), image.begin(), image.end());
    }
    PutInt32LE(&blob[O::BlobChangeCountOffset], 3);
    // Points at the place of the next new block, so it can be written only after all chains: after
    // two blocks it is block 3, or the offset of block 3 before 3.00.
    PutInt32LE(&blob[O::BlobEndOffset], Version >= O::Version300 ? blocks + 1 : Link(blocks + 1));
    ScrambleContent(blob.data(), size_t(O::BlobHeaderSize));

    // Index header, and the parameter pages of 3.00.
    std::vector<uint8_t> index(size_t(OldIndexHeaderSize(Version)), 0);
    PutInt32LE(&index[O::IndexChangeCountOffset], 5);
    // The primary index is not counted.
    index[O::IndexCountOffset] = uint8_t(Secondary.size());
    // Slot 0 is the primary index and the secondary ones follow from slot 1, also when the table
    // has no primary index and slot 0 stays zero.
    auto putIndex = [&](size_t slot, const OldIndex& x) {
        uint8_t* at = &index[O::IndexDescriptorsOffset + slot * size_t(full ? O::IndexSize : O::ShortIndexSize)];
        PutCounted(at + O::IndexNameOffset, x.Name, O::FieldNameCapacity);
        if (full) {
            at[O::IndexDescendingOffset] = x.Descending;
            at[O::IndexCaseInsensitiveOffset] = x.CaseInsensitive;
            at[O::IndexUniqueOffset] = x.Unique;
            at[O::IndexCompressionOffset] = 1;
            at[O::IndexFieldCountOffset] = uint8_t(x.Fields.size());
        } else {
            at[O::ShortIndexDescendingOffset] = x.Descending;
            at[O::ShortIndexCaseInsensitiveOffset] = x.CaseInsensitive;
            at[O::ShortIndexUniqueOffset] = x.Unique;
            at[O::ShortIndexFieldCountOffset] = uint8_t(x.Fields.size());
        }
        uint8_t* fields = at + (full ? O::IndexFieldsOffset : O::ShortIndexFieldsOffset);
        for (size_t i = 0; i < x.Fields.size(); ++i) PutUInt16LE(fields + 2 * i, uint16_t(x.Fields[i]));
    };
    if (!NoPrimary) putIndex(0, Primary);
    for (size_t i = 0; i < Secondary.size(); ++i) putIndex(i + 1, Secondary[i]);
    if (full) index[O::NoPrimaryOffset] = NoPrimary ? 1 : 0;
    std::vector<uint8_t> pages;
    if (Version == O::Version300) {
        index[O::TextFieldCountOffset] = uint8_t(TextFields.size());
        for (size_t i = 0; i < TextFields.size(); ++i)
            PutUInt16LE(&index[O::TextFieldsOffset + 2 * i], uint16_t(TextFields[i]));
        if (!StopWords.empty()) {
            // The stream of the current parameter pages: the words, then the
            // space and include character sets (empty), over pages whose data
            // starts after a 13-byte page header.
            std::vector<uint8_t> stream;
            const size_t pageData = size_t(O::IndexPageSize) - 13;
            // Each piece that does not fit the rest of a page starts the next.
            auto reserve = [&](size_t n) {
                // A stream that ends exactly on a page border has a whole page left, so no empty
                // page is put in.
                const size_t left = pageData - stream.size() % pageData;
                if (left < n) stream.resize(stream.size() + left, 0);
            };
            auto put32 = [&](int32_t v) {
                reserve(4);
                stream.resize(stream.size() + 4);
                PutInt32LE(&stream[stream.size() - 4], v);
            };
            put32(int32_t(StopWords.size()));
            for (const std::string& w : StopWords) {
                // Length and word are placed separately, so a length can end one page and its word
                // begin the next.
                put32(int32_t(w.size()));
                reserve(w.size());
                stream.insert(stream.end(), w.begin(), w.end());
            }
            for (int set = 0; set < 2; ++set) {
                put32(32);
                reserve(32);
                stream.resize(stream.size() + 32, 0);
            }
            const int32_t count = int32_t((stream.size() + pageData - 1) / pageData);
            stream.resize(size_t(count) * pageData, 0);
            PutInt32LE(&index[O::TextParamPageOffset], 1);
            for (int32_t p = 0; p < count; ++p) {
                std::vector<uint8_t> page(size_t(O::IndexPageSize), 0);
                page[0] = 4;
                // `p` counts from 0 but the pages from 1, as page 0 is the header. Three pages
                // link to 2, 3 and 0, which ends the chain.
                PutInt32LE(&page[O::IndexPageNextOffset], p + 1 < count ? p + 2 : 0);
                std::memcpy(&page[13], &stream[size_t(p) * pageData], pageData);
                ScrambleContent(page.data(), page.size());
                pages.insert(pages.end(), page.begin(), page.end());
            }
        }
    }
    // Scrambled at the size of the header proper, before it grows to a full page; the padding
    // stays plain zeros.
    ScrambleContent(index.data(), index.size());
    index.resize(size_t(O::IndexPageSize), 0);  // page 0 is the header
    index.insert(index.end(), pages.begin(), pages.end());

    Data.assign(data.begin(), data.end());
    Index.assign(index.begin(), index.end());
    // The BLOB header was built in any case, but a table without BLOB fields has no such file.
    Blob = blobFields > 0 ? std::string(blob.begin(), blob.end()) : std::string();
}

}  // namespace varnok4_test
