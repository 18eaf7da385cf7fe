#include "gen4/engine/files/commit_journal.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/files/buffered_file.h"
#include "gen4/engine/files/os_file.h"

namespace varnok4 {

namespace {

constexpr char Magic[8] = {'V', 'N', 'K', 'J', 'N', 'L', '0', '1'};
constexpr size_t EntryHead = 4 + 8 + 4;
// Old bytes are read and saved in pieces of at most this much.
constexpr int64_t SavePiece = 1 << 20;
// Most files one journal names: a commit's tables times their three files.
constexpr uint32_t MaxJournalFiles = 3 * 4096;

std::atomic<int64_t> StopWrites{-1};
std::atomic<int32_t> StopPartial{0};
std::atomic<bool> KeepNone{false};

// The journal this thread is writing: its own look for a journal (a lock taken
// inside the commit) must not wait for it.
thread_local const std::string* WritingJournal = nullptr;

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

void PutI64(std::vector<uint8_t>& out, int64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(uint64_t(value) >> (8 * i)));
}

// Stores `value` little-endian in the `count` bytes at `at`.
void StoreLittle(uint8_t* at, uint64_t value, int count) {
    for (int i = 0; i < count; ++i) at[i] = uint8_t(value >> (8 * i));
}

// The CRC-32 of the journal's checks: the reflected polynomial 0xEDB88320,
// all ones in and out, the value zlib's crc32 gives. A commit checks a few
// short entries, where a general routine spends more on starting and ending
// than on the bytes: this one takes eight bytes a step through eight tables
// (slicing by eight), the rest one at a time.
struct TCrcTables {
    uint32_t Step[8][256];
};

constexpr TCrcTables MakeCrcTables() {
    TCrcTables tables{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t crc = n;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
        tables.Step[0][n] = crc;
    }
    // Step[k][n]: byte n followed by k zero bytes.
    for (int k = 1; k < 8; ++k)
        for (uint32_t n = 0; n < 256; ++n) {
            const uint32_t prior = tables.Step[k - 1][n];
            tables.Step[k][n] = (prior >> 8) ^ tables.Step[0][prior & 0xFF];
        }
    return tables;
}

constexpr TCrcTables CrcTables = MakeCrcTables();

#if defined(__x86_64__)
// The entries of a commit that moves keys along a page hold a kilobyte or
// more of old bytes each; the processor's carry-less multiply checks them
// sixteen bytes a step. The running value (all ones in, not yet inverted)
// of `length` bytes, a multiple of 16 and at least 64, folded four blocks of
// 16 at a time, then one, then reduced to 32 bits (Barrett). The constants
// are powers of x modulo the polynomial, bit-reflected: x^(512+32) and
// x^(512-32) for the four-block fold, x^(128+32) and x^(128-32) for one block,
// x^64 for the 64-bit step, then the polynomial and its Barrett quotient.
#define VARNOK_CLMUL __attribute__((target("pclmul,sse2")))

VARNOK_CLMUL inline __m128i LoadBlock(const uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// `value` carried 128 bits further (`by`: the two constants of that distance)
// and `next` added.
VARNOK_CLMUL inline __m128i FoldBlock(__m128i value, __m128i by, __m128i next) {
    const __m128i low = _mm_clmulepi64_si128(value, by, 0x00);
    const __m128i high = _mm_clmulepi64_si128(value, by, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

VARNOK_CLMUL uint32_t FoldCrc(const uint8_t* bytes, size_t length, uint32_t crc) {
    const auto load = LoadBlock;
    const auto fold = FoldBlock;
    const __m128i fourBlocks = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i oneBlock = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i sixtyFour = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i polynomial = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    __m128i x1 = _mm_xor_si128(load(bytes), _mm_cvtsi32_si128(int(crc)));
    __m128i x2 = load(bytes + 16), x3 = load(bytes + 32), x4 = load(bytes + 48);
    bytes += 64;
    length -= 64;
    for (; length >= 64; bytes += 64, length -= 64) {
        x1 = fold(x1, fourBlocks, load(bytes));
        x2 = fold(x2, fourBlocks, load(bytes + 16));
        x3 = fold(x3, fourBlocks, load(bytes + 32));
        x4 = fold(x4, fourBlocks, load(bytes + 48));
    }
    x1 = fold(x1, oneBlock, x2);
    x1 = fold(x1, oneBlock, x3);
    x1 = fold(x1, oneBlock, x4);
    for (; length >= 16; bytes += 16, length -= 16) x1 = fold(x1, oneBlock, load(bytes));
    // 128 bits to 64, then to 32.
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, oneBlock, 0x10));
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), sixtyFour, 0x00), _mm_srli_si128(x1, 4));
    __m128i quotient = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), polynomial, 0x10);
    quotient = _mm_clmulepi64_si128(_mm_and_si128(quotient, low32), polynomial, 0x00);
    return uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(_mm_xor_si128(x1, quotient), 4)));
}

bool HasCarrylessMultiply() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") != 0;
    }();
    return has;
}
#undef VARNOK_CLMUL
#endif

}  // namespace

