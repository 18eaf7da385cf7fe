// The buffer cache of a table file.
//
// Every file of a local table is read and written in fixed-size numbered units:
// records of the data file, pages of the index file, blocks of the BLOB file. A
// `TBufferedFile` keeps a write-back cache of them as `TBuffer` objects, one
// cache per open table file and process, shared by every cursor of the table.
// The three file kinds supply their layout through the abstract operations
// below; this class owns the cache mechanics.
//
// Finding a unit costs a probe of the few most recently used buffers, then a
// search of `Buffers`, a small B+-tree of the buffers ordered by number
// (buffer_index.h). Its nodes hold 32 numbers side by side, so a search touches
// two memory lines per level and two levels serve a default cache; adding and
// removing a buffer shift entries within one node and never the whole list, at
// log n cost however large the cache is, and a search for a neighbour of the
// last number of its kind starts at that number's leaf. A cache of a few
// thousand buffers or more also finds them through a direct table of blocks
// by number in front of the tree, so that a hit in a cache of millions costs
// about what it costs in a small one, and while those blocks hold every buffer
// the tree is let go, so that a scan passing through the cache adds and
// removes a buffer by a store in its block. The leaves keep the
// numbers in order, which is the order a flush writes in, and nothing is
// hashed. A miss reads the unit, and with read-ahead its neighbours toward the
// cursor's direction, in one transfer; a buffer about to take bytes just read
// is not cleared first. A reader that knows the scattered units it reads next
// (the records of a key range, in physical order) has the cache bring them in
// a span at a time (`CacheListedUnits`), only while the cache has room for
// them, so that reading ahead never replaces what was read a moment ago.
//
// A shared file of records small enough for the cache budget to hold whole
// keeps, beside its buffers, span blocks: a search's miss there reads the
// page-sized span of units around its own (`SpanBytes`) once into one block,
// and a later miss in that span copies its unit from the block instead of
// reading it. The span's other units take no buffer until they are asked
// for. A block is only the file's bytes as a read would find them: it is
// looked at only by a miss, after the miss has confirmed the table, so a
// change by another program is found first and drops the blocks with the
// buffers; a write of this file forgets the blocks it overlaps before it
// writes. The blocks are charged against the cache budget and made only in
// room the buffers do not use; a buffer needing that room drops a block. No
// block is made until the misses since the cache was dropped show that they
// meet each span of the file several times: a file larger than the budget, or
// one that many sessions each miss a few times per span, is read unit by
// unit as before.
//
// The bytes of the buffers the cache makes come from slabs (`TBufferSlabs`),
// and a buffer object is one memory line: a large cache of small records holds
// as many records as its budget counts and touches few lines per record.
//
// Buffers are replaced least recently used first; a modified or pinned buffer
// is never replaced. The buffers lie in two lists, each in least-recently-used
// order: the clean ones, from which a replacement is taken, and the modified
// ones. A miss then finds its victim at the clean list's old end however many
// changes the cache holds, where one list for all would be walked past every
// change (inside a transaction, on every miss). A buffer joins the modified
// list the moment its data changes (`TBuffer::MarkModified`), pinned or not,
// and leaves it when a flush has written it; the written buffers join the
// recent end of the clean list in the order they had among the modified ones.
// A buffer made clean otherwise (cleared for reuse) leaves it when it is next
// released or used.
//
// Modified buffers are written back only when the owner flushes or when the
// cache must make room, in ascending number order with each run of consecutive
// units in one write (a run of more than `MaxWriteBytes` in pieces of that).
// Inside a commit, the journal is handed a flush's runs and the bytes about to
// be written before the first write, and saves the old bytes they change in
// one batch (a flush of one run leaves that to its write). A flush looks at the
// modified list alone, so a save costs what it writes, not the cache's size.
// Inside a transaction nothing is written to make room: the cache grows by the
// file kind's step instead, so that a rollback can still drop every change, and
// it grows as well rather than let the units of one read-ahead window replace
// one another (a transaction larger than the cache would otherwise keep a grow
// step of each window and read it again and again).
//
// Read directions are hints, never behaviour: no result, lock, file byte or
// count depends on them. A search (Find, Locate by index, SeekNearest,
// SetToRecNo, SetToBookmark, SetToCursor) reads the record it lands on alone,
// without read-ahead, because a lookup seldom goes on to its neighbours; the
// first move from there in the same direction reads with that direction and
// so starts the read-ahead window, which a search followed by a walk still
// gets.
//
// What only the owning table knows (is it in a transaction, did another program
// change it, its session's settings, its names) it answers through
// `TBufferedFileOwner`.
//
// Invariants (checked whole by `CacheIsConsistent`; each insertion asserts its
// place in the test build):
// - Every cached buffer is in `Buffers` and in exactly one of the two lists,
//   the one its `InModifiedList` names. A modified buffer is always in the
//   modified list; a clean one may lie there until the cache next handles it
//   (above); a victim is always clean.
// - `Buffers` holds each buffer under its own number (no duplicates, numbers
//   at least 1), so walking it visits them in ascending order; it owns them.
// - Unit n lies at `GetDataOffset` + (n - 1) x `GetRecordSize` in the file.
// - A buffer numbered past the file's units is one `SpareBuffers` held there:
//   clean, and read by nothing until its unit is added again.
// - `ReadLength` and `ReadPosition` are 0 except inside `ReadBuffers`, where they
//   describe the window being read; a flush never writes a unit in that window.
// - A span block holds the bytes the file holds for its units: every write of
//   the file forgets the blocks it overlaps, and every drop of the cache drops
//   them all. `SpansHeld` counts the blocks of `SpanBlocks`, and `SpanCharge`
//   is `SpanCost` for each.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gen4/engine/files/buffer.h"
#include "gen4/engine/files/buffer_index.h"
#include "gen4/engine/files/engine_file.h"

