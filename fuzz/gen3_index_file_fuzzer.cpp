// Fuzz target: a generation-3 index file read from outside. The first byte
// chooses the reading (bit 0: the table is encrypted; bit 1: the table's
// collation is language 9 instead of byte order); the rest is the file. It is
// opened, its header verified against a fixed set of fields, and every index
// whose descriptor fits its slot is walked: counted, marked into a bitmap,
// searched, and changed by one insert and one delete. Only success and engine
// errors are allowed; every walk must end and every page got must be released.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gen3/engine/btree/index_position.h"
#include "gen3/engine/files/file_registry.h"
#include "gen3/engine/formats/index_file.h"
#include "gen3/engine/formats/table_file_owner.h"
#include "gen3/support/engine_exception.h"
#include "gen3/support/records_bitmap.h"
#include "gen3/engine/formats/data_file_fixture.h"
#include "gen3/engine/formats/fake_table_owner.h"

using namespace varnok3;
using varnok3::testing::Field;

namespace {

const char* const FileName = "\\Memory\\fuzz.IDX";

// A string, an integer, a float, a memo and a BCD field.
const std::vector<TFieldDescriptor>& Fields() {
    static const std::vector<TFieldDescriptor> fields = {
        Field(1, "F1", ftString, 20, 9), Field(2, "F2", ftInteger, 0, 31), Field(3, "F3", ftFloat, 0, 36),
        Field(4, "F4", ftBlob, 0, 45, 22), Field(5, "F5", ftBCD, 4, 54)};
    return fields;
}

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "gen3 index file finding: %s\n", what);
    std::abort();
}

// Walks one index; engine errors end the walk.
void WalkIndex(TIndexFile& file, uint8_t slot, uint16_t language) {
    TIndexPosition position;
    try {
        position.SelectIndex(&file, DescribeIndex(slot, file.GetIndexDescriptor(slot), Fields()), language, 0);
        TKeyBuffer low{}, high{}, key{};
        position.LowestKey(low.data());
        position.HighestKey(high.data());
        bool restart = false;
        const int32_t count = position.CountKeysInRange(low.data(), high.data(), restart);
        TRecordsBitmap bitmap;
        bitmap.SetSize(1000);
        position.MarkKeyRangeInBitmap(low.data(), high.data(), restart, bitmap);
        (void)count;
        key = low;
        position.IncrementKey(key.data(), position.Index.KeySize);
        position.SearchKey(key.data());
        if (!position.UniqueKeyExists(key.data())) {
            position.InsertKey(key.data(), 1);
            position.DeleteKey(key.data());
        }
    } catch (const EVARNOKEngineError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (FileList() == nullptr) CreateFileList();
    varnok3::testing::TFakeTableOwner owner;
    owner.Encrypted = (data[0] & 1) != 0;
    const uint16_t language = (data[0] & 2) != 0 ? 9 : 0;
    {
        TFileHandler writer;
        writer.SetInMemory(true);
        writer.SetFileName(FileName);
        writer.CreateFile();
        if (size > 1) writer.Write(data + 1, int32_t(size - 1));
        writer.Close();
    }
    {
        TIndexFile file(owner);
        file.SetInMemory(true);
        file.SetFileName(FileName);
        try {
            file.Open();
            file.VerifyHeader(Fields());
            for (uint8_t slot = 0; slot <= file.GetIndexCount() && slot <= HighestSecondarySlot; ++slot) {
                WalkIndex(file, slot, language);
            }
            WalkIndex(file, DeletedIndexSlot, language);
            WalkIndex(file, TextIndexSlot, language);
            // A header may claim up to 2e9 pages; writing the page after them
            // would grow a memory file that far, so only files near their claim
            // are written back.
            if (int64_t(file.GetPageFileCount()) * IndexPageSize <= int64_t(size) + 64 * IndexPageSize) {
                file.FlushPages(false);
            }
        } catch (const EVARNOKEngineError&) {
        }
        if (file.PinnedPageCount() != 0) Finding("a page got was not released");
        try {
            file.Close();
        } catch (const EVARNOKEngineError&) {
        }
    }
    FileList()->DeleteFile(FileName, true);
    return 0;
}
