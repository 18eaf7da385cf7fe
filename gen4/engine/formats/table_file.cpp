/*
 * Reads, writes and checks the header that a table's files have in common. Each read records the
 * version and signature it found, and the identity check judges those recorded values, so a read
 * must come before it. A reload compares the change counter from before and after reading.
 */
#include "gen4/engine/formats/table_file.h"

#include <algorithm>
#include <utility>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/files/os_file.h"
#include "gen4/engine/files/shared_units.h"
#include "platform/exceptions.h"

namespace varnok4 {

TTableFile::TTableFile(TTableFileOwner& owner, bool enciphered)
    : TBufferedFile(owner), FileOwner(owner), Enciphered(enciphered) {}

void TTableFile::CheckIdentity() {
    // The version is tested first, so an older table is reported as old whatever its signature.
    if (ReadVersion != TTableFileHeaderLayout::CurrentVersion) {
        RaiseTableError(TDataEngine::IsValidTableVersion(ReadVersion) ? VARNOK_OLDVERSION : VARNOK_BADSIGNATURE);
    }
    TDataEngine* engine = GetDataEngine();
    if (engine == nullptr) throw platform::EDatabaseError("The engine is not available");
    if (!engine->AcceptsSignature(ReadSignature)) RaiseTableError(VARNOK_BADSIGNATURE);
}

void TTableFile::ReadHeaderImage(std::span<uint8_t, TableFileHeaderSize> image) {
    static_assert(TableFileHeaderSize == TSharedUnits::HeaderBytes);
    // Cleared before the read, so the kept image serves one read even when that read throws.
    TSharedUnits* const readers = std::exchange(HeaderReaders, nullptr);
    if (readers == nullptr || !readers->CopyHeader(image.data())) {
        ReadAt(0, image.data(), TableFileHeaderSize, false);
        // The image is kept as the file holds it, before deciphering, because the step below also
        // runs on a copied image.
        if (readers != nullptr) readers->KeepHeader(image.data());
    }
    if (Enciphered && FileOwner.IsEncrypted()) FileOwner.DecryptBuffer(image);
    ReadVersion = image[TTableFileHeaderLayout::VersionOffset];
    std::copy_n(image.begin() + TTableFileHeaderLayout::SignatureOffset, ReadSignature.size(), ReadSignature.begin());
}

void TTableFile::WriteHeaderImage(std::span<uint8_t, TableFileHeaderSize> image) {
    // This enciphers the caller's array itself, which no longer holds plain values afterwards.
    if (Enciphered && FileOwner.IsEncrypted()) FileOwner.EncryptBuffer(image);
    {
        TEngineFileLock hold(*this);
        if (Seek(SeekFromStart, 0) != 0) RaiseTableError(VARNOK_WRITEERR);
        TEngineFile::Write(image.data(), TableFileHeaderSize);
    }
    FileOwner.SetTableChanged();
}

bool TTableFile::HeaderChanged() {
    const int32_t before = GetChangeCount();
    ReadHeader();
    // Another program wrote this header: nothing is sized from it unchecked.
    CheckReloadedHeader();
    return GetChangeCount() != before;
}

}  // namespace varnok4