namespace varnok4 {

class TDataCursor;
class TSharedUnits;
struct TUnitImages;

// What the cache asks of the table that owns it.
class TBufferedFileOwner {
public:
    virtual ~TBufferedFileOwner() = default;

    // The table takes part in a transaction: the cache keeps every change.
    virtual bool InTransaction() = 0;
    // The table's files were written or truncated, or a header was marked
    // modified, since the table was opened.
    virtual bool TableChanged() = 0;
    virtual void SetTableChanged() = 0;
    // Session settings: cursors confirm the table before every operation; every
    // flush of table buffers reaches the disk.
    virtual bool StrictChangeDetection() = 0;
    virtual bool ForceBufferFlush() = 0;
    // Called on a cache miss: takes the table's read lock when none is held yet
    // and reloads the headers when another program changed the table. True when
    // the table changed; the caches were then dropped.
    virtual bool ConfirmTable(TDataCursor* cursor) = 0;
    // The stamp under which the process's readers share the unit images of
    // `file` (shared_units.h): the table's change counters as the read lock
    // the table holds now confirmed them. False for a table whose reads
    // others must not share or may not take: no read lock of its own, a
    // write lock or transaction, changes of its own not yet written.
    virtual bool SharedReadStamp(TBufferedFile& file, uint64_t& stamp) {
        (void)file;
        (void)stamp;
        return false;
    }
    virtual std::string GetTableName() = 0;
    virtual std::string GetDatabaseName() = 0;
};

// Frees what `AllocateBytes` gave.
struct TFreeBytes {
    void operator()(uint8_t* bytes) const;
};
using TAllocatedBytes = std::unique_ptr<uint8_t[], TFreeBytes>;
// `bytes` uncleared bytes, starting on a memory line. A block of a megabyte or
// more starts on a huge page and asks to be backed by huge pages, so that the
// first touch of a large cache's memory faults once per huge page, not once per
// page.
TAllocatedBytes AllocateBytes(size_t bytes);

// Fixed-size slots carved from a few large allocations (slabs), for the bytes
// and the objects of the buffers a cache makes: a cache of many small records
// allocates a slab now and then, not a block per record, and buffers made one
// after another lie side by side. Slabs start on a memory line. A slot given
// back is kept on a free list for the next buffer; the slabs are freed when no
// slot is in use and the owner resets the pool. A cache emptied whole keeps
// its slabs (`Recycle`), so that filling it again, as a result table is at
// every run of its statement, does not fault fresh memory in page by page. In
// the sanitizer build a slot not handed out is poisoned, so a buffer used after
// it was freed is caught.
class TBufferSlabs {
public:
    TBufferSlabs() = default;
    TBufferSlabs(const TBufferSlabs&) = delete;
    TBufferSlabs& operator=(const TBufferSlabs&) = delete;

