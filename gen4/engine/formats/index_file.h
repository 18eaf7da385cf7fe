// The index file of a table: its header, the 32 index definitions and the cache
// of its pages.
//
// A table keeps all of its indexes in one file (index_file_format.h gives the
// layout): slot 0 is the primary index, slots 1 to the secondary count the
// secondary indexes, slot 31 the full-text index. `TIndexFile` is the buffered
// file (buffered_file.h) of that format; its buffers are `TPage`s (index_page.h),
// which it clears with the key description of the index a page belongs to. The
// trees over the pages are the B-tree's; this file only hands out pages, keeps
// the roots and the free-page list, and owns the definitions.
//
// What only the owning table knows (its page size, its cipher, the fields of its
// data file, its cursors' log, a remote table's reply) it answers through
// `TIndexFileOwner`.
//
// Invariants:
// - The header's secondary count lies in 0..30; slots above it and below 31 are
//   unused, held as zeros and written as zeros.
// - Page n (1-based) lies at 25088 + (n - 1) x page size; the next page number is
//   the page count + 1.
// - Free pages form a list through their next-page links, headed at the header's
//   free-page field; a page leaves the file only through `Truncate`. Taking and
//   freeing pages is the cursor's (it knows the current index).
// - Every setter marks the header (or the descriptors) modified only when a
//   value changes; writing clears the mark.
// - A file that exists is never made anew: one too short for its header and
//   definitions, or whose header or definitions are unsound, is refused (8961).
//   Only a repair opens it (`OpenForRepair`), keeping what reads back; its
//   verify reports what was lost, and the repair's index rebuild writes the
//   file whole again.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gen4/engine/formats/index_descriptor_slots.h"
#include "gen4/engine/formats/index_file_format.h"
#include "gen4/engine/formats/index_page.h"
#include "gen4/engine/formats/table_file.h"
#include "gen4/engine/formats/table_file_owner.h"

namespace varnok4 {

struct TFieldDescriptor;

// What the index file asks of the table that owns it beyond what every table
// file asks (table_file_owner.h).
class TIndexFileOwner : public TTableFileOwner {
public:
    // The index page size from the data-file header.
    virtual int32_t GetIndexPageSize() = 0;
    // The data file's descriptor of a field number: 1..field count for stored
    // fields, -1 and -2 for the system fields; nullptr when there is none.
    virtual const TFieldDescriptor* FindFieldDescriptor(int16_t number) = 0;
};

class TIndexFile : public TTableFile {
public:
    explicit TIndexFile(TIndexFileOwner& table);
    ~TIndexFile() override;

    // --- TEngineFile and TBufferedFile slots ------------------------------------
    std::string GetTableName() override;
    // Opens and reads the header: a file shorter than its header and
    // descriptors raises 8961; version not 6 raises 12035 below 7, else 12036;
    // a signature digest neither the engine's nor the default's 12036; more than
    // 30 secondary indexes 8961. Then the descriptors are read and the cache reset.
    // A failed open leaves the file closed.
    void Open() override;
    // Opens, for a repair, a file that `Open` refused with 8961. What reads back
    // is kept: the header (unless the file is shorter than it), and each
    // definition whose bytes lie in the file; a secondary count beyond 30 is
    // taken from the definitions found. A lost primary or full-text definition
    // becomes the default one, a lost secondary definition is dropped. The
    // header is not read again while the file stays open. `VerifyAndRepair`
    // reports what was lost; nothing is written here. Version and signature
    // errors are raised as by `Open`.
    void OpenForRepair();
    // Clears the descriptors and closes.
    void Close() override;
    // A new file: header and descriptors zeroed, version 6, the engine's
    // signature digest, next page 1, header modified.
    void CreateFile() override;

