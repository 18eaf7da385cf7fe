// The rollback journal of a commit.
//
// A commit writes the files of every table of its transaction one after the
// other; a program that dies between two of those writes would leave part of
// the transaction behind. So before a commit overwrites bytes that a file held
// when the commit began, it appends those bytes to the database's journal, a
// file of its own in the database's folder; bytes past a file's old end need
// nothing but the old length. The journal is emptied when the commit's last
// write is done: that is the moment the commit takes effect (an empty journal
// is no journal). A journal that outlives the program that wrote it is hot:
// whoever finds it puts the old bytes back, ends every file at its old length
// and deletes it, and every table of the transaction is as it was before the
// commit. Playing back is idempotent, so a program that dies while it plays
// back leaves a journal the next one plays back again.
//
// A process keeps the journal file open between its commits, unlocked and
// empty, so that a commit neither creates nor deletes a file; the last close
// of the database removes it (`ReleaseCommitJournal`). The writer holds the
// journal's exclusive share lock from its first byte until it is empty again.
// A journal with bytes whose lock can be taken was left by a writer that died:
// hot when its header is whole, else the remnant of a start that never got as
// far as a write (only a whole header is ever followed by a table write),
// which is simply deleted. The same lock keeps two programs from playing one
// journal back together, and makes the commits of one database take turns at
// their writes.
//
// With durable writes (`Durable`) the journal reaches the disk before any
// byte it guards is overwritten, its creation is made durable in the folder,
// and its emptying is synced: a power cut then leaves the same two outcomes as
// a killed program. Without them the operating system's cache orders nothing,
// but a killed program's writes are all there, which is enough.
//
// Format (little-endian): the header, "VNKJNL01", u32 file count, then per
// file u16 name length, the name relative to the database folder ('/'
// between folders), i64 old length; then the CRC-32 of the header's bytes
// before it. Then the entries: u32 file number, i64 offset, u32 length, the
// old bytes, and the CRC-32 of the entry's bytes before it. Play-back stops
// at the first entry that is cut short or fails its check: the write it was
// to guard had not begun.
//
// A write saves only the stretches of old bytes it changes: a commit that
// rewrites a page to change a few bytes of it journals those few bytes, and a
// byte a write leaves as it was needs nothing put back. Changed stretches
// fewer than `EqualGap` equal bytes apart are saved as one entry, whose head
// costs more than the equal bytes between them.
//
// Invariants:
// - No byte below a file's old length is changed before an entry holding its
//   old value is in the journal file (and synced, when durable).
// - Each byte below the old length is saved at most once: `Saved` holds the
//   ranges saved per file, so play-back order does not matter.
// - No table byte is written before the header is in the journal file: it
//   goes out with the first entries, or alone before a write that saves
//   nothing (one past the old end). A journal cut short in that write is a
//   remnant or a header with part of an entry, as when the two went apart.
// - The first table write of a commit is preceded by one journal write: the
//   header, the old bytes that write changes, and those of every unit the
//   caches will write (compared with the images they would write now) and of
//   the headers of their files (whole). A later write saves what it changes
//   beyond that as any write does, comparing with the old bytes read ahead:
//   an image that changed since costs an entry, never a byte unsaved. A unit
//   whose version has not moved since it was laid out ahead is written as
//   that very image (`AheadImage`), so its write needs no compare.
// - A byte below the old length outside `Saved` holds its old value in the
//   file: every write so far wrote it unchanged. So the file itself is the old
//   image a later write of the same commit is compared with.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gen4/support/os.h"

