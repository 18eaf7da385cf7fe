// The fields of the admin requests that carry more than a name or a number.
// Each pair writes and reads one group of fields in its order; the caller sets
// the code, begins and finishes the message. Reading follows the field rules of
// `TMessageReader` (15002 for a field past the data or its destination).
//
//   name list:   count i32, then one counted string per name
//   user:        password, description (counted strings), Administrator u8,
//                MaxConnections u16 (to and from peers of 4.09 or later only;
//                an older client's new user may have 100)
//   event:       description, RunKind u8, StartDate, EndDate, StartTime,
//                EndTime (date-times), Interval u16, Days (one field of 7
//                bytes, Sunday first), DayOfMonth u8, Weekday u8, Months (one
//                field of 12 bytes, January first)
//   settings:    DenyLogins u8, MaxConnections, ConnectionTimeout,
//                DeadSessionInterval, DeadSessionExpiration, DeadSessionMax
//                (u16 each), TempFolder, allowed and blocked addresses (each a
//                name list in entry order)
//   session:     SessionID u32, Created, LastActivity (date-times), user name,
//                client address, Encrypted u8, last connect address
//
// A date-time is an 8-byte double counting days since 1899-12-30.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gen4/server/configuration.h"
#include "gen4/server/data_server.h"
#include "gen4/server/wire_format.h"

namespace varnok4 {

// Peers from this version on send and get a user's MaxConnections.
constexpr int64_t UserMaxConnectionsVersion = 40900;

void WriteNameList(TMessageWriter& writer, const std::vector<std::string>& names);
// A negative count, or one larger than the remaining data could hold, raises 15002.
std::vector<std::string> ReadNameList(TMessageReader& reader);

// Password, description, Administrator and, for peers of 4.09 or later,
// MaxConnections; DisplayName and Connections do not travel.
void WriteUserFields(TMessageWriter& writer, const TConfigUser& user, int64_t peerVersion);
TConfigUser ReadUserFields(TMessageReader& reader, int64_t peerVersion);

// The schedule of an event (LastRun, Running and PendingRun do not travel).
void WriteEventFields(TMessageWriter& writer, const TConfigEvent& event);
TConfigEvent ReadEventFields(TMessageReader& reader);

void WriteSettingsFields(TMessageWriter& writer, const TConfigSettings& settings);
TConfigSettings ReadSettingsFields(TMessageReader& reader);

void WriteSessionInfoFields(TMessageWriter& writer, const TSessionInfo& info);
TSessionInfo ReadSessionInfoFields(TMessageReader& reader);

}  // namespace varnok4
