/*
 * Converts the index file header and the page headers between structs and byte images, each field
 * at the fixed offset its struct names. Encoder and decoder of a pair must agree on offset and
 * width, so a layout change touches both. The functions keep no state and do no file access; the
 * caller supplies an image large enough for the offsets used. The default primary index descriptor
 * is also built here.
 */
#include "gen4/engine/index_file_format.h"

namespace varnok4 {

using index_bytes::Get16;
using index_bytes::Get32;
using index_bytes::Put16;
using index_bytes::Put32;

void EncodeIndexFileHeader(const TIndexFileHeader& header, uint8_t* image) {
    using H = TIndexFileHeader;
    // Clears the whole header area first, so bytes that belong to no field are written as zeros
    // rather than as leftovers of the buffer.
    std::memset(image, 0, H::Size);
    Put32(image + H::OffsetChangeCount, header.ChangeCount);
    image[H::OffsetVersion] = header.Version;
    std::memcpy(image + H::OffsetSignature, header.Signature.data(), header.Signature.size());
    Put32(image + H::OffsetFreePage, header.FreePage);
    Put32(image + H::OffsetNextPage, header.NextPage);
    image[H::OffsetIndexCount] = header.IndexCount;
    // Every slot is written, whatever IndexCount says. Entries are four bytes apart: slot 3 lies
    // 12 bytes past the start of each array.
    for (int32_t slot = 0; slot < IndexSlotCount; ++slot) {
        Put32(image + H::OffsetRoots + 4 * size_t(slot), header.Roots[size_t(slot)]);
        Put32(image + H::OffsetDataRoots + 4 * size_t(slot), header.DataRoots[size_t(slot)]);
    }
    image[H::OffsetModified] = header.Modified ? 1 : 0;
}

// Values are taken as stored, with no range check and no signature comparison here.
void DecodeIndexFileHeader(const uint8_t* image, TIndexFileHeader& header) {
    using H = TIndexFileHeader;
    header.ChangeCount = Get32(image + H::OffsetChangeCount);
    header.Version = image[H::OffsetVersion];
    std::memcpy(header.Signature.data(), image + H::OffsetSignature, header.Signature.size());
    header.FreePage = Get32(image + H::OffsetFreePage);
    header.NextPage = Get32(image + H::OffsetNextPage);
    header.IndexCount = image[H::OffsetIndexCount];
    for (int32_t slot = 0; slot < IndexSlotCount; ++slot) {
        header.Roots[size_t(slot)] = Get32(image + H::OffsetRoots + 4 * size_t(slot));
        header.DataRoots[size_t(slot)] = Get32(image + H::OffsetDataRoots + 4 * size_t(slot));
    }
    // Any non-zero byte reads as true; encoding it again writes 1.
    header.Modified = image[H::OffsetModified] != 0;
}

// Unlike the file header's encoder, this one does not clear the image: bytes outside the five
// fields keep what the caller had there.
void EncodePageHeader(const TPageHeader& header, uint8_t* image) {
    using P = TPageHeader;
    image[P::OffsetPageType] = header.PageType;
    Put16(image + P::OffsetKeyCount, header.KeyCount);
    Put32(image + P::OffsetPriorPage, header.PriorPage);
    Put32(image + P::OffsetNextPage, header.NextPage);
    Put16(image + P::OffsetPackedSize, header.PackedSize);
}

void DecodePageHeader(const uint8_t* image, TPageHeader& header) {
    using P = TPageHeader;
    header.PageType = image[P::OffsetPageType];
    header.KeyCount = Get16(image + P::OffsetKeyCount);
    header.PriorPage = Get32(image + P::OffsetPriorPage);
    header.NextPage = Get32(image + P::OffsetNextPage);
    header.PackedSize = Get16(image + P::OffsetPackedSize);
}

// A unique, uncompressed index on a single field, the RecordID.
TIndexDescriptor TIndexDescriptor::DefaultPrimary() {
    TIndexDescriptor d;
    d.SetUnique(true);
    d.SetFieldCount(1);
    d.SetFieldNumber(0, RecordIdFieldNumber);
    d.SetKeySize(5);
    d.SetCompression(IndexCompressionNone);
    // The flag is a negative one: false leaves key counts on.
    d.SetNoKeyCounts(false);
    return d;
}

}  // namespace varnok4
