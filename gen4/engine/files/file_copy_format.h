// The compressed whole-file copy: a copy file, or an image inside a backup file.
//
//   offset  size  content
//   0       16    marker: MD5 digest of the text "VARNOK_COMP"
//   16      1     compression level of the writer (1..9)
//   17      ...   chunks: int32 compressed length L (little-endian, > 0), then L
//                 bytes of one zlib stream holding at most 65,536 bytes of the file
//
// Every chunk but the last covers exactly 65,536 bytes of the file. A copy at
// level 0 is the file's bytes unchanged, with no marker; a reader that does not
// find the marker reads a plain copy from its first byte. In a file the chunks end
// with the file; in a backup stream they end when the image's stored size is
// reached. Readers accept no chunk longer than `ChunkBufferSize` and inflate no
// chunk beyond `ChunkDataSize`.
#pragma once

#include <cstdint>
#include <vector>

#include "gen4/support/md5.h"

namespace varnok4 {

struct TCopyFormat {
    static constexpr int32_t MarkerOffset = 0;        // 16: the marker digest
    static constexpr int32_t MarkerSize = 16;
    static constexpr int32_t LevelOffset = 16;        // 1: compression level
    static constexpr int32_t HeaderSize = 17;         // chunks start here
    static constexpr int32_t ChunkLengthSize = 4;     // int32 little-endian length before each chunk
    static constexpr int32_t ChunkDataSize = 65536;   // file bytes per chunk (the last may hold fewer)
    static constexpr int32_t ChunkBufferSize = 131072;// largest stored chunk a reader accepts
};

// The digest of "VARNOK_COMP" that opens a compressed copy.
const TMD5Digest& CompressedCopyMarker();

void EncodeCopyHeader(uint8_t (&header)[TCopyFormat::HeaderSize], uint8_t level);
// True when the 16 bytes are the marker.
bool IsCompressedCopyMarker(const uint8_t* bytes);

void EncodeChunkLength(int32_t length, uint8_t (&bytes)[TCopyFormat::ChunkLengthSize]);
int32_t DecodeChunkLength(const uint8_t (&bytes)[TCopyFormat::ChunkLengthSize]);

// The compressor of the copies: the engine's compressor (its hook, or one zlib
// stream at `level`). Raises engine error 15001 when the data cannot be compressed.
void CompressCopyChunk(const uint8_t* data, int32_t length, int32_t level, std::vector<uint8_t>& out);
// Inflates one chunk into at most `maxLength` bytes. Raises engine error 15002
// when the chunk is not a whole zlib stream or would inflate beyond `maxLength`.
void DecompressCopyChunk(const uint8_t* data, int32_t length, int32_t maxLength, std::vector<uint8_t>& out);

}  // namespace varnok4
