/*
 * Turns the raw headers and descriptors of older table files into plain structs, reading each
 * value at a fixed offset. The data header decoder takes its bytes as stored and unscrambles the
 * two texts itself; the other decoders expect bytes that are already plain. The version byte in
 * the data header selects the sizes and layouts of field descriptors and the index header, so the
 * data header comes first. No state is kept between calls, and no errors are reported.
 */
#include "gen4/engine/formats/old_table_format.h"

#include <algorithm>
#include <cstring>

#include "gen4/engine/core/byte_order.h"
#include "gen4/support/text_utils.h"

namespace varnok4 {

namespace {

using O = TOldTableLayout;

// A counted text: the length byte is cut to `capacity`.
std::string Counted(const uint8_t* at, int32_t capacity) {
    // The length byte can say up to 255 whatever the field holds. A stored 200 in a 30-character
    // name gives 30, so the read stays within the capacity + 1 bytes of the field.
    const size_t n = std::min<size_t>(at[0], size_t(capacity));
    return std::string(reinterpret_cast<const char*>(at + 1), n);
}

}  // namespace

int32_t OldFieldDescriptorSize(uint8_t version) {
    // Version byte 2 gives 265 bytes and 3 gives 768; any higher byte counts as the longer layout
    // too.
    return version >= O::Version108 ? O::FieldSize : O::ShortFieldSize;
}

int32_t OldIndexHeaderSize(uint8_t version) {
    return version >= O::Version108 ? O::IndexHeaderSize : O::ShortIndexHeaderSize;
}

void UnscrambleOldHeaderText(std::span<uint8_t> bytes) {
    // The description and the password were scrambled separately, so each needs its own call,
    // length byte included.
    UnscrambleBuffer(bytes.data(), bytes.size(), O::HeaderSeeds[0], O::HeaderSeeds[1]);
}

void UnscrambleOldContent(std::span<uint8_t> bytes) {
    // The span must be exactly one unit that was scrambled on its own. A BLOB block therefore
    // takes two calls, one for its 18-byte header and one for the rest.
    UnscrambleBuffer(bytes.data(), bytes.size(), O::ContentSeeds[0], O::ContentSeeds[1]);
}

void DecodeOldDataHeader(std::span<const uint8_t, O::HeaderSize> image, TOldDataHeader& h) {
    const uint8_t* p = image.data();
    h.ChangeCount = GetInt32LE(p + O::ChangeCountOffset);
    h.BlobBlockSize = GetInt32LE(p + O::BlobBlockSizeOffset);
    h.Version = p[O::VersionOffset];
    h.FreeRecord = GetInt32LE(p + O::FreeRecordOffset);
    h.NextRecord = GetInt32LE(p + O::NextRecordOffset);
    h.LastRecordId = GetInt32LE(p + O::LastRecordIdOffset);
    h.RecordSize = GetUInt16LE(p + O::RecordSizeOffset);
    h.FieldCount = GetUInt16LE(p + O::FieldCountOffset);
    h.BlobFieldCount = GetUInt16LE(p + O::BlobFieldCountOffset);
    h.LastUpdated = GetDoubleLE(p + O::LastUpdatedOffset);
    h.Encrypted = p[O::EncryptedOffset];
    h.LanguageId = GetUInt16LE(p + O::LanguageIdOffset);
    h.SortId = GetUInt16LE(p + O::SortIdOffset);
    h.UserMajorVersion = GetUInt16LE(p + O::UserMajorOffset);
    h.UserMinorVersion = GetUInt16LE(p + O::UserMinorOffset);
    h.LastBlobStamp = GetInt32LE(p + O::LastBlobStampOffset);

    // The texts are unscrambled in work copies that are wiped afterwards.
    std::array<uint8_t, O::DescriptionCapacity + 1> description;
    // The extra byte is the length byte. The password takes bytes 87 to 102 and the description 35
    // to 85, so the flag at 86 between them is in neither copy.
    std::array<uint8_t, O::PasswordCapacity + 1> password;
    std::memcpy(description.data(), p + O::DescriptionOffset, description.size());
    std::memcpy(password.data(), p + O::PasswordOffset, password.size());
    if (h.Encrypted != 0) {
        UnscrambleOldHeaderText(description);
        UnscrambleOldHeaderText(password);
        // The length byte is scrambled with the text, so the count can be read only after
        // unscrambling.
        h.Password = Counted(password.data(), O::PasswordCapacity);
    } else {
        // The caller's struct may still hold a password from an earlier decode.
        h.Password.clear();
    }
    h.Description = Counted(description.data(), O::DescriptionCapacity);
    password.fill(0);
}

void DecodeOldFieldDescriptor(uint8_t version, std::span<const uint8_t> image, TOldFieldDescriptor& f) {
    // Values that the version lacks, or an image that is too short, leave defaults here instead of
    // data from an earlier decode.
    f = TOldFieldDescriptor{};
    if (image.size() < size_t(OldFieldDescriptorSize(version))) return;
    const uint8_t* p = image.data();
    const bool full = version >= O::Version108;
    f.Number = GetInt16LE(p + O::FieldNumberOffset);
    f.Name = Counted(p + O::FieldNameOffset, O::FieldNameCapacity);
    f.Description = Counted(p + O::FieldDescriptionOffset, O::FieldTextCapacity);
    f.Type = p[O::FieldTypeOffset];
    f.Subtype = p[O::FieldSubtypeOffset];
    f.Size = p[O::FieldSizeOffset];
    // Both layouts agree up to the scale at 87. From the record offset on, the longer one lies two
    // bytes further: 90 against 88, and the minimum at 94 against 92.
    if (full) {
        f.Scale = p[O::FieldScaleOffset];
        f.BcdScale = p[O::FieldBcdScaleOffset];
        f.RecordOffset = GetUInt16LE(p + O::FieldRecordOffset);
        f.Required = p[O::FieldRequiredOffset];
        f.CharCase = version >= O::Version200 ? p[O::FieldCharCaseOffset] : 0;
        f.Minimum = Counted(p + O::FieldMinimumOffset, O::FieldTextCapacity);
        f.Maximum = Counted(p + O::FieldMaximumOffset, O::FieldTextCapacity);
        f.Default = Counted(p + O::FieldDefaultOffset, O::FieldTextCapacity);
    } else {
        // One stored byte serves both scales: a 4 gives 4 in each.
        f.Scale = f.BcdScale = p[O::ShortFieldScaleOffset];
        f.RecordOffset = GetUInt16LE(p + O::ShortFieldRecordOffset);
        f.Required = p[O::ShortFieldRequiredOffset];
        f.Minimum = Counted(p + O::ShortFieldMinimumOffset, O::FieldTextCapacity);
        f.Maximum = Counted(p + O::ShortFieldMaximumOffset, O::FieldTextCapacity);
        f.Default = Counted(p + O::ShortFieldDefaultOffset, O::FieldTextCapacity);
    }
}

void DecodeOldIndexHeader(uint8_t version, std::span<const uint8_t> image, TOldIndexHeader& h) {
    h = TOldIndexHeader{};
    if (image.size() < size_t(OldIndexHeaderSize(version))) return;
    const uint8_t* p = image.data();
    const bool full = version >= O::Version108;
    h.ChangeCount = GetInt32LE(p + O::IndexChangeCountOffset);
    h.IndexCount = p[O::IndexCountOffset];
    // Every slot is decoded, whatever the index count says; the caller decides which ones are in
    // use.
    for (int32_t slot = 0; slot < O::IndexSlots; ++slot) {
        TOldIndexDescriptor& d = h.Indexes[size_t(slot)];
        // Slot 2 starts at 14 + 2 x 120 = 254 in the longer layout and at 14 + 2 x 76 = 166 in the
        // shorter one.
        const uint8_t* at = p + O::IndexDescriptorsOffset + slot * (full ? O::IndexSize : O::ShortIndexSize);
        d.Name = Counted(at + O::IndexNameOffset, O::FieldNameCapacity);
        if (full) {
            d.KeySize = GetUInt16LE(at + O::IndexKeySizeOffset);
            d.Descending = at[O::IndexDescendingOffset];
            d.CaseInsensitive = at[O::IndexCaseInsensitiveOffset];
            d.Unique = at[O::IndexUniqueOffset];
            d.Compression = at[O::IndexCompressionOffset];
            d.FieldCount = at[O::IndexFieldCountOffset];
        } else {
            // The key size is a single byte here, so the flags after it lie one byte earlier.
            // Compression has no place in this layout and stays 0.
            d.KeySize = at[O::ShortIndexKeySizeOffset];
            d.Descending = at[O::ShortIndexDescendingOffset];
            d.CaseInsensitive = at[O::ShortIndexCaseInsensitiveOffset];
            d.Unique = at[O::ShortIndexUniqueOffset];
            d.FieldCount = at[O::ShortIndexFieldCountOffset];
        }
        const uint8_t* fields = at + (full ? O::IndexFieldsOffset : O::ShortIndexFieldsOffset);
        for (int32_t i = 0; i < O::IndexKeyFields; ++i) d.Fields[size_t(i)] = GetInt16LE(fields + 2 * i);
    }
    if (full) h.NoPrimary = p[O::NoPrimaryOffset];
    // This version byte implies the 4096-byte header checked above, so the offsets near 3900 lie
    // inside the image.
    if (version == O::Version300) {
        h.TextFieldCount = p[O::TextFieldCountOffset];
        for (int32_t i = 0; i < O::IndexKeyFields; ++i)
            h.TextFields[size_t(i)] = GetInt16LE(p + O::TextFieldsOffset + 2 * i);
        h.TextParamPage = GetInt32LE(p + O::TextParamPageOffset);
    }
}

// The free head and the end are copied as stored. Whether they are byte offsets or block numbers
// depends on the table version, which the caller has to apply.
void DecodeOldBlobHeader(std::span<const uint8_t, O::BlobHeaderSize> image, TOldBlobHeader& h) {
    h.ChangeCount = GetInt32LE(image.data() + O::BlobChangeCountOffset);
    h.FreeBlock = GetInt32LE(image.data() + O::BlobFreeOffset);
    h.End = GetInt32LE(image.data() + O::BlobEndOffset);
}

}  // namespace varnok4
