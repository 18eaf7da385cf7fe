// A table as the table files see it, with every answer set by the test and the
// callbacks counted.
#pragma once

#include <functional>
#include <string>

#include "gen3/engine/formats/table_file_owner.h"

namespace varnok3::testing {

class TFakeTableOwner : public TTableFileOwner {
public:
    bool Encrypted = false;
    bool Exclusive = false;
    bool ReadOnly = false;
    bool Transaction = false;
    bool NoPrimaryKey = false;
    bool Written = false;
    int32_t WrittenMarks = 0;  // calls of MarkWritten (one per header write or run of images)
    TTableCacheSettings Settings;
    std::string Private;
    // What a cache miss asks the cursor: the table changed (then nothing is
    // delivered), and how far the cursor reads on.
    int32_t RefreshCalls = 0;
    bool Changed = false;
    std::function<void()> OnRefresh;
    int32_t Sequential = 1;

    bool IsEncrypted() override { return Encrypted; }
    bool IsExclusive() override { return Exclusive; }
    bool IsReadOnly() override { return ReadOnly; }
    bool InTransaction() override { return Transaction; }
    bool HasNoPrimaryKey() override { return NoPrimaryKey; }
    bool HasWritten() override { return Written; }
    void MarkWritten() override {
        Written = true;
        ++WrittenMarks;
    }
    TTableCacheSettings CacheSettings() override { return Settings; }
    std::string PrivateDirectory() override { return Private; }
    std::string TableName() override { return "customer"; }
    std::string DatabaseName() override { return "Sales"; }
    bool LockReadAndRefresh(TDataCursor*) override {
        ++RefreshCalls;
        if (OnRefresh) OnRefresh();
        return Changed;
    }
    int32_t CountSequentialRecords(TDataCursor*, int32_t maxCount, int32_t) override {
        return Sequential < maxCount ? Sequential : maxCount;
    }
};

}  // namespace varnok3::testing
