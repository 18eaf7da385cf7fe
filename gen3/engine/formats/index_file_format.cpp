/*
 * Converts page headers and index descriptors between their in-memory structs and the fixed byte
 * layout of the index file. Each encoder and its decoder use the same offsets, so a field changed
 * in one must be changed in the other. The caller supplies the image, at least 13 bytes for a page
 * header and 120 for a descriptor, and bounds the decoded counts and page numbers.
 */
#include "gen3/engine/formats/index_file_format.h"

#include <algorithm>

namespace varnok3 {

// Writes the 13 header bytes alone, so whatever follows them in the image stays as it was.
void EncodePageHeader(const TPageHeader& header, uint8_t* image) {
    image[PageTypeOffset] = header.PageType;
    PutInt16(image + PageKeyCountOffset, header.KeyCount);
    PutInt32(image + PagePriorOffset, header.PriorPage);
    PutInt32(image + PageNextOffset, header.NextPage);
    PutInt16(image + PagePackedLengthOffset, header.PackedLength);
}

TPageHeader DecodePageHeader(const uint8_t* image) {
    TPageHeader header;
    header.PageType = image[PageTypeOffset];
    // Read unsigned, so that a count above 32767 does not turn negative.
    header.KeyCount = GetUInt16(image + PageKeyCountOffset);
    header.PriorPage = GetInt32(image + PagePriorOffset);
    header.NextPage = GetInt32(image + PageNextOffset);
    header.PackedLength = GetUInt16(image + PagePackedLengthOffset);
    return header;
}

void EncodeIndexDescriptor(const TIndexDescriptor& d, uint8_t* image) {
    // Cleared first so that bytes no field write touches are zero, not leftovers of the buffer.
    std::memset(image, 0, IndexDescriptorSize);
    PutShortString(image + DescNameOffset, MaxIndexNameLength, d.Name);
    PutInt16(image + DescKeySizeOffset, d.KeySize);
    image[DescDescendingOffset] = d.Descending;
    image[DescCaseInsensitiveOffset] = d.CaseInsensitive;
    image[DescUniqueOffset] = d.Unique;
    image[DescPackingOffset] = d.Packing;
    image[DescFieldCountOffset] = d.FieldCount;
    std::memcpy(image + DescFieldDescendingOffset, d.FieldDescending, MaxKeyFields);
    // The last number, i = 15, lands at 54 + 30 = 84 and ends just before the root page at 86.
    for (int i = 0; i < MaxKeyFields; ++i) PutInt16(image + DescFieldNumbersOffset + 2 * i, d.FieldNumbers[i]);
    PutInt32(image + DescRootPageOffset, d.RootPage);
    PutInt32(image + DescFreePageOffset, d.FreePage);
    image[DescReserved94Offset] = d.Reserved94;
    image[DescReserved94Offset + 1] = d.Reserved95;
    PutInt32(image + DescDataRootOffset, d.DataRootPage);
    image[DescNoKeyCountsOffset] = d.NoKeyCounts;
    image[DescTemporaryOffset] = d.Temporary;
    std::memcpy(image + DescReservedTailOffset, d.ReservedTail, sizeof d.ReservedTail);
}

TIndexDescriptor DecodeIndexDescriptor(const uint8_t* image) {
    TIndexDescriptor d;
    d.Name = GetShortString(image + DescNameOffset, MaxIndexNameLength);
    d.KeySize = GetInt16(image + DescKeySizeOffset);
    // Any nonzero byte counts as true.
    d.Descending = image[DescDescendingOffset] != 0;
    d.CaseInsensitive = image[DescCaseInsensitiveOffset] != 0;
    d.Unique = image[DescUniqueOffset] != 0;
    d.Packing = image[DescPackingOffset];
    // Kept as the raw byte, up to 255, so it has to be bounded to 16 before it indexes the field
    // arrays.
    d.FieldCount = image[DescFieldCountOffset];
    std::memcpy(d.FieldDescending, image + DescFieldDescendingOffset, MaxKeyFields);
    for (int i = 0; i < MaxKeyFields; ++i) d.FieldNumbers[i] = GetInt16(image + DescFieldNumbersOffset + 2 * i);
    d.RootPage = GetInt32(image + DescRootPageOffset);
    d.FreePage = GetInt32(image + DescFreePageOffset);
    d.Reserved94 = image[DescReserved94Offset];
    d.Reserved95 = image[DescReserved94Offset + 1];
    d.DataRootPage = GetInt32(image + DescDataRootOffset);
    d.NoKeyCounts = image[DescNoKeyCountsOffset] != 0;
    d.Temporary = image[DescTemporaryOffset] != 0;
    std::memcpy(d.ReservedTail, image + DescReservedTailOffset, sizeof d.ReservedTail);
    return d;
}

}  // namespace varnok3
