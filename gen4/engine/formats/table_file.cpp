#include "gen4/engine/formats/table_file.h"

#include <algorithm>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/files/os_file.h"
#include "platform/exceptions.h"

namespace varnok4 {

TTableFile::TTableFile(TTableFileOwner& owner, bool enciphered)
    : TBufferedFile(owner), FileOwner(owner), Enciphered(enciphered) {}

void TTableFile::CheckIdentity() {
    if (ReadVersion != TTableFileHeaderLayout::CurrentVersion) {
        RaiseTableError(TDataEngine::IsValidTableVersion(ReadVersion) ? VARNOK_OLDVERSION : VARNOK_BADSIGNATURE);
    }
    TDataEngine* engine = GetDataEngine();
    if (engine == nullptr) throw platform::EDatabaseError("The engine is not available");
    TMD5Digest defaultDigest;
    MD5DigestOfText(DefaultEngineSignature, defaultDigest);
    if (!SameDigest(ReadSignature, engine->EngineSignatureDigest()) && !SameDigest(ReadSignature, defaultDigest)) {
        RaiseTableError(VARNOK_BADSIGNATURE);
    }
}

void TTableFile::ReadHeaderImage(std::span<uint8_t, TableFileHeaderSize> image) {
    SeenHeadValid = false;
    ReadAt(0, image.data(), TableFileHeaderSize, false);
    const bool enciphered = Enciphered && FileOwner.IsEncrypted();
    if (!enciphered) {
        std::copy(image.begin(), image.end(), SeenHead.begin());
        SeenHeadValid = true;
    }
    if (enciphered) FileOwner.DecryptBuffer(image);
    ReadVersion = image[TTableFileHeaderLayout::VersionOffset];
    std::copy_n(image.begin() + TTableFileHeaderLayout::SignatureOffset, ReadSignature.size(), ReadSignature.begin());
}

void TTableFile::WriteHeaderImage(std::span<uint8_t, TableFileHeaderSize> image) {
    SeenHeadValid = false;
    const bool enciphered = Enciphered && FileOwner.IsEncrypted();
    if (enciphered) FileOwner.EncryptBuffer(image);
    {
        TEngineFileLock hold(*this);
        if (Seek(SeekFromStart, 0) != 0) RaiseTableError(VARNOK_WRITEERR);
        TEngineFile::Write(image.data(), TableFileHeaderSize);
    }
    if (!enciphered) {
        std::copy(image.begin(), image.end(), SeenHead.begin());
        SeenHeadValid = true;
    }
    FileOwner.SetTableChanged();
}

bool TTableFile::HeaderStillAsSeen() {
    if (!SeenHeadValid || HeaderModifiedHere()) return false;
    // The counter in memory moves ahead of the disk's only when a change is
    // marked and not yet written; such a header is read again as before.
    const uint8_t* counter = SeenHead.data() + TTableFileHeaderLayout::ChangeCountOffset;
    const int32_t seenCount = int32_t(uint32_t(counter[0]) | uint32_t(counter[1]) << 8 |
                                      uint32_t(counter[2]) << 16 | uint32_t(counter[3]) << 24);
    if (seenCount != GetChangeCount()) return false;
    std::array<uint8_t, TableFileHeaderSize> onDisk;
    return ReadHeadView(onDisk.data(), TableFileHeaderSize) && onDisk == SeenHead;
}

bool TTableFile::HeaderChanged() {
    // The same bytes would decode to the same values: nothing to read, check
    // or drop. The caller holds the table's lock, as for the read below.
    if (HeaderStillAsSeen()) return false;
    const int32_t before = GetChangeCount();
    ReadHeader();
    // Another program wrote this header: nothing is sized from it unchecked.
    CheckReloadedHeader();
    return GetChangeCount() != before;
}

}  // namespace varnok4