    std::unique_ptr<TBuffer> NewBuffer() override;
    [[noreturn]] void RaiseBuffersCorrupt() override;
    void CheckFull() override;
    void IncBufferCount() override;
    int32_t GetMaxBufferCount() override;
    int32_t GetReadAheadLimit() override { return 1; }
    int32_t GetRecordSize() override;
    int32_t GetBufferSize() override;
    int64_t GetDataOffset() override { return IndexPagesOffset; }
    int32_t GetBufferCount() override { return Header.NextPage - 1; }
    // The page size this file's length and its header's page count agree on
    // (the pages fill the file exactly), 0 when they agree on none a table can
    // have. The page size is kept in the data file's header only.
    int32_t PageSizeOfFile();
    int32_t GetChangeCount() override { return Header.ChangeCount; }
    int32_t GetProbeDepth() override { return 2; }
    int32_t GetGrowStep() override { return 4; }
    int32_t GetReadAheadCount(TDataCursor* cursor, int32_t direction) override { return 1; }
    void ReadHeader() override;
    bool WriteHeader(bool force) override;
    void MarkHeaderModified() override;
    void ResetUnitCounts() override;
    // Raises 8961 at the first inconsistency of the header or a definition, and
    // for a page count beyond the pages the file holds.
    void VerifyHeader() override;
    // Logs every finding through the cursor and, unless `verifyOnly`, mends it;
    // true when nothing was wrong. Beyond the header and the definitions it
    // reports what `OpenForRepair` found lost, definitions stored beyond the
    // secondary count (which a repair takes back), and a page count beyond the
    // pages the file holds (which a repair lowers to them).
    bool VerifyAndRepair(TDataCursor* cursor, bool verifyOnly) override;

    // --- Definitions ---------------------------------------------------------------
    // The descriptor block at offset 512, deciphered after reading; slots
    // 0..secondary count and 31 are taken, the others cleared.
    void ReadIndexDescriptors();
    // Writes the block (from a zero-filled scratch copy, enciphered) when the
    // descriptors are modified or `force` is set; flushes when the session asks
    // for it.
    void WriteIndexDescriptors(bool force);
    // A file just made keeps its definitions in memory instead of writing the
    // block now: the first flush writes them, and so does anything that reads
    // the block back or a close that keeps the file. A scratch table nobody
    // reads back never spends the block's write.
    void HoldNewDescriptors();
    // Writes the definitions `HoldNewDescriptors` kept back, if any.
    void WriteHeldDescriptors();
    bool AreDescriptorsHeld() const { return DescriptorsHeld; }
    // Copies the definition of `slot` from `descriptor` (name cut to 60); offsets
    // 516 and 518 on are cleared; the slot's root becomes 0.
    void SetIndexDescriptor(int32_t slot, const TIndexDescriptor& descriptor);
    // Copies name, field numbers and per-field descending flags only.
    void SetTextIndexDescriptor(int32_t slot, const TIndexDescriptor& descriptor);
    // Errors: 9993 when a user-defined primary key exists already, 9487 for more
    // than 128 key fields, 12292 for a BLOB key field.
    void AddPrimaryIndex(const TIndexDescriptor& descriptor);
    // Errors in this order: 9487 (30 indexes or more than 128 key fields), 10010
    // (no name), 10022 (bad first character), 10027 (name in use), 12292 (BLOB key
    // field). Every error names the index.
    void AddSecondaryIndex(const TIndexDescriptor& descriptor);
    // With `remove` and a secondary slot: the slot goes and the later ones (slot 31
    // excluded) move down. Otherwise the index is emptied; a user-defined primary
    // key returns to the default one.
    void DeleteIndex(int32_t slot, bool remove);
    const TIndexDescriptor& GetIndexDescriptor(int32_t slot) const;
    // A secondary slot (1..count) whose name equals `name` without regard to case
    // (slot 0 for an empty name, whose index is the primary one).
    bool IndexExists(const std::string& name) const;
    bool HasNoPrimaryKey() const;

