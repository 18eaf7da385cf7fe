// The log of varnokserver: every record of the server printed as one line, and
// the latest ones kept for administrators who ask for the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "gen4/engine/core/server_services.h"

namespace varnok4 {
class TVARNOKEngine;
}

namespace varnokserver {

// How many records the host keeps.
constexpr size_t KeptLogRecords = 10000;

// One record as a line without its end: date and time, event type, text, and
// the user, client address and session it concerns. Control characters that a
// client could have put into a user name become '?'.
std::string FormatLogLine(const varnok4::TLogRecord& record);

class THostLog {
public:
    // Lines go to `out`, flushed one by one.
    explicit THostLog(std::FILE* out, size_t capacity = KeptLogRecords) : Out(out), Capacity(capacity) {}
    THostLog(const THostLog&) = delete;
    THostLog& operator=(const THostLog&) = delete;

    // Prints the record and keeps it, dropping the oldest beyond the capacity.
    void Add(const varnok4::TLogRecord& record);
    int32_t Count() const;
    // Record `number`, 1 the oldest kept; any other number leaves `record` alone.
    void Get(int32_t number, varnok4::TLogRecord& record) const;
    // Answers the engine component's log events; the log outlives the engine's activity.
    void Install(varnok4::TVARNOKEngine& engine);

private:
    std::FILE* Out;
    size_t Capacity;
    mutable std::mutex Lock;  // guards Records and the printing
    std::deque<varnok4::TLogRecord> Records;
};

}  // namespace varnokserver
