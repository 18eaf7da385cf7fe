#include "gen4/engine/files/buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "gen4/engine/files/buffered_file.h"

namespace varnok4 {

// One memory line: the cache budget counts the object with every buffer.
static_assert(sizeof(void*) != 8 || sizeof(TBuffer) <= 64, "a buffer object outgrew its memory line");

void* TBuffer::operator new(size_t size) {
    if (TBufferedFile* file = TBufferedFile::MakingOnThisThread()) {
        if (void* slot = file->ObjectSlotFor(size)) return slot;
    }
    return ::operator new(size);
}

void TBuffer::operator delete(TBuffer* buffer, std::destroying_delete_t) {
    TBufferedFile* const owner = buffer->Owner;
    const bool pooled = buffer->Pooled;
    buffer->~TBuffer();
    if (pooled) {
        owner->GiveBackObject(buffer);
    } else {
        ::operator delete(buffer);
    }
}

void TBuffer::operator delete(void* memory) {
    // Only while the cache makes the buffer can its memory be pooled.
    TBufferedFile* file = TBufferedFile::MakingOnThisThread();
    if (file != nullptr && file->IsPooledObject(memory)) {
        file->GiveBackObject(memory);
    } else {
        ::operator delete(memory);
    }
}

TBuffer::TBuffer(TBufferedFile* owner, bool sized) : Owner(owner), Pooled(owner->IsPooledObject(this)) {
    const int32_t size = std::max(owner->GetBufferSize(), 0);
    // A buffer the cache is making takes a slot of the file's pool. Its bytes
    // are left as they are: the cache clears the buffer or loads a unit into it
    // before anyone sees it.
    int32_t room = 0;
    if (uint8_t* slot = owner->SlotForNewBuffer(size, room)) {
        Data.Bytes = slot;
        Data.Room = room;
        Slotted = true;
        Size = size;
        return;
    }
    if (sized) SetSize(size);
}

TBuffer::~TBuffer() { ReleaseBytes(); }

void TBuffer::ReleaseBytes() {
    if (Slotted) {
        Owner->GiveBackSlot(Data.Bytes);
    } else {
        delete[] Data.Bytes;
    }
    Data.Bytes = nullptr;
    Data.Room = 0;
    Slotted = false;
}

void TBuffer::Assign(const TBuffer& other) {
    Modified = other.Modified;
    Number = other.Number;
    NewVersion();
    std::memcpy(Data.data(), other.Data.data(), size_t(std::min(Size, other.Size)));
    FileIfModified();
}

void TBuffer::FileAsModified() { Owner->FileAsModified(this); }

void TBuffer::PutData(const uint8_t* bytes) {
    // A reader may have widened the buffer past the unit (a result cursor's
    // calculated values follow the stored record); a writer's image holds
    // the unit alone, and only the unit is ever written.
    std::memcpy(Data.data(), bytes, size_t(std::min(Size, Owner->GetBufferSize())));
    MarkModified();
}

void TBuffer::GetData(uint8_t* bytes) const { std::memcpy(bytes, Data.data(), size_t(Size)); }

void TBuffer::Clear(int32_t) {
    if (Size > 0) std::memset(Data.data(), 0, size_t(Size));
    Modified = false;
    NewVersion();
}

void TBuffer::PrepareToLoad(int32_t) {
    // The load sets every byte, the modified flag and the version.
}

void TBuffer::LoadData(const uint8_t* image) {
    // A buffer made before its file's unit size changed takes the new size.
    SetSizeToFill(Owner->GetBufferSize());
    std::memcpy(Data.data(), image, size_t(Size));
    Modified = false;
    NewVersion();
}

void TBuffer::SaveData(uint8_t* image) {
    int32_t size = Owner->GetBufferSize();
    int32_t kept = std::min(size, Size);
    std::memcpy(image, Data.data(), size_t(kept));
    std::memset(image + kept, 0, size_t(size - kept));
    Modified = false;
}

bool TBuffer::SameBuffer(const TBuffer& other) const {
    return other.Size >= Size && std::memcmp(Data.data(), other.Data.data(), size_t(Size)) == 0;
}

bool TBuffer::SameData(const uint8_t* bytes) const {
    return std::memcmp(Data.data(), bytes, size_t(Size)) == 0;
}

void TBuffer::NewVersion() { Version = Owner->NextBufferVersion(); }

void TBuffer::SetNumber(int32_t number) {
    Number = number;
    NewVersion();
}

void TBuffer::SetSize(int32_t size) {
    if (size < 0) size = 0;
    if (size != Size || int32_t(Data.size()) < size) {
        ResizeData(size);
        Size = size;
    }
}

int32_t TBuffer::GrownRoom(int32_t capacity) const {
    // It grows by half at least, so a buffer that grows an entry at a time (an
    // index page taking keys) moves its bytes a few times, not at every key; a
    // buffer made without bytes takes its owner's unit size at least.
    const int32_t half = Data.Room / 2;
    int32_t room = Data.Room <= std::numeric_limits<int32_t>::max() - half ? std::max(capacity, Data.Room + half)
                                                                           : capacity;
    if (Data.Room == 0) room = std::max(room, Owner->GetBufferSize());
    return room;
}

void TBuffer::TakeRoom(int32_t capacity) {
    const int32_t room = GrownRoom(capacity);
    auto* block = new uint8_t[size_t(room)];
    ReleaseBytes();
    Data.Bytes = block;
    Data.Room = room;
}

void TBuffer::ResizeData(int32_t capacity) {
    capacity = std::max(capacity, 0);
    const int32_t kept = std::min(Size, capacity);
    if (capacity > Data.Room) {
        // Past the slot or block: a block of its own, the kept bytes copied.
        const int32_t room = GrownRoom(capacity);
        auto* block = new uint8_t[size_t(room)];
        if (kept > 0) std::memcpy(block, Data.Bytes, size_t(kept));
        ReleaseBytes();
        Data.Bytes = block;
        Data.Room = room;
    }
    // Bytes beyond the data in use read as zero once they come into use.
    if (capacity > kept) std::memset(Data.Bytes + kept, 0, size_t(capacity - kept));
    Size = kept;
}

}  // namespace varnok4
