/*
 * Converts the index file header and the page header between structs and little-endian byte
 * images, and builds the two default index descriptors. Each encoder and its decoder use the same
 * offset constants, so a layout change has to reach both. The decoders copy what the image holds
 * without checking it, which leaves ranges and signature to their caller.
 */
#include "gen4/engine/formats/index_file_format.h"

namespace varnok4 {

void EncodeIndexFileHeader(const TIndexFileHeader& header, uint8_t* image) {
    using H = TIndexFileHeader;
    // Clears all 512 bytes first so that the reserved ranges at offsets 4 and 291 come out as 0;
    // run after the field writes, it would wipe them.
    std::memset(image, 0, H::Size);
    PutInt32LE(image + H::OffsetChangeCount, header.ChangeCount);
    image[H::OffsetVersion] = header.Version;
    std::memcpy(image + H::OffsetSignature, header.Signature.data(), header.Signature.size());
    PutInt32LE(image + H::OffsetFreePage, header.FreePage);
    PutInt32LE(image + H::OffsetNextPage, header.NextPage);
    image[H::OffsetIndexCount] = header.IndexCount;
    for (int32_t slot = 0; slot < IndexSlotCount; ++slot) {
        PutInt32LE(image + H::OffsetRoots + 4 * size_t(slot), header.Roots[size_t(slot)]);
        // The two arrays sit back to back: slot 31 has its root at 34 + 124 = 158 and its data
        // root at 162 + 124 = 286, ending right before the modified flag at 290.
        PutInt32LE(image + H::OffsetDataRoots + 4 * size_t(slot), header.DataRoots[size_t(slot)]);
    }
    image[H::OffsetModified] = header.Modified ? 1 : 0;
}

void DecodeIndexFileHeader(const uint8_t* image, TIndexFileHeader& header) {
    using H = TIndexFileHeader;
    header.ChangeCount = GetInt32LE(image + H::OffsetChangeCount);
    header.Version = image[H::OffsetVersion];
    std::memcpy(header.Signature.data(), image + H::OffsetSignature, header.Signature.size());
    header.FreePage = GetInt32LE(image + H::OffsetFreePage);
    header.NextPage = GetInt32LE(image + H::OffsetNextPage);
    header.IndexCount = image[H::OffsetIndexCount];
    for (int32_t slot = 0; slot < IndexSlotCount; ++slot) {
        header.Roots[size_t(slot)] = GetInt32LE(image + H::OffsetRoots + 4 * size_t(slot));
        header.DataRoots[size_t(slot)] = GetInt32LE(image + H::OffsetDataRoots + 4 * size_t(slot));
    }
    header.Modified = image[H::OffsetModified] != 0;
}

// Needs no clearing, since the five fields fill all 13 bytes; the entry area behind them is left
// as it is.
void EncodePageHeader(const TPageHeader& header, uint8_t* image) {
    using P = TPageHeader;
    image[P::OffsetPageType] = header.PageType;
    PutUInt16LE(image + P::OffsetKeyCount, header.KeyCount);
    PutInt32LE(image + P::OffsetPriorPage, header.PriorPage);
    PutInt32LE(image + P::OffsetNextPage, header.NextPage);
    PutUInt16LE(image + P::OffsetPackedSize, header.PackedSize);
}

void DecodePageHeader(const uint8_t* image, TPageHeader& header) {
    using P = TPageHeader;
    header.PageType = image[P::OffsetPageType];
    header.KeyCount = GetUInt16LE(image + P::OffsetKeyCount);
    header.PriorPage = GetInt32LE(image + P::OffsetPriorPage);
    header.NextPage = GetInt32LE(image + P::OffsetNextPage);
    header.PackedSize = GetUInt16LE(image + P::OffsetPackedSize);
}

TIndexDescriptor TIndexDescriptor::DefaultPrimary() {
    TIndexDescriptor d;
    d.SetUnique(true);
    d.SetFieldCount(1);
    d.SetFieldNumber(0, RecordIdFieldNumber);
    d.SetKeySize(5);
    d.SetCompression(IndexCompressionNone);
    d.SetNoKeyCounts(false);
    return d;
}

void TIndexDescriptor::SetTextIndexLayout() {
    SetName(TextIndexName);
    SetKeySize(uint16_t(TextIndexKeySize));
    SetCompression(IndexCompressionFull);
    SetNoKeyCounts(true);
}

TIndexDescriptor TIndexDescriptor::DefaultText() {
    TIndexDescriptor d;
    // The layout call sets no fields, so the field count stays 0 and the unique flag stays clear.
    d.SetTextIndexLayout();
    return d;
}

}  // namespace varnok4
