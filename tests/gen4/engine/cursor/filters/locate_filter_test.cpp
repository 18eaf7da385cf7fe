// Locate through a filter next to the cursor's own filters: the filter the
// search adds comes and goes, the cursor's own stays as it was.
#include <gtest/gtest.h>

#include <vector>

#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/engine/cursor/keys_test_support.h"

namespace varnok4_test {
namespace {

using namespace varnok4;

TEST_F(KeysTest, LocateThroughAFilterKeepsTheCursorsOwnFilters) {
    Cursor->SetIndexName("ByCode");
    TFilter* own = Cursor->AddFilter(nullptr, "Part > 25", nullptr, false, nullptr, false, false, false, true);
    Cursor->ActivateFilter(own);
    ASSERT_EQ(Cursor->GetRecordCount(), 5);
    const int16_t partCode[] = {2, 1};  // no index: a filter
    std::vector<uint8_t> hidden = Row({"A", 20, std::nullopt});
    EXPECT_FALSE(Cursor->Locate(2, partCode, hidden.data(), false, 0, nullptr)) << "outside the cursor's view";
    std::vector<uint8_t> visible = Row({"B", 50, std::nullopt});
    EXPECT_TRUE(Cursor->Locate(2, partCode, visible.data(), false, 0, nullptr));
    EXPECT_EQ(CurrentPart(), 50);
    ASSERT_EQ(Cursor->GetFilters().size(), 1u);
    EXPECT_EQ(Cursor->GetFilters()[0].get(), own);
    EXPECT_TRUE(own->Active);
    EXPECT_EQ(Cursor->GetRecordCount(), 5);

    const int16_t unknown[] = {2, 9};
    ExpectEngineError(VARNOK_OUTOFRANGE, [&] { Cursor->Locate(2, unknown, visible.data(), false, 0, nullptr); });
    EXPECT_EQ(Cursor->GetFilters().size(), 1u);
}

}  // namespace
}  // namespace varnok4_test
