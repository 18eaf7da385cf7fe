// The configuration file's layouts.
//
// A file is an 8-byte version (int64, the version x 10000) and a body whose
// layout the version chooses:
//
//   below 40000       oldest: plain, every string scrambled, rights one byte,
//                     no procedures and no events
//   40000 to 40400    compressed and enciphered; no procedures section
//   above 40400       compressed and enciphered; every section (current)
//
// The writer always produces the current layout at version 42600. The plain
// body of the compressed layouts, in order:
//
//   allowed addresses   count i32, strings
//   blocked addresses   count i32, strings
//   DenyLogins u8, MaxConnections u16, ConnectionTimeout u16,
//   DeadSessionInterval u16, DeadSessionExpiration u16, DeadSessionMax u16
//   TempFolder          string
//   users               count; per user: name, DisplayName, Password,
//                       Description (strings), Administrator u8,
//                       MaxConnections u16 (from 40900; before: 100)
//   databases           count; per database: name, Description (from 42200),
//                       Directory (strings), entries: count; name, rights u32
//   procedures          (above 40400) count; per procedure: name, Description
//                       (from 42300), entries: count; name, rights u32
//   events              count; per event: name, Description, then 66 bytes:
//                       RunKind u8, StartDate, EndDate, StartTime, EndTime
//                       (doubles), Interval u16 + copies of Days[0..1],
//                       Days 7 x u8, DayOfMonth u8, Weekday u8, Months 12 x u8,
//                       LastRun double
//
// A string is a u32 length (at most 255) and its bytes; a count is an i32, 0 or
// less meaning none. All integers are little-endian. Encoding a compressed body:
// zlib (the engine's compression) at level 9, then the configuration cipher over
// whole 8-byte blocks (a shorter tail stays plain). Reading refuses a string
// longer than 255, a count larger than the bytes that remain and any read past
// the end; bytes after the last section are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gen4/server/configuration.h"

namespace varnok4 {

class TCipherContext;

namespace ConfigFileLayout {
constexpr size_t VersionSize = 8;                  // int64 at offset 0
constexpr int64_t CurrentVersion = 42600;          // what the writer stores
constexpr int64_t FirstCompressedVersion = 40000;  // below: the oldest layout
constexpr int64_t LastVersionWithoutProcedures = 40400;
constexpr int64_t UserMaxConnectionsVersion = 40900;
constexpr int64_t DatabaseDescriptionVersion = 42200;
constexpr int64_t ProcedureDescriptionVersion = 42300;
constexpr size_t MaxStringLength = 255;
constexpr size_t EventRecordSize = 66;             // the event record after its description
constexpr int32_t CompressionLevel = 9;
// The seed pair every string of the oldest layout is scrambled with.
constexpr uint8_t OldestSeedA = 0x4B;
constexpr uint8_t OldestSeedB = 0xD2;
// The longest file, and the longest plain body, a reader takes in. Real files
// hold kilobytes; the limit keeps a damaged or hostile file from inflating
// into millions of records.
constexpr size_t MaxFileSize = 16u * 1024 * 1024;
constexpr int32_t MaxBodySize = 16 * 1024 * 1024;
}  // namespace ConfigFileLayout

// The plain body of the current layout.
std::vector<uint8_t> EncodeConfigurationBody(const TConfigurationData& data);
// Reads the plain body of a compressed layout of `version`; false when it is corrupt.
bool DecodeConfigurationBody(std::span<const uint8_t> body, int64_t version, TConfigurationData& data);
// Reads the body of the oldest layout (the bytes after the version); false when corrupt.
bool DecodeOldestConfigurationBody(std::span<const uint8_t> body, TConfigurationData& data);

// The whole file of the current layout, enciphered with `cipher`.
std::vector<uint8_t> EncodeConfigurationFile(const TConfigurationData& data, TCipherContext& cipher);
// Reads a whole file of any layout. False when it is corrupt; the engine's
// errors of deciphering and inflating pass on to the caller, which treats them
// as corruption too.
bool DecodeConfigurationFile(std::span<const uint8_t> image, TCipherContext& cipher, TConfigurationData& data);

}  // namespace varnok4
