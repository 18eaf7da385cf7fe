// Whole-file copies: backups, restores, repairs and table copies move whole files
// through these routines, plain or in the compressed copy format.
#include <algorithm>
#include <cstring>

#include "gen4/engine/files/file_copy_format.h"
#include "gen4/engine/core/engine_services.h"
#include "gen4/engine/files/file_registry.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/files/os_file.h"

namespace varnok4 {

namespace {

// Moves the bytes of whole files between two shared file objects, either unchanged or as a header
// followed by length-prefixed compressed chunks. `CopyOut` is the one writer, behind both the file
// and the stream target; the readers find out through `ReadCopyHeader` which form they face and
// take compressed data apart with `ReadChunk`. Every copy works at the shared positions of its
// handles, so it holds the file locks from the first seek or read to the last transfer. Failed
// transfers come back as negative codes, while damaged or incompressible data raises, so cleanup
// rests on scope objects.
constexpr int32_t ReadError = -int32_t(VARNOK_READERR);
constexpr int32_t WriteError = -int32_t(VARNOK_WRITEERR);
constexpr uint16_t UncompressError = VARNOK_UNCOMPRESS;

// Compression failures are engine errors with an empty context.
[[noreturn]] void RaiseCopyError(uint16_t code) {
    if (TDataEngine* engine = GetDataEngine()) engine->RaiseEngineError(code);
    // Reached when there is no engine to raise through. The function is declared as never
    // returning, so this path has to raise as well.
    RaiseEngineException(code);
}

// Holds a file object's lock for a scope.
class TFileLockGuard {
public:
    explicit TFileLockGuard(TBaseFile* file) : File(file) { File->Lock(); }
    ~TFileLockGuard() { File->Unlock(); }
    TFileLockGuard(const TFileLockGuard&) = delete;
    TFileLockGuard& operator=(const TFileLockGuard&) = delete;

private:
    TBaseFile* File;
};

// Returns a handle to the registry when the scope ends, also when a compression
// failure raises. Declared before the lock guards, so the file locks are left
// before the registry's lock is taken.
class THandleCloser {
public:
    THandleCloser(TFileRegistry& registry, TBaseFile* file, bool inMemory, int32_t handle)
        : Registry(registry), File(file), InMemory(inMemory), Handle(handle) {}
    // `CloseFile` may free the file object along with its last handle, so nothing may use the
    // pointer afterwards. That is also why a guard on the same file must be destroyed first: its
    // destructor still calls `Unlock` on the object.
    ~THandleCloser() { Registry.CloseFile(File, InMemory, Handle); }
    THandleCloser(const THandleCloser&) = delete;
    THandleCloser& operator=(const THandleCloser&) = delete;

private:
    TFileRegistry& Registry;
    TBaseFile* File;
    bool InMemory;
    int32_t Handle;
};

// Percent reporting: 0 first, 100 last, in between whenever the percentage has
// grown by at least the step since the last report.
class TCopyProgress {
public:
    TCopyProgress(void* context, TCopyProgressRoutine routine, int32_t step, const std::string& fileName)
        : Context(context), Routine(routine), Step(step), FileName(fileName) {}

    void Start() { Report(0); }
    void Chunk(int64_t total, int64_t size) {
        // An empty source, or a compressed file that is nothing but its header, gives a size of 0,
        // which must not reach the division.
        if (size <= 0) return;
        int32_t percent = int32_t(double(total) / double(size) * 100.0);
        // With a step of 10 and 200,000 bytes, the chunks bring the total to 65,536, 131,072,
        // 196,608 and 200,000, or 32, 65, 98 and 100 percent. The first three are reported; 100 is
        // less than 98 + 10, so it is left to `Finish`.
        if (percent >= Last + Step) Report(percent);
    }
    void Finish() { Report(100); }

private:
    void Report(int32_t percent) {
        Last = percent;
        // The routine runs while the copy holds its file locks and is between positioned
        // transfers, so it must not move the position of either file.
        if (Routine != nullptr) Routine(Context, FileName, percent);
    }