uint32_t JournalCrc(const uint8_t* bytes, size_t length) {
    const auto& step = CrcTables.Step;
    uint32_t crc = 0xFFFFFFFFu;
#if defined(__x86_64__)
    if (length >= 64 && HasCarrylessMultiply()) {
        const size_t folded = length & ~size_t(15);
        crc = FoldCrc(bytes, folded, crc);
        bytes += folded;
        length -= folded;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        for (; length >= 8; bytes += 8, length -= 8) {
            uint64_t word;
            std::memcpy(&word, bytes, 8);
            word ^= crc;
            crc = step[7][word & 0xFF] ^ step[6][(word >> 8) & 0xFF] ^ step[5][(word >> 16) & 0xFF] ^
                  step[4][(word >> 24) & 0xFF] ^ step[3][(word >> 32) & 0xFF] ^ step[2][(word >> 40) & 0xFF] ^
                  step[1][(word >> 48) & 0xFF] ^ step[0][word >> 56];
        }
    }
    for (; length > 0; ++bytes, --length) crc = step[0][(crc ^ *bytes) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

namespace {

// Reads little-endian values from a byte span; every read checks the bytes
// that remain.
class TReader {
public:
    TReader(const uint8_t* bytes, size_t size) : Bytes(bytes), Size(size) {}
    bool U16(uint32_t& value) { return Take(2, value); }
    bool U32(uint32_t& value) { return Take(4, value); }
    bool I64(int64_t& value) {
        if (Size - Position < 8) return false;
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= uint64_t(Bytes[Position + size_t(i)]) << (8 * i);
        Position += 8;
        value = int64_t(v);
        return true;
    }
    bool Skip(size_t count) {
        if (Size - Position < count) return false;
        Position += count;
        return true;
    }
    size_t Offset() const { return Position; }
    const uint8_t* At(size_t offset) const { return Bytes + offset; }

private:
    bool Take(int count, uint32_t& value) {
        if (Size - Position < size_t(count)) return false;
        value = 0;
        for (int i = 0; i < count; ++i) value |= uint32_t(Bytes[Position + size_t(i)]) << (8 * i);
        Position += size_t(count);
        return true;
    }
    const uint8_t* Bytes;
    size_t Size;
    size_t Position = 0;
};

struct TJournalImage {
    struct TFile {
        std::string Name;
        int64_t OldLength = 0;
    };
    std::vector<TFile> Files;
    size_t EntriesStart = 0;
};

// A name a journal may carry: relative, inside the folder, no empty part.
bool IsGuardedName(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
    size_t start = 0;
    for (;;) {
        const size_t end = name.find('/', start);
        const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string::npos) return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

// The header of a journal image; false when it is not whole.
bool ReadHeader(const std::vector<uint8_t>& image, TJournalImage& journal) {
    TReader reader(image.data(), image.size());
    if (image.size() < sizeof Magic || std::memcmp(image.data(), Magic, sizeof Magic) != 0) return false;
    reader.Skip(sizeof Magic);
    uint32_t count = 0;
    if (!reader.U32(count) || count > MaxJournalFiles) return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t length = 0;
        TJournalImage::TFile file;
        if (!reader.U16(length)) return false;
        const size_t at = reader.Offset();
        if (!reader.Skip(length)) return false;
        file.Name.assign(reinterpret_cast<const char*>(reader.At(at)), length);
        if (!reader.I64(file.OldLength) || file.OldLength < 0 || !IsGuardedName(file.Name)) return false;
        journal.Files.push_back(std::move(file));
    }
    const size_t checked = reader.Offset();
    uint32_t crc = 0;
    if (!reader.U32(crc) || crc != JournalCrc(image.data(), checked)) return false;
    journal.EntriesStart = reader.Offset();
    return true;
}

bool ReadWhole(TFileHandle handle, std::vector<uint8_t>& image) {
    const int64_t size = FileSizeOf(handle);
    if (size < 0) return false;
    // A journal holds old bytes of the files it names; it is read whole, but
    // never trusted for more than the file's own size.
    image.resize(size_t(size));
    size_t done = 0;
    while (done < image.size()) {
        const int32_t piece = int32_t(std::min<size_t>(image.size() - done, size_t(SavePiece)));
        const int32_t read = ReadFileAt(handle, image.data() + done, piece, int64_t(done));
        if (read < 0) return false;
        if (read == 0) break;
        done += size_t(read);
    }
    image.resize(done);
    return true;
}

std::string OsFolder(const std::string& folder) {
    std::string path = OsPathFromEnginePath(folder);
    if (!path.empty() && path.back() != '/') path += '/';
    return path;
}

TDataEngine& Engine() { return RequireDataEngine(); }

[[noreturn]] void RaiseFor(uint16_t code, const std::string& name) {
    Engine().RaiseEngineError(code, {.TableName = name});
}

// Puts the old bytes of a whole journal back and ends each file at its old
// length. Files that are gone are skipped: a table deleted since has nothing
// to put back.
void PlayImage(const std::string& folder, const std::vector<uint8_t>& image, const TJournalImage& journal) {
    // The files change past their file objects, which ask their sizes anew,
    // also a size one of them asks while this runs.
    TPhysicalFile::ForgetKnownSizes();
    struct TForgetAfter {
        ~TForgetAfter() { TPhysicalFile::ForgetKnownSizes(); }
    } forgetAfter;
    const std::string base = OsFolder(folder);
    std::vector<TFileHandle> handles(journal.Files.size(), INVALID_FILE_HANDLE);
    struct TCloser {
        std::vector<TFileHandle>& Handles;
        ~TCloser() {
            for (TFileHandle handle : Handles)
                if (handle != INVALID_FILE_HANDLE) CloseFileHandle(handle);
        }
    } closer{handles};
    for (size_t i = 0; i < journal.Files.size(); ++i) {
        handles[i] = OpenFileUnshared(base + journal.Files[i].Name, false);
        if (handles[i] == INVALID_FILE_HANDLE && LastOsError() != ENOENT) {
            Engine().SaveOsError();
            RaiseFor(VARNOK_WRITEERR, journal.Files[i].Name);
        }
    }
    TReader reader(image.data(), image.size());
    reader.Skip(journal.EntriesStart);
    for (;;) {
        const size_t start = reader.Offset();
        uint32_t number = 0, length = 0, crc = 0;
        int64_t offset = 0;
        if (!reader.U32(number) || !reader.I64(offset) || !reader.U32(length)) break;
        const size_t bytesAt = reader.Offset();
        if (!reader.Skip(length) || !reader.U32(crc)) break;
        if (crc != JournalCrc(image.data() + start, bytesAt + length - start)) break;
        // An entry that names no file or lies past its file's old length was
        // not written by a commit: the rest of the journal is not trusted.
        if (number >= journal.Files.size() || offset < 0 ||
            offset > journal.Files[number].OldLength - int64_t(length)) {
            break;
        }
        if (handles[number] == INVALID_FILE_HANDLE) continue;
        if (WriteFileAt(handles[number], image.data() + bytesAt, int32_t(length), offset) != int32_t(length)) {
            Engine().SaveOsError();
            RaiseFor(VARNOK_WRITEERR, journal.Files[number].Name);
        }
    }
    for (size_t i = 0; i < journal.Files.size(); ++i) {
        if (handles[i] == INVALID_FILE_HANDLE) continue;
        const int64_t size = FileSizeOf(handles[i]);
        const bool ended = size == journal.Files[i].OldLength || TruncateFileAt(handles[i], journal.Files[i].OldLength);
        // The files are as they were before the journal may go.
        if (!ended || !FlushFile(handles[i])) {
            Engine().SaveOsError();
            RaiseFor(VARNOK_WRITEERR, journal.Files[i].Name);
        }
    }
}

// The journal files this process keeps open between commits, unlocked, so
// that a commit neither creates nor deletes a file: it locks the kept one,
// fills it, and empties it again to commit. An entry remembers the process
// that opened it: a child of a fork shares its parent's open files, and a lock
// it took on one would outlive it as long as the parent holds the file open.
struct TKeptJournal {
    std::string Path;
    TFileHandle Handle;
    uint32_t Process;
};
std::mutex KeptMutex;
std::vector<TKeptJournal> Kept;

TFileHandle TakeKeptJournal(const std::string& path) {
    const uint32_t self = CurrentProcessId();
    std::lock_guard<std::mutex> guard(KeptMutex);
    TFileHandle found = INVALID_FILE_HANDLE;
    for (size_t i = Kept.size(); i-- > 0;) {
        if (Kept[i].Process != self) {
            CloseFileHandle(Kept[i].Handle);
        } else if (Kept[i].Path != path || found != INVALID_FILE_HANDLE) {
            continue;
        } else {
            found = Kept[i].Handle;
        }
        Kept.erase(Kept.begin() + std::ptrdiff_t(i));
    }
    return found;
}

void KeepJournal(const std::string& path, TFileHandle handle) {
    std::lock_guard<std::mutex> guard(KeptMutex);
    Kept.push_back({path, handle, CurrentProcessId()});
}

void Pause(std::chrono::microseconds& step) {
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, std::chrono::microseconds(20000));
}

}  // namespace

// ---------------------------------------------------------------------------
// Writing a journal

void TCommitJournal::StopAfterWrites(int64_t writes, int32_t partialBytes) {
    StopPartial = partialBytes;
    StopWrites = writes;
}

void TCommitJournal::KeepNoJournal(bool value) { KeepNone = value; }

TCommitJournal::TCommitJournal(std::string folder, std::string journalName, bool durable, int64_t waitMs)
    : Folder(std::move(folder)), Durable(durable), WaitMs(waitMs) {
    Path = Folder + journalName;
}

TCommitJournal::~TCommitJournal() {
    Detach();
    if (Handle != INVALID_FILE_HANDLE) {
        // A journal still locked here is one a failed play-back left hot: it
        // stays on disk for the next look, and its file is not kept. Nor is
        // a file a parent process opened: the parent keeps its own.
        if (Locked || HandleProcess != CurrentProcessId()) {
            CloseFileHandle(Handle);
        } else {
            KeepJournal(Path, Handle);
        }
    }
    if (WritingJournal == &Path) WritingJournal = nullptr;
}

void TCommitJournal::Renew(bool durable, int64_t waitMs) {
    Detach();
    FileCount = 0;
    Durable = durable;
    WaitMs = waitMs;
    Length = 0;
    Pending = 0;
    Unsynced = false;
    FolderUnsynced = false;
    WritesSeen = 0;
    AheadReads.clear();
    AheadBytes.clear();
    AheadImaged.clear();
    // The process id is the one kept by the support layer, which a forked
    // child forgets: no system call per commit for it.
    if (Handle != INVALID_FILE_HANDLE && HandleProcess != CurrentProcessId()) {
        // Kept by the parent of this forked process: this process's commits
        // lock a file of their own.
        CloseFileHandle(Handle);
        Handle = INVALID_FILE_HANDLE;
    }
    // The room a large commit took goes back; a small one's is kept.
    constexpr size_t keptRoom = 64 << 10;
    if (OldRoom > keptRoom) {
        OldBytes.reset();
        OldRoom = 0;
    }
    for (auto* bytes : {&Batch, &AheadBytes})
        if (bytes->capacity() > keptRoom) std::vector<uint8_t>().swap(*bytes);
    Ahead.Reset(keptRoom);
    constexpr size_t keptRanges = keptRoom / sizeof(std::pair<int64_t, int64_t>);
    for (TFile& file : Files)
        if (file.Saved.capacity() > keptRanges) std::vector<std::pair<int64_t, int64_t>>().swap(file.Saved);
    for (auto* ranges : {&Stretches, &Saving, &Merged, &Ranges})
        if (ranges->capacity() > keptRanges) std::vector<std::pair<int64_t, int64_t>>().swap(*ranges);
    if (Pieces.capacity() > keptRoom / sizeof(TPiece)) std::vector<TPiece>().swap(Pieces);
}

void TCommitJournal::Detach() {
    // The files may go before the journal object does: it forgets them here.
    for (TFile& file : Joined()) {
        if (file.File != nullptr && file.File->Journal == this) file.File->Journal = nullptr;
        file.File = nullptr;
        file.Cache = nullptr;
    }
}

void TCommitJournal::RaiseJournalError(uint16_t code) {
    Engine().SaveOsError();
    RaiseFor(code, Path);
}

std::string JournalFileName(const std::string& folder, const std::string& fileName) {
    const std::string base = OsFolder(folder);
    const std::string path = OsPathFromEnginePath(ResolvedFileName(fileName));
    if (base.empty() || path.size() <= base.size() || path.compare(0, base.size(), base) != 0) return {};
    std::string name = path.substr(base.size());
    return IsGuardedName(name) ? name : std::string();
}

void TCommitJournal::AddFile(TBufferedFile& file, const std::string& name) {
    if (!file.IsOpen || file.InMemory || file.Scratch || Started() || name.empty() || name.size() > 0xFFFF) return;
    if (FileCount == Files.size()) Files.emplace_back();
    TFile& entry = Files[FileCount++];
    entry.Name.assign(name);
    entry.File = &file;
    entry.Cache = &file;
    entry.OldLength = file.GetSize();
    entry.Saved.clear();
    entry.Units.clear();
    entry.AheadFrom = entry.AheadTo = 0;
    if (Durable) {
        // What the cache will write is known now: saved ahead, one sync
        // covers it, and only the writes nobody foresaw sync on their own.
        entry.Units = file.RecentNumbers(true);
        entry.DataOffset = file.GetDataOffset();
        entry.UnitSize = file.GetRecordSize();
    }
    file.Journal = this;
}

TCommitJournal::TFile* TCommitJournal::FindFile(TEngineFile& file) {
    for (TFile& entry : Joined())
        if (entry.File != nullptr && entry.File == &file) return &entry;
    return nullptr;
}

void TCommitJournal::Start() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    std::chrono::microseconds step(500);
    bool created = false;
    for (int tries = 0;; ++tries) {
        if (tries > 1000 && std::chrono::steady_clock::now() >= deadline) RaiseFor(VARNOK_TRANSLOCK, Path);
        if (Handle == INVALID_FILE_HANDLE) {
            Handle = TakeKeptJournal(Path);
            if (Handle == INVALID_FILE_HANDLE) {
                bool made = false;
                Handle = OpenOrCreateUnlocked(Path, made);
                if (Handle == INVALID_FILE_HANDLE) RaiseJournalError(VARNOK_WRITEERR);
                created = created || made;
            }
            HandleProcess = CurrentProcessId();
            if (!OpenFileIdentity(Handle, HandleIdentity)) RaiseJournalError(VARNOK_READERR);
        }
        if (!LockHeldFile(Handle)) {
            const int error = LastOsError();
            if (error != EWOULDBLOCK && error != EAGAIN) RaiseJournalError(VARNOK_WRITEERR);
            // Another commit of this database is writing: its turn first.
            if (std::chrono::steady_clock::now() >= deadline) RaiseFor(VARNOK_TRANSLOCK, Path);
            Pause(step);
            continue;
        }
        Locked = true;
        // A look that found a remnant, or a database closed by another
        // program, may have removed the name while the file was not locked.
        // One look at the name tells that and the size.
        const int64_t size = SizeIfNamesFile(Path, HandleIdentity);
        if (size < 0) {
            UnlockHeldFile(Handle);
            Locked = false;
            CloseFileHandle(Handle);
            Handle = INVALID_FILE_HANDLE;
            continue;
        }
        if (size == 0) break;
        // Left by a commit that died: its files go back before this commit
        // reads a byte of them.
        std::vector<uint8_t> image;
        TJournalImage journal;
        if (!ReadWhole(Handle, image)) RaiseJournalError(VARNOK_READERR);
        if (ReadHeader(image, journal)) PlayImage(Folder, image, journal);
        if (!TruncateFileAt(Handle, 0) || !FlushFile(Handle)) RaiseJournalError(VARNOK_WRITEERR);
        break;
    }
    WritingJournal = &Path;
    // The header waits at the batch's start for the first entries: one write
    // takes both.
    std::vector<uint8_t>& header = Batch;
    header.assign(Magic, Magic + sizeof Magic);
    PutU32(header, uint32_t(FileCount));
    for (const TFile& file : Joined()) {
        header.push_back(uint8_t(file.Name.size()));
        header.push_back(uint8_t(file.Name.size() >> 8));
        header.insert(header.end(), file.Name.begin(), file.Name.end());
        PutI64(header, file.OldLength);
    }
    PutU32(header, JournalCrc(header.data(), header.size()));
    Length = 0;
    Pending = header.size();
    if (!Durable) return;
    // The journal's name must survive a power cut as well as its bytes: the
    // sync before the first table write covers it.
    FolderUnsynced = created;
    TDeferring deferring(Deferring);
    for (size_t i = 0; i < FileCount; ++i) {
        TFile& file = Files[i];
        std::sort(file.Units.begin(), file.Units.end());
        Ranges.assign(1, {0, file.DataOffset});
        for (int32_t unit : file.Units) {
            const int64_t at = file.DataOffset + int64_t(unit - 1) * file.UnitSize;
            Ranges.emplace_back(at, at + file.UnitSize);
        }
        SaveRanges(i, Ranges);
        file.Units.clear();
    }
}

