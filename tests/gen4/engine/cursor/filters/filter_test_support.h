// Stand-ins for the filter tests: the tables and rows of indexed_rows_support.h,
// and the reference answer of a filter (every live record tested in turn).
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/engine/cursor/indexed_rows_support.h"

namespace varnok4_test {

// The physical records the filter passes, found by testing every live record.
inline std::vector<int32_t> ReferenceRecords(varnok4::TDataCursor& cursor, varnok4::TFilter& filter) {
    std::vector<int32_t> passed;
    cursor.BeginRead();
    for (int32_t n = 1; n <= cursor.GetPhysicalRecordCount(); ++n) {
        std::vector<uint8_t> image = ReadImage(cursor, n);
        if (varnok4::TDataCursor::GetRecordStatus(image.data()) != 0) continue;
        if (cursor.TestRecord(image.data(), n, filter.IsCallback ? nullptr : filter.Tree,
                              filter.IsCallback ? &filter : nullptr))
            passed.push_back(n);
    }
    cursor.EndRead();
    return passed;
}

}  // namespace varnok4_test
