// The index file ".IDX" of a generation-3 table: its header with the 33 index
// descriptors, the definitions of indexes, and the page caches of the slots.
//
// The in-memory header is the file image and the authority while the file is
// open: only `WriteHeader` writes it, raising the change counter, and
// `HeaderChanged` replaces it when another program changed the file. Temporary
// secondary indexes live in the header in memory only (their 120 bytes are
// zeroed in every image written) and keep their pages in a temporary ".IDX"
// file of their own, made exclusively in the session's private folder.
//
// Pages are cached per slot: a list sorted by page number, a hash table by
// number over the same pages and a recency chain; a lookup tries the two most
// recently used pages first, then the table. A slot keeps about
// `MaxIndexBufferSize` / 8192 pages and grows by 4 only while every page is
// pinned or modified; modified pages are written in page order, each run of
// consecutive numbers in one write, and never inside a transaction.
//
// Values read from the file are bounded before use: the highest slot (at most
// 32), the next page number, every page number reached through a link (the
// root, free lists, a page's links) against the pages the file holds, and every
// page image (index_page.h). A bad value raises 8961 (header) or 8965 (pages)
// instead of reading or writing out of bounds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gen3/engine/files/file_registry.h"
#include "gen3/engine/formats/data_file_format.h"
#include "gen3/engine/formats/index_file_format.h"
#include "gen3/engine/formats/index_page.h"
#include "gen3/engine/formats/index_page_source.h"
#include "gen3/engine/formats/number_table.h"
#include "gen3/engine/formats/table_file_owner.h"

namespace varnok3 {

class TIndexFile : public TFileHandler, public TIndexPageSource {
public:
    explicit TIndexFile(TTableFileOwner& owner);
    ~TIndexFile() override;

    // ---- Life cycle ------------------------------------------------------------
    // Opens and reads the header: 12035 for another version, 8961 for a highest
    // slot above 32 or a next page below 1. Nothing when open.
    void Open() override;
    // Drops the temporary indexes and every cached page (unwritten ones too:
    // the table flushes first).
    void Close() override;
    // A new file; the header in memory: version 5, next page 1, "Sys Deleted"
    // and "Sys Text", modified (written by the next `WriteHeader`).
    void CreateFile() override;

    // ---- Header ----------------------------------------------------------------
    void ReadHeader();
    // Writes when forced or modified: change counter + 1, temporary slots left
    // out. True when written.
    bool WriteHeader(bool force);
    // True (and the header replaced) when the file's change counter differs.
    bool HeaderChanged();
    void MarkHeaderModified();
    // The image to write: temporary slots zeroed, the highest slot lowered.
    void GetHeaderImage(uint8_t* image) const;
    bool IsHeaderModified() const { return Header[HdrModifiedOffset] != 0; }
    const uint8_t* HeaderData() const { return Header.data(); }

    int32_t GetRecordCount() const;
    // Remote tables: the server's 4096-byte header, and its record count.
    void ReadRemoteHeader(const uint8_t* header);
    void ReadRemoteRecordCount(int32_t count);
    void IncRecordCount();
    void DecRecordCount();
    int32_t GetChangeCount() const;
    int32_t GetPageFileCount() const;
    uint8_t GetIndexCount() const { return Header[HdrHighestSlotOffset]; }
    void SetIndexCount(uint8_t highest);
    bool HasNoPrimaryKey() const { return Header[HdrNoPrimaryOffset] != 0; }
    void SetNoPrimaryKey(bool none);

    int32_t GetIndexRoot(uint8_t slot) override;
    void SetIndexRoot(uint8_t slot, int32_t page) override;
    int32_t GetIndexDataRoot(uint8_t slot) const;
    void SetIndexDataRoot(uint8_t slot, int32_t page);
    // The slot's first free page, else its next page.
    int32_t GetFreePage(uint8_t slot) const;
    void SetFreePage(uint8_t slot, int32_t page);
    // The temporary file's next page for a temporary slot, else the header's.
    int32_t GetNextPage(uint8_t slot) const;
    void SetNextPage(uint8_t slot, int32_t page);
    bool IsTemporarySlot(uint8_t slot) const;

    void CheckVersion() const;
    // Checks every slot's definition against the data file's fields (8961).
    void VerifyHeader(const std::vector<TFieldDescriptor>& fields) const;
    bool IsValidPage(int32_t n) const;

    // ---- Index definitions -----------------------------------------------------
    TIndexDescriptor GetIndexDescriptor(uint8_t slot) const;
    void GetIndexFieldNumbers(uint8_t slot, int16_t numbers[MaxKeyFields]) const;
    void AddPrimaryIndex(const TIndexDescriptor& descriptor, const std::vector<TFieldDescriptor>& fields);
    void AddSecondaryIndex(const TIndexDescriptor& descriptor, const std::vector<TFieldDescriptor>& fields);
    void DeleteIndex(uint8_t slot, bool remove);
    void SetIndexDescriptor(uint8_t slot, const TIndexDescriptor& descriptor);
    void SetTextIndexDescriptor(uint8_t slot, const TIndexDescriptor& descriptor);
    // Clears a descriptor image but its free-page head and parameter page.
    static void ClearIndexDescriptor(uint8_t* descriptor);
    void RemoveTemporaryIndexes();
    // The temporary file (null until a temporary index needs it).
    TFileHandler* TemporaryFile() const { return TempFile.get(); }