uint8_t* TUnitImages::Grow(size_t more) {
    if (Room - Used < more) {
        const size_t room = std::max(Used + more, 2 * Room);
        auto bytes = std::make_unique_for_overwrite<uint8_t[]>(room);
        if (Used > 0) std::memcpy(bytes.get(), Bytes.get(), Used);
        Bytes = std::move(bytes);
        Room = room;
    }
    return Bytes.get() + Used;
}

void TUnitImages::Reset(size_t keptRoom) {
    Ranges.clear();
    Units.clear();
    Used = 0;
    if (Room > keptRoom) {
        Bytes.reset();
        Room = 0;
    }
    if (Units.capacity() > keptRoom / sizeof(TUnit)) std::vector<TUnit>().swap(Units);
}

void TCommitJournal::SaveAhead(size_t writing) {
    TDeferring deferring(Deferring);
    for (size_t i = 0; i < FileCount; ++i) {
        TFile& file = Files[i];
        file.AheadFrom = file.AheadTo = Ahead.Units.size();
        if (file.File == nullptr) continue;
        const size_t first = Ahead.Used;
        file.Cache->ModifiedImages(Ahead, size_t(AheadLimit));
        file.AheadTo = Ahead.Units.size();
        if (Ahead.Ranges.empty()) continue;
        // A file whose units change writes its header after them; the file
        // written now saves its header with that write.
        const int64_t header = std::min<int64_t>(file.Cache->HeaderWriteSize(), file.Cache->GetDataOffset());
        if (i != writing && header > 0) {
            const std::pair<int64_t, int64_t> range{0, header};
            SaveRanges(i, {&range, 1});
        }
        SaveRanges(i, Ahead.Ranges, Ahead.Bytes.get() + first);
        size_t at = first;
        for (const auto& [offset, end] : Ahead.Ranges) {
            AheadImaged.push_back({i, offset, end, at});
            at += size_t(end - offset);
        }
    }
}

