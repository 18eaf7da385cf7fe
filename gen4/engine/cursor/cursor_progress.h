// Progress of a long cursor operation in the session's steps.
#pragma once

#include <algorithm>
#include <cstdint>

#include "gen4/engine/cursor/data_cursor.h"

namespace varnok4 {

// Reports a percent whenever it has grown by the session's step since the
// last report, and 100 at the end unless that was the last report.
class TCursorProgress {
public:
    explicit TCursorProgress(TDataCursor& cursor)
        : Cursor(cursor), Step(std::max<uint16_t>(cursor.GetProgressStep(), 1)) {}

    void Reached(uint16_t percent) {
        if (percent >= Last + Step) {
            Cursor.DoProgress(percent);
            Last = percent;
        }
    }
    void Finish() {
        if (Last != 100) Cursor.DoProgress(100);
        Last = 100;
    }

private:
    TDataCursor& Cursor;
    uint16_t Step;
    uint16_t Last = 0;
};

}  // namespace varnok4
