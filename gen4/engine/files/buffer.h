// One cached unit of a table file: a record of the data file, a page of the
// index file or a block of the BLOB file.
//
// A buffer belongs to one `TBufferedFile` (buffered_file.h), which makes it,
// links it into its chains and frees it. The base class holds plain bytes; the
// subclasses give them meaning and move them to and from the file image
// (deciphering, splitting a page or block header) in `LoadData` and `SaveData`.
//
// The bytes of a buffer that the cache makes lie in a slot of its file's slab
// pool (buffered_file.h): one allocation carries many buffers' bytes side by
// side, and a recycled buffer keeps its slot. Any other buffer, and one whose
// size outgrows its slot, holds a block of its own. The object itself lies in
// a second pool of the file, of objects, when the cache makes it, so that
// filling a large cache and dropping it allocate and free slabs, not buffers.
// The object stays at 64 bytes, one memory line, because the cache budget
// counts it with every buffer.
#pragma once

#include <cstdint>
#include <cstddef>
#include <new>

namespace varnok4 {

class TBufferedFile;

// The bytes of a buffer and their allocated capacity.
class TBufferData {
public:
    // Provided, not defaulted: the member that follows may then take the
    // padding after `Room` (see `TBuffer::Data`).
    TBufferData() {}

    uint8_t* data() { return Bytes; }
    const uint8_t* data() const { return Bytes; }
    // The capacity: at least the buffer's `Size`.
    size_t size() const { return size_t(Room); }
    bool empty() const { return Room == 0; }
    uint8_t& operator[](size_t i) { return Bytes[i]; }
    const uint8_t& operator[](size_t i) const { return Bytes[i]; }

private:
    friend class TBuffer;
    uint8_t* Bytes = nullptr;
    int32_t Room = 0;
};

class TBuffer {
public:
    // The data is sized to the owner's buffer size. A buffer made `sized` false
    // outside the cache starts with no bytes at all (`Size` 0) and takes them
    // when it first grows: a page a cursor keeps as a copy may never be used.
    explicit TBuffer(TBufferedFile* owner, bool sized = true);
    virtual ~TBuffer();
    TBuffer(const TBuffer&) = delete;
    TBuffer& operator=(const TBuffer&) = delete;

    // A buffer the cache makes takes a slot of its owner's object pool; any
    // other comes from the heap.
    static void* operator new(size_t size);
    // Destroys the buffer and gives its memory back where it came from.
    static void operator delete(TBuffer* buffer, std::destroying_delete_t);
    // For a constructor that raised.
    static void operator delete(void* memory);

    // Takes the other buffer's modified flag, number and as many data bytes as
    // both hold.
    virtual void Assign(const TBuffer& other);
    // Copies the unit in (`Size` bytes, at most the owner's buffer size) and
    // marks the buffer modified.
    virtual void PutData(const uint8_t* bytes);
    // Copies `Size` bytes out.
    virtual void GetData(uint8_t* bytes) const;
    // Zeroes the data; `bufferType` lets a subclass prepare a kind (a page type).
    virtual void Clear(int32_t bufferType);
    // Readies a buffer (new, or recycled for another unit) whose `LoadData` of
    // a unit image follows at once, in place of a `Clear` whose zeros the load
    // would overwrite. A kind that keeps state `LoadData` relies on (an index
    // page's key description) prepares it here for `bufferType`.
    virtual void PrepareToLoad(int32_t bufferType);
    // Takes the owner's buffer size in bytes from a unit image just read.
    virtual void LoadData(const uint8_t* image);
    // Gives the owner's buffer size in bytes to a unit image about to be written.
    virtual void SaveData(uint8_t* image);
    // True when the first `Size` bytes of both buffers are equal.
    virtual bool SameBuffer(const TBuffer& other) const;
    // True when `Size` bytes at `bytes` equal the data.
    virtual bool SameData(const uint8_t* bytes) const;

    // Marks the data changed: modified, and a new version. A buffer of a
    // cache joins its list of modified buffers at once, so that a flush finds
    // every change there without looking at the clean ones.
    void MarkModified() {
        Modified = true;
        NewVersion();
        FileIfModified();
    }
    // Files a cached buffer whose `Modified` was just set among the modified
    // ones; nothing for any other buffer.
    void FileIfModified() {
        if (Modified && Cached && !ModifiedList) FileAsModified();
    }
    // Takes the owner's next version number: every load, clear, renumbering and
    // change of the data does, so a reader that keeps a copy of a buffer (a
    // position's leaf) can tell by (number, version) whether the copy is current.
    void NewVersion();

    void Pin() { ++PinCount; }
    // Never below 0.
    void Unpin() {
        if (PinCount > 0) --PinCount;
    }
    void SetNumber(int32_t number);
    // Resizes the data when `size` differs from `Size`.
    void SetSize(int32_t size);
    // `SetSize` for a caller that writes all `size` bytes at once (a unit image
    // being loaded, a page copied): bytes coming into use are not cleared
    // first, and when they outgrow the room, the bytes held are not copied.
    void SetSizeToFill(int32_t size) {
        if (size < 0) size = 0;
        if (size > Data.Room) TakeRoom(size);
        Size = size;
    }
    // Makes room for at least `capacity` bytes (new bytes zero); `Size` shrinks with it.
    void ResizeData(int32_t capacity);

    uint8_t* Bytes() { return Data.data(); }
    const uint8_t* Bytes() const { return Data.data(); }
    int32_t Capacity() const { return int32_t(Data.size()); }

    // True while the bytes lie in a slot of the owner's pool.
    bool InSlot() const { return Slotted; }

    // True while the buffer is linked in its owner's list of modified buffers
    // rather than its list of clean ones (buffered_file.h).
    bool InModifiedList() const { return ModifiedList; }

    TBufferedFile* const Owner;
    bool Modified = false;    // the data differs from the file

private:
    friend class TBufferedFile;
    // Beside `Modified`, to keep the object at one memory line.
    bool Slotted : 1 = false;  // the bytes lie in a slot of the owner's pool
    bool Pooled : 1 = false;   // the object lies in a slot of the owner's object pool
    bool ModifiedList : 1 = false;  // see `InModifiedList`
    bool Cached : 1 = false;        // made by its owner's cache and linked in one of its lists

public:
    uint16_t PinCount = 0;    // current users; a pinned buffer is never evicted
    int32_t Number = 0;       // 1-based unit number in the file
    uint64_t Version = 0;     // from the owner's clock; unique within the file
    // The allocated data; `Size` bytes are in use. `Size` shares its padding.
    [[no_unique_address]] TBufferData Data;
    int32_t Size = 0;
    // The owner's list of clean or of modified buffers, each in LRU order.
    TBuffer* Next = nullptr;   // toward the least recently used end
    TBuffer* Prior = nullptr;  // toward the most recently used end

private:
    // Gives the bytes back: the slot to the owner's pool, an own block freed.
    void ReleaseBytes();
    // The room a buffer that grows to `capacity` bytes takes.
    int32_t GrownRoom(int32_t capacity) const;
    // A block of its own of at least `capacity` bytes in place of the bytes
    // held, neither copied nor cleared: the caller writes what it uses.
    void TakeRoom(int32_t capacity);
    // Moves the buffer to its owner's list of modified buffers.
    void FileAsModified();
};

}  // namespace varnok4
