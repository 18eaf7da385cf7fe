// Table passwords: digest, cipher and the test of a table's stored value.
#include "gen4/engine/tables/table_passwords.h"

#include <algorithm>
#include <array>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/tables/session.h"
#include "gen4/support/memory.h"

namespace varnok4 {

namespace {

// A cipher context that is wiped before it is freed: it holds the key schedule
// of a password.
struct TWipedContext {
    explicit TWipedContext(TCipherContext context) : Context(std::move(context)) {}
    // Runs before the member `Context` is destroyed, while its bytes still exist. A negative size
    // cast to `size_t` would become a huge length, hence the test.
    ~TWipedContext() { WipeMemory(Context.Data(), size_t(Context.Size() > 0 ? Context.Size() : 0)); }
    TWipedContext(const TWipedContext&) = delete;
    TWipedContext& operator=(const TWipedContext&) = delete;
    TCipherContext Context;
};

}  // namespace

std::string_view PasswordText(std::string_view text) { return text.substr(0, MaxPasswordLength); }

TDataPassword::TDataPassword(TDataSession* session) : OwnerSession(session) {}

TDataPassword::~TDataPassword() {
    WipeText();
    WipeMemory(Digest.data(), Digest.size());
}

// Builds the new text, digest and cipher completely before touching the old ones. If the cipher
// setup throws, the new copies are wiped and the former password stays in force.
void TDataPassword::SetPassword(std::string_view text) {
    std::string newText(PasswordText(text));
    TMD5Digest newDigest;
    MD5DigestOfText(newText, newDigest);
    std::shared_ptr<TCipherContext> newCipher;
    try {
        auto holder = std::make_shared<TWipedContext>(OwnerSession->Engine().CryptoInit(newDigest));
        // Points at the context but shares ownership of the holder, so the wipe runs when the last
        // copy of the pointer goes.
        newCipher = std::shared_ptr<TCipherContext>(holder, &holder->Context);
    } catch (...) {
        ::varnok4::WipeText(newText);
        WipeMemory(newDigest.data(), newDigest.size());
        throw;
    }
    WipeText();
    Text = std::move(newText);
    Digest = newDigest;
    WipeMemory(newDigest.data(), newDigest.size());
    Cipher = std::move(newCipher);
    ContextSize = Cipher->Size();
}

bool TDataPassword::CheckDigest(std::span<const uint8_t, PasswordDigestSize> storedDigest) const {
    // Without a cipher, as before the first `SetPassword`, no stored value fits.
    if (!Cipher) return false;
    std::array<uint8_t, PasswordDigestSize> copy;
    std::copy(storedDigest.begin(), storedDigest.end(), copy.begin());
    // Decrypts in place, so it works on a copy and leaves the table's stored value unchanged.
    OwnerSession->Engine().DecryptBuffer(*Cipher, copy);
    const bool fits = std::equal(copy.begin(), copy.end(), Digest.begin());
    WipeMemory(copy.data(), copy.size());
    return fits;
}

// The argument is cut like the stored text, so characters beyond `MaxPasswordLength` make no
// difference.
bool TDataPassword::SameText(std::string_view text) const { return Text == PasswordText(text); }

bool TDataPassword::SameDigestAsText(std::string_view text) const {
    TMD5Digest digest;
    const std::string_view cut = PasswordText(text);
    MD5DigestOfBuffer(cut.data(), cut.size(), digest);
    const bool same = SameDigest(digest, Digest);
    WipeMemory(digest.data(), digest.size());
    return same;
}

void TDataPassword::Assign(const TDataPassword& other) {
    // Wiping first would destroy the source of a self-assignment.
    if (&other == this) return;
    WipeText();
    Text = other.Text;
    Digest = other.Digest;
    // Shared, not duplicated: a later `SetPassword` on either object replaces its own pointer and
    // leaves the other's context alive.
    Cipher = other.Cipher;
    ContextSize = 0;
}

void TDataPassword::WipeText() { ::varnok4::WipeText(Text); }

// Changes the text alone; `CheckDigest` goes on with the digest and cipher already set. `text`
// must not view this object's own `Text`, which is wiped before the copy.
void TDataPassword::RestoreText(std::string_view text) {
    WipeText();
    Text = PasswordText(text);
}

}  // namespace varnok4