    void* Context;
    TCopyProgressRoutine Routine;
    int32_t Step;
    std::string FileName;
    int32_t Last = 0;
};

bool WriteAll(TBaseFile* file, int32_t handle, const void* bytes, int32_t count) {
    // A short count and a negative code both answer false, so callers report one write error and
    // the file's own code is dropped.
    return file->Write(handle, bytes, count) == count;
}

// Writes the source from its first byte at the destination's position, plain at
// level 0, else as marker, level byte and chunks. With `limit` at 0 or above the
// image holds exactly that many bytes: the source's first ones, then zeros when
// the source is shorter; below 0 it holds the whole source.
int32_t CopyOut(TBaseFile* source, int32_t sourceHandle, TBaseFile* dest, int32_t destHandle,
                int32_t level, int64_t limit, TCopyProgress& progress) {
    std::vector<uint8_t> buffer(TCopyFormat::ChunkDataSize);
    std::vector<uint8_t> packed;
    progress.Start();
    if (level != 0) {
        uint8_t header[TCopyFormat::HeaderSize];
        EncodeCopyHeader(header, uint8_t(level));
        if (!WriteAll(dest, destHandle, header, TCopyFormat::HeaderSize)) return WriteError;
    }
    const bool whole = limit < 0;
    // For a whole copy this size only feeds the percentages; the reads decide where the data ends.
    // With a limit it is the exact length of the image.
    int64_t size = whole ? source->GetSize() : limit;
    // Only the source is rewound. The destination stays where it stands, which lets an image be
    // appended behind others in a stream.
    source->Seek(sourceHandle, SeekFromStart, 0);
    int64_t total = 0;
    bool sourceEnded = false;
    for (;;) {
        // A limit of 150,000 asks for 65,536, 65,536 and 18,928 bytes, then for 0, which ends the
        // loop. Every chunk but the last is therefore full, as the format demands.
        int32_t want = whole ? TCopyFormat::ChunkDataSize
                             : int32_t(std::min<int64_t>(size - total, TCopyFormat::ChunkDataSize));
        if (want == 0) break;
        int32_t read = 0;
        if (!sourceEnded) {
            read = source->Read(sourceHandle, buffer.data(), want);
            if (read < 0) return ReadError;
            // Once a read falls short the source is not read again, so bytes added to it meanwhile
            // cannot land behind the zeros. With a limit of 150,000 and a source of 100,000 bytes,
            // the second chunk holds 34,464 bytes and 31,072 zeros, and the third is 18,928 zeros
            // without a read.
            sourceEnded = read < want;
        }
        if (whole) {
            if (read == 0) break;
        } else if (read < want) {
            std::memset(buffer.data() + read, 0, size_t(want - read));
            read = want;
        }
        if (level == 0) {
            if (!WriteAll(dest, destHandle, buffer.data(), read)) return WriteError;
        } else {
            CompressCopyChunk(buffer.data(), read, level, packed);
            uint8_t length[TCopyFormat::ChunkLengthSize];
            EncodeChunkLength(int32_t(packed.size()), length);
            // The length goes first because a reader needs it to know how many bytes to fetch; a
            // zlib stream's extent is not otherwise known before it is inflated.
            if (!WriteAll(dest, destHandle, length, TCopyFormat::ChunkLengthSize) ||
                !WriteAll(dest, destHandle, packed.data(), int32_t(packed.size()))) {
                return WriteError;
            }
        }
        total += read;
        progress.Chunk(total, size);
        // A short chunk is the last one. A file of exactly 131,072 bytes has none, so a third read
        // returning 0 ends the loop above.
        if (whole && read < TCopyFormat::ChunkDataSize) break;
    }
    progress.Finish();
    return 0;
}

// Reads the optional marker and level byte at the stream's position; without
// the marker the position goes back to where it was.
bool ReadCopyHeader(TBaseFile* file, int32_t handle) {
    int64_t start = file->Seek(handle, SeekFromCurrent, 0);
    uint8_t marker[TCopyFormat::MarkerSize];
    // A plain file shorter than the marker gives a short count here and is treated as plain, like
    // one whose first bytes differ.
    if (file->Read(handle, marker, TCopyFormat::MarkerSize) == TCopyFormat::MarkerSize &&
        IsCompressedCopyMarker(marker)) {
        uint8_t level;
        // The level is read only to step over it, leaving the position at the first chunk;
        // inflating does not need it.
        if (file->Read(handle, &level, 1) == 1) return true;
    }
    file->Seek(handle, SeekFromStart, start);
    return false;
}

// `End` means the chunks stopped and leaves the caller to judge whether that was too early;
// `Failed` means the read itself reported an error.
enum class TChunkRead { Chunk, End, Failed };

// Reads one stored chunk: its length and bytes. A length below 1 or the end of
// the data ends the chunks; a length beyond the buffer or a chunk cut short is
// damage, raised as a decompression failure.
TChunkRead ReadChunk(TBaseFile* file, int32_t handle, std::vector<uint8_t>& chunk) {
    uint8_t lengthBytes[TCopyFormat::ChunkLengthSize];
    int32_t got = file->Read(handle, lengthBytes, TCopyFormat::ChunkLengthSize);
    if (got < 0) return TChunkRead::Failed;
    if (got == 0) return TChunkRead::End;
    if (got < TCopyFormat::ChunkLengthSize) RaiseCopyError(UncompressError);
    int32_t length = DecodeChunkLength(lengthBytes);
    if (length < 1) return TChunkRead::End;
    // Checked before the buffer is sized, so a damaged length cannot ask for more than 131,072
    // bytes of memory.
    if (length > TCopyFormat::ChunkBufferSize) RaiseCopyError(UncompressError);
    chunk.resize(size_t(length));
    got = file->Read(handle, chunk.data(), length);
    if (got < 0) return TChunkRead::Failed;
    if (got != length) RaiseCopyError(UncompressError);
    return TChunkRead::Chunk;
}

// Ends the destination at the copied length, so an old longer file leaves no tail.
bool EndDestinationHere(TBaseFile* dest, int32_t destHandle) { return dest->Write(destHandle, nullptr, 0) == 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Format

const TMD5Digest& CompressedCopyMarker() {
    // Computed on the first call and kept; the language guarantees that threads calling at the
    // same time see one finished digest.
    static const TMD5Digest marker = [] {
        TMD5Digest digest;
        MD5DigestOfText("VARNOK_COMP", digest);
        return digest;
    }();
    return marker;
}

void EncodeCopyHeader(uint8_t (&header)[TCopyFormat::HeaderSize], uint8_t level) {
    std::memcpy(header + TCopyFormat::MarkerOffset, CompressedCopyMarker().data(), TCopyFormat::MarkerSize);
    header[TCopyFormat::LevelOffset] = level;
}

bool IsCompressedCopyMarker(const uint8_t* bytes) {
    // Reads 16 bytes unconditionally, so the caller must have that many, as `ReadCopyHeader` makes
    // sure by testing the count first.
    return std::memcmp(bytes, CompressedCopyMarker().data(), TCopyFormat::MarkerSize) == 0;
}

void EncodeChunkLength(int32_t length, uint8_t (&bytes)[TCopyFormat::ChunkLengthSize]) {
    uint32_t v = uint32_t(length);
    // Shifting fixes the byte order whatever the processor uses: 70,000 is hexadecimal 11170 and
    // is stored as 70 11 01 00.
    for (int i = 0; i < TCopyFormat::ChunkLengthSize; ++i) bytes[i] = uint8_t(v >> (8 * i));
}

int32_t DecodeChunkLength(const uint8_t (&bytes)[TCopyFormat::ChunkLengthSize]) {
    uint32_t v = 0;
    for (int i = 0; i < TCopyFormat::ChunkLengthSize; ++i) v |= uint32_t(bytes[i]) << (8 * i);
    // A stored value with its top bit set comes out negative, which `ReadChunk` takes as the end
    // of the chunks.
    return int32_t(v);
}

void CompressCopyChunk(const uint8_t* data, int32_t length, int32_t level, std::vector<uint8_t>& out) {
    THeapBlock packed = CompressBuffer({data, size_t(length)}, level);
    // Readers refuse a longer chunk: the copy could never be read back.
    if (packed.Length > TCopyFormat::ChunkBufferSize) RaiseCopyError(VARNOK_COMPRESS);
    out.assign(packed.Data.get(), packed.Data.get() + packed.Length);
}

void DecompressCopyChunk(const uint8_t* data, int32_t length, int32_t maxLength, std::vector<uint8_t>& out) {
    THeapBlock plain = DecompressBuffer({data, size_t(length)}, maxLength);
    out.assign(plain.Data.get(), plain.Data.get() + plain.Length);
}

// ---------------------------------------------------------------------------
// Copies

int32_t TFileRegistry::CopyFileToFile(TBaseFile* sourceFile, int32_t sourceHandle, bool inMemory,
                                      const std::string& destName, int32_t level, void* progressContext,
                                      TCopyProgressRoutine progressRoutine, int32_t progressStep) {
    // The registry step comes first: no file lock may be held while the
    // registry's lock is taken.
    TBaseFile* dest = nullptr;
    // The target is created as not temporary, so closing it does not delete it: a copy that fails
    // later leaves what it had written so far.
    int32_t destHandle = CreateFile(destName, inMemory, dest, false, false);
    if (destHandle < 0) return destHandle;
    THandleCloser closer(*this, dest, inMemory, destHandle);
    TFileLockGuard sourceLock(sourceFile);
    TFileLockGuard destLock(dest);
    TCopyProgress progress(progressContext, progressRoutine, progressStep, sourceFile->FileName);
    return CopyOut(sourceFile, sourceHandle, dest, destHandle, level, -1, progress);
}

int32_t TFileRegistry::CopyFileToStream(TBaseFile* sourceFile, int32_t sourceHandle, TBaseFile* streamFile,
                                        int32_t streamHandle, int32_t level, void* progressContext,
                                        TCopyProgressRoutine progressRoutine, int32_t progressStep,
                                        int64_t size) {
    // The lock on the table's own file is taken before the one on the stream or copy, the same
    // order as in the other copy routines.
    TFileLockGuard sourceLock(sourceFile);
    TFileLockGuard streamLock(streamFile);
    TCopyProgress progress(progressContext, progressRoutine, progressStep, sourceFile->FileName);
    return CopyOut(sourceFile, sourceHandle, streamFile, streamHandle, level, size, progress);
}

int32_t TFileRegistry::CopyFileFromFile(TBaseFile* destFile, int32_t destHandle, const std::string& sourceName,
                                        bool inMemory, void* progressContext,
                                        TCopyProgressRoutine progressRoutine, int32_t progressStep) {
    TBaseFile* source = nullptr;
    bool readOnlyOnDisk = false, readOnly = false;
    int32_t sourceHandle =
        OpenFile(sourceName, inMemory, source, readOnlyOnDisk, readOnly, true, false, false);
    if (sourceHandle < 0) return sourceHandle;
    THandleCloser closer(*this, source, inMemory, sourceHandle);
    TFileLockGuard destLock(destFile);
    TFileLockGuard sourceLock(source);
    TCopyProgress progress(progressContext, progressRoutine, progressStep, destFile->FileName);
    progress.Start();

    int64_t size = source->GetSize();
    source->Seek(sourceHandle, SeekFromStart, 0);
    bool compressed = ReadCopyHeader(source, sourceHandle);
    // Progress here is measured in stored bytes, because the file does not record its inflated
    // size. The header is taken off since the total counts only chunks and their lengths.
    if (compressed) size -= TCopyFormat::HeaderSize;
    destFile->Seek(destHandle, SeekFromStart, 0);

    int64_t total = 0;
    if (compressed) {
        std::vector<uint8_t> chunk, data;
        for (;;) {
            TChunkRead step = ReadChunk(source, sourceHandle, chunk);
            if (step == TChunkRead::Failed) return ReadError;
            if (step == TChunkRead::End) break;
            DecompressCopyChunk(chunk.data(), int32_t(chunk.size()), TCopyFormat::ChunkDataSize, data);
            if (!WriteAll(destFile, destHandle, data.data(), int32_t(data.size()))) return WriteError;
            // In a file of 40,021 bytes the size is 40,004; a first chunk of 20,000 bytes plus its
            // 4 length bytes makes 50 percent.
            total += int64_t(chunk.size()) + TCopyFormat::ChunkLengthSize;
            progress.Chunk(total, size);
        }
    } else {
        std::vector<uint8_t> buffer(TCopyFormat::ChunkDataSize);
        int32_t read;
        do {
            read = source->Read(sourceHandle, buffer.data(), TCopyFormat::ChunkDataSize);
            if (read < 0) return ReadError;
            if (read > 0 && !WriteAll(destFile, destHandle, buffer.data(), read)) return WriteError;
            total += read;
            // A source whose length is a multiple of the chunk size takes one more read, which
            // returns 0, writes nothing and ends the loop.
            progress.Chunk(total, size);
        } while (read == TCopyFormat::ChunkDataSize);
    }
    if (!EndDestinationHere(destFile, destHandle)) return WriteError;
    progress.Finish();
    return 0;
}

int32_t TFileRegistry::CopyFileFromStream(TBaseFile* destFile, int32_t destHandle, TBaseFile* streamFile,
                                          int32_t streamHandle, int64_t size, void* progressContext,
                                          TCopyProgressRoutine progressRoutine, int32_t progressStep) {
    TFileLockGuard destLock(destFile);
    TFileLockGuard streamLock(streamFile);
    TCopyProgress progress(progressContext, progressRoutine, progressStep, destFile->FileName);
    progress.Start();
    // The stream is not rewound: the image starts at its current position, where the previous copy
    // or skip left it.
    bool compressed = ReadCopyHeader(streamFile, streamHandle);
    destFile->Seek(destHandle, SeekFromStart, 0);

    // The image ends at its stored size; an image that ends before it is damage.
    int64_t total = 0;
    if (compressed) {
        std::vector<uint8_t> chunk, data;
        while (total < size) {
            TChunkRead step = ReadChunk(streamFile, streamHandle, chunk);
            if (step == TChunkRead::Failed) return ReadError;
            if (step == TChunkRead::End) break;
            // `size` counts inflated bytes, so a chunk may not inflate beyond what the image still
            // lacks. For 100,000 bytes the room is 65,536, then 34,464; a chunk holding more
            // raises instead of writing past the image.
            int32_t room = int32_t(std::min<int64_t>(size - total, TCopyFormat::ChunkDataSize));
            DecompressCopyChunk(chunk.data(), int32_t(chunk.size()), room, data);
            if (!WriteAll(destFile, destHandle, data.data(), int32_t(data.size()))) return WriteError;
            total += int64_t(data.size());
            progress.Chunk(total, size);
        }
    } else {
        std::vector<uint8_t> buffer(TCopyFormat::ChunkDataSize);
        while (total < size) {
            // Never asks for more than the image still lacks, so the stream stops at the start of
            // whatever follows. A short read is not taken as the end here; only a read of 0 is.
            int32_t want = int32_t(std::min<int64_t>(size - total, TCopyFormat::ChunkDataSize));
            int32_t read = streamFile->Read(streamHandle, buffer.data(), want);
            if (read < 0) return ReadError;
            if (read == 0) break;
            if (!WriteAll(destFile, destHandle, buffer.data(), read)) return WriteError;
            total += read;
            progress.Chunk(total, size);
        }
    }
    // Tested before the destination is cut to length, so after an incomplete image the destination
    // keeps any old bytes beyond those already written.
    if (total < size) return ReadError;
    if (!EndDestinationHere(destFile, destHandle)) return WriteError;
    progress.Finish();
    return 0;
}

int32_t TFileRegistry::SkipFileInStream(TBaseFile* streamFile, int32_t streamHandle, int64_t size) {
    TFileLockGuard streamLock(streamFile);
    if (!ReadCopyHeader(streamFile, streamHandle)) {
        // A plain image takes up as many stream bytes as the file had, so one relative seek passes
        // it.
        return streamFile->Seek(streamHandle, SeekFromCurrent, size) < 0 ? ReadError : 0;
    }
    std::vector<uint8_t> chunk, data;
    int64_t total = 0;
    while (total < size) {
        TChunkRead step = ReadChunk(streamFile, streamHandle, chunk);
        if (step != TChunkRead::Chunk) return ReadError;
        int32_t room = int32_t(std::min<int64_t>(size - total, TCopyFormat::ChunkDataSize));
        // The stream does not tell how long a compressed image is in stored form. Each chunk is
        // inflated just to count its file bytes, and the result is discarded.
        DecompressCopyChunk(chunk.data(), int32_t(chunk.size()), room, data);
        total += int64_t(data.size());
    }
    return 0;
}

}  // namespace varnok4