    // Frees the slabs (no slot may be in use) and makes slots of `room` bytes,
    // at most `perSlab` to an allocation (the owner sizes it from its cache
    // size, up to `MaxSlabBytes`), from now on. The first slab holds
    // `FirstSlabBytes` at most and each next one twice its predecessor's
    // slots up to `perSlab`: a table opened for a statement that reads a few
    // units takes a few pages, not a large cache's huge page.
    void Reset(int32_t room, int32_t perSlab);
    // Takes every slot back at once (no slot may be in use) and keeps the
    // first slabs, up to `keepBytes`, to hand out again before allocating;
    // the rest are freed.
    void Recycle(size_t keepBytes);
    // A slot; its bytes are undefined.
    uint8_t* Take();
    void Give(uint8_t* slot);
    // Counts a slot back without keeping it for reuse: for a pool about to be
    // reset, where linking every slot would touch each one once more.
    void Forget(uint8_t* slot);

    int32_t Room() const { return SlotRoom; }
    static constexpr int32_t MaxSlabBytes = 2 << 20;
    static constexpr int32_t FirstSlabBytes = 16 << 10;
    int32_t InUse() const { return Used; }
    // Bytes the slabs hold, handed out or not.
    size_t HeldBytes() const;

private:
    struct TSlab {
        TAllocatedBytes Bytes;
        size_t Size = 0;
    };
    // Slots of the slab allocated after `Slabs`' last one.
    int32_t NextSlabSlots() const;

    std::vector<TSlab> Slabs;
    size_t Carved = 0;         // slabs handed out from: the rest wait, kept by `Recycle`
    uint8_t* Free = nullptr;   // slots given back, each holding the next one's address
    uint8_t* Fresh = nullptr;  // the last slab's slots never handed out: from here ...
    uint8_t* End = nullptr;    // ... to here
    int32_t SlotRoom = 0;
    int32_t PerSlab = 1;
    int32_t Used = 0;
};

class TBufferedFile : public TEngineFile {
public:
    // Read-ahead directions.
    static constexpr int32_t NoDirection = 0;
    static constexpr int32_t Forwards = 1;   // toward higher numbers
    static constexpr int32_t Backwards = 2;  // toward lower numbers

    explicit TBufferedFile(TBufferedFileOwner& table);
    // Closes the file (without writing) and frees the buffers and work areas.
    ~TBufferedFile() override;

    // Opens the file unless it is open already.
    void Open() override;
    // Forgets the span blocks the write overlaps (all from the position on for
    // a count of 0, which ends the file), then writes.
    void Write(const void* buffer, int32_t count) override;
    // Frees every buffer without writing, then closes.
    void Close() override;
    void CreateFile() override;

    // --- Layout of the file kind --------------------------------------------
    virtual std::unique_ptr<TBuffer> NewBuffer() = 0;
    // Raises the kind's "buffers corrupt" error.
    [[noreturn]] virtual void RaiseBuffersCorrupt() = 0;
    // Raises 9479 when one more unit would pass the engine's limits.
    virtual void CheckFull() = 0;
    // One more unit in the header, which is marked modified.
    virtual void IncBufferCount() = 0;
    // The cache size the engine's budget for this kind allows.
    virtual int32_t GetMaxBufferCount() = 0;
    virtual int32_t GetReadAheadLimit() = 0;
    // Bytes of one unit in the file, and of its data in a buffer.
    virtual int32_t GetRecordSize() = 0;
    virtual int32_t GetBufferSize() = 0;
    // Where unit 1 starts.
    virtual int64_t GetDataOffset() = 0;
    // Units in the file, including those appended in the cache only.
    virtual int32_t GetBufferCount() = 0;
    virtual int32_t GetChangeCount() = 0;
    // Recent buffers looked at before the binary search.
    virtual int32_t GetProbeDepth() = 0;
    // Buffers added to the cache when nothing can be replaced.
    virtual int32_t GetGrowStep() = 0;
    // Units worth reading from the asked one on in `direction`, at most
    // `ReadAheadLimit`.
    virtual int32_t GetReadAheadCount(TDataCursor* cursor, int32_t direction) = 0;
    // True for a kind whose units are records, which load alike whatever
    // buffer type is asked for: a search's miss may keep the span around its
    // unit in a block. An index page prepares for its own index, which only
    // the page asked for tells.
    virtual bool KeepsSpans() { return false; }
    // Sizes the cache to the budget and takes the read-ahead limit.
    virtual void ResetCache();
    virtual void ReadHeader() = 0;
    // Writes the header when forced or modified; true when it wrote.
    virtual bool WriteHeader(bool force) = 0;
    virtual void MarkHeaderModified() = 0;
    // Bytes of the header a header write puts at offset 0; none for a kind
    // without one.
    virtual int32_t HeaderWriteSize() const { return 0; }
    // Ends the file after its header and definitions and resets the kind's
    // header counts.
    void Truncate();
    // Resets the header counts as `Truncate` does but leaves the file its
    // length: for a private table nobody else reads, emptied again and again.
    // The units past the new counts stay on disk, but every unit is appended
    // in the cache before it is counted, so none of them is read again.
    void ForgetUnits();
    // The kind's header counts of an empty file (units, free lists, roots).
    virtual void ResetUnitCounts() {}
    virtual void VerifyHeader() = 0;
    // Checks, and unless `verifyOnly` mends, the file; true when nothing was wrong.
    virtual bool VerifyAndRepair(TDataCursor* cursor, bool verifyOnly) = 0;
    // Re-reads the header: true when its change counter moved.
    virtual bool HeaderChanged() = 0;

