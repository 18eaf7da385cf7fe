/*
 * Builds the shared stream operations on the virtual Read, Write and Seek, and adds a memory
 * stream that keeps its bytes in a vector. The buffer moves turn a short count into EStreamError,
 * and copying goes through them, so a source that ends early raises. The memory stream reads and
 * writes at one shared position.
 */
#include "platform/stream.h"

#include <algorithm>
#include <cstring>

namespace platform {

int64_t TStream::Size() {
    const int64_t pos = Seek(0, soCurrent);
    const int64_t size = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return size;
}

void TStream::ReadBuffer(void* Buffer, int32_t Count) {
    if (Count != 0 && Read(Buffer, Count) != Count) throw EStreamError("Stream read error");
}

void TStream::WriteBuffer(const void* Buffer, int32_t Count) {
    if (Count != 0 && Write(Buffer, Count) != Count) throw EStreamError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
    if (Count == 0) {
        // Size puts the position back where it found it, so the copy still starts at byte 0.
        Source.SetPosition(0);
        Count = Source.Size();
    }
    uint8_t chunk[32768];
    int64_t left = Count;
    while (left > 0) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(left, sizeof chunk));
        Source.ReadBuffer(chunk, n);
        WriteBuffer(chunk, n);
        left -= n;
    }
    return Count;
}

int32_t TMemoryStream::Read(void* Buffer, int32_t Count) {
    if (Count <= 0 || FPosition < 0 || FPosition >= Size()) return 0;
    const int64_t n = std::min<int64_t>(Count, Size() - FPosition);
    std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return static_cast<int32_t>(n);
}

int32_t TMemoryStream::Write(const void* Buffer, int32_t Count) {
    if (Count <= 0 || FPosition < 0) return 0;
    const int64_t end = FPosition + Count;
    // Writing past the end grows the block, and a gap left by an earlier seek fills with zeros:
    // size 4, position 10 and 2 bytes written give size 12.
    if (end > Size()) FData.resize(static_cast<size_t>(end));
    std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
    FPosition = end;
    return Count;
}

// The position is not held inside the block: Read returns 0 outside it, Write returns 0 when it is
// negative.
int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    switch (Origin) {
        case soBeginning: FPosition = Offset; break;
        case soCurrent: FPosition += Offset; break;
        case soEnd: FPosition = Size() + Offset; break;
    }
    return FPosition;
}

void TMemoryStream::SetSize(int64_t NewSize) {
    if (NewSize < 0) NewSize = 0;
    FData.resize(static_cast<size_t>(NewSize));
    if (FPosition > NewSize) FPosition = NewSize;
}

void TMemoryStream::Clear() {
    FData.clear();
    FPosition = 0;
}

}  // namespace platform
