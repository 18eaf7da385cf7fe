#include "gen4/engine/btree/btree_pages.h"

#include <cstdlib>

#include "gen4/engine/btree/btree.h"
#include "gen4/engine/formats/index_file.h"
#include "gen4/engine/formats/index_page.h"

namespace varnok4 {

TIndexPages::TIndexPages(TIndexFile& file, TDataCursor* cursor) : File(file), Cursor(cursor) {}

int32_t TIndexPages::GetRootPage() const { return File.GetIndexRoot(Slot); }

void TIndexPages::SetRootPage(int32_t page) { File.SetIndexRoot(Slot, page); }

int32_t TIndexPages::GetPageCount() const { return File.GetHeader().NextPage - 1; }

int32_t TIndexPages::GetFreeIndexPage() const { return File.GetFreePage(); }

void TIndexPages::SetFreeIndexPage(int32_t page) { File.SetFreePage(page); }

void TIndexPages::RaiseCorrupt() {
    File.RaiseBuffersCorrupt();
    std::abort();  // not reached: the file raises
}

bool TIndexPages::ReadIndexPage(int32_t number, TPage*& page) {
    page = nullptr;
    if (number < 1 || number > GetPageCount()) RaiseCorrupt();
    TBuffer* buffer = nullptr;
    if (!File.GetBuffer(Cursor, Slot, number, false, TBufferedFile::NoDirection, buffer)) {
        ++Generation;
        return false;
    }
    // A page's entries are laid out by the key description of the index it was
    // read or made for. A sound file gives every page that holds keys to one
    // index at a time (a freed page keeps no keys and may be read by any), so
    // keys cached for another index mean a link of this one points into a
    // foreign tree (a damaged root or branch): stepping through them by this
    // index's key size would read past them. Full-text parameter pages hold no
    // entries at all and belong to the full-text index only.
    auto* cached = static_cast<TPage*>(buffer);
    const bool foreign = cached->GetKeyCount() > 0 && (cached->GetPageType() == ptTextParams
                                                           ? Slot != TextIndexSlot
                                                           : cached->GetIndexNumber() != Slot);
    if (foreign || (cached->IsUnchecked() && !LoadedPageSound(*cached))) {
        File.ReleaseBuffer(buffer);
        RaiseCorrupt();
    }
    // A leaf's record numbers are left to a reader that knows the record slots.
    if (RecordOwner != nullptr || !cached->IsLeaf()) cached->MarkChecked();
    page = cached;
    return true;
}

bool TIndexPages::LoadedPageSound(const TPage& page) {
    // The full-text index keeps its own kinds of pages; a page without keys
    // offers nothing to follow.
    if (Slot == TextIndexSlot || page.GetKeyCount() == 0) return true;
    const TReferenceRange& references = page.LoadedReferences();
    if (references.Lowest < 1) return false;
    if (page.IsBranch()) return references.Highest <= GetPageCount();
    if (!page.IsLeaf()) return false;
    return RecordOwner == nullptr || references.Highest <= RecordOwner->GetPhysicalRecordCount();
}

void TIndexPages::ReleasePage(TPage* page) { File.ReleaseBuffer(page); }

void TIndexPages::ReleasePage(TPage* page, uint64_t generation) {
    if (generation == Generation) File.ReleaseBuffer(page);
}

bool TIndexPages::AllocIndexPage(TPage*& page) {
    page = nullptr;
    const int32_t number = GetFreeIndexPage();
    const int32_t count = GetPageCount();
    // The head of the free list, or the page after the last one, which the cache
    // appends cleared and counts in the header.
    const bool fromList = number != count + 1;
    if (fromList && (number < 1 || number > count)) RaiseCorrupt();
    TBuffer* buffer = nullptr;
    if (!File.GetBuffer(Cursor, Slot, number, false, TBufferedFile::NoDirection, buffer)) {
        ++Generation;
        return false;
    }
    TPinnedPage taken(*this, static_cast<TPage*>(buffer));
    const int32_t next = fromList ? taken->GetNextPage() : 0;
    // A freed page keeps no keys: one that holds keys is still in a tree, and
    // the list reached it by a damaged link or ran in a circle.
    if (next < 0 || next > count || (fromList && (next == number || taken->GetKeyCount() > 0))) RaiseCorrupt();
    SetFreeIndexPage(next);
    taken->Clear(Slot);
    taken->MarkModified();
    page = taken.Detach();
    return true;
}

void TIndexPages::FreeIndexPage(TPage* page) {
    page->SetKeyCount(0);
    page->ComputePackedSize();
    // An empty list has head 0: `GetFreeIndexPage` would answer the next page.
    page->SetNextPage(File.GetHeader().FreePage);
    page->MarkModified();
    SetFreeIndexPage(page->Number);
}

std::unique_ptr<TPage> TIndexPages::NewPageBuffer() {
    auto page = std::make_unique<TPage>(&File);
    page->Clear(Slot);
    return page;
}

void TPinnedPage::Release() {
    if (Page) Pages.ReleasePage(Page, Generation);
    Page = nullptr;
}

}  // namespace varnok4