namespace varnok4 {

class TBuffer;
class TBufferedFile;
class TEngineFile;

// Unit images a commit's journal has the caches lay out ahead of its first
// write (`TBufferedFile::ModifiedImages`), kept until the commit ends.
struct TUnitImages {
    // A unit laid out: its number, its version once laid out (a later change
    // moves it) and where its image starts in `Bytes`.
    struct TUnit {
        int32_t Number;
        uint64_t Version;
        size_t At;
    };
    // Of the file laid out last: the ranges [offset, end) of its units,
    // ascending, neighbours joined.
    std::vector<std::pair<int64_t, int64_t>> Ranges;
    std::vector<TUnit> Units;     // each file's ascending by number, file after file
    std::vector<TBuffer*> Found;  // work area of a layout
    std::unique_ptr<uint8_t[]> Bytes;
    size_t Room = 0;  // bytes allocated at `Bytes`
    size_t Used = 0;  // bytes of images at `Bytes`
    // Room for `more` bytes past `Used`, the bytes used kept: where they go.
    uint8_t* Grow(size_t more);
    // Forgets the units, keeping at most `keptRoom` bytes of room.
    void Reset(size_t keptRoom);
};

class TCommitJournal {
public:
    // `folder` is the database's folder (engine form, trailing backslash);
    // `journalName` the journal's file name in it. `waitMs` bounds the wait for
    // another program's journal to go before this commit can make its own.
    TCommitJournal(std::string folder, std::string journalName, bool durable, int64_t waitMs);
    // Detaches the files. A journal with bytes stays on disk: only `Finish`
    // and `PlayBack` empty it.
    ~TCommitJournal();
    TCommitJournal(const TCommitJournal&) = delete;
    TCommitJournal& operator=(const TCommitJournal&) = delete;

    // Joins an open file of the commit before its first write, under `name`
    // (`JournalFileName`); the file's length now is the one a play-back
    // restores. A file outside the folder (no name) cannot be named by a
    // journal in it and is written unguarded.
    void AddFile(TBufferedFile& file, const std::string& name);
    // Called by the file before it writes `count` bytes of `data` at `offset`;
    // a null `data` ends the file at `offset`. With `savedAhead` a
    // `BeforeWrites` was handed these very bytes: the write is only counted.
    void BeforeWrite(TEngineFile& file, int64_t offset, const void* data, int64_t count, bool savedAhead = false);
    // Called by a file before the writes of one flush, with the byte ranges
    // (offset, length; ascending) they will overwrite and the bytes they will
    // write there (`images`, the ranges' bytes one after the other): the old
    // bytes those change are saved together, nearby ranges read in one
    // transfer and every entry appended in one write. The writes that follow
    // then pass `savedAhead`. A flush of records scattered over a file costs
    // the journal a few transfers, not a read and an append per record.
    void BeforeWrites(TEngineFile& file, const std::vector<std::pair<int64_t, int64_t>>& ranges,
                      const uint8_t* images);
    // The image of `unit` laid out ahead of the commit's first write, when the
    // unit has not changed since: a write of it needs no save. Else nullptr.
    const uint8_t* AheadImage(TEngineFile& file, const TBuffer& unit);
    // Ranges this close together are read in one transfer.
    static constexpr int64_t ReadGap = 16 << 10;
    // Changed stretches fewer equal bytes apart than this are saved as one.
    static constexpr int64_t EqualGap = 32;
    // Appends to `stretches` the stretches [start, end) of `length` bytes
    // where `before` and `after` differ, ascending, those fewer than `gap`
    // equal bytes apart joined into one.
    static void ChangedStretches(const uint8_t* before, const uint8_t* after, int64_t length, int64_t gap,
                                 std::vector<std::pair<int64_t, int64_t>>& stretches);
    // Readies a journal whose commit finished, or never wrote, for the next
    // commit of its database, which joins its files afresh: the journal file
    // stays open and the work areas keep their room, so that a commit of a row
    // opens, allocates and looks up nothing the last one had.
    void Renew(bool durable, int64_t waitMs);
    // The commit's writes are done and flushed: emptying the journal commits.
    void Finish();
    // The commit failed part way: puts back what it wrote and deletes the
    // journal. False when that failed too; the journal then stays for the next
    // program to play back.
    bool PlayBack() noexcept;
    // The journal was begun: some write of the commit happened or began.
    bool Started() const { return Locked; }

