/*
 * Turns the configuration into the bytes of its file and back. Encoding writes all records into
 * one plain body, compresses it, enciphers the result and puts a readable 64-bit version in front.
 * Decoding reads that version first: below FirstCompressedVersion the rest is parsed directly,
 * with scrambled strings, and otherwise it is deciphered and inflated before parsing. One section
 * decoder serves both layouts and uses the version to skip fields that older files lack. The body
 * carries no field tags, so writer and decoder must agree on order and width field by field.
 */
#include "gen4/server/configuration_format.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/core/engine_services.h"
#include "gen4/support/text_utils.h"

namespace varnok4 {

namespace {

namespace F = ConfigFileLayout;

// Reads one layout's fields from the front of a body. Every read checks the
// bytes that remain first; a failed read leaves the reader failed for good, so
// a decoder may read on and test once.
class TBodyReader {
public:
    // The reader only borrows the bytes, so the body must outlive it.
    TBodyReader(std::span<const uint8_t> bytes, bool scrambled) : Bytes(bytes), Scrambled(scrambled) {}

    bool Ok() const { return Good; }
    size_t Remaining() const { return Bytes.size() - Position; }

    // Comparing n with what remains, instead of adding it to Position, keeps a huge n from
    // overflowing. The pointer leads into the body itself and is null after a failure, which the
    // typed reads turn into 0.
    const uint8_t* Take(size_t n) {
        if (!Good || n > Remaining()) {
            Good = false;
            return nullptr;
        }
        const uint8_t* at = Bytes.data() + Position;
        Position += n;
        return at;
    }
    uint8_t U8() {
        const uint8_t* at = Take(1);
        return at ? at[0] : 0;
    }
    bool Bool() { return U8() != 0; }
    uint16_t U16() {
        const uint8_t* at = Take(2);
        return at ? GetUInt16LE(at) : 0;
    }
    uint32_t U32() {
        const uint8_t* at = Take(4);
        return at ? GetUInt32LE(at) : 0;
    }
    double Double() {
        const uint8_t* at = Take(8);
        return at ? GetDoubleLE(at) : 0;
    }
    std::string String() {
        const uint32_t length = U32();
        // Failing before Take means an oversized length is never allocated. A length of 0 is valid
        // and gives an empty string.
        if (length > F::MaxStringLength) Good = false;
        const uint8_t* at = Take(length);
        if (at == nullptr) return {};
        std::string text(reinterpret_cast<const char*>(at), length);
        // Unscrambling works on the copy, as the body is read-only.
        if (Scrambled) UnscrambleBuffer(text.data(), text.size(), F::OldestSeedA, F::OldestSeedB);
        return text;
    }
    // A count of items; 0 for none. A count above the bytes that remain cannot
    // be honest (every item takes at least one byte) and fails the read.
    int32_t Count() {
        // The count is read as signed, so 0xFFFFFFFF becomes -1 and means no items, not a failure.
        const int32_t count = int32_t(U32());
        if (count <= 0) return 0;
        // With 120 bytes left, a count of 500 fails here at once instead of after many useless
        // reads.
        if (size_t(count) > Remaining()) {
            Good = false;
            return 0;
        }
        return count;
    }

    // The user entries of a database or procedure; the oldest layout keeps
    // rights in one byte.
    void Entries(TNameList<uint32_t>& users, bool byteRights) {
        // Testing Good ends the loop at the first failed read. An entry half read by then does no
        // harm, because DecodeSections drops its whole result on failure.
        for (int32_t n = Count(); n > 0 && Good; --n) {
            std::string user = String();
            const uint32_t rights = byteRights ? U8() : U32();
            // As with the other records, a repeated name keeps its first rights.
            users.emplace(std::move(user), rights);
        }
    }

private:
    std::span<const uint8_t> Bytes;
    // Never passes the end of Bytes, so the subtraction in Remaining cannot wrap.
    size_t Position = 0;
    bool Scrambled = false;
    bool Good = true;
};

// The counterpart of TBodyReader for the current layout. It has no scrambling and no one-byte
// rights, since the oldest layout is only read.
class TBodyWriter {
public:
    std::vector<uint8_t> Bytes;