    // --- The cache ------------------------------------------------------------
    // Unit `number`, pinned, in `buffer`. Unit count + 1 is appended (cleared,
    // counted in the header, nothing read). False, with no buffer, when a miss
    // found the table changed by another program: the caches were dropped and the
    // caller starts its operation again. `readAhead` with a direction reads
    // following units in the same transfer.
    bool GetBuffer(TDataCursor* cursor, int32_t bufferType, int32_t number, bool readAhead,
                   int32_t direction, TBuffer*& buffer);
    // Unpins, and files a buffer whose data changed (or was written) in the
    // list that now fits it, as its most recent; nullptr is allowed.
    void ReleaseBuffer(TBuffer* buffer) {
        if (buffer == nullptr) return;
        buffer->Unpin();
        if (buffer->ModifiedList != buffer->Modified) Refile(buffer);
    }
    // Writes modified, unpinned buffers back; true when anything was written.
    // Outside `makingRoom` a modified buffer that is still pinned is corrupt.
    // Each run of consecutive units is one write of at most `MaxWriteBytes`
    // (or one unit).
    bool FlushBuffers(bool makingRoom);
    static constexpr int32_t MaxWriteBytes = 1 << 20;
    // Writes `count` unit images laid end to end (each the unit size, as a
    // flush lays them) after the last unit in one write, past the cache, and
    // counts them. Only a file opened exclusively, outside a transaction,
    // whose buffers at or past its end are none or the clean ones an emptied
    // file holds for its next units (dropped here) takes them: false, with
    // nothing done, for any other. A failed write raises with nothing counted.
    bool AppendUnits(const uint8_t* images, int32_t count);
    // Buffers the flushes of this file looked at, in all: what a save costs
    // beside its writes.
    int64_t FlushVisits() const { return FlushVisited; }
    // Reads of units the cache made from the file, in all.
    int64_t ReadTransfers() const { return ReadsMade; }
    // True when a buffer is modified or held (pinned): the cache then cannot
    // simply be kept when the file may have changed under it.
    bool AnyChangedOrHeld() const;
    // A buffer lies in the modified list: the next flush may write units.
    bool AnyModified() const { return Changed.MostRecent != nullptr; }
    // Units were written since the header last was: the header, whose change
    // counter tells other programs what changed, must follow them.
    bool UnitsWrittenSinceHeader() const { return UnitsWritten; }
    // The header last written already accounts for the units written since.
    void NoteUnitsCounted() { UnitsWritten = false; }
    // For `TBuffer::MarkModified`: a cached buffer whose data just changed
    // joins the modified list as its most recent.
    void FileAsModified(TBuffer* buffer) { Refile(buffer); }
    // Called before a writer changes `buffer`, pinned: while the table is in
    // a transaction and the buffer is clean, its unit image (the file's bytes,
    // which no write changes before the commit) is kept, so that the commit's
    // journal takes the old bytes from here rather than read them. Up to
    // `MaxOldImageBytes` are kept; units past that are read as before.
    void KeepOldImage(TBuffer* buffer);
    static constexpr size_t MaxOldImageBytes = 1 << 20;
    // The kept images cover [offset, offset + count): copied.
    bool ReadOldBytes(int64_t offset, void* buffer, int32_t count) override;
    // The file is about to be written, or the transaction ended: the kept
    // images are forgotten.
    void ForgetOldImages();
    // Frees every buffer without writing.
    void FreeBuffers();
    // Empties the cache without writing, for a file emptied whole that is
    // filled again at once (a statement's result at each run): every buffer
    // stays cached under its unit's number, unmodified and unpinned, past
    // the file's end now, where nothing reads it. The unit added under that
    // number takes its buffer again, readied as a new one, without making a
    // buffer or indexing one anew. Only for a file no other cursor or
    // program reads (a private table's): its unit count grows only by units
    // added here.
    void SpareBuffers();
    // Buffers held past the file's end for the units added next.
    int32_t SpareCount();
    // Evicts until the cache fits the budget, where buffers allow it.
    void TrimBuffers();
    // Header, definitions and every unit, as the header counts them.
    int64_t GetFileSize();

