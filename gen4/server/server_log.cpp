/*
 * Converts a log event between named values and its fixed little-endian byte record. Both
 * directions use one offset table and one pair of text helpers, so a field that is moved, added or
 * resized must be changed in the table and handled alike in both functions. No state is kept
 * between calls. Long text is cut on the way in, and a length byte too large for its field is
 * limited on the way out.
 */
#include "gen4/server/server_log.h"

#include <algorithm>
#include <cstring>

#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/engine_errors.h"

namespace varnok4 {

namespace {

namespace L = LogRecordLayout;

// The field takes `capacity` + 1 bytes, and the capacity must fit the length byte. A 40-byte user
// name with capacity 30 is stored as the length 30 and its first 30 bytes.
void PutText(TLogRecord& record, size_t offset, const std::string& text, size_t capacity) {
    const size_t length = std::min(text.size(), capacity);
    record.Bytes[offset] = uint8_t(length);
    std::memcpy(record.Bytes.data() + offset + 1, text.data(), length);
}

std::string GetText(const TLogRecord& record, size_t offset, size_t capacity) {
    // Without the limit, a length byte of 200 in a 30-character field would read on into the
    // fields behind it; here it counts as 30.
    const size_t length = std::min<size_t>(record.Bytes[offset], capacity);
    return std::string(reinterpret_cast<const char*>(record.Bytes.data() + offset + 1), length);
}

}  // namespace

TLogRecord EncodeLogRecord(const TLogFields& fields) {
    TLogRecord record;
    auto at = [&](size_t offset) { return record.Bytes.data() + offset; };
    PutDoubleLE(at(L::LogDateTime), fields.LogDateTime);
    *at(L::EventType) = uint8_t(fields.EventType);
    *at(L::Category) = uint8_t(fields.Category);
    PutText(record, L::Text, fields.Text, L::TextCapacity);
    PutUInt64LE(at(L::ServerVersion), uint64_t(fields.ServerVersion));
    PutUInt64LE(at(L::ClientVersion), uint64_t(fields.ClientVersion));
    PutText(record, L::ClientAddress, fields.ClientAddress, L::AddressCapacity);
    *at(L::Encrypted) = fields.Encrypted ? 1 : 0;
    PutText(record, L::UserName, fields.UserName, L::NameCapacity);
    PutUInt16LE(at(L::RequestCode), fields.RequestCode);
    // An empty name with a non-zero code does not survive a round trip: the looked-up name is
    // stored, and decoding returns that.
    const std::string requestName =
        !fields.RequestName.empty() || fields.RequestCode == 0 ? fields.RequestName : RequestName(fields.RequestCode);
    PutText(record, L::RequestName, requestName, L::NameCapacity);
    PutUInt32LE(at(L::ThreadId), fields.ThreadId);
    PutUInt32LE(at(L::SessionId), fields.SessionId);
    return record;
}

TLogFields DecodeLogRecord(const TLogRecord& record) {
    TLogFields fields;
    auto at = [&](size_t offset) { return record.Bytes.data() + offset; };
    fields.LogDateTime = GetDoubleLE(at(L::LogDateTime));
    // The casts check no range: a byte without an enumerator comes through unchanged, so code that
    // switches on these values needs a default.
    fields.EventType = TLogEventType(*at(L::EventType));
    fields.Category = TLogCategory(*at(L::Category));
    fields.Text = GetText(record, L::Text, L::TextCapacity);
    fields.ServerVersion = int64_t(GetUInt64LE(at(L::ServerVersion)));
    fields.ClientVersion = int64_t(GetUInt64LE(at(L::ClientVersion)));
    fields.ClientAddress = GetText(record, L::ClientAddress, L::AddressCapacity);
    fields.Encrypted = *at(L::Encrypted) != 0;
    fields.UserName = GetText(record, L::UserName, L::NameCapacity);
    fields.RequestCode = GetUInt16LE(at(L::RequestCode));
    fields.RequestName = GetText(record, L::RequestName, L::NameCapacity);
    fields.ThreadId = GetUInt32LE(at(L::ThreadId));
    fields.SessionId = GetUInt32LE(at(L::SessionId));
    return fields;
}

}  // namespace varnok4
