// Streams of bytes: the abstract `TStream` that BLOB fields and table transfer
// read and write, and `TMemoryStream`, a growable block of memory.
//
// A stream has a position and a size; `Read` and `Write` return the bytes they
// moved, which may be fewer than asked. `ReadBuffer` and `WriteBuffer` move
// exactly the count asked or raise.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/classes.h"
#include "platform/exceptions.h"

namespace platform {

class EStreamError : public Exception {
public:
    using Exception::Exception;
};

enum TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

class TStream : public TObject {
public:
    virtual int32_t Read(void* Buffer, int32_t Count) = 0;
    virtual int32_t Write(const void* Buffer, int32_t Count) = 0;
    // Moves the position and returns the new one.
    virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
    virtual void SetSize(int64_t NewSize) = 0;

    int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(int64_t Value) { Seek(Value, soBeginning); }
    // The size through Seek, leaving the position where it was.
    virtual int64_t Size();

    void ReadBuffer(void* Buffer, int32_t Count);         // "Stream read error"
    void WriteBuffer(const void* Buffer, int32_t Count);  // "Stream write error"
    // Copies Count bytes from Source's position (all of Source from its start when Count is 0).
    int64_t CopyFrom(TStream& Source, int64_t Count);
};

class TMemoryStream : public TStream {
public:
    int32_t Read(void* Buffer, int32_t Count) override;
    int32_t Write(const void* Buffer, int32_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(int64_t NewSize) override;
    int64_t Size() override { return static_cast<int64_t>(FData.size()); }

    void Clear();
    const uint8_t* Memory() const { return FData.data(); }
    uint8_t* Memory() { return FData.data(); }

private:
    std::vector<uint8_t> FData;
    int64_t FPosition = 0;
};

// An object that writes itself to a stream and reads itself back (pictures,
// documents): what a parameter stores as a graphic value.
class IStreamPersist {
public:
    virtual ~IStreamPersist() = default;
    virtual void LoadFromStream(TStream& Stream) = 0;
    virtual void SaveToStream(TStream& Stream) = 0;
};

}  // namespace platform
