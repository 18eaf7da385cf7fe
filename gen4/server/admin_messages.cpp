// Fields of the admin requests: name lists, users, events, settings, sessions.
#include "gen4/server/admin_messages.h"

#include <array>
#include <span>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"

namespace varnok4 {

namespace {

// A field of Booleans, one byte each; a shorter field leaves the rest false.
template <size_t N>
void WriteFlags(TMessageWriter& writer, const std::array<bool, N>& flags) {
    // The flags are copied into bytes first because the wire holds them as one field of N bytes.
    // With Days counted from Sunday, an event that runs on Mondays only is sent as 0 1 0 0 0 0 0.
    std::array<uint8_t, N> bytes{};
    for (size_t i = 0; i < N; ++i) bytes[i] = flags[i] ? 1 : 0;
    writer.WriteField(bytes);
}

// N cannot be deduced from the reader, so the caller names it, and it has to be the size the
// writing side used for the same field.
template <size_t N>
std::array<bool, N> ReadFlags(TMessageReader& reader) {
    // The zero fill is what makes missing entries false: if 3 bytes arrive for Days, entries 3 to
    // 6 stay 0.
    std::array<uint8_t, N> bytes{};
    reader.ReadField(bytes);
    std::array<bool, N> flags{};
    // Any nonzero byte counts as true, not just the 1 that `WriteFlags` sends.
    for (size_t i = 0; i < N; ++i) flags[i] = bytes[i] != 0;
    return flags;
}

}  // namespace

void WriteNameList(TMessageWriter& writer, const std::vector<std::string>& names) {
    // The count goes first, so an empty list is still sent, as a count of 0 with nothing after it.
    writer.WriteI32(int32_t(names.size()));
    for (const std::string& name : names) writer.WriteText(name);
}

std::vector<std::string> ReadNameList(TMessageReader& reader) {
    // The count is signed on the wire, so the test below looks for a negative before casting to
    // unsigned. If the remaining data has room for ten length prefixes, a count of 10 passes and
    // 11 is refused.
    const int32_t count = reader.ReadI32();
    // Every name takes at least its length prefix: a count the data cannot
    // hold is refused before anything is reserved for it.
    if (count < 0 || uint32_t(count) > reader.Remaining() / FieldLengthSize)
        reader.DataEngine().RaiseEngineError(VARNOK_UNCOMPRESS);
    std::vector<std::string> names;
    names.reserve(size_t(count));
    // Passing the count check does not prove that the texts fit: a name whose length runs past the
    // data still raises in `ReadText`, and the names read so far are dropped.
    for (int32_t i = 0; i < count; ++i) names.push_back(reader.ReadText());
    return names;
}

void WriteUserFields(TMessageWriter& writer, const TConfigUser& user, int64_t peerVersion) {
    writer.WriteText(user.Password);
    writer.WriteText(user.Description);
    writer.WriteBool(user.Administrator);
    // The optional field comes last, so the layout for older peers is simply the same one cut
    // short: 40899 gets three fields, 40900 gets four.
    if (peerVersion >= UserMaxConnectionsVersion) writer.WriteU16(user.MaxConnections);
}

TConfigUser ReadUserFields(TMessageReader& reader, int64_t peerVersion) {
    TConfigUser user;
    user.Password = reader.ReadText();
    user.Description = reader.ReadText();
    user.Administrator = reader.ReadBool();
    // This condition must match the one in `WriteUserFields`, or whatever follows the user would
    // be read from the wrong place. For an older peer the limit stays as `TConfigUser` initialises
    // it.
    if (peerVersion >= UserMaxConnectionsVersion) user.MaxConnections = reader.ReadU16();
    return user;
}

void WriteEventFields(TMessageWriter& writer, const TConfigEvent& event) {
    writer.WriteText(event.Description);
    writer.WriteU8(event.RunKind);
    writer.WriteDouble(event.StartDate);
    writer.WriteDouble(event.EndDate);
    writer.WriteDouble(event.StartTime);
    writer.WriteDouble(event.EndTime);
    writer.WriteU16(event.Interval);
    WriteFlags(writer, event.Days);
    writer.WriteU8(event.DayOfMonth);
    writer.WriteU8(event.Weekday);
    WriteFlags(writer, event.Months);
}

TConfigEvent ReadEventFields(TMessageReader& reader) {
    TConfigEvent event;
    event.Description = reader.ReadText();
    event.RunKind = TEventRunKind(reader.ReadU8());
    event.StartDate = reader.ReadDouble();
    event.EndDate = reader.ReadDouble();
    event.StartTime = reader.ReadDouble();
    event.EndTime = reader.ReadDouble();
    event.Interval = reader.ReadU16();
    // The sizes 7 and 12 are checked by the compiler: `std::array` types of different lengths do
    // not assign to each other.
    event.Days = ReadFlags<7>(reader);
    event.DayOfMonth = reader.ReadU8();
    event.Weekday = reader.ReadU8();
    event.Months = ReadFlags<12>(reader);
    return event;
}

// Five u16 values follow each other here. Swapping two of them on one side only would raise no
// error, since the sizes still agree, but the settings would change places.
void WriteSettingsFields(TMessageWriter& writer, const TConfigSettings& settings) {
    writer.WriteBool(settings.DenyLogins);
    writer.WriteU16(settings.MaxConnections);
    writer.WriteU16(settings.ConnectionTimeout);
    writer.WriteU16(settings.DeadSessionInterval);
    writer.WriteU16(settings.DeadSessionExpiration);
    writer.WriteU16(settings.DeadSessionMax);
    writer.WriteText(settings.TempFolder);
    WriteNameList(writer, settings.AllowedAddresses);
    WriteNameList(writer, settings.BlockedAddresses);
}

TConfigSettings ReadSettingsFields(TMessageReader& reader) {
    TConfigSettings settings;
    settings.DenyLogins = reader.ReadBool();
    settings.MaxConnections = reader.ReadU16();
    settings.ConnectionTimeout = reader.ReadU16();
    settings.DeadSessionInterval = reader.ReadU16();
    settings.DeadSessionExpiration = reader.ReadU16();
    settings.DeadSessionMax = reader.ReadU16();
    settings.TempFolder = reader.ReadText();
    // Each list carries its own count, which is how the reader knows where the allowed addresses
    // end and the blocked ones begin.
    settings.AllowedAddresses = ReadNameList(reader);
    settings.BlockedAddresses = ReadNameList(reader);
    return settings;
}

void WriteSessionInfoFields(TMessageWriter& writer, const TSessionInfo& info) {
    writer.WriteU32(info.Handle);
    writer.WriteDouble(info.Created);
    writer.WriteDouble(info.LastActivity);
    writer.WriteText(info.UserName);
    writer.WriteText(info.ClientAddress);
    writer.WriteBool(info.Encrypted);
    writer.WriteText(info.LastConnectAddress);
}

TSessionInfo ReadSessionInfoFields(TMessageReader& reader) {
    TSessionInfo info;
    info.Handle = reader.ReadU32();
    info.Created = reader.ReadDouble();
    info.LastActivity = reader.ReadDouble();
    info.UserName = reader.ReadText();
    info.ClientAddress = reader.ReadText();
    info.Encrypted = reader.ReadBool();
    info.LastConnectAddress = reader.ReadText();
    return info;
}

}  // namespace varnok4
