// The settings file of varnokserver: reading and applying it.
#include "apps/varnokserver/host_settings.h"

#include <charconv>
#include <iterator>
#include <vector>

#include <cstdlib>

#include "gen4/components/engine_component.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/server/configuration.h"
#include "gen4/server/data_server.h"
#include "gen4/support/os.h"
#include "platform/sametext.h"

namespace varnokserver {

namespace {

// The component keeps at most this many characters of a text setting; a longer
// value is refused rather than cut, so that no password is shortened unseen.
constexpr size_t MaxValueLength = 255;
constexpr int32_t MaxPort = 65535;
constexpr int32_t MaxThreadCacheSize = 1000;
// MiB for request frames in progress: at least one, at most a TiB.
constexpr int32_t MaxFrameMemoryMB = 1 << 20;
constexpr int32_t MaxBufferLimit = 2147483647;
// The highest value of a uint16_t; ApplyHostSettings relies on this limit when it narrows the lock
// settings.
constexpr int32_t MaxWord = 65535;
// Longest setting name shown in a reason; anything longer is no name of ours.
constexpr size_t MaxShownNameLength = 40;

// The kind decides which check StoreSetting makes and which member pointer of the entry is used:
// Text for Text and Folder, Flag for Boolean, Number for the others.
enum class TKind { Text, Port, CacheSize, Megabytes, Boolean, BufferLimit, Word, Folder };

// Ties a name in the file to a member of THostSettings. The pointer that Kind calls for is
// followed without a null check, so each row must fill the column that fits its kind.
struct TSettingEntry {
    const char* Name;
    TKind Kind;
    std::optional<std::string> THostSettings::* Text = nullptr;
    std::optional<int32_t> THostSettings::* Number = nullptr;
    std::optional<bool> THostSettings::* Flag = nullptr;
};

// The position of a row is also its index in the `seen` list of ParseLine, and the row order is
// the order in which FormatHostSettings writes. A new setting needs a row here and a matching step
// in ApplyHostSettings, or it is read without effect.
const TSettingEntry Entries[] = {
    {"ServerName", TKind::Text, &THostSettings::ServerName},
    {"ServerDescription", TKind::Text, &THostSettings::ServerDescription},
    {"ServerMainAddress", TKind::Text, &THostSettings::ServerMainAddress},
    {"ServerMainPort", TKind::Port, nullptr, &THostSettings::ServerMainPort},
    {"ServerMainThreadCacheSize", TKind::CacheSize, nullptr, &THostSettings::ServerMainThreadCacheSize},
    {"ServerAdminAddress", TKind::Text, &THostSettings::ServerAdminAddress},
    {"ServerAdminPort", TKind::Port, nullptr, &THostSettings::ServerAdminPort},
    {"ServerAdminThreadCacheSize", TKind::CacheSize, nullptr, &THostSettings::ServerAdminThreadCacheSize},
    {"ServerEncryptedOnly", TKind::Boolean, nullptr, nullptr, &THostSettings::ServerEncryptedOnly},
    {"ServerFrameMemoryMB", TKind::Megabytes, nullptr, &THostSettings::ServerFrameMemoryMB},
    {"ServerEncryptionPassword", TKind::Text, &THostSettings::ServerEncryptionPassword},
    {"ServerConfigFileName", TKind::Text, &THostSettings::ServerConfigFileName},
    {"ServerConfigPassword", TKind::Text, &THostSettings::ServerConfigPassword},
    {"AdminInitialPassword", TKind::Text, &THostSettings::AdminInitialPassword},
    {"MaxTableDataBufferSize", TKind::BufferLimit, nullptr, &THostSettings::MaxTableDataBufferSize},
    {"MaxTableDataBufferCount", TKind::BufferLimit, nullptr, &THostSettings::MaxTableDataBufferCount},
    {"MaxTableIndexBufferSize", TKind::BufferLimit, nullptr, &THostSettings::MaxTableIndexBufferSize},
    {"MaxTableIndexBufferCount", TKind::BufferLimit, nullptr, &THostSettings::MaxTableIndexBufferCount},
    {"MaxTableBlobBufferSize", TKind::BufferLimit, nullptr, &THostSettings::MaxTableBlobBufferSize},
    {"MaxTableBlobBufferCount", TKind::BufferLimit, nullptr, &THostSettings::MaxTableBlobBufferCount},
    {"TableReadLockWaitTime", TKind::Word, nullptr, &THostSettings::TableReadLockWaitTime},
    {"TableReadLockRetryCount", TKind::Word, nullptr, &THostSettings::TableReadLockRetryCount},
    {"TableWriteLockWaitTime", TKind::Word, nullptr, &THostSettings::TableWriteLockWaitTime},
    {"TableWriteLockRetryCount", TKind::Word, nullptr, &THostSettings::TableWriteLockRetryCount},
    {"TableTransLockWaitTime", TKind::Word, nullptr, &THostSettings::TableTransLockWaitTime},
    {"TableTransLockRetryCount", TKind::Word, nullptr, &THostSettings::TableTransLockRetryCount},
    {"TempFolder", TKind::Folder, &THostSettings::TempFolder},
};

// Only spaces and tabs are cut. The result is a view into the caller's text, so it must not
// outlive that text.
std::string_view Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// A name fit to show: printable and short.
std::string ShownName(std::string_view name) {
    std::string shown;
    for (char c : name.substr(0, MaxShownNameLength)) {
        const auto byte = static_cast<unsigned char>(c);
        // Unlike a value, a name shows every byte outside printable ASCII as '?', so the cut at 40
        // bytes cannot leave half a UTF-8 character behind.
        shown += byte < 0x20 || byte >= 0x7F ? '?' : c;
    }
    if (name.size() > MaxShownNameLength) shown += "...";
    return shown;
}

// The whole text must be the number: "12x" fails because parsing stops early, "+5" and " 5" do not
// parse, and "-5" parses but is below zero. A number too big for int32_t fails through `status`.
// `value` may be changed even when the answer is false, so callers pass a local variable.
bool ReadNumber(std::string_view text, int32_t maximum, int32_t& value) {
    const char* end = text.data() + text.size();
    const auto [stop, status] = std::from_chars(text.data(), end, value);
    return !text.empty() && status == std::errc() && stop == end && value >= 0 && value <= maximum;
}

// Case does not matter, but the word must match in full, so "yes" is accepted and "y" is not.
// `value` is left alone when nothing matches.
bool ReadBoolean(std::string_view text, bool& value) {
    for (const char* yes : {"True", "Yes", "1"}) {
        if (platform::SameText(text, yes)) {
            value = true;
            return true;
        }
    }
    for (const char* no : {"False", "No", "0"}) {
        if (platform::SameText(text, no)) {
            value = false;
            return true;
        }
    }
    return false;
}

// Stores one setting; empty when it is well formed, else the reason.
std::string StoreSetting(const TSettingEntry& entry, std::string_view value, THostSettings& settings) {
    // Every case checks the value before it stores anything, so a refused value leaves `settings`
    // as it was.
    switch (entry.Kind) {
        case TKind::Text:
            if (value.size() > MaxValueLength) return "the value is longer than 255 characters";
            // An empty value is stored as an empty string, which is not the same as a missing
            // setting: ApplyHostSettings still passes it to the engine.
            settings.*entry.Text = std::string(value);
            return {};
        case TKind::Port:
        case TKind::CacheSize: {
            // The two kinds differ only in their upper limit and the reason given; 0 is accepted
            // for both.
            const bool port = entry.Kind == TKind::Port;
            int32_t number = 0;
            if (!ReadNumber(value, port ? MaxPort : MaxThreadCacheSize, number))
                return port ? "the value is not a port number from 0 to 65535"
                            : "the value is not a whole number from 0 to 1000";
            settings.*entry.Number = number;
            return {};
        }
        case TKind::Megabytes: {
            int32_t number = 0;
            // ReadNumber accepts 0, so the lower limit of 1 needs its own test.
            if (!ReadNumber(value, MaxFrameMemoryMB, number) || number < 1)
                return "the value is not a whole number from 1 to 1048576";
            settings.*entry.Number = number;
            return {};
        }
        case TKind::BufferLimit:
        case TKind::Word: {
            const bool word = entry.Kind == TKind::Word;
            int32_t number = 0;
            if (!ReadNumber(value, word ? MaxWord : MaxBufferLimit, number))
                return word ? "the value is not a whole number from 0 to 65535"
                            : "the value is not a whole number from 0 to 2147483647";
            settings.*entry.Number = number;
            return {};
        }
        case TKind::Folder:
            if (value.size() > MaxValueLength) return "the value is longer than 255 characters";
            // The empty test must come first, since front() of an empty view is undefined. Both
            // slashes are accepted because ApplyHostSettings converts the name from the engine's
            // form; a name such as "temp/x" is refused.
            if (value.empty() || (value.front() != '/' && value.front() != '\\'))
                return "the value is not an absolute folder name";
            settings.*entry.Text = std::string(value);
            return {};
        case TKind::Boolean: {
            bool flag = false;
            if (!ReadBoolean(value, flag)) return "the value is not True or False";
            settings.*entry.Flag = flag;
            return {};
        }
    }
    return "the setting cannot be stored";
}

// Checks one line and stores its setting; empty when it is well formed.
std::string ParseLine(std::string_view line, THostSettings& settings, std::vector<bool>& seen) {
    // A file with CRLF line ends leaves '\r' on each line. Trim does not cut it, and the control
    // character check below would refuse the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    // A comment must start its line: in "ServerName=a#b" the '#' belongs to the value. Comments
    // are skipped before the control character check, so they may hold any bytes.
    if (line.empty() || line.front() == '#' || line.front() == ';') return {};
    for (char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        // Tabs are allowed because they may stand around the name and the value; a tab inside a
        // value is kept.
        if ((byte < 0x20 && c != '\t') || byte == 0x7F) return "the line holds a control character";
    }
    // The first '=' splits the line, so a value may hold more of them: "ServerDescription=a=b"
    // gives "a=b".
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return "the line is not Name=Value";
    const std::string_view name = Trim(line.substr(0, equals));
    if (name.empty()) return "the line has no setting name";
    for (size_t i = 0; i < std::size(Entries); ++i) {
        if (!platform::SameText(name, Entries[i].Name)) continue;
        // A repeated name is refused rather than letting the last one win, even when it is written
        // in another case. The reason shows the table's spelling.
        if (seen[i]) return std::string("the setting ") + Entries[i].Name + " is given twice";
        seen[i] = true;
        // There is no quoting: blanks around the value are lost, and quotation marks become part
        // of it.
        return StoreSetting(Entries[i], Trim(line.substr(equals + 1)), settings);
    }
    return "unknown setting " + ShownName(name);
}

}  // namespace

// Parses into a fresh object and hands it over only at the end, so `settings` keeps its old
// contents when a line is refused. On success it is replaced as a whole: settings missing from the
// text end up unset, not merged with earlier ones. The first bad line ends the parsing.
bool ParseHostSettings(std::string_view text, THostSettings& settings, THostSettingsError& error) {
    THostSettings parsed;
    std::vector<bool> seen(std::size(Entries), false);
    // A byte-order mark some editors write is no part of the first name.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    int number = 0;
    while (!text.empty()) {
        // Blank lines and comments count too, so the number in an error matches the one an editor
        // shows.
        ++number;
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // The line end is removed along with the line, so each pass shortens the text. With
        // "a=1\nb=2" the first pass removes 4 bytes; the second finds no '\n' and takes the
        // remaining 3.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::string reason = ParseLine(line, parsed, seen);
        if (!reason.empty()) {
            error = {number, std::move(reason)};
            return false;
        }
    }
    settings = std::move(parsed);
    return true;
}

// Writes the form that ParseHostSettings reads, so settings that came from there survive the round
// trip. Passwords are written as plain text like any other value.
std::string FormatHostSettings(const THostSettings& settings) {
    std::string text;
    for (const TSettingEntry& entry : Entries) {
        std::string value;
        switch (entry.Kind) {
            case TKind::Text:
            case TKind::Folder:
                // `continue` here goes on with the loop, not the switch, so an unset setting gets
                // no line at all.
                if (!(settings.*entry.Text)) continue;
                value = *(settings.*entry.Text);
                break;
            case TKind::Port:
            case TKind::CacheSize:
            case TKind::Megabytes:
            case TKind::BufferLimit:
            case TKind::Word:
                if (!(settings.*entry.Number)) continue;
                value = std::to_string(*(settings.*entry.Number));
                break;
            case TKind::Boolean:
                if (!(settings.*entry.Flag)) continue;
                value = *(settings.*entry.Flag) ? "True" : "False";
                break;
        }
        text += std::string(entry.Name) + "=" + value + "\n";
    }
    return text;
}

// Must run before the engine is activated, as RunServerProgram does. No setter is called for an
// unset setting, so the engine keeps its own value for it.
void ApplyHostSettings(const THostSettings& s, varnok4::TVARNOKEngine& engine) {
    engine.SetEngineType(varnok4::etServer);
    const auto apply = [](const auto& value, auto setter) {
        // Tests whether a value is present, not what it is: ServerEncryptedOnly=False and a port
        // of 0 still reach their setters.
        if (value) setter(*value);
    };
    apply(s.ServerName, [&](const std::string& v) { engine.SetServerName(v); });
    apply(s.ServerDescription, [&](const std::string& v) { engine.SetServerDescription(v); });
    apply(s.ServerMainAddress, [&](const std::string& v) { engine.SetServerMainAddress(v); });
    apply(s.ServerMainPort, [&](int32_t v) { engine.SetServerMainPort(v); });
    apply(s.ServerMainThreadCacheSize, [&](int32_t v) { engine.SetServerMainThreadCacheSize(v); });
    apply(s.ServerAdminAddress, [&](const std::string& v) { engine.SetServerAdminAddress(v); });
    apply(s.ServerAdminPort, [&](int32_t v) { engine.SetServerAdminPort(v); });
    apply(s.ServerAdminThreadCacheSize, [&](int32_t v) { engine.SetServerAdminThreadCacheSize(v); });
    apply(s.ServerEncryptedOnly, [&](bool v) { engine.SetServerEncryptedOnly(v); });
    apply(s.ServerFrameMemoryMB, [&](int32_t v) { engine.SetServerFrameMemoryMB(v); });
    apply(s.ServerEncryptionPassword, [&](const std::string& v) { engine.SetServerEncryptionPassword(v); });
    apply(s.ServerConfigFileName, [&](const std::string& v) { engine.SetServerConfigFileName(v); });
    apply(s.ServerConfigPassword, [&](const std::string& v) { engine.SetServerConfigPassword(v); });
    apply(s.AdminInitialPassword, [&](const std::string& v) { engine.SetAdminInitialPassword(v); });
    apply(s.MaxTableDataBufferSize, [&](int32_t v) { engine.SetMaxTableDataBufferSize(v); });
    apply(s.MaxTableDataBufferCount, [&](int32_t v) { engine.SetMaxTableDataBufferCount(v); });
    apply(s.MaxTableIndexBufferSize, [&](int32_t v) { engine.SetMaxTableIndexBufferSize(v); });
    apply(s.MaxTableIndexBufferCount, [&](int32_t v) { engine.SetMaxTableIndexBufferCount(v); });
    apply(s.MaxTableBlobBufferSize, [&](int32_t v) { engine.SetMaxTableBlobBufferSize(v); });
    apply(s.MaxTableBlobBufferCount, [&](int32_t v) { engine.SetMaxTableBlobBufferCount(v); });
    // Loses nothing for values read from a file, since StoreSetting limits them to 65535. Settings
    // filled in by other code must keep to that range too: 65536 would become 0.
    const auto word = [](int32_t v) { return static_cast<uint16_t>(v); };
    apply(s.TableReadLockWaitTime, [&](int32_t v) { engine.SetTableReadLockWaitTime(word(v)); });
    apply(s.TableReadLockRetryCount, [&](int32_t v) { engine.SetTableReadLockRetryCount(word(v)); });
    apply(s.TableWriteLockWaitTime, [&](int32_t v) { engine.SetTableWriteLockWaitTime(word(v)); });
    apply(s.TableWriteLockRetryCount, [&](int32_t v) { engine.SetTableWriteLockRetryCount(word(v)); });
    apply(s.TableTransLockWaitTime, [&](int32_t v) { engine.SetTableTransLockWaitTime(word(v)); });
    apply(s.TableTransLockRetryCount, [&](int32_t v) { engine.SetTableTransLockRetryCount(word(v)); });
    // The engine takes its temporary folder from the environment; the server
    // has started no thread yet, so nothing reads it while it changes.
    if (s.TempFolder) setenv("TMPDIR", varnok4::OsPathFromEnginePath(*s.TempFolder).c_str(), 1);
}

// Brings the server's own configuration in line with the folder that ApplyHostSettings put into
// the environment. It needs the server object, so it runs after activation, and it does nothing
// when no folder was set.
void ApplyHostTempFolder(const THostSettings& s, varnok4::TVARNOKEngine& engine) {
    if (!s.TempFolder) return;
    auto* server = dynamic_cast<varnok4::TDataServerObject*>(engine.DataEngine().Server());
    // No message is needed here: RunServerProgram makes the same test right afterwards and reports
    // the missing server.
    if (server == nullptr) return;
    varnok4::TConfiguration& configuration = server->Configuration();
    // Works on the full set of current settings and changes one field, so that SetSettings hands
    // the others back as they were.
    varnok4::TConfigSettings settings = configuration.GetSettings();
    // The folder is asked for rather than copied from `s`, so the configuration gets the name in
    // the form TempDirectory returns.
    const std::string folder = varnok4::TempDirectory();
    if (platform::SameText(settings.TempFolder, folder)) return;
    settings.TempFolder = folder;
    configuration.SetSettings(settings);
    configuration.CheckTempFolder();
}

}  // namespace varnokserver