    // --- Header values ---------------------------------------------------------------
    int32_t GetIndexRoot(int32_t slot) const;
    void SetIndexRoot(int32_t slot, int32_t page);
    int32_t GetIndexDataRoot(int32_t slot) const;
    void SetIndexDataRoot(int32_t slot, int32_t page);
    // The free-page head, else the next page number.
    int32_t GetFreePage() const;
    void SetFreePage(int32_t page);
    int32_t GetIndexCount() const { return Header.IndexCount; }
    void SetIndexCount(int32_t count);
    const TIndexFileHeader& GetHeader() const { return Header; }
    bool IsHeaderModified() const { return Header.Modified; }
    bool AreDescriptorsModified() const { return DescriptorsModified; }

    // --- Remote tables ------------------------------------------------------------------
    // The header bytes, then one descriptor per slot 0..secondary count, then slot
    // 31's, from the table's reply in hand. A field of the wrong size raises
    // 15002, a count beyond 30 8961; nothing is taken then.
    void ReadRemoteHeader();

    // The page cipher: whole 8-byte blocks in place, when the table is encrypted.
    void EncipherImage(std::span<uint8_t> image);
    void DecipherImage(std::span<uint8_t> image);
    // The key description of index `slot` (all zero outside 0..31).
    TPageKeyInfo KeyInfoOf(int32_t slot) const;

    TIndexFileOwner& Owner;

private:
    void ResetHeader();
    // The header of a file made anew: version 6, the engine's signature
    // digest, next page 1; the definitions cleared.
    void ResetToNewHeader();
    // The whole pages the file holds on disk, whatever its header says.
    int32_t PagesInFile();
    // The descriptor block: its first `bytes` bytes read from the file (the
    // rest zero), deciphered.
    std::vector<uint8_t> ReadDescriptorBlock(int32_t bytes);
    // The definitions of `block` (the descriptor block as read, deciphered;
    // its first `readable` bytes came from the file) for the header's count:
    // slots 0..count and 31 are taken, the others cleared. Secondary
    // definitions stored beyond the count are kept aside (`Unlisted`). A count
    // beyond 30 is taken from the definitions found, and a definition not in
    // the file is lost (`Losses`): a lost secondary slot is dropped (the later
    // ones move down with their roots), a lost primary or full-text one
    // becomes the default.
    void TakeDescriptors(const std::vector<uint8_t>& block, int64_t readable);
    // 8961 unless the header's count, the table's page size and each index's
    // key size and field count lie in the ranges table creation gives them:
    // pages and key buffers are sized from them.
    void CheckHeaderSizes(bool withDescriptors);
    // Another program wrote the header; the descriptors are read at open only.
    void CheckReloadedHeader() override { CheckHeaderSizes(false); }
    // Raises `code` naming the table, the database and the index.
    [[noreturn]] void RaiseIndexError(uint16_t code, const std::string& indexName,
                                      const std::string& fieldName = {});
    // 12292 when a key field of the definition is a BLOB field.
    void CheckBlobKeyFields(const TIndexDescriptor& descriptor, const std::string& indexName);
    void Log(TDataCursor* cursor, const std::string& text);
    // The name messages give an index: "Primary" for slot 0.
    std::string DisplayName(int32_t slot) const;
    // Whether `number` may be a key field of `slot`, and its bytes in the key.
    // Slot 31 takes stored string and memo fields, or with `anyExisting` any field
    // the table has; the others take the system fields and stored non-BLOB fields.
    bool IsKeyField(int32_t slot, int16_t number, bool anyExisting, int32_t& length);

    // A finding of the open to report: its text, and the ending of the text
    // when a repair mends it.
    struct TOpenFinding {
        std::string Text;
        std::string Repaired;
    };

    // The finding of a definition the open could not read back.
    static TOpenFinding LostDefinition(const std::string& name, const std::string& repaired);

    TIndexFileHeader Header;
    TIndexDescriptorSlots Descriptors;
    bool DescriptorsModified = false;
    // The block on file is not yet written: see `HoldNewDescriptors`.
    bool DescriptorsHeld = false;
    // Secondary definitions found after the header's count, in slot order.
    std::vector<TIndexDescriptor> Unlisted;
    // Opened by `OpenForRepair`, and what it could not read back.
    bool Salvaged = false;
    std::vector<TOpenFinding> Losses;
};

}  // namespace varnok4
