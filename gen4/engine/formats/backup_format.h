// The backup file of a database.
//
// A backup holds any number of tables of one database, each as the images of its
// data, index and (when the table has BLOB fields) BLOB file. Integers are
// little-endian; a string is counted: u8 length n, then n characters.
//
//   header
//     16        engine signature digest: MD5 of the engine's `EngineSignature`
//     8         int64 engine version (`BackupEngineVersion`)
//     8         double date and time of the backup (days since 1899-12-30)
//     1 + n     description
//     4         u32 table count N
//     N x (1+n) table names in the order given, without the data extension
//   then per table, in the same order
//     1 + n     data file name (name and extension, no folder)
//     4         u32 number of BLOB fields of the table
//     8         int64 size of the data file
//     image     the data file as a whole-file copy writes it (file_copy_format.h)
//     1 + n, 8, image    index file name, int64 size, image
//     1 + n, 8, image    BLOB file name, int64 size, image; only with BLOB fields
//
// Each size is the one the file's header implies, and its image holds exactly
// that many bytes (a plain image) or inflates to exactly that many (a compressed
// one), so a reader finds the next entry right after it.
//
// The routines below encode and decode the fixed pieces; the images are written
// and read by the whole-file copies, which know their own format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnok4 {

struct TBackupFormat {
    static constexpr size_t DigestSize = 16;        // signature digest
    static constexpr size_t VersionSize = 8;        // int64 engine version
    static constexpr size_t DateTimeSize = 8;       // double date-time
    static constexpr size_t CountSize = 4;          // u32 table count, u32 BLOB field count
    static constexpr size_t FileSizeSize = 8;       // int64 file size
    static constexpr size_t MaxStringLength = 255;  // a counted string's longest text
    // Offsets of the fixed start of the file.
    static constexpr size_t DigestOffset = 0;
    static constexpr size_t VersionOffset = 16;
    static constexpr size_t DateTimeOffset = 24;
    static constexpr size_t DescriptionOffset = 32;  // the description's length byte
};

// The version a backup records: 4.26.
constexpr int64_t BackupEngineVersion = 42600;

// Appenders: each adds one item to `out`. A string longer than 255 characters
// keeps its first 255.
void AppendBackupU32(std::vector<uint8_t>& out, uint32_t value);
void AppendBackupI64(std::vector<uint8_t>& out, int64_t value);
void AppendBackupDouble(std::vector<uint8_t>& out, double value);
void AppendBackupString(std::vector<uint8_t>& out, std::string_view text);

// Decoders of the bytes of one item (exactly its size).
uint32_t DecodeBackupU32(std::span<const uint8_t, TBackupFormat::CountSize> bytes);
int64_t DecodeBackupI64(std::span<const uint8_t, TBackupFormat::FileSizeSize> bytes);
double DecodeBackupDouble(std::span<const uint8_t, TBackupFormat::DateTimeSize> bytes);

// The fixed part of a backup: items 1 to 6.
struct TBackupHeader {
    std::span<const uint8_t> Digest;  // 16 bytes
    int64_t Version = BackupEngineVersion;
    double DateTime = 0;
    std::string Description;
    std::vector<std::string> TableNames;
};
void EncodeBackupHeader(const TBackupHeader& header, std::vector<uint8_t>& out);

// The start of one file's entry: its name, the BLOB field count (data file
// only) and its size.
void EncodeBackupFileEntry(std::string_view fileName, const uint32_t* blobFieldCount, int64_t size,
                           std::vector<uint8_t>& out);

}  // namespace varnok4