    // --- The file on disk -----------------------------------------------------
    // What the file's own size holds past the data offset: its whole units and
    // whether a partial unit follows them. The size is the operating system's
    // (the memory file's), never one computed from a header, so it bounds every
    // count a header gives before that count sizes a buffer or a loop. Units
    // appended in the cache and not yet written are not in it.
    struct TUnitsOnDisk {
        int64_t Whole = 0;
        bool PartialTail = false;
    };
    TUnitsOnDisk UnitsOnDisk();
    // Ends the file after `units` whole units (flushed when the table asks for
    // it): a partial unit at the end is cut off.
    void CutAfterUnits(int64_t units);
    // Search of `Buffers`: the cached buffer of `number`, or nullptr.
    TBuffer* FindBuffer(int32_t number) const { return Buffers.Find(number); }
    // Reads units `first` to `first + count - 1` into `into` (room for count
    // units of the record size) for a scan that looks at each unit once, and
    // makes no buffers of them: a scan over more units than the cache holds
    // would otherwise push every buffer out for units it never looks at
    // again. Answers the whole units read, fewer at the file's end (units
    // appended in the cache may not be written yet), or -1 when the table
    // changed and its caches were dropped, as a miss finds it. A cached unit
    // is newer than the file: the caller takes those from the cache
    // (`AnyCachedWithin`).
    int32_t ReadUnitsUncached(TDataCursor* cursor, int32_t first, int32_t count, uint8_t* into);
    bool AnyCachedWithin(int32_t low, int32_t high) const { return Buffers.AnyWithin(low, high); }
    // Caches the units of `numbers` (ascending) that are not cached yet, for a
    // reader that asks for them next in that order: the span from the first
    // to the last of them that fit `ListedSpanBytes` is read in one transfer
    // and only the listed units of it become buffers, so that records
    // scattered over a file cost one read per span, not one per record, and
    // the units between them take no buffer. Nothing is read, and nothing
    // replaced, unless the cache has room for every listed unit of the span
    // it lacks: reading ahead never pushes out what was read a moment ago. A
    // cached unit keeps its buffer untouched. Answers how many of `numbers`
    // the span took (each now cached), 0 when it read nothing for want of
    // room (or the first unit lies past the file's), or -1 when the table
    // changed and its caches were dropped, as a miss finds it.
    int32_t CacheListedUnits(TDataCursor* cursor, int32_t bufferType, const int32_t* numbers, int32_t count);
    static constexpr int32_t ListedSpanBytes = 64 << 10;
    // Buffers the cache can still make before it replaces any (the span
    // blocks give theirs back).
    int32_t Room() const { return std::max(Capacity - Buffers.Size(), 0); }
    // The span a block holds: a page of the OS cache, which a read of one
    // small unit copies from as well.
    static constexpr int32_t SpanBytes = 4096;
    // Span blocks held.
    int32_t SpanBlockCount() const { return SpansHeld; }
    // Forgets every span block.
    void DropSpans();
    // The least recently used buffer that is neither modified nor pinned, from
    // the old end of the clean list; a modified buffer met there moves to the
    // modified list.
    TBuffer* FindVictim();

