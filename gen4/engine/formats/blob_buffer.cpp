/*
 * Keeps one BLOB value in memory: finds the buffer from its handle, resizes the value, counts its
 * opens, and swaps it in place with its compressed image.
 */
#include "gen4/engine/formats/blob_buffer.h"

#include <algorithm>
#include <cstdint>

#include "gen4/engine/core/engine_services.h"

namespace varnok4 {

TBlobBuffer::TBlobBuffer(TDataCursor* cursor) : TSafeObject(SafeObjectKind::BlobBuffer), Cursor(cursor) {}

TBlobBuffer::~TBlobBuffer() = default;

TBlobBuffer* TBlobBuffer::FromBlobHandle(int32_t handle) {
    // INT32_MIN has no positive counterpart, so negating it would overflow; zero and positive
    // numbers cannot be negated ids.
    if (handle >= 0 || handle == INT32_MIN) return nullptr;
    return static_cast<TBlobBuffer*>(TSafeObject::Lookup(-handle, SafeObjectKind::BlobBuffer));
}

void TBlobBuffer::SetSize(int32_t size) {
    size = std::max(size, 0);
    if (size == GetSize()) return;
    Modified = true;
    Data.resize(size_t(size), 0);
    Data.shrink_to_fit();
}

void TBlobBuffer::IncOpenCount() {
    // The count is 16 bits wide; it must not wrap to 0 and look closed.
    if (OpenCount < UINT16_MAX) ++OpenCount;
}

void TBlobBuffer::DecOpenCount() {
    if (OpenCount > 0) --OpenCount;
}

void TBlobBuffer::SaveCopy() { SavedCopy = Data; }

void TBlobBuffer::Compress() {
    if (Field.CompressionLevel() == 0 || Data.empty()) return;
    THeapBlock image = CompressBuffer(Data, Field.CompressionLevel());
    // From here `GetSize` gives the length of the image, which is the size `WriteChain` stores in
    // the first block.
    Data.assign(image.Data.get(), image.Data.get() + image.Length);
}

void TBlobBuffer::Decompress() {
    if (Field.CompressionLevel() == 0 || Data.empty()) return;
    THeapBlock value = DecompressBuffer(Data);
    Data.assign(value.Data.get(), value.Data.get() + value.Length);
}

}  // namespace varnok4
