// The tree over a real index file: keys built from record images, a small page
// cache that must evict and write back, and the file read again after closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "gen3/engine/btree/index_position.h"
#include "gen3/engine/formats/data_file_fixture.h"
#include "gen3/engine/formats/fake_table_owner.h"
#include "gen3/engine/formats/index_file.h"
#include "gen3/support/engine_errors.h"
#include "gen3/support/engine_exception.h"
#include "gen4/support/os_test_support.h"

namespace varnok3 {
namespace {

using testing::Field;
using testing::TFakeTableOwner;
using varnok4::testing::TempFolder;
using Key = std::vector<uint8_t>;

// NAME string[10] at 9, N integer at 21: records of 26 bytes.
struct Record {
    // Zero filling matters: bytes 9 and 21 are presence bytes, so a field that is not given stays
    // NULL. NAME takes 9 to 20 (presence, ten characters, terminator) and N takes 21 to 25.
    uint8_t Bytes[26] = {};
    Record(int32_t id, const char* name, const int32_t* n) {
        PutInt32(Bytes + 5, id);
        if (name != nullptr) {
            Bytes[9] = 1;
            // Copies at most ten characters, into bytes 10 to 19, so byte 20 stays zero and ends
            // even a name of full length.
            std::strncpy(reinterpret_cast<char*>(Bytes + 10), name, 10);
        }
        if (n != nullptr) {
            Bytes[21] = 1;
            std::memcpy(Bytes + 22, n, 4);
        }
    }
};

class IndexFileTree : public ::testing::Test {
public:
    void SetUp() override {
        CreateFileList();
        Owner.Private = Folder.Name("");
        Owner.Settings.MaxIndexBufferSize = 16384;  // two pages a slot: the cache must evict
    }
    void TearDown() override {
        // The file object goes before the file list that was created ahead of it. Left to the
        // fixture's destructor, it would outlive FreeFileList.
        File.reset();
        FreeFileList();
    }
    void Create(const TIndexDescriptor& index, bool primary) {
        File = std::make_unique<TIndexFile>(Owner);
        File->SetFileName(Folder.Name("t.IDX"));
        File->CreateFile();
        if (primary) {
            File->AddPrimaryIndex(index, Fields);
        } else {
            File->AddPrimaryIndex(TIndexDescriptor{}, Fields);  // a table without primary index
            File->AddSecondaryIndex(index, Fields);
        }
        Select(primary ? 0 : 1);
    }
    // Reads the descriptor back from the file, so after reopening it describes what was stored.
    // Position is given a raw pointer, so this must run again whenever File is replaced.
    void Select(uint8_t slot) {
        Position.SelectIndex(File.get(), DescribeIndex(slot, File->GetIndexDescriptor(slot), Fields), 0, 0);
    }
    // The buffer takes its size from the selected index, so Select must have run before.
    Key Build(const Record& r) {
        Key key(Position.Index.KeySize);
        Position.BuildKey(r.Bytes, key.data(), r.Bytes);
        return key;
    }

