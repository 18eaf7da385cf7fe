// Where the B-tree of an index gets its pages: the index file's page cache for a
// table, a map of pages for the tree's tests. The tree works on one index slot
// at a time and asks only for the operations below; every page it gets pinned
// it releases again, also when an error passes.
#pragma once

#include <cstdint>
#include <string>

namespace varnok3 {

class TDataCursor;  // the cursor that reads, passed through untouched
class TPage;

class TIndexPageSource {
public:
    virtual ~TIndexPageSource() = default;

    // Page n of the slot's index, pinned, in `page`. False with no page when the
    // table changed before the page could be read (the caller starts again). A
    // page number outside the file raises 8965.
    virtual bool GetPage(TDataCursor* cursor, uint8_t slot, int32_t n, TPage*& page) = 0;
    // Unpins a page got here; nil is allowed.
    virtual void ReleasePage(TPage* page) = 0;
    // An empty pinned page for the slot: its first free page, else a new one at
    // the end of the file (9479 beyond the file's limits).
    virtual TPage* NewPage(TDataCursor* cursor, uint8_t slot) = 0;
    // Puts the page on the slot's free list; it is written with no entries.
    virtual void FreePage(uint8_t slot, TPage* page) = 0;
    virtual int32_t GetIndexRoot(uint8_t slot) = 0;
    virtual void SetIndexRoot(uint8_t slot, int32_t page) = 0;
    // Pages the slot's file holds: no walk along links takes more steps.
    virtual int32_t GetPageCount(uint8_t slot) = 0;
    // Names for error contexts.
    virtual std::string GetTableName() = 0;
    virtual std::string GetDatabaseName() = 0;
};

}  // namespace varnok3
