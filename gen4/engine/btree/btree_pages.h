// The pages of one index as the B-tree walks see them.
//
// `TIndexPages` hands out the pages of the current index of a cursor from the
// table's index file and its cache: reading a page pinned, taking a page from the
// free list (or a new one at the end of the file) and giving one back, and the
// index's root. Every page number it is asked for is checked against the pages
// the file holds, so a damaged link or child reference is reported as a corrupt
// index (8965) instead of reading, or appending, a page that is not there.
//
// A page read from the file is checked once, when it first reaches a reader of
// the index that asked for it (a cached page costs one flag test): a key page
// of an index holds keys in the layout of that index only (a page cached for
// another index, or a full-text parameter page, is refused); a branch's child
// references name pages of the file, and a leaf's references name record slots
// of the data file. The page's entries were unpacked by the asking index's key
// size when it was loaded, bounded by the page; these checks keep the numbers
// in them within the files, so that no walk reads, or appends, a record or page
// that is not there. Any failure is a corrupt index (8965).
//
// A read the cache refuses because another program changed the table answers
// false: the cache has dropped its buffers, pinned ones included, and the walk
// that asked starts again from the root. Each refusal starts a new generation of
// pins; a pin of an earlier generation is gone with the buffer and is never
// released.
//
// `TPinnedPage` holds one pin for a scope, so that every page a walk pins is
// released also when the walk raises or starts again.
#pragma once

#include <cstdint>
#include <memory>

namespace varnok4 {

class TBTreeOwner;
class TDataCursor;
class TIndexFile;
class TPage;

class TIndexPages {
public:
    // `cursor` is passed to the cache, which asks it to confirm the table on a
    // miss; it may be nullptr.
    TIndexPages(TIndexFile& file, TDataCursor* cursor);
    TIndexPages(const TIndexPages&) = delete;
    TIndexPages& operator=(const TIndexPages&) = delete;

    // Answers the data file's record slots, against which the record numbers of
    // leaves are checked; without one they are not.
    void SetRecordOwner(TBTreeOwner* owner) { RecordOwner = owner; }
    // The index slot (0..31) whose pages are handed out.
    void SetIndexSlot(int32_t slot) { Slot = slot; }
    int32_t GetIndexSlot() const { return Slot; }

    int32_t GetRootPage() const;
    void SetRootPage(int32_t page);
    // Pages in the file, free ones included.
    int32_t GetPageCount() const;
    // The head of the free-page list, or the page after the last page when the
    // list is empty.
    int32_t GetFreeIndexPage() const;
    void SetFreeIndexPage(int32_t page);

    // Page `number`, pinned. A number outside 1..page count, or a page that fails
    // the checks above, raises 8965. False (and no page) when the table was
    // changed by another program.
    bool ReadIndexPage(int32_t number, TPage*& page);
    // nullptr is allowed.
    void ReleasePage(TPage* page);
    // Releases a pin taken in generation `generation`, unless the cache has
    // dropped its buffers since.
    void ReleasePage(TPage* page, uint64_t generation);
    // Goes up by one whenever a read is refused.
    uint64_t GetGeneration() const { return Generation; }
    // Takes the head of the free list, or a new page at the end of the file: its
    // next link becomes the list's head, and the page is cleared for the current
    // index (no entries, no links), marked modified and pinned. A listed page
    // that still holds keys is in use (the list is damaged): 8965. False as for
    // `ReadIndexPage`.
    bool AllocIndexPage(TPage*& page);
    // Empties the page and puts it at the head of the free list (its next link
    // is the old head); its type and prior link stay. The pin is the caller's.
    void FreeIndexPage(TPage* page);
    // A page buffer outside the cache, for copies of pages.
    std::unique_ptr<TPage> NewPageBuffer();

    TIndexFile& File;
    TDataCursor* const Cursor;

private:
    [[noreturn]] void RaiseCorrupt();
    // The checks of a page just read; false when it fails them.
    bool LoadedPageSound(const TPage& page);

    TBTreeOwner* RecordOwner = nullptr;
    int32_t Slot = 0;
    uint64_t Generation = 0;
};

// One pinned page, released when the holder goes.
class TPinnedPage {
public:
    explicit TPinnedPage(TIndexPages& pages, TPage* page = nullptr)
        : Pages(pages), Page(page), Generation(pages.GetGeneration()) {}
    ~TPinnedPage() { Release(); }
    TPinnedPage(const TPinnedPage&) = delete;
    TPinnedPage& operator=(const TPinnedPage&) = delete;

    // Releases the page held and holds `page` instead.
    void Reset(TPage* page = nullptr) {
        Release();
        Page = page;
        Generation = Pages.GetGeneration();
    }
    // Hands the pin over to the caller.
    TPage* Detach() {
        TPage* page = Page;
        Page = nullptr;
        return page;
    }
    TPage* Get() const { return Page; }
    TPage* operator->() const { return Page; }
    TPage& operator*() const { return *Page; }
    explicit operator bool() const { return Page != nullptr; }

private:
    void Release();

    TIndexPages& Pages;
    TPage* Page;
    uint64_t Generation;  // of the pin held
};

}  // namespace varnok4
