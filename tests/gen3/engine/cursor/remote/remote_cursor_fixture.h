// The remote cursor's tests: a table ORDERS (ID autoinc with the primary index,
// N, NAME) in the test's database, open in a local cursor that the remote one
// is compared with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "gen3/engine/cursor/cursor_fixture.h"
#include "gen3/engine/cursor/data_cursor.h"

namespace varnok3::testing {

class TRemoteCursorFixture : public TCursorTest {
public:
    void SetUp() override {
        TCursorTest::SetUp();
        TCreateTableParams params = ThreeFields();
        CreateTable(Target("ORDERS"), params);
        Local = std::make_unique<TDataCursor>(*Dir);
        Local->SetTableName("ORDERS");
        Local->OpenCursor();
    }
    void TearDown() override {
        Local.reset();
        TCursorTest::TearDown();
    }

    using TRecordImage = std::vector<uint8_t>;

    // A record of the cursor's table with N = n and the other fields empty.
    static TRecordImage NewRecord(TDataCursor& cursor, int32_t n) {
        TRecordImage image(size_t(cursor.GetRecordSize()));
        cursor.InitRecordBuffer(image.data());
        cursor.PutField(2, image.data(), false, false, reinterpret_cast<const uint8_t*>(&n));
        return image;
    }
    static void Append(TDataCursor& cursor, int32_t n) {
        TRecordImage image = NewRecord(cursor, n);
        cursor.AppendRecord(image.data(), false);
    }
    // N of a record image, -1 for NULL.
    static int32_t N(TDataCursor& cursor, const TRecordImage& image) {
        int32_t n = 0;
        bool isNull = true;
        cursor.Fields().GetField(2, image.data(), isNull, reinterpret_cast<uint8_t*>(&n));
        return isNull ? -1 : n;
    }
    static TRecordImage Current(TDataCursor& cursor, int16_t& result) {
        TRecordImage image(size_t(cursor.GetRecordSize()));
        result = cursor.GetCurRecord(image.data(), false);
        return image;
    }
    // What a caller sees of the position: ends, record number, count, index
    // and the current record.
    static void ExpectSamePosition(TDataCursor& remote, TDataCursor& local) {
        EXPECT_EQ(remote.IsBof(), local.IsBof());
        EXPECT_EQ(remote.IsEof(), local.IsEof());
        EXPECT_EQ(remote.GetRecNo(), local.GetRecNo());
        EXPECT_EQ(remote.GetRecordCount(), local.GetRecordCount());
        EXPECT_EQ(remote.GetActiveIndex(), local.GetActiveIndex());
        int16_t remoteResult = 0, localResult = 0;
        const TRecordImage remoteImage = Current(remote, remoteResult);
        const TRecordImage localImage = Current(local, localResult);
        EXPECT_EQ(remoteResult, localResult);
        EXPECT_EQ(remoteImage, localImage);
    }

    std::unique_ptr<TDataCursor> Local;
};

}  // namespace varnok3::testing
