// Small pieces shared by the full-text index and the restructure.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "gen3/engine/tables/data_session.h"
#include "gen4/support/memory.h"
#include "gen4/support/text_utils.h"

namespace varnok3 {

// A 256-bit character set as stored: bit c of byte c / 8 for character c.
inline varnok4::TCharSet CharSetFromBytes(const std::array<uint8_t, 32>& bytes) {
    varnok4::TCharSet set;
    for (size_t c = 0; c < 256; ++c) set[c] = (bytes[c / 8] >> (c % 8)) & 1;
    return set;
}

inline std::array<uint8_t, 32> CharSetToBytes(const varnok4::TCharSet& set) {
    std::array<uint8_t, 32> bytes{};
    for (size_t c = 0; c < 256; ++c) {
        if (set[c]) bytes[c / 8] = uint8_t(bytes[c / 8] | (1u << (c % 8)));
    }
    return bytes;
}

// The password of an encrypted table held by the session while the scope lasts:
// added only when the session lacks it, and then taken away again on every path.
class TSessionPasswordScope {
public:
    TSessionPasswordScope(TDataSession& session, bool encrypted, const std::string& password) : Session(session) {
        if (encrypted && !password.empty() && !session.PasswordExists(password)) {
            session.AddPassword(password);
            Added = session.PasswordExists(password);
            Password = password;
        }
    }
    ~TSessionPasswordScope() {
        if (Added) Session.RemovePassword(Password);
        varnok4::WipeText(Password);
    }
    TSessionPasswordScope(const TSessionPasswordScope&) = delete;
    TSessionPasswordScope& operator=(const TSessionPasswordScope&) = delete;

private:
    TDataSession& Session;
    std::string Password;
    bool Added = false;
};

}  // namespace varnok3