bool TCommitJournal::AsSavedAhead(size_t fileNumber, int64_t offset, int64_t end, const uint8_t* bytes) const {
    for (const TAheadRead& imaged : AheadImaged) {
        if (imaged.File != fileNumber || offset < imaged.Offset || end > imaged.End) continue;
        return std::memcmp(bytes, Ahead.Bytes.get() + imaged.At + size_t(offset - imaged.Offset),
                           size_t(end - offset)) == 0;
    }
    return false;
}

const uint8_t* TCommitJournal::AheadImage(TEngineFile& engineFile, const TBuffer& unit) {
    if (Ahead.Units.empty()) return nullptr;
    const TFile* file = FindFile(engineFile);
    if (file == nullptr) return nullptr;
    const auto first = Ahead.Units.begin() + std::ptrdiff_t(file->AheadFrom);
    const auto last = Ahead.Units.begin() + std::ptrdiff_t(file->AheadTo);
    const auto found = std::lower_bound(first, last, unit.Number,
                                        [](const TUnitImages::TUnit& u, int32_t number) { return u.Number < number; });
    if (found == last || found->Number != unit.Number || found->Version != unit.Version) return nullptr;
    return Ahead.Bytes.get() + found->At;
}

bool TCommitJournal::AheadOldBytes(size_t fileNumber, int64_t offset, uint8_t* to, int64_t count) const {
    for (const TAheadRead& read : AheadReads) {
        if (read.File != fileNumber || offset < read.Offset || offset + count > read.End) continue;
        std::memcpy(to, AheadBytes.data() + read.At + size_t(offset - read.Offset), size_t(count));
        return true;
    }
    return false;
}