    // Test hook: the next commits of this process stop with `_exit(0)` after
    // their `writes`-th table write (0 before the first; -1 never), writing
    // only `partialBytes` of the next write first when that is above 0.
    static void StopAfterWrites(int64_t writes, int32_t partialBytes = 0);
    // Measurement hook: the commits of this process save nothing and make no
    // journal file (the writes are still counted for `StopAfterWrites`), so
    // that a benchmark can weigh what the journal costs and a test can show
    // what a commit without it leaves behind.
    static void KeepNoJournal(bool value);

private:
    // A file of the commit. The slots stay from one commit to the next, so
    // that a renewed journal's files and their saved ranges reuse the room of
    // the last commit's.
    struct TFile {
        TEngineFile* File = nullptr;
        TBufferedFile* Cache = nullptr;  // the same file, as the cache it is
        std::string Name;           // relative to the folder, OS form
        int64_t OldLength = 0;
        // The ranges [start, end) saved, ascending, apart (touching ones joined).
        std::vector<std::pair<int64_t, int64_t>> Saved;
        std::vector<int32_t> Units;        // modified units at `AddFile`, saved ahead when durable
        int64_t DataOffset = 0;
        int32_t UnitSize = 0;
        size_t AheadFrom = 0, AheadTo = 0;  // its units in `Ahead.Units`
    };
    // A stretch of old bytes `SaveRanges` saves, with the bytes about to be
    // written over it when those are known.
    struct TPiece {
        int64_t Offset, End;
        const uint8_t* Image;
    };
    // Bytes of a save ahead of the writes: `File`'s [Offset, End) at `At` in
    // `AheadBytes` (old bytes read) or `Ahead.Bytes` (images compared with).
    struct TAheadRead {
        size_t File;
        int64_t Offset, End;
        size_t At;
    };
    // Sets a flag for the life of a scope.
    struct TDeferring {
        explicit TDeferring(bool& flag) : Flag(flag) { Flag = true; }
        ~TDeferring() { Flag = false; }
        TDeferring(const TDeferring&) = delete;
        TDeferring& operator=(const TDeferring&) = delete;
        bool& Flag;
    };
    std::span<TFile> Joined() { return {Files.data(), FileCount}; }
    TFile* FindFile(TEngineFile& file);
    // Takes the journal before the commit's first write, to file `writing`.
    void Begin(size_t writing);
    void Start();
    // Saves what the caches of the commit's files will write (`Begin`); the
    // entries wait in `Batch` for the first write's.
    void SaveAhead(size_t writing);
    // The old bytes of [offset, offset + count) of a file when a save ahead read them.
    bool AheadOldBytes(size_t fileNumber, int64_t offset, uint8_t* to, int64_t count) const;
    // A write of `bytes` over [offset, end) of a file is the image a save
    // ahead compared with: every byte it changes is saved already.
    bool AsSavedAhead(size_t fileNumber, int64_t offset, int64_t end, const uint8_t* bytes) const;
    // Saves the parts of `ranges` (offset, end; ascending) not saved yet:
    // whole, or, with `images` (the bytes about to be written over each
    // range, one range's after the other), only the stretches they change.
    void SaveRanges(size_t fileNumber, std::span<const std::pair<int64_t, int64_t>> ranges,
                    const uint8_t* images = nullptr);
    // Records `added` (ascending, apart from each other and from what `file`
    // has saved) as saved, joined to touching neighbours.
    void MarkSaved(TFile& file, std::span<const std::pair<int64_t, int64_t>> added);
    // Appends the entry of `length` old bytes at `offset` to `batch`.
    static void PutEntry(std::vector<uint8_t>& batch, size_t fileNumber, int64_t offset, const uint8_t* bytes,
                         int64_t length);
    // Appends `batch` (a header still to write, whole entries) to the journal file.
    void AppendBatch(const std::vector<uint8_t>& batch);
    // Writes the header and entries saved ahead when no entry took them
    // along yet: a table write follows.
    void WritePending();
    void SyncIfDurable();
    void Detach();
    [[noreturn]] void RaiseJournalError(uint16_t code);