    // The table's and the database's names for messages.
    std::string GetTableNameOf();
    std::string GetDatabaseName();

    // The cache size for a kind: a byte budget over (buffer size + the size of
    // one buffer object), or the count limit when the buffer size is 0; never
    // above the count limit, never below 1.
    static int32_t MaxBufferCountFor(int32_t bufferSize, int32_t objectSize, int32_t byteBudget,
                                     int32_t countLimit);

    // Buffers cached, and the cache size.
    int32_t BufferCount() const { return Buffers.Size(); }
    int32_t BufferCapacity() const { return Capacity; }
    // The cached buffer of a number, or nullptr; neither pins nor reorders.
    TBuffer* CachedBuffer(int32_t number) const { return Buffers.Find(number); }
    // Buffer numbers of the clean list, or of the modified one, from the most
    // to the least recently used.
    std::vector<int32_t> RecentNumbers(bool modifiedList = false) const;
    // What a flush would write now, for a commit's journal that saves the old
    // bytes of a commit's writes ahead of the first: sets `images.Ranges` to
    // the ranges [offset, end) of the modified units flushes write (ascending,
    // neighbours joined) and appends their images and units to `images`, as
    // far as `limit` image bytes go in all. The buffers stay modified.
    void ModifiedImages(TUnitImages& images, size_t limit);
    // The invariants above hold.
    bool CacheIsConsistent() const;

    // The next buffer version of this file (buffer.h): a clock that only moves
    // on, so a version is never handed out twice while the file object lives.
    uint64_t NextBufferVersion() { return ++VersionClock; }
    // The last version handed out: unchanged while no buffer of the file was
    // made, loaded or changed.
    uint64_t LastBufferVersion() const { return VersionClock; }

    // For a buffer being constructed: a slot of the pool for `size` bytes (left
    // as they are: the cache clears or loads the buffer at once), with
    // its `room`, while the cache makes that buffer; otherwise nullptr (the
    // buffer holds a block of its own).
    uint8_t* SlotForNewBuffer(int32_t size, int32_t& room);
    // A slot's buffer is gone.
    void GiveBackSlot(uint8_t* slot) { GiveBack(Slabs, slot); }
    // Slots handed out and not given back.
    int32_t SlotsInUse() const { return Slabs.InUse(); }

    // The object pool: while the cache makes a buffer (`AddNewBuffer`) on this
    // thread, `TBuffer::operator new` asks that file for a slot of `size`
    // bytes; nullptr sends it to the heap.
    static TBufferedFile* MakingOnThisThread() { return Making; }
    void* ObjectSlotFor(size_t size);
    // True for the object memory `ObjectSlotFor` handed out for the buffer
    // being made.
    bool IsPooledObject(const void* memory) const { return memory != nullptr && memory == PooledObject; }
    // A pooled object's buffer is gone.
    void GiveBackObject(void* memory) { GiveBack(Objects, static_cast<uint8_t*>(memory)); }
    // Buffer objects in the pool, handed out and not given back.
    int32_t ObjectsInUse() const { return Objects.InUse(); }

    TBufferedFileOwner* const Table;
    int32_t ReadAheadLimit = 1;  // `GetReadAheadLimit` as `ResetCache` took it

protected:
    // A list of buffers in LRU order, linked through `TBuffer::Next` and `Prior`.
    struct TChain {
        TBuffer* MostRecent = nullptr;   // head
        TBuffer* LeastRecent = nullptr;  // tail
    };

    std::string GetErrorDatabaseName() override;
    // Raises `code` with the table's and the database's names.
    [[noreturn]] void RaiseTableError(uint16_t code);