void TCommitJournal::PutEntry(std::vector<uint8_t>& batch, size_t fileNumber, int64_t offset, const uint8_t* bytes,
                             int64_t length) {
    // Made at the batch's end, each byte written once: growing the batch by
    // `resize` would clear the bytes first.
    const size_t start = batch.size();
    const size_t needed = start + EntryHead + size_t(length) + 4;
    if (batch.capacity() < needed) batch.reserve(std::max(needed, 2 * batch.capacity()));
    uint8_t head[EntryHead];
    StoreLittle(head, uint32_t(fileNumber), 4);
    StoreLittle(head + 4, uint64_t(offset), 8);
    StoreLittle(head + 12, uint32_t(length), 4);
    batch.insert(batch.end(), head, head + EntryHead);
    batch.insert(batch.end(), bytes, bytes + length);
    uint8_t check[4];
    StoreLittle(check, JournalCrc(batch.data() + start, EntryHead + size_t(length)), 4);
    batch.insert(batch.end(), check, check + 4);
}

void TCommitJournal::AppendBatch(const std::vector<uint8_t>& batch) {
    if (batch.empty()) return;
    if (WriteFileAt(Handle, batch.data(), int32_t(batch.size()), Length) != int32_t(batch.size()))
        RaiseJournalError(VARNOK_WRITEERR);
    Length += int64_t(batch.size());
    Pending = 0;
    Unsynced = true;
}

void TCommitJournal::WritePending() {
    if (Pending == 0) return;
    Batch.resize(Pending);
    AppendBatch(Batch);
}

void TCommitJournal::MarkSaved(TFile& file, std::span<const std::pair<int64_t, int64_t>> added) {
    std::vector<std::pair<int64_t, int64_t>>& saved = file.Saved;
    // Adds [start, end) at the end of `into`, joined to a range it touches.
    const auto put = [](std::vector<std::pair<int64_t, int64_t>>& into, int64_t start, int64_t end) {
        if (start >= end) return;
        if (!into.empty() && into.back().second >= start) {
            into.back().second = std::max(into.back().second, end);
        } else {
            into.emplace_back(start, end);
        }
    };
    if (added.empty()) return;
    // A commit mostly writes a file front to back: what it saves now lies
    // past what it saved before.
    if (saved.empty() || added.front().first >= saved.back().second) {
        for (const auto& [start, end] : added) put(saved, start, end);
        return;
    }
    Merged.clear();
    auto old = saved.begin();
    auto add = added.begin();
    while (old != saved.end() || add != added.end()) {
        const bool takeOld = add == added.end() || (old != saved.end() && old->first <= add->first);
        const auto& [start, end] = takeOld ? *old++ : *add++;
        put(Merged, start, end);
    }
    saved.swap(Merged);
}

