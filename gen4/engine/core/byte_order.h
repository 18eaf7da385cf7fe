// Little-endian numbers inside file images.
//
// Every table file stores its integers least significant byte first and its
// floating-point values as little-endian IEEE doubles. These routines read and
// write them at a byte position of an image, independent of the host's order and
// of alignment; the callers check that the position lies inside the image.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace varnok4 {

inline uint16_t GetUInt16LE(const uint8_t* at) { return uint16_t(at[0] | (at[1] << 8)); }

inline uint32_t GetUInt32LE(const uint8_t* at) {
    return uint32_t(at[0]) | (uint32_t(at[1]) << 8) | (uint32_t(at[2]) << 16) | (uint32_t(at[3]) << 24);
}

inline int16_t GetInt16LE(const uint8_t* at) { return int16_t(GetUInt16LE(at)); }
inline int32_t GetInt32LE(const uint8_t* at) { return int32_t(GetUInt32LE(at)); }

inline uint64_t GetUInt64LE(const uint8_t* at) {
    return uint64_t(GetUInt32LE(at)) | (uint64_t(GetUInt32LE(at + 4)) << 32);
}

inline double GetDoubleLE(const uint8_t* at) { return std::bit_cast<double>(GetUInt64LE(at)); }

inline void PutUInt16LE(uint8_t* at, uint16_t v) {
    at[0] = uint8_t(v);
    at[1] = uint8_t(v >> 8);
}

inline void PutUInt32LE(uint8_t* at, uint32_t v) {
    at[0] = uint8_t(v);
    at[1] = uint8_t(v >> 8);
    at[2] = uint8_t(v >> 16);
    at[3] = uint8_t(v >> 24);
}

inline void PutInt16LE(uint8_t* at, int16_t v) { PutUInt16LE(at, uint16_t(v)); }
inline void PutInt32LE(uint8_t* at, int32_t v) { PutUInt32LE(at, uint32_t(v)); }

inline void PutUInt64LE(uint8_t* at, uint64_t v) {
    PutUInt32LE(at, uint32_t(v));
    PutUInt32LE(at + 4, uint32_t(v >> 32));
}

inline void PutDoubleLE(uint8_t* at, double v) { PutUInt64LE(at, std::bit_cast<uint64_t>(v)); }

}  // namespace varnok4
