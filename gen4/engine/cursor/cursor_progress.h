// Progress of a long cursor operation in the session's steps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "gen4/engine/cursor/data_cursor.h"

namespace varnok4 {

// Reports a percent whenever it has grown by the session's step since the
// last report, and 100 at the end unless that was the last report; with a
// step text through the stepped-progress callback, else the progress callback.
class TCursorProgress {
public:
    explicit TCursorProgress(TDataCursor& cursor, std::string stepText = {})
        : Cursor(cursor), Step(std::max<uint16_t>(cursor.GetProgressStep(), 1)), StepText(std::move(stepText)) {}

    void Reached(uint16_t percent) {
        if (Reports(percent)) Report(percent);
    }
    // `Reached(percent)` would report.
    bool Reports(uint16_t percent) const { return percent >= Last + Step; }
    // The share `done` of `total`, rounded to a percent.
    void ReachedShare(int64_t done, int64_t total) {
        if (total > 0) Reached(RoundedShare(done, total));
    }
    static uint16_t RoundedShare(int64_t done, int64_t total) { return uint16_t((done * 200 + total) / (total * 2)); }
    void Finish() {
        if (Last != 100) Report(100);
        Last = 100;
    }

private:
    void Report(uint16_t percent) {
        if (StepText.empty())
            Cursor.DoProgress(percent);
        else
            Cursor.DoSteppedProgress(StepText, percent);
        Last = percent;
    }

    TDataCursor& Cursor;
    uint16_t Step;
    std::string StepText;
    uint16_t Last = 0;
};

// The progress of a pass over a table's record slots: the percent of slots
// visited, rounded or truncated.
class TPassProgress {
public:
    TPassProgress(TDataCursor& cursor, int32_t total, bool rounded)
        : Steps(cursor), Total(total), Rounded(rounded) {}

    void Visited(int32_t slot) {
        if (Total > 0) Steps.Reached(Percent(slot));
    }
    // `Visited(slot)` calls the progress callback.
    bool Reports(int32_t slot) const { return Total > 0 && Steps.Reports(Percent(slot)); }
    void Finish() { Steps.Finish(); }

private:
    uint16_t Percent(int32_t slot) const {
        return Rounded ? TCursorProgress::RoundedShare(slot, Total) : uint16_t(int64_t(slot) * 100 / Total);
    }

    TCursorProgress Steps;
    int32_t Total;
    bool Rounded;
};

}  // namespace varnok4