void TCommitJournal::ChangedStretches(const uint8_t* before, const uint8_t* after, int64_t length, int64_t gap,
                                      std::vector<std::pair<int64_t, int64_t>>& stretches) {
    // No gap joins alike with a gap of one: a stretch ends at an equal byte.
    gap = std::max<int64_t>(gap, 1);
    const auto word = [](const uint8_t* bytes) {
        uint64_t value;
        std::memcpy(&value, bytes, 8);
        return value;
    };
    // The first position from `at` on where the two differ, or `length`: a
    // block at a time while they agree (a page's unchanged part and its empty
    // tail are most of what a commit writes), then 32 bytes, eight, one.
    constexpr int64_t compareBlock = 256;
    const auto firstDifference = [&](int64_t at) {
        for (; at + compareBlock <= length; at += compareBlock)
            if (std::memcmp(before + at, after + at, compareBlock) != 0) break;
        for (; at + 32 <= length; at += 32) {
            const uint64_t differ = (word(before + at) ^ word(after + at)) |
                                    (word(before + at + 8) ^ word(after + at + 8)) |
                                    (word(before + at + 16) ^ word(after + at + 16)) |
                                    (word(before + at + 24) ^ word(after + at + 24));
            if (differ != 0) break;
        }
        for (; at + 8 <= length; at += 8)
            if (word(before + at) != word(after + at)) break;
        while (at < length && before[at] == after[at]) ++at;
        return at;
    };
    int64_t start = firstDifference(0);
    while (start < length) {
        // A stretch goes on while the next difference is fewer than `gap`
        // bytes away. Within it, differing and equal bytes alternate in short
        // runs (entries moved by one): a word at a time, the equal bytes at
        // either edge of a word that differs say how far the last difference
        // lies behind and how far the run of equal bytes reaches into the next.
        // Runs inside a word are at most six bytes: a gap that short looks at
        // the bytes of a differing word one by one.
        const bool wordEdges = std::endian::native == std::endian::little && gap >= 8;
        int64_t end = start;  // one past the last difference of the stretch so far
        int64_t at = start;
        bool closed = false;
        // A byte at `at`: a difference `gap` or more bytes after the last one
        // closes the stretch before it.
        const auto byteStep = [&](int64_t i) {
            if (before[i] == after[i]) return false;
            if (i - end >= gap) return true;
            end = i + 1;
            return false;
        };
        // Four words that each differ hold no equal run of 15 bytes: with a gap
        // of 16 or more only the first can close the stretch, and the last
        // says where it reaches. Entries moved along a page are mostly such
        // blocks.
        const bool blocks = wordEdges && gap >= 16;
        while (!closed && at + 8 <= length) {
            if (blocks && at + 32 <= length) {
                const uint64_t d0 = word(before + at) ^ word(after + at);
                const uint64_t d1 = word(before + at + 8) ^ word(after + at + 8);
                const uint64_t d2 = word(before + at + 16) ^ word(after + at + 16);
                const uint64_t d3 = word(before + at + 24) ^ word(after + at + 24);
                if (d0 != 0 && d1 != 0 && d2 != 0 && d3 != 0) {
                    closed = at + std::countr_zero(d0) / 8 - end >= gap;
                    if (!closed) end = at + 32 - std::countl_zero(d3) / 8;
                    at += 32;
                    continue;
                }
            }
            const uint64_t differ = word(before + at) ^ word(after + at);
            if (differ == 0) {
                closed = at + 8 - end >= gap;
            } else if (wordEdges) {
                // The lowest differing byte of the word comes first in memory.
                closed = at + std::countr_zero(differ) / 8 - end >= gap;
                if (!closed) end = at + 8 - std::countl_zero(differ) / 8;
            } else {
                for (int64_t i = at; i < at + 8 && !closed; ++i) closed = byteStep(i);
            }
            at += 8;
        }
        while (!closed && at < length) closed = byteStep(at++);
        stretches.emplace_back(start, end);
        start = end + gap >= length ? length : firstDifference(end + gap);
    }
}