    // ---- Pages -------------------------------------------------------------------
    // The page source of the tree: page n (1 .. page count) of the slot, pinned.
    bool GetPage(TDataCursor* cursor, uint8_t slot, int32_t n, TPage*& page) override;
    void ReleasePage(TPage* page) override;
    TPage* NewPage(TDataCursor* cursor, uint8_t slot) override;
    void FreePage(uint8_t slot, TPage* page) override;
    int32_t GetPageCount(uint8_t slot) override { return GetNextPage(slot) - 1; }
    std::string GetTableName() override { return Owner.TableName(); }
    std::string GetDatabaseName() override { return Owner.DatabaseName(); }

    // The root (parameter) page of the slot. False with no page and changed set
    // when the table changed first; false and not changed for an empty index.
    bool GetRootPage(TDataCursor* cursor, uint8_t slot, TPage*& page, bool& changed);
    bool GetDataRootPage(TDataCursor* cursor, uint8_t slot, TPage*& page, bool& changed);
    // Writes the modified, unpinned pages of the temporary (or the persistent)
    // slots; true when it wrote.
    bool FlushPages(bool temporary);
    void FreePages(bool temporary);
    void TrimPages();
    bool EvictOne(uint8_t slot);
    // The page description of a slot (8965 for a key size the slot cannot have).
    TPageKeyDescription SlotKey(uint8_t slot) const;
    // Cached pages of a slot (for tests and diagnostics).
    int32_t CachedPageCount(uint8_t slot) const { return int32_t(Caches[slot].List.size()); }
    // Pins held on cached pages of every slot: 0 whenever no walk is under way.
    int32_t PinnedPageCount() const;

    // ---- Locks -------------------------------------------------------------------
    bool WriteLock();
    bool WriteUnlock();
    bool ReadLock(int32_t& slot);
    bool ReadUnlock(int32_t slot);

private:
    struct TSlotCache {
        std::vector<std::unique_ptr<TPage>> List;  // sorted by page number
        TNumberTable<TPage> ByNumber;              // the listed pages, for look-ups
        TPage* MostRecent = nullptr;
        TPage* LeastRecent = nullptr;
        size_t Capacity = 0;
    };
    [[noreturn]] void Raise(uint16_t code, const std::string& index = {}, const std::string& field = {}) const;
    uint8_t* Descriptor(uint8_t slot) { return Header.data() + DescriptorOffset(slot); }
    const uint8_t* Descriptor(uint8_t slot) const { return Header.data() + DescriptorOffset(slot); }
    void SetHeaderModified() { Header[HdrModifiedOffset] = 1; }
    void SetDescriptorInt(uint8_t slot, int32_t offset, int32_t value);
    size_t BaseCapacity() const;
    bool SlotSelected(uint8_t slot, bool temporary) const;

    // The page with number n of the slot, appending when n is the next page.
    bool GetPageImpl(TDataCursor* cursor, uint8_t slot, int32_t n, bool newPage, TPage*& out);
    // Index in the slot's list of page n, or where it would go (found false).
    size_t FindPage(uint8_t slot, int32_t n, bool& found) const;
    TPage* ProbeRecent(uint8_t slot, int32_t n) const;
    TPage* FindVictim(uint8_t slot) const;
    TPage* AcquirePageObject(uint8_t slot, int32_t n, size_t index);
    TPage* ReusePage(uint8_t slot, int32_t n, size_t index);
    TPage* NewPageObject(uint8_t slot, int32_t n, size_t index);
    TPage* ReadPage(uint8_t slot, int32_t n, size_t index, bool newPage);
    void LinkMostRecent(uint8_t slot, TPage* page);
    void UnlinkPage(uint8_t slot, TPage* page);
    void MoveToMostRecent(uint8_t slot, TPage* page);
    // Takes the page out of its list; its object goes to the pool.
    void DropPage(uint8_t slot, TPage* page);
    // Empties the slot's cache, written or not.
    void FreePagesOfSlot(uint8_t slot);
    // Writes one run of consecutive pages.
    void WriteRun(bool temporary, const std::vector<TPage*>& run);

    TTableFileOwner& Owner;
    std::vector<uint8_t> Header = std::vector<uint8_t>(IndexHeaderSize, 0);
    std::vector<uint8_t> ReadArea = std::vector<uint8_t>(IndexPageSize, 0);
    std::vector<uint8_t> WriteArea;
    TSlotCache Caches[IndexSlotCount];
    std::vector<std::unique_ptr<TPage>> Pool;  // at most 4 spare page objects
    std::unique_ptr<TFileHandler> TempFile;
    int32_t TempNextPage = 1;
};

}  // namespace varnok3
