// Table passwords.
//
// A `TDataPassword` is one password a user has given a session: its text, the MD5
// digest of the text, and a cipher context keyed with that digest. An encrypted
// table keeps, in its data file header, the password's digest encrypted with the
// password's own cipher (two 8-byte blocks); a password fits the table when
// decrypting that stored value with its cipher gives its digest back.
//
// A table opened with a password keeps a copy of it (`Assign`) that shares the
// cipher context. The context is held by shared ownership, so it lives as long as
// any password object still uses it, whichever of them goes first; the object that
// made the context reports its size (`CipherContextSize` above 0), copies report 0.
//
// The text and the digest are secrets: nothing here logs, traces or shows them,
// and the text, the digest and the context bytes are wiped when the object that
// holds them lets them go.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "gen4/support/md5.h"

namespace varnok4 {

class TCipherContext;
class TDataSession;

// Longest password text, in characters; longer texts are cut.
constexpr size_t MaxPasswordLength = 255;
// Bytes of the stored password test value of a table.
constexpr size_t PasswordDigestSize = 16;

class TDataPassword {
public:
    // `session` is the session the password belongs to (for a table's copy, the
    // table's session); it outlives the password.
    explicit TDataPassword(TDataSession* session);
    ~TDataPassword();
    TDataPassword(const TDataPassword&) = delete;
    TDataPassword& operator=(const TDataPassword&) = delete;

    // Stores the text (cut to 255 characters), its digest, and a new cipher context
    // keyed with the digest. On failure the password is left as it was.
    void SetPassword(std::string_view text);
    // True when decrypting a copy of the stored value with this password's cipher
    // gives this password's digest.
    bool CheckDigest(std::span<const uint8_t, PasswordDigestSize> storedDigest) const;
    // Exact, case-sensitive comparison of the texts (cut as `SetPassword` cuts).
    bool SameText(std::string_view text) const;
    // True when `text` has this password's digest; for a password whose text has
    // been wiped.
    bool SameDigestAsText(std::string_view text) const;
    // Copies the text, the digest and a share of the cipher context; the copy
    // never counts as the context's maker.
    void Assign(const TDataPassword& other);
    // Wipes the clear text and keeps digest and cipher: for a password that stays
    // alive only for the tables that were opened with it.
    void WipeText();
    // Puts the text back on a password whose digest it has (`SameDigestAsText`).
    void RestoreText(std::string_view text);

    TDataSession* Session() const { return OwnerSession; }
    // The clear text; empty once wiped.
    const std::string& Password() const { return Text; }
    const TMD5Digest& PasswordDigest() const { return Digest; }
    // The cipher context keyed with the digest; nullptr before `SetPassword`.
    TCipherContext* CipherContext() const { return Cipher.get(); }
    // Bytes of the context in the object that made it, else 0.
    int32_t CipherContextSize() const { return ContextSize; }

private:
    TDataSession* OwnerSession;
    std::string Text;
    TMD5Digest Digest{};
    std::shared_ptr<TCipherContext> Cipher;
    int32_t ContextSize = 0;
};

// The text as a password holds it.
std::string_view PasswordText(std::string_view text);

}  // namespace varnok4