    std::string Folder;
    std::string Path;  // engine form
    bool Durable;
    int64_t WaitMs;
    std::vector<TFile> Files;  // the first `FileCount` are this commit's
    size_t FileCount = 0;
    TFileHandle Handle = INVALID_FILE_HANDLE;  // kept between commits, see `ReleaseCommitJournal`
    // The process that opened `Handle`: a child of a fork shares the open file,
    // and a lock it took on it would be its parent's as well.
    uint32_t HandleProcess = 0;
    TFileIdentity HandleIdentity;  // of the file open on `Handle`
    bool Locked = false;     // this commit holds the journal's share lock
    int64_t Length = 0;      // bytes in the journal file
    // Bytes at the start of `Batch` not written yet (the header, entries
    // saved ahead): the first write's entries take them along.
    size_t Pending = 0;
    bool Deferring = false;  // entries saved now wait in `Batch`
    bool Unsynced = false;   // entries written since the last sync
    bool FolderUnsynced = false;  // the journal was created: its folder is synced with it
    int64_t WritesSeen = 0;  // table writes of this commit, for the test hook
    // Work areas, kept for the next saves and commits: the old bytes read,
    // the entries made of them, the pieces and stretches to save, the ranges
    // becoming saved, a merge of saved ranges, and the ranges of a flush.
    std::unique_ptr<uint8_t[]> OldBytes;
    size_t OldRoom = 0;
    std::vector<uint8_t> Batch;
    std::vector<TPiece> Pieces;
    std::vector<std::pair<int64_t, int64_t>> Stretches, Saving, Merged, Ranges;
    // Of a save ahead: the units laid out, the old bytes read.
    TUnitImages Ahead;
    std::vector<uint8_t> AheadBytes;
    std::vector<TAheadRead> AheadReads, AheadImaged;
    // Most image bytes the files save ahead, and most old bytes kept: a large
    // commit's later units save themselves at their writes.
    static constexpr int64_t AheadLimit = 1 << 20;
};

// What a look for a database's journal found.
enum class TJournalFound {
    Nothing,     // no journal, or one that guards none of the watched files
    InUse,       // a live program's journal that names a watched file: wait
    PlayedBack,  // a hot journal was played back (by this call or by another program)
};

// Looks for the journal `journalName` in `folder` and plays a hot one back.
// A journal in use by a live program is left alone; when it names one of
// `watched` (files relative to the folder), another program is playing it
// back (a writer holds every file its journal names locked, which the caller's
// lock excludes), and the look waits for it to go, at most `waitMs`
// (`InUse` after that). Raises the file errors of a play-back that fails.
// With `anyInUse` every journal in use answers `InUse` at once: the form a
// commit asks with before it makes its own.
TJournalFound CheckCommitJournal(const std::string& folder, const std::string& journalName,
                                 const std::vector<std::string>& watched, int64_t waitMs,
                                 bool anyInUse = false);
// The same for a caller that keeps the journal's path (`folder` followed by
// its name): a table's write lock looks at every write.
TJournalFound CheckCommitJournalAt(const std::string& folder, const std::string& path,
                                   const std::vector<std::string>& watched, int64_t waitMs,
                                   bool anyInUse = false);

// The database in `folder` closes: the journal files this process keeps open
// for it are closed, and an empty journal nobody writes is removed.
void ReleaseCommitJournal(const std::string& folder, const std::string& journalName);

// The check value of the journal's header and entries: the CRC-32 of
// `length` bytes (the reflected polynomial 0xEDB88320, the value zlib's crc32
// gives).
uint32_t JournalCrc(const uint8_t* bytes, size_t length);

// The name of a file relative to `folder` as a journal stores it; empty for a
// file outside the folder.
std::string JournalFileName(const std::string& folder, const std::string& fileName);

}  // namespace varnok4