    // Reads `count` units from `number` on in `direction` (backwards: ending with
    // `number`) in one transfer, caches them and answers unit `number`'s buffer.
    void ReadBuffers(int32_t bufferType, int32_t number, int32_t count, int32_t direction,
                     TBuffer*& buffer);
    // The probe: unit `number` among the first `GetProbeDepth` recent buffers
    // of each list, or only the head of the clean one while `Buffers` holds
    // its buffers in direct blocks alone.
    TBuffer* FindRecent(int32_t number);
    // Links `buffer` at the recent end of the list its `Modified` calls for.
    void LinkAtHead(TBuffer* buffer);
    // Links `buffer` at the head of `chain` as it is marked.
    static void LinkAtHead(TChain& chain, TBuffer* buffer) {
        buffer->Prior = nullptr;
        buffer->Next = chain.MostRecent;
        if (chain.MostRecent != nullptr) {
            chain.MostRecent->Prior = buffer;
        } else {
            chain.LeastRecent = buffer;
        }
        chain.MostRecent = buffer;
    }
    // Makes `buffer` the most recent of the list its `Modified` calls for. The
    // head of either list is the one buffer without a prior, so a buffer used
    // again at once costs a look at its own line.
    void MoveToHead(TBuffer* buffer) {
        if (buffer->ModifiedList != buffer->Modified) {
            Refile(buffer);
        } else if (buffer->Prior != nullptr) {
            TChain& chain = ChainOf(buffer);
            Unlink(chain, buffer);
            LinkAtHead(chain, buffer);
        }
    }
    // Takes `buffer` out of `chain`, the list it is in.
    static void Unlink(TChain& chain, TBuffer* buffer) {
        if (buffer->Prior != nullptr) {
            buffer->Prior->Next = buffer->Next;
        } else {
            chain.MostRecent = buffer->Next;
        }
        if (buffer->Next != nullptr) {
            buffer->Next->Prior = buffer->Prior;
        } else {
            chain.LeastRecent = buffer->Prior;
        }
        buffer->Next = nullptr;
        buffer->Prior = nullptr;
    }
    // A new buffer for `number`, at the head of the chain and in `Buffers`:
    // cleared for `bufferType`, or, with `toLoad`, only readied for the
    // `LoadData` that follows at once (buffer.h).
    TBuffer* AddNewBuffer(int32_t bufferType, int32_t number, bool toLoad);
    // A buffer for `number`, which is not cached: a new one while the cache has
    // room, else a recycled one, else the cache grows.
    TBuffer* ObtainBuffer(int32_t bufferType, int32_t number, bool toLoad);
    // The buffer held past the end for unit `number` (`SpareBuffers`),
    // readied as the new unit's, or nullptr when none is.
    TBuffer* TakeHeldUnit(int32_t bufferType, int32_t number);
    // The buffer to replace: the victim, else, where the table allows writing,
    // the victim after a flush; nullptr when the cache must grow instead. In a
    // transaction a unit of the window being read is not replaced either.
    TBuffer* FindRoom();
    // Takes the buffer `FindRoom` gives and renumbers it; nullptr when there is
    // none.
    TBuffer* RecycleBuffer(int32_t bufferType, int32_t number, bool toLoad);
    // Frees one clean buffer; false when none can be freed.
    bool EvictBuffer();
    void ResizeReadBuffer(int32_t size);
    void ResizeWriteBuffer(int32_t size);

