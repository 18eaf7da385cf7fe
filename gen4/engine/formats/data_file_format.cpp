/*
 * Converts the data file's header between its in-memory struct and its fixed-size little-endian
 * image, and judges whether a decoded header's counts and sizes can be used. Encoding and decoding
 * mirror each other field by field through the offsets in `TDataFileLayout`, so a field added to
 * one must be added to the other. Decoding accepts whatever bytes it is given and reports no
 * error; the range check is a separate step, to be run before buffers are sized by the decoded
 * values. No state is kept between calls.
 */
#include "gen4/engine/formats/data_file_format.h"

#include <algorithm>
#include <cstring>

#include "gen4/engine/core/byte_order.h"

namespace varnok4 {

using L = TDataFileLayout;

void EncodeDataFileHeader(const TDataFileHeader& header, std::span<uint8_t, L::HeaderSize> image) {
    uint8_t* p = image.data();
    // Clears bytes that no field covers, including the tail behind a short description, so equal
    // headers give equal images.
    std::memset(p, 0, L::HeaderSize);
    PutInt32LE(p + L::ChangeCountOffset, header.ChangeCount);
    p[L::VersionOffset] = header.Version;
    std::memcpy(p + L::SignatureOffset, header.SignatureDigest.data(), header.SignatureDigest.size());
    PutInt32LE(p + L::FreeRecordOffset, header.FreeRecord);
    PutInt32LE(p + L::NextRecordOffset, header.NextRecord);
    PutInt32LE(p + L::LastRecordIdOffset, header.LastRecordId);
    PutInt32LE(p + L::LastAutoIncOffset, header.LastAutoIncValue);
    PutInt32LE(p + L::RecordCountOffset, header.RecordCount);
    PutUInt16LE(p + L::RecordSizeOffset, header.RecordSize);
    PutUInt16LE(p + L::FieldCountOffset, header.FieldCount);
    PutUInt16LE(p + L::BlobFieldCountOffset, header.BlobFieldCount);
    PutInt32LE(p + L::BlobBlockSizeOffset, header.BlobBlockSize);
    PutInt32LE(p + L::LastBlobStampOffset, header.LastBlobStamp);
    PutInt32LE(p + L::IndexPageSizeOffset, header.IndexPageSize);
    PutDoubleLE(p + L::LastUpdatedOffset, header.LastUpdated);
    // The description is a length byte followed by its bytes. The cut keeps the copy inside its
    // slot, and the length byte records the cut length.
    size_t n = std::min<size_t>(header.Description.size(), L::MaxDescriptionLength);
    p[L::DescriptionOffset] = uint8_t(n);
    std::memcpy(p + L::DescriptionOffset + 1, header.Description.data(), n);
    p[L::EncryptedOffset] = header.Encrypted;
    std::memcpy(p + L::PasswordDigestOffset, header.PasswordDigest.data(), header.PasswordDigest.size());
    PutUInt32LE(p + L::LocaleIdOffset, header.LocaleId);
    PutUInt16LE(p + L::UserMajorOffset, header.UserMajorVersion);
    PutUInt16LE(p + L::UserMinorOffset, header.UserMinorVersion);
    p[L::ModifiedOffset] = header.Modified;
}

void DecodeDataFileHeader(std::span<const uint8_t, L::HeaderSize> image, TDataFileHeader& header) {
    const uint8_t* p = image.data();
    header.ChangeCount = GetInt32LE(p + L::ChangeCountOffset);
    header.Version = p[L::VersionOffset];
    std::memcpy(header.SignatureDigest.data(), p + L::SignatureOffset, header.SignatureDigest.size());
    header.FreeRecord = GetInt32LE(p + L::FreeRecordOffset);
    header.NextRecord = GetInt32LE(p + L::NextRecordOffset);
    header.LastRecordId = GetInt32LE(p + L::LastRecordIdOffset);
    header.LastAutoIncValue = GetInt32LE(p + L::LastAutoIncOffset);
    header.RecordCount = GetInt32LE(p + L::RecordCountOffset);
    header.RecordSize = GetUInt16LE(p + L::RecordSizeOffset);
    header.FieldCount = GetUInt16LE(p + L::FieldCountOffset);
    header.BlobFieldCount = GetUInt16LE(p + L::BlobFieldCountOffset);
    header.BlobBlockSize = GetInt32LE(p + L::BlobBlockSizeOffset);
    header.LastBlobStamp = GetInt32LE(p + L::LastBlobStampOffset);
    header.IndexPageSize = GetInt32LE(p + L::IndexPageSizeOffset);
    // Taken over as stored; `TDataFile::GetLastUpdated` adds `LastUpdatedBias` to get the
    // date-time.
    header.LastUpdated = GetDoubleLE(p + L::LastUpdatedOffset);
    // The length byte comes from the file and can be as high as 255, so it is limited before it
    // decides how much is read.
    size_t n = std::min<size_t>(p[L::DescriptionOffset], L::MaxDescriptionLength);
    header.Description.assign(reinterpret_cast<const char*>(p + L::DescriptionOffset + 1), n);
    header.Encrypted = p[L::EncryptedOffset];
    std::memcpy(header.PasswordDigest.data(), p + L::PasswordDigestOffset, header.PasswordDigest.size());
    header.LocaleId = GetUInt32LE(p + L::LocaleIdOffset);
    header.UserMajorVersion = GetUInt16LE(p + L::UserMajorOffset);
    header.UserMinorVersion = GetUInt16LE(p + L::UserMinorOffset);
    header.Modified = p[L::ModifiedOffset];
}

// Looks at each value by itself: the free-record head, version and signature play no part in the
// result.
bool DataFileHeaderSizesInRange(const TDataFileHeader& header) {
    if (header.FieldCount > L::MaxFieldCount) return false;
    // BLOB fields are a subset of the fields: with 10 fields, a count of 11 is refused even though
    // it is below the general BLOB limit.
    if (header.BlobFieldCount > std::min<int32_t>(header.FieldCount, L::MaxBlobFieldCount)) return false;
    // Record numbers start at 1, so a new, empty file passes with next record 1 and count 0.
    if (header.NextRecord < 1 || header.RecordCount < 0) return false;
    // Every record buffer must hold the record header.
    if (header.RecordSize < L::RecordHeaderSize || header.RecordSize > L::MaxRecordSize) return false;
    if (header.IndexPageSize != 0 && !IsIndexPageSizeInRange(header.IndexPageSize)) return false;
    // Zero passes, as for the index page size above; another value must lie within the limits and
    // be a multiple of the granule.
    if (header.BlobBlockSize != 0 &&
        (header.BlobBlockSize < L::MinBlobBlockSize || header.BlobBlockSize > L::MaxBlobBlockSize ||
         header.BlobBlockSize % L::SizeGranule != 0))
        return false;
    return true;
}

}  // namespace varnok4
