// The log of varnokserver.
#include "apps/varnokserver/host_log.h"

#include <cmath>
#include <cstdio>

#include "gen4/components/engine_component.h"
#include "gen4/server/server_log.h"
#include "platform/datetime.h"

namespace varnokserver {

using namespace varnok4;

namespace {

const char* EventTypeName(TLogEventType type) {
    switch (type) {
        case ltInformation: return "Information";
        case ltWarning: return "Warning";
        case ltError: return "Error";
    }
    return "Unknown";
}

// Keeps a record on one line: "a\nb" becomes "a?b". The length stays the same, and bytes from 0x80
// up pass unchanged, so UTF-8 text stays whole.
std::string Printable(const std::string& text) {
    std::string shown = text;
    for (char& c : shown) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return shown;
}

std::string DateTimeText(double value) {
    // Far outside the calendar's range the date cannot be decoded.
    if (!std::isfinite(value) || value < -693593 || value > 2958465) return "-";
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
    platform::DecodeDate(value, year, month, day);
    platform::DecodeTime(value, hour, minute, second, msec);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
    return text;
}

}  // namespace

// The parentheses hold just the parts that are known, such as " (user ann, session 7)" when the
// address is empty, and are left out when there are none. Session 0 counts as no session.
std::string FormatLogLine(const TLogRecord& record) {
    const TLogFields fields = DecodeLogRecord(record);
    std::string line = DateTimeText(fields.LogDateTime) + " " + EventTypeName(fields.EventType) + " " +
                       Printable(fields.Text);
    std::string about;
    const auto add = [&](const std::string& part) { about += (about.empty() ? "" : ", ") + part; };
    if (!fields.UserName.empty()) add("user " + Printable(fields.UserName));
    if (!fields.ClientAddress.empty()) add("address " + Printable(fields.ClientAddress));
    if (fields.SessionId != 0) add("session " + std::to_string(fields.SessionId));
    if (!about.empty()) line += " (" + about + ")";
    return line;
}

void THostLog::Add(const TLogRecord& record) {
    // The line is built before the lock is taken, so decoding holds up no other thread. Printing
    // and keeping then share one lock, so the printed order is also the order of Records.
    const std::string line = FormatLogLine(record);
    std::lock_guard<std::mutex> guard(Lock);
    std::fprintf(Out, "%s\n", line.c_str());
    std::fflush(Out);
    Records.push_back(record);
    while (Records.size() > Capacity) Records.pop_front();
}

int32_t THostLog::Count() const {
    std::lock_guard<std::mutex> guard(Lock);
    return int32_t(Records.size());
}

void THostLog::Get(int32_t number, TLogRecord& record) const {
    std::lock_guard<std::mutex> guard(Lock);
    // Number 0 must be stopped here, as the subtraction below would wrap round. A number taken
    // from an earlier Count can point to a newer record by now, because Add drops from the front.
    if (number < 1 || size_t(number) > Records.size()) return;
    record = Records[size_t(number) - 1];
}

// RunServerProgram calls this before it activates the engine, so records logged while the server
// starts are printed too.
void THostLog::Install(TVARNOKEngine& engine) {
    engine.OnServerLogEvent = [this](platform::TObject*, const TLogRecord& record) { Add(record); };
    engine.OnServerLogCount = [this](platform::TObject*, int32_t& count) { count = Count(); };
    engine.OnServerLogRecord = [this](platform::TObject*, int32_t number, TLogRecord& record) {
        Get(number, record);
    };
}

}  // namespace varnokserver