    void U8(uint8_t v) { Bytes.push_back(v); }
    void Bool(bool v) { U8(v ? 1 : 0); }
    void U16(uint16_t v) {
        uint8_t b[2];
        PutUInt16LE(b, v);
        Bytes.insert(Bytes.end(), b, b + 2);
    }
    void U32(uint32_t v) {
        uint8_t b[4];
        PutUInt32LE(b, v);
        Bytes.insert(Bytes.end(), b, b + 4);
    }
    void Count(size_t n) { U32(uint32_t(n)); }
    void Double(double v) {
        uint8_t b[8];
        PutDoubleLE(b, v);
        Bytes.insert(Bytes.end(), b, b + 8);
    }
    void String(const std::string& text) {
        // Cut to the reader's own limit, so a string written here cannot fail the length check
        // when it is loaded.
        const size_t length = std::min(text.size(), F::MaxStringLength);
        U32(uint32_t(length));
        Bytes.insert(Bytes.end(), text.begin(), text.begin() + std::ptrdiff_t(length));
    }
    // The user entries of a database or procedure: count, then name and rights.
    void Entries(const TNameList<uint32_t>& users) {
        Count(users.size());
        for (const auto& [user, rights] : users) {
            String(user);
            U32(rights);
        }
    }
};

// The reads shared by both layouts. `oldest`: the oldest layout's records.
bool DecodeSections(TBodyReader& in, int64_t version, bool oldest, TConfigurationData& data) {
    // Everything is collected in a local and moved to `data` at the end, so a failed decode leaves
    // the caller's configuration unchanged.
    TConfigurationData read;
    TConfigSettings& s = read.Settings;
    for (auto* list : {&s.AllowedAddresses, &s.BlockedAddresses}) {
        for (int32_t n = in.Count(); n > 0 && in.Ok(); --n) list->push_back(in.String());
    }
    s.DenyLogins = in.Bool();
    s.MaxConnections = in.U16();
    s.ConnectionTimeout = in.U16();
    s.DeadSessionInterval = in.U16();
    s.DeadSessionExpiration = in.U16();
    s.DeadSessionMax = in.U16();
    s.TempFolder = in.String();

    for (int32_t n = in.Count(); n > 0 && in.Ok(); --n) {
        std::string name = in.String();
        TConfigUser user;
        user.DisplayName = in.String();
        user.Password = in.String();
        user.Description = in.String();
        user.Administrator = in.Bool();
        // The test must match what that version wrote: reading a field the file lacks would shift
        // all that follows. Without it the user keeps the default MaxConnections.
        if (!oldest && version >= F::UserMaxConnectionsVersion) user.MaxConnections = in.U16();
        // A name met twice keeps its first record.
        read.Users.emplace(std::move(name), std::move(user));
    }
    for (int32_t n = in.Count(); n > 0 && in.Ok(); --n) {
        std::string name = in.String();
        TConfigDatabase database;
        if (!oldest && version >= F::DatabaseDescriptionVersion) database.Description = in.String();
        database.Directory = in.String();
        in.Entries(database.Users, oldest);
        read.Databases.emplace(std::move(name), std::move(database));
    }
    // The oldest layout ends after the databases; procedures and events stay empty.
    if (oldest) {
        if (!in.Ok()) return false;
        data = std::move(read);
        return true;
    }
    if (version > F::LastVersionWithoutProcedures) {
        for (int32_t n = in.Count(); n > 0 && in.Ok(); --n) {
            std::string name = in.String();
            TConfigProcedure procedure;
            if (version >= F::ProcedureDescriptionVersion) procedure.Description = in.String();
            in.Entries(procedure.Users, false);
            read.Procedures.emplace(std::move(name), std::move(procedure));
        }
    }
    for (int32_t n = in.Count(); n > 0 && in.Ok(); --n) {
        std::string name = in.String();
        TConfigEvent event;
        event.Description = in.String();
        // The byte is not checked against the known kinds; IsScheduledEventDue treats an unknown
        // one as not due.
        event.RunKind = TEventRunKind(in.U8());
        event.StartDate = in.Double();
        event.EndDate = in.Double();
        event.StartTime = in.Double();
        event.EndTime = in.Double();
        event.Interval = in.U16();
        in.Take(2);  // copies of the first two weekday flags
        for (bool& day : event.Days) day = in.Bool();
        event.DayOfMonth = in.U8();
        event.Weekday = in.U8();
        for (bool& month : event.Months) month = in.Bool();
        // The only run bookkeeping in the file. Running and PendingRun start from their defaults
        // after a load.
        event.LastRun = in.Double();
        read.Events.emplace(std::move(name), std::move(event));
    }
    // One test covers all reads above, because a failed reader stays failed. Bytes left over after
    // the last event are not an error.
    if (!in.Ok()) return false;
    data = std::move(read);
    return true;
}

}  // namespace

// Writes the fields of the current version without conditions. A field added here needs the same
// place in DecodeSections, behind a version test so that older files still load.
std::vector<uint8_t> EncodeConfigurationBody(const TConfigurationData& data) {
    TBodyWriter out;
    const TConfigSettings& s = data.Settings;
    for (const auto* list : {&s.AllowedAddresses, &s.BlockedAddresses}) {
        out.Count(list->size());
        for (const std::string& pattern : *list) out.String(pattern);
    }
    out.Bool(s.DenyLogins);
    out.U16(s.MaxConnections);
    out.U16(s.ConnectionTimeout);
    out.U16(s.DeadSessionInterval);
    out.U16(s.DeadSessionExpiration);
    out.U16(s.DeadSessionMax);
    out.String(s.TempFolder);

    out.Count(data.Users.size());
    for (const auto& [name, user] : data.Users) {
        out.String(name);
        out.String(user.DisplayName);
        out.String(user.Password);
        out.String(user.Description);
        out.Bool(user.Administrator);
        out.U16(user.MaxConnections);
    }
    out.Count(data.Databases.size());
    for (const auto& [name, database] : data.Databases) {
        out.String(name);
        out.String(database.Description);
        out.String(database.Directory);
        out.Entries(database.Users);
    }
    out.Count(data.Procedures.size());
    for (const auto& [name, procedure] : data.Procedures) {
        out.String(name);
        out.String(procedure.Description);
        out.Entries(procedure.Users);
    }
    out.Count(data.Events.size());
    for (const auto& [name, event] : data.Events) {
        out.String(name);
        out.String(event.Description);
        out.U8(uint8_t(event.RunKind));
        out.Double(event.StartDate);
        out.Double(event.EndDate);
        out.Double(event.StartTime);
        out.Double(event.EndTime);
        out.U16(event.Interval);
        // The first two weekday flags go out twice: the decoder skips this pair and takes the days
        // from the full run that follows.
        out.Bool(event.Days[0]);
        out.Bool(event.Days[1]);
        for (bool day : event.Days) out.Bool(day);
        out.U8(event.DayOfMonth);
        out.U8(event.Weekday);
        for (bool month : event.Months) out.Bool(month);
        out.Double(event.LastRun);
    }
    // Bytes is a member, so a plain return would copy it; the move hands over the buffer.
    return std::move(out.Bytes);
}

bool DecodeConfigurationBody(std::span<const uint8_t> body, int64_t version, TConfigurationData& data) {
    TBodyReader in(body, false);
    return DecodeSections(in, version, false, data);
}

bool DecodeOldestConfigurationBody(std::span<const uint8_t> body, TConfigurationData& data) {
    TBodyReader in(body, true);
    // The version passed is unused, since with `oldest` set no version test is evaluated.
    return DecodeSections(in, 0, true, data);
}

std::vector<uint8_t> EncodeConfigurationFile(const TConfigurationData& data, TCipherContext& cipher) {
    const std::vector<uint8_t> body = EncodeConfigurationBody(data);
    // Compression has to come before enciphering, as enciphered bytes hardly shrink.
    THeapBlock compressed = CompressBuffer(body, F::CompressionLevel);
    std::vector<uint8_t> image(F::VersionSize + size_t(compressed.Length));
    PutUInt64LE(image.data(), uint64_t(F::CurrentVersion));
    std::memcpy(image.data() + F::VersionSize, compressed.Data.get(), size_t(compressed.Length));
    // The version stays outside the enciphered part because the decoder needs it to choose the
    // layout before deciphering.
    RequireDataEngine().EncryptBuffer(cipher, std::span<uint8_t>(image).subspan(F::VersionSize));
    return image;
}

// Answers false for a bad size or a body that does not parse, but deciphering and inflating may
// throw; Load catches that and treats both alike.
bool DecodeConfigurationFile(std::span<const uint8_t> image, TCipherContext& cipher, TConfigurationData& data) {
    if (image.size() < F::VersionSize || image.size() > F::MaxFileSize) return false;
    const int64_t version = int64_t(GetUInt64LE(image.data()));
    const std::span<const uint8_t> rest = image.subspan(F::VersionSize);
    // The comparison is signed, so a version with its top bit set is negative and takes the oldest
    // layout.
    if (version < F::FirstCompressedVersion) return DecodeOldestConfigurationBody(rest, data);
    if (rest.empty()) return false;
    // A copy is needed because deciphering works in place and the image is read-only.
    std::vector<uint8_t> body(rest.begin(), rest.end());
    RequireDataEngine().DecryptBuffer(cipher, body);
    // MaxBodySize bounds the inflated size, so a small file cannot demand unlimited memory.
    THeapBlock plain = DecompressBuffer(body, F::MaxBodySize);
    return DecodeConfigurationBody(plain.Bytes(), version, data);
}

}  // namespace varnok4