void TCommitJournal::SaveRanges(size_t fileNumber, std::span<const std::pair<int64_t, int64_t>> ranges,
                                const uint8_t* images) {
    TFile& file = Files[fileNumber];
    // The pieces not saved yet, ascending, none longer than a save piece, each
    // with the bytes about to be written over it when those are known.
    std::vector<TPiece>& pieces = Pieces;
    pieces.clear();
    const auto& fileSaved = file.Saved;
    const uint8_t* image = images;
    for (auto [offset, end] : ranges) {
        const int64_t rangeStart = offset;
        const uint8_t* const rangeImage = image;
        if (image != nullptr) image += end - offset;
        end = std::min(end, file.OldLength);
        while (offset < end) {
            // The first saved range that starts past `offset`.
            const auto next = std::upper_bound(fileSaved.begin(), fileSaved.end(), offset,
                                               [](int64_t at, const auto& range) { return at < range.first; });
            if (next != fileSaved.begin() && std::prev(next)->second > offset) {
                offset = std::prev(next)->second;
                continue;
            }
            const int64_t stop = std::min({end, next == fileSaved.end() ? end : next->first, offset + SavePiece});
            // Ranges that overlap save their common bytes once.
            if (!pieces.empty() && pieces.back().End > offset) {
                offset = pieces.back().End;
                continue;
            }
            pieces.push_back({offset, stop, rangeImage != nullptr ? rangeImage + (offset - rangeStart) : nullptr});
            offset = stop;
        }
    }
    if (pieces.empty()) return;
    // What becomes saved: whole pieces, or the stretches their images change.
    std::vector<std::pair<int64_t, int64_t>>& saved = Saving;
    std::vector<std::pair<int64_t, int64_t>>& stretches = Stretches;
    saved.clear();
    std::vector<uint8_t>& batch = Batch;
    // A header and entries not written yet stay in front of the new entries.
    batch.resize(Pending);
    size_t first = 0;
    while (first < pieces.size()) {
        // Pieces close to each other are read in one transfer of at most a
        // save piece; the bytes between them are read and not kept.
        size_t last = first + 1;
        while (last < pieces.size() && pieces[last].Offset - pieces[last - 1].End <= ReadGap &&
               pieces[last].End - pieces[first].Offset <= SavePiece) {
            ++last;
        }
        const int64_t start = pieces[first].Offset;
        const size_t spanLength = size_t(pieces[last - 1].End - start);
        // Read into, never cleared.
        if (OldRoom < spanLength) {
            OldBytes = std::make_unique_for_overwrite<uint8_t[]>(spanLength);
            OldRoom = spanLength;
        }
        uint8_t* const span = OldBytes.get();
        // A header or a page this process wrote last and nobody could change
        // since is copied from the file object, not read: the span at once,
        // or piece by piece (units written or changed apart, read together).
        // A file shorter than its old length (cut by another program) has
        // nothing to save past its end.
        // A unit the transaction changed while its buffer was clean gave the
        // file object its image then.
        TBaseFile* const known = file.File->File;
        const auto kept = [&](int64_t at, uint8_t* to, int64_t count) {
            return file.File->ReadOldBytes(at, to, int32_t(count)) ||
                   (known != nullptr && known->ReadKnownBytes(at, to, int32_t(count))) ||
                   AheadOldBytes(fileNumber, at, to, count);
        };
        const auto allKnown = [&] {
            if (kept(start, span, int64_t(spanLength))) return true;
            if (last - first == 1) return false;
            for (size_t k = first; k < last; ++k) {
                const TPiece& piece = pieces[k];
                if (!kept(piece.Offset, span + (piece.Offset - start), piece.End - piece.Offset)) return false;
            }
            return true;
        };
        int64_t read = int64_t(spanLength);
        if (!allKnown()) {
            read = std::max(file.File->ReadAt(start, span, int32_t(spanLength), true), 0);
            // Read ahead of the writes: the bytes this commit leaves unsaved
            // are still these when its write of them compares them.
            if (Deferring && read > 0 && AheadBytes.size() + size_t(read) <= size_t(AheadLimit)) {
                AheadReads.push_back({fileNumber, start, start + read, AheadBytes.size()});
                AheadBytes.insert(AheadBytes.end(), span, span + read);
            }
        }
        for (size_t k = first; k < last; ++k) {
            const TPiece& piece = pieces[k];
            const int64_t have = std::max<int64_t>(std::min(piece.End, start + read) - piece.Offset, 0);
            const uint8_t* const old = span + (piece.Offset - start);
            if (piece.Image == nullptr) {
                if (have > 0) PutEntry(batch, fileNumber, piece.Offset, old, have);
                saved.emplace_back(piece.Offset, piece.End);
                continue;
            }
            // Bytes the write leaves as they are stay unsaved: the file keeps
            // their old value, which a later write is compared with.
            stretches.clear();
            ChangedStretches(old, piece.Image, have, EqualGap, stretches);
            for (const auto& [from, to] : stretches) {
                PutEntry(batch, fileNumber, piece.Offset + from, old + from, to - from);
                saved.emplace_back(piece.Offset + from, piece.Offset + to);
            }
            if (have < piece.End - piece.Offset) saved.emplace_back(piece.Offset + have, piece.End);
        }
        if (batch.size() >= size_t(SavePiece)) {
            AppendBatch(batch);
            batch.clear();
        }
        first = last;
    }
    // Saved ahead, the entries wait for the write that needs them first and
    // go out with its own: a failure before then fails the commit, which
    // wrote nothing they guard. Else saved once they are in the journal file.
    if (Deferring) {
        Pending = batch.size();
    } else {
        AppendBatch(batch);
    }
    MarkSaved(file, saved);
}

void TCommitJournal::SyncIfDurable() {
    if (!Durable || !Unsynced) return;
    if (!FlushFile(Handle)) RaiseJournalError(VARNOK_WRITEERR);
    Unsynced = false;
    if (FolderUnsynced && !FlushFileFolder(Path)) RaiseJournalError(VARNOK_WRITEERR);
    FolderUnsynced = false;
}

void TCommitJournal::Begin(size_t writing) {
    Start();
    // The old bytes every write of the commit changes go out in one write
    // with the header, ahead of the first table write; when durable they
    // were saved whole by `Start`.
    if (!Durable) SaveAhead(writing);
}

void TCommitJournal::BeforeWrite(TEngineFile& engineFile, int64_t offset, const void* data, int64_t count,
                                 bool savedAhead) {
    TFile* file = FindFile(engineFile);
    if (file == nullptr) return;
    if (!KeepNone && !savedAhead) {
        if (!Started()) Begin(size_t(file - Files.data()));
        // Ending the file loses the bytes past the new end; a write changes
        // what its bytes change.
        const std::pair<int64_t, int64_t> range{offset, data == nullptr ? file->OldLength : offset + count};
        const auto* const bytes = static_cast<const uint8_t*>(data);
        if (bytes == nullptr || !AsSavedAhead(size_t(file - Files.data()), offset, offset + count, bytes))
            SaveRanges(size_t(file - Files.data()), {&range, 1}, bytes);
        WritePending();
        SyncIfDurable();
    }
    const int64_t stop = StopWrites.load();
    if (stop >= 0 && WritesSeen >= stop) {
        const int64_t partial = std::min<int64_t>(StopPartial.load(), data != nullptr ? count : 0);
        if (partial > 0) engineFile.File->Write(engineFile.Handle, data, int32_t(partial));
        _exit(0);
    }
    ++WritesSeen;
}