    TempFolder Folder;
    TFakeTableOwner Owner;
    std::vector<TFieldDescriptor> Fields{Field(1, "NAME", ftString, 10, 9), Field(2, "N", ftInteger, 0, 21)};
    std::unique_ptr<TIndexFile> File;
    TIndexPosition Position;
};

TIndexDescriptor ByN(bool descendingField, bool unique) {
    TIndexDescriptor d;
    d.Name = "ByN";
    d.FieldCount = 1;
    d.FieldNumbers[0] = 2;
    d.FieldDescending[0] = descendingField;
    d.Unique = unique;
    // One presence byte and four integer bytes make 5. A non-unique key appends the four-byte
    // record ID, which makes 9.
    d.KeySize = unique ? 5 : 9;
    return d;
}

TEST_F(IndexFileTree, DescendingFieldPutsHigherValuesAndThenNullFirst) {
    Create(ByN(true, false), false);
    const int32_t three = 3, five = 5;
    const Key k5 = Build(Record(1, "a", &five));
    const Key k3 = Build(Record(2, "a", &three));
    const Key null = Build(Record(3, "a", nullptr));
    EXPECT_LT(Position.CompareKeys(k5.data(), k3.data(), 9), 0);
    EXPECT_LT(Position.CompareKeys(k3.data(), null.data(), 9), 0);
    // Equal values of a non-unique index differ by their record IDs.
    const Key again = Build(Record(4, "b", &five));
    EXPECT_NE(again, k5);
    // Only the field part, bytes 0 to 4, is equal; the difference lies in the record ID in bytes 5
    // to 8.
    EXPECT_EQ(Key(again.begin(), again.begin() + 5), Key(k5.begin(), k5.begin() + 5));
    EXPECT_FALSE(Position.UniqueKeyExists(k5.data()));
}

TEST_F(IndexFileTree, UniqueIndexReportsAnEqualKey) {
    TIndexDescriptor byName;
    byName.FieldCount = 1;
    byName.FieldNumbers[0] = 1;
    byName.CaseInsensitive = true;
    byName.KeySize = 12;
    Create(byName, true);
    Position.InsertKey(Build(Record(1, "smith", nullptr)).data(), 1);
    const Key other = Build(Record(2, "SMITH", nullptr));  // the same key without case
    // The probe differs in case and in record ID, so a hit shows that neither counts in this key.
    ASSERT_TRUE(Position.UniqueKeyExists(other.data()));
    try {
        Position.RaiseKeyViolation();
        FAIL();
    } catch (const EVARNOKEngineError& e) {
        EXPECT_EQ(e.ErrorCode, VARNOK_KEYVIOL);
        EXPECT_EQ(GetErrorContextItem(ciTableName), "customer");
    }
}

TEST_F(IndexFileTree, RandomUpdatesSurviveEvictionAndReopening) {
    Create(ByN(false, false), false);
    std::map<Key, int32_t> reference;  // language 0 ascending: byte order is key order
    std::mt19937 random(3);
    for (int32_t step = 1; step <= 6000; ++step) {
        // Two of three steps insert on average, so about 2000 keys remain after 6000 steps. The
        // empty check comes first because the other branch takes a remainder by the size.
        if (reference.empty() || random() % 3 != 0) {
            // About 4000 inserts draw from 2000 values, -1000 to 999, so values repeat. The step
            // serves as record ID and keeps the keys distinct, so no reference entry is
            // overwritten.
            const int32_t n = int32_t(random() % 2000) - 1000;
            const Key key = Build(Record(step, "x", &n));
            Position.InsertKey(key.data(), step);
            reference[key] = step;
        } else {
            auto at = reference.begin();
            std::advance(at, random() % reference.size());
            // The tree must delete first: the key bytes belong to the map entry and are gone after
            // the erase.
            Position.DeleteKey(at->first.data());
            reference.erase(at);
        }
    }
    for (int slot = 0; slot < IndexSlotCount; ++slot) EXPECT_LE(File->CachedPageCount(uint8_t(slot)), 70);
    File->FlushPages(false);
    File->WriteHeader(true);
    File->Close();
    File = std::make_unique<TIndexFile>(Owner);
    File->SetFileName(Folder.Name("t.IDX"));
    File->Open();
    File->VerifyHeader(Fields);
    // Position still points at the destroyed file object until this call. Slot 1 is where Create
    // put the secondary index.
    Select(1);
    TKeyBuffer low{}, high{};
    Position.LowestKey(low.data());
    Position.HighestKey(high.data());
    bool restart = false;
    EXPECT_EQ(Position.CountKeysInRange(low.data(), high.data(), restart), int32_t(reference.size()));
    // Every key is found, and the range of the values 0..99 counts exactly.
    for (const auto& [key, record] : reference) ASSERT_TRUE(Position.SearchKey(key.data()));
    const int32_t zero = 0, hundred = 99;
    Key from = Build(Record(0, "", &zero));
    Key to = Build(Record(0, "", &hundred));
    // Bytes 0 to 4 hold the value and stay. Filling the record ID behind them with its lowest and
    // highest bytes makes the bounds take in every record with value 0 or 99.
    Position.FillKeyLow(from.data(), 5);
    Position.FillKeyHigh(to.data(), 5);
    // The same filled buffers bound the map: first is the first key not below from, last the first
    // key above to, so both ends are inclusive as in the tree's count.
    const auto first = reference.lower_bound(from);
    const auto last = reference.upper_bound(to);
    EXPECT_EQ(Position.CountKeysInRange(from.data(), to.data(), restart), int32_t(std::distance(first, last)));
}

}  // namespace
}  // namespace varnok3