    // A work area and its capacity. Its bytes are never cleared: a read fills
    // what it uses, and a flush lays every unit image in it whole.
    struct TWorkArea {
        TAllocatedBytes Bytes;
        int32_t Room = 0;
        uint8_t* data() { return Bytes.get(); }
    };
    TWorkArea ReadBuffer;              // work area of `ReadBuffers`
    int32_t ReadLength = 0;            // the window being read: bytes ...
    int64_t ReadPosition = 0;          // ... and file offset
    TWorkArea WriteBuffer;             // work area of `FlushBuffers`
    TChain Clean;                      // buffers whose data the file holds
    TChain Changed;                    // modified buffers
    // Before `Buffers`, which they outlive: the cached buffers' bytes and
    // objects.
    TBufferSlabs Slabs;
    TBufferSlabs Objects;
    TBufferIndex Buffers;              // every cached buffer, by number
    int32_t Capacity = 0;              // the cache size
    // Buffers may be held past the file's end since `SpareBuffers`, each for
    // the unit that is added under its number.
    bool HoldsUnitsPastEnd = false;
    bool UnitsWritten = false;         // see `UnitsWrittenSinceHeader`; the header's writer clears it
    std::vector<TBuffer*> WriteList;   // buffers one flush writes

private:
    uint64_t VersionClock = 0;
    int64_t FlushVisited = 0;  // see `FlushVisits`
    int64_t ReadsMade = 0;     // see `ReadTransfers`
    // Set while `AddNewBuffer` constructs a buffer, which then takes a slot.
    bool MakingBuffer = false;
    // Set while `FreeBuffers` frees every buffer: the pools are reset after.
    bool FreeingAll = false;
    // The object slot handed out for the buffer being made, or nullptr.
    void* PooledObject = nullptr;
    // The file whose `AddNewBuffer` runs on this thread, or nullptr.
    static thread_local TBufferedFile* Making;
    // Drops every buffer; the pools keep up to the bytes given of their slabs.
    void ReleaseBuffers(size_t keepSlabBytes, size_t keepObjectBytes);
    void GiveBack(TBufferSlabs& pool, uint8_t* slot) {
        if (FreeingAll) {
            pool.Forget(slot);
        } else {
            pool.Give(slot);
        }
    }
    // The file offset of unit `number`.
    int64_t UnitOffset(int32_t number);
    // True while `ReadBuffers` reads a window that holds unit `number`.
    bool InReadWindow(int32_t number) const;
    // Span blocks, by span ((unit - 1) / `SpanUnits`): each holds the units
    // of its span that a read found whole on disk, `Units` of them from the
    // span's first (the span that ends the file may hold fewer); an empty
    // entry holds none.
    struct TSpanBlock {
        TAllocatedBytes Bytes;
        int32_t Units = 0;
    };
    std::vector<TSpanBlock> SpanBlocks;
    int32_t SpanUnits = 0;    // units of a span while any block is held, else 0
    int32_t SpansHeld = 0;    // blocks held
    int32_t SpanCharge = 0;   // buffers' worth of the budget the blocks take
    size_t SpanSweep = 0;     // where `DropOneSpan` looks first
    // Search misses since the cache was last emptied whole (`MakesSpan`).
    int32_t MissesSinceDrop = 0;
    static constexpr int64_t MissesPerSpan = 4;
    // Copies unit `number` (a search's miss, confirmed) into `into` from its
    // span's block, reading the span into a new block first when `MakesSpan`
    // allows one; false, with nothing copied, when no block holds it.
    bool ReadThroughSpan(int32_t number, uint8_t* into);
    // True when a miss of a unit may read its span into a new block of
    // `units` units: a shared disk file of records outside a transaction,
    // that the budget could hold whole as blocks, whose cache has room for
    // the block and has lived through a span's worth of misses, and
    // `MissesPerSpan` for each span of the file, since it was last dropped (a
    // cache another program's changes keep dropping would lose its blocks
    // before they are met again).
    bool MakesSpan(int32_t units);
    // Buffers' worth of the budget one block takes.
    int32_t SpanCost();
    // Forgets the block of span `span` (an index of `SpanBlocks`), if held.
    void ForgetSpan(size_t span);
    // Forgets one block held, if any, for a buffer that needs its room.
    void DropOneSpan();
    // The process's shared images of this file's units, with the stamp this
    // table reads them under now; nullptr when it may not use them.
    TSharedUnits* SharedUnitsFor(uint64_t& stamp);
    // The window being read in units, beside `ReadLength` and `ReadPosition`.
    int32_t ReadFirstUnit = 0;
    int32_t ReadUnits = 0;
    // Set while a read in a transaction keeps its window from replacing itself.
    bool KeepingWindow = false;
    // The images `KeepOldImage` kept: unit number and where its image starts
    // in `OldImageBytes`, sorted by number when `OldImagesSorted`.
    std::vector<std::pair<int32_t, size_t>> OldImages;
    std::vector<uint8_t> OldImageBytes;
    bool OldImagesSorted = true;
    // Takes `buffer` out of `Buffers` (corrupt when it is not there) and hands
    // it over; it stays in the LRU chain.
    std::unique_ptr<TBuffer> TakeOut(TBuffer* buffer);
    TChain& ChainOf(const TBuffer* buffer) { return buffer->ModifiedList ? Changed : Clean; }
    // Moves `buffer` to the head of the list its `Modified` calls for.
    void Refile(TBuffer* buffer);
    // Moves every buffer of the modified list that is clean again (written) to
    // the recent end of the clean list, keeping their order.
    void RefileWritten();
    // Readies `buffer` for `number`: cleared for `bufferType` or, with `toLoad`,
    // only prepared for the load that follows; renumbered.
    void Prepare(TBuffer* buffer, int32_t bufferType, int32_t number, bool toLoad);
};

}  // namespace varnok4