void TCommitJournal::BeforeWrites(TEngineFile& engineFile, const std::vector<std::pair<int64_t, int64_t>>& ranges,
                                  const uint8_t* images) {
    TFile* file = FindFile(engineFile);
    if (file == nullptr || KeepNone || ranges.empty()) return;
    if (!Started()) Begin(size_t(file - Files.data()));
    Ranges.clear();
    const size_t number = size_t(file - Files.data());
    bool asAhead = true;
    const uint8_t* image = images;
    for (const auto& [offset, length] : ranges) {
        Ranges.emplace_back(offset, offset + length);
        asAhead = asAhead && AsSavedAhead(number, offset, offset + length, image);
        image += length;
    }
    if (!asAhead) SaveRanges(number, Ranges, images);
    WritePending();
    SyncIfDurable();
}

void TCommitJournal::Finish() {
    const int64_t stop = StopWrites.load();
    if (stop >= 0 && WritesSeen >= stop && (Started() || KeepNone)) _exit(0);
    Detach();
    if (!Started()) return;
    // An empty journal is none: emptying it commits. A journal that came back
    // whole after a power cut would undo this commit.
    if (!TruncateFileAt(Handle, 0)) RaiseJournalError(VARNOK_WRITEERR);
    const bool synced = !Durable || FlushFile(Handle);
    UnlockHeldFile(Handle);
    Locked = false;
    Length = 0;
    Pending = 0;
    WritingJournal = nullptr;
    if (!synced) RaiseJournalError(VARNOK_WRITEERR);
}

bool TCommitJournal::PlayBack() noexcept {
    Detach();
    if (!Started()) return true;
    try {
        std::vector<uint8_t> image;
        TJournalImage journal;
        if (!ReadWhole(Handle, image)) RaiseJournalError(VARNOK_READERR);
        if (ReadHeader(image, journal)) PlayImage(Folder, image, journal);
        if (!TruncateFileAt(Handle, 0) || (Durable && !FlushFile(Handle))) RaiseJournalError(VARNOK_WRITEERR);
    } catch (...) {
        return false;
    }
    UnlockHeldFile(Handle);
    Locked = false;
    Length = 0;
    Pending = 0;
    WritingJournal = nullptr;
    return true;
}

void ReleaseCommitJournal(const std::string& folder, const std::string& journalName) {
    const std::string path = folder + journalName;
    for (TFileHandle handle; (handle = TakeKeptJournal(path)) != INVALID_FILE_HANDLE;) CloseFileHandle(handle);
    // An empty journal nobody is writing goes with the last look at it; one
    // in use, or hot, stays.
    if (ExactNameSize(path) != 0) return;
    TFileHandle handle = OpenExistingFile(path, false, true, false, true);
    if (handle == INVALID_FILE_HANDLE) return;
    if (NamesOpenFile(path, handle) && FileSizeOf(handle) == 0) RemoveHeldFile(path);
    CloseFileHandle(handle);
}

// ---------------------------------------------------------------------------
// Finding a journal

TJournalFound CheckCommitJournal(const std::string& folder, const std::string& journalName,
                                 const std::vector<std::string>& watched, int64_t waitMs, bool anyInUse) {
    return CheckCommitJournalAt(folder, folder + journalName, watched, waitMs, anyInUse);
}

TJournalFound CheckCommitJournalAt(const std::string& folder, const std::string& path,
                                   const std::vector<std::string>& watched, int64_t waitMs, bool anyInUse) {
    if (WritingJournal != nullptr && *WritingJournal == path) return TJournalFound::Nothing;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::chrono::microseconds step(500);
    bool waited = false;
    // A name that never stays put long enough to be looked at (a link, or a
    // journal made and deleted again and again) ends the look after a while.
    for (int looks = 0;; ++looks) {
        if (looks > 1000) RaiseFor(VARNOK_OSEACCES, path);
        // No journal, or an empty one kept for the next commit.
        if (ExactNameSize(path) <= 0) return waited ? TJournalFound::PlayedBack : TJournalFound::Nothing;
        TFileHandle handle = OpenExistingFile(path, false, true, false, true);
        if (handle != INVALID_FILE_HANDLE) {
            struct TClose {
                TFileHandle Handle;
                ~TClose() { CloseFileHandle(Handle); }
            } close{handle};
            // Deleted or replaced after this look opened it: look again.
            if (!NamesOpenFile(path, handle)) continue;
            std::vector<uint8_t> image;
            TJournalImage journal;
            if (!ReadWhole(handle, image)) {
                Engine().SaveOsError();
                RaiseFor(VARNOK_READERR, path);
            }
            if (image.empty()) return waited ? TJournalFound::PlayedBack : TJournalFound::Nothing;
            const bool whole = ReadHeader(image, journal);
            if (whole) PlayImage(folder, image, journal);
            if (!RemoveHeldFile(path)) {
                Engine().SaveOsError();
                RaiseFor(VARNOK_WRITEERR, path);
            }
            FlushFileFolder(path);
            return whole || waited ? TJournalFound::PlayedBack : TJournalFound::Nothing;
        }
        const int error = LastOsError();
        if (error == ENOENT) continue;
        if (error != EWOULDBLOCK && error != EAGAIN) {
            Engine().SaveOsError();
            RaiseFor(VARNOK_OSEACCES, path);
        }
        // In use. It concerns the caller only when it names a watched file.
        bool names = anyInUse;
        if (!names && !watched.empty()) {
            TFileHandle reader = OpenFileUnshared(path, true);
            if (reader != INVALID_FILE_HANDLE) {
                std::vector<uint8_t> image;
                TJournalImage journal;
                if (ReadWhole(reader, image) && ReadHeader(image, journal)) {
                    for (const auto& file : journal.Files)
                        names = names || std::any_of(watched.begin(), watched.end(), [&](const std::string& w) {
                                    return w == file.Name;
                                });
                }
                CloseFileHandle(reader);
            }
        }
        if (!names) return waited ? TJournalFound::PlayedBack : TJournalFound::Nothing;
        if (waitMs <= 0 || std::chrono::steady_clock::now() >= deadline) return TJournalFound::InUse;
        waited = true;
        Pause(step);
    }
}

}  // namespace varnok4
