// What the three files of a table (data, index, BLOB) do alike with their
// headers.
//
// Each table file begins with a 512-byte header whose first bytes share one
// layout: a change counter (int32 at 0), 4 reserved bytes, the table format
// version (byte 8) and the signature digest (16 bytes at 9). `TTableFile` is
// the buffered file (buffered_file.h) that the three file kinds derive from; it
// does, once for all of them, what their headers have in common:
// - an open reads the header, refuses a version or signature of another engine
//   (12035 for an older table version, else 12036), lets the kind check the
//   rest of its header and resets the cache; a failed open closes the file;
// - the header image is read and written at offset 0 under the file lock,
//   deciphered and enciphered when the kind's header is and the table is
//   encrypted; a write tells the table that it changed;
// - a reload after another program's change reads the header again, lets the
//   kind check it before anything is sized from it, and tells whether the
//   change counter moved.
// The counters of every header go from 2147483647 on to 1 (`NextCounterValue`).
// Each kind keeps its own header values, encodes and decodes them, and says what
// is sound in them.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <span>

#include "gen4/engine/files/buffered_file.h"
#include "gen4/engine/formats/table_file_owner.h"
#include "gen4/support/md5.h"

namespace varnok4 {

// The start every table file's header has: offset, width: meaning.
struct TTableFileHeaderLayout {
    static constexpr int32_t Size = 512;
    static constexpr int32_t ChangeCountOffset = 0;  // int32: + 1 on every header write and mark
    static constexpr int32_t VersionOffset = 8;      // uint8: table format version (6)
    static constexpr int32_t SignatureOffset = 9;    // 16: MD5 of the engine signature text
    static constexpr uint8_t CurrentVersion = 6;
};
constexpr int32_t TableFileHeaderSize = TTableFileHeaderLayout::Size;

// Counters of the table files' headers follow 2147483647 with 1.
constexpr int32_t NextCounterValue(int32_t value) { return value >= INT32_MAX ? 1 : value + 1; }

class TTableFile : public TBufferedFile {
public:
    // Reads the header again and checks it (`CheckReloadedHeader`); true when
    // another program has written it since it was last read or written here.
    bool HeaderChanged() final;
    int32_t HeaderWriteSize() const final { return TableFileHeaderSize; }
    // The next header read (only that one) takes the image `readers` keep
    // when they keep one, and otherwise leaves the image it reads there: for
    // a table that joined them under its read lock (shared_units.h).
    void ShareNextHeaderRead(TSharedUnits* readers) { HeaderReaders = readers; }

protected:
    // `enciphered`: the header is enciphered with the table's records.
    TTableFile(TTableFileOwner& owner, bool enciphered);

    // Opens the file, then, with the header values cleared by `clear`, reads
    // the header, checks the version and signature it was read with and calls
    // `check` for the rest before the cache is reset. Any failure closes the
    // file again.
    template <class Clear, class Check>
    void OpenTableFile(Clear&& clear, Check&& check) {
        TBufferedFile::Open();
        try {
            clear();
            ReadHeader();
            CheckIdentity();
            check();
            ResetCache();
        } catch (...) {
            Close();
            throw;
        }
    }
    // The header image from the file, deciphered when it is enciphered.
    void ReadHeaderImage(std::span<uint8_t, TableFileHeaderSize> image);
    // Writes the image (enciphered in place when the header is) and marks the
    // table changed.
    void WriteHeaderImage(std::span<uint8_t, TableFileHeaderSize> image);
    // A header write: unless `force`, only a `modified` header is written. The
    // change counter steps on, `encode` (image, modified) fills the image, which
    // is written, and `modified` is cleared. Whether it wrote.
    template <class Encode>
    bool WriteHeaderWith(bool force, bool& modified, int32_t& changeCount, Encode&& encode) {
        if (!force && !modified) return false;
        changeCount = NextCounterValue(changeCount);
        std::array<uint8_t, TableFileHeaderSize> image{};
        encode(std::span<uint8_t, TableFileHeaderSize>(image), modified);
        WriteHeaderImage(image);
        modified = false;
        UnitsWritten = false;
        return true;
    }
    // What a reload must find sound in the header just read; nothing by default.
    virtual void CheckReloadedHeader() {}

private:
    // 12035 for the version of an older table, 12036 for any other version than
    // this engine's or a signature digest neither the engine's nor the default
    // one's.
    void CheckIdentity();

    TTableFileOwner& FileOwner;
    const bool Enciphered;
    uint8_t ReadVersion = 0;    // of the header last read
    TMD5Digest ReadSignature{};
    TSharedUnits* HeaderReaders = nullptr;  // see `ShareNextHeaderRead`
};

}  // namespace varnok4
