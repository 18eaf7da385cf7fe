// A page source in memory for the tree's tests: pages by number, one root and
// one free list per slot, pins counted. Every page written back (its last pin
// released while modified) goes through its image and is read again, so tree
// operations also exercise packing and unpacking.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "gen3/engine/btree/index_position.h"
#include "gen3/engine/formats/index_page_source.h"
#include "gen3/support/engine_errors.h"

namespace varnok3::testing {

class TMemoryPages : public TIndexPageSource {
public:
    explicit TMemoryPages(TPageKeyDescription key) : Key(key) {}

    bool GetPage(TDataCursor*, uint8_t, int32_t n, TPage*& page) override {
        auto found = Pages.find(n);
        if (n < 1 || found == Pages.end()) RaiseEngineError(VARNOK_INDEXCORRUPT, {.TableName = "memory"});
        page = found->second.get();
        page->Pin();
        ++Pinned;
        ++Reads;
        return true;
    }
    void ReleasePage(TPage* page) override {
        if (page == nullptr) return;
        page->Unpin();
        --Pinned;
        if (page->PinCount == 0 && page->Modified) {
            // Written and read back, as a flush and a later miss would.
            uint8_t image[IndexPageSize];
            if (!page->SaveData(image)) RaiseEngineError(VARNOK_INDEXCORRUPT, {.TableName = "memory"});
            const bool free = page->Free;
            if (!page->LoadData(image, free)) RaiseEngineError(VARNOK_INDEXCORRUPT, {.TableName = "memory"});
            page->Free = free;
        }
    }
    TPage* NewPage(TDataCursor*, uint8_t) override {
        if (FailNewPage) RaiseEngineError(VARNOK_TABLEFULL, {.TableName = "memory"});
        int32_t n = FreeHead;
        if (n != 0) {
            FreeHead = Pages[n]->NextPage;
        } else {
            n = NextPage++;
            Pages[n] = std::make_unique<TPage>();
        }
        TPage* page = Pages[n].get();
        page->Key = Key;
        page->Clear();
        page->PageNumber = uint32_t(n);
        page->Modified = true;
        page->Pin();
        ++Pinned;
        return page;
    }
    void FreePage(uint8_t, TPage* page) override {
        page->SetNextPage(FreeHead);
        page->Free = true;
        page->Modified = true;
        FreeHead = int32_t(page->PageNumber);
    }
    int32_t GetIndexRoot(uint8_t) override { return Root; }
    void SetIndexRoot(uint8_t, int32_t page) override { Root = page; }
    int32_t GetPageCount(uint8_t) override { return NextPage - 1; }
    std::string GetTableName() override { return "memory"; }
    std::string GetDatabaseName() override { return "test"; }

    TPage& Page(int32_t n) { return *Pages.at(n); }
    int32_t FreeCount() {
        int32_t count = 0;
        for (int32_t n = FreeHead; n != 0; n = Pages.at(n)->NextPage) ++count;
        return count;
    }

    TPageKeyDescription Key;
    std::map<int32_t, std::unique_ptr<TPage>> Pages;
    int32_t Root = 0;
    int32_t FreeHead = 0;
    int32_t NextPage = 1;
    int32_t Pinned = 0;  // pins not yet released
    int64_t Reads = 0;
    bool FailNewPage = false;  // every new page refused, as by a full file
};

}  // namespace varnok3::testing
