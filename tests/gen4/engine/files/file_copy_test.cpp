/*
 * Tests how TFileRegistry copies files to and from other files and streams, plain or compressed. A
 * plain copy is the bare bytes; a compressed one is a 17-byte header followed by chunks, each with
 * a 4-byte length before it. Images in a stream follow one another at the stream's position with
 * no index, so the reader must pass the original size of each. The parameterized tests run on
 * memory and on disk files, with failures checked as negative return codes. The damage tests build
 * broken copies by hand and expect engine exceptions instead.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"

#include "gen4/engine/files/file_test_support.h"
#include "gen4/engine/files/file_copy_format.h"
#include "gen4/engine/files/file_registry.h"
#include "gen4/engine/files/os_file.h"

using namespace varnok4;
using varnok4_test::PatternBytes;
using varnok4_test::TempFolder;

namespace {

// Record is static so that it can be passed as a plain callback, with the log itself as the
// context. Name keeps only the latest file name reported.
struct ProgressLog {
    std::vector<int32_t> Percents;
    std::string Name;
    static void Record(void* context, const std::string& fileName, int32_t percent) {
        auto* log = static_cast<ProgressLog*>(context);
        log->Percents.push_back(percent);
        log->Name = fileName;
    }
};

// One copy source or target: a registered file with an open handle.
struct OpenFile {
    // Not owned here: the registry hands out the pointer, and it must be given back through
    // CloseFile together with the handle.
    TBaseFile* File = nullptr;
    int32_t Handle = 0;
};

// The parameter chooses the store: true for memory files, false for disk files.
class FileCopyTest : public ::testing::TestWithParam<bool> {
protected:
    FileCopyTest() {
        PhysicalLock = CriticalSectionCreate();
        MemoryLock = CriticalSectionCreate();
        // The registry uses both locks, so they are created before it. It is given no engine here,
        // unlike in the damage tests below.
        Registry = std::make_unique<TFileRegistry>(nullptr, PhysicalLock, MemoryLock);
    }
    // The order matters: handles go back while the registry still exists, and the registry is
    // destroyed while its locks still exist. Without the reset, the member would be destroyed only
    // after the locks were freed. The folder goes last, once nothing in it is open.
    ~FileCopyTest() override {
        for (auto& f : Opened) Registry->CloseFile(f.File, InMemory(), f.Handle);
        Registry.reset();
        CriticalSectionFree(PhysicalLock);
        CriticalSectionFree(MemoryLock);
    }

    bool InMemory() const { return GetParam(); }
    std::string Name(const std::string& name) const {
        return InMemory() ? "\\Memory\\" + name : Dir.Path(name);
    }

    // Creates a file with the given contents and keeps it open.
    OpenFile Make(const std::string& name, const std::string& contents) {
        OpenFile f;
        f.Handle = Registry->CreateFile(Name(name), InMemory(), f.File, false, false);
        EXPECT_GT(f.Handle, 0);
        if (!contents.empty()) f.File->Write(f.Handle, contents.data(), int32_t(contents.size()));
        // Read opens the same file through a second handle while this one stays open, which
        // exclusive use would rule out.
        f.File->Exclusive = false;
        // The destructor closes whatever is listed here, so a test must not close these handles
        // itself.
        Opened.push_back(f);
        return f;
    }

    // The contents of a registered or disk file, read through a new handle.
    std::string Read(const std::string& name) {
        TBaseFile* file = nullptr;
        bool onDisk = false, readOnly = false;
        int32_t h = Registry->OpenFile(Name(name), InMemory(), file, onDisk, readOnly, false, false, false);
        EXPECT_GT(h, 0) << name;
        // The expectation above does not stop the function, so a failed open returns an empty
        // string before the file pointer is used.
        if (h <= 0) return {};
        std::string s(size_t(file->GetSize()), '\0');
        file->Seek(h, SeekFromStart, 0);
        file->Read(h, s.data(), int32_t(s.size()));
        Registry->CloseFile(file, InMemory(), h);
        return s;
    }

    // The copy takes the whole source although Make leaves its position at the end of the data.
    // Level 0 copies plainly; the other levels used here compress. Without a log no callback is
    // passed.
    int32_t CopyOut(OpenFile& source, const std::string& dest, int32_t level, ProgressLog* log = nullptr,
                    int32_t step = 0) {
        return Registry->CopyFileToFile(source.File, source.Handle, InMemory(), Name(dest), level, log,
                                        log ? &ProgressLog::Record : nullptr, step);
    }
    int32_t CopyIn(OpenFile& dest, const std::string& source, ProgressLog* log = nullptr) {
        return Registry->CopyFileFromFile(dest.File, dest.Handle, Name(source), InMemory(), log,
                                          log ? &ProgressLog::Record : nullptr, 0);
    }

    TCriticalSection* PhysicalLock;
    TCriticalSection* MemoryLock;
    std::unique_ptr<TFileRegistry> Registry;
    std::vector<OpenFile> Opened;
    TempFolder Dir;
};

// Splits a compressed copy into its chunk lengths; false when it has no marker.
bool ChunkLengths(const std::string& copy, std::vector<int32_t>& lengths) {
    // 17 bytes are the smallest possible copy: a 16-byte marker and the level byte, with no
    // chunks.
    if (copy.size() < 17 || !IsCompressedCopyMarker(reinterpret_cast<const uint8_t*>(copy.data()))) return false;
    size_t at = TCopyFormat::HeaderSize;
    while (at + 4 <= copy.size()) {
        uint8_t bytes[4];
        std::memcpy(bytes, copy.data() + at, 4);
        int32_t length = DecodeChunkLength(bytes);
        lengths.push_back(length);
        at += 4 + size_t(length);
    }
    // The walk must land exactly on the end. Leftover bytes too few for a length, or a chunk
    // reaching past the end, give false.
    return at == copy.size();
}

}  // namespace

TEST(CopyFormat, HeaderAndChunkLengthBytes) {
    uint8_t header[TCopyFormat::HeaderSize];
    EncodeCopyHeader(header, 6);
    TMD5Digest expected;
    MD5DigestOfText("VARNOK_COMP", expected);
    // The marker is the 16-byte MD5 digest of a fixed text, and byte 16 holds the compression
    // level.
    EXPECT_EQ(std::memcmp(header, expected.data(), 16), 0);
    EXPECT_EQ(header[16], 6);
    EXPECT_TRUE(IsCompressedCopyMarker(header));
    // Flipping a single bit is enough for the header to count as plain data.
    header[3] ^= 1;
    EXPECT_FALSE(IsCompressedCopyMarker(header));

    uint8_t bytes[4];
    EncodeChunkLength(0x01020304, bytes);
    // The lowest byte comes first, so 0x01020304 is stored as 04 03 02 01.
    EXPECT_EQ(bytes[0], 0x04);
    EXPECT_EQ(bytes[3], 0x01);
    EXPECT_EQ(DecodeChunkLength(bytes), 0x01020304);
    // Lengths are signed and negative ones must survive the round trip, because a reader takes a
    // negative length as the end of the copy.
    EncodeChunkLength(-1, bytes);
    EXPECT_EQ(DecodeChunkLength(bytes), -1);
}

TEST_P(FileCopyTest, CompressedCopyHasOneChunkPer64KB) {
    struct Case { size_t size; size_t chunks; };
    // The sizes sit around the 65536-byte boundary: 65537 needs a second chunk for one byte, and
    // 200000 is three full chunks (196608) plus 3392 bytes, so four. An empty file has a header
    // and no chunk.
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{65536, 1}, Case{65537, 2}, Case{200000, 4}}) {
        std::string data = PatternBytes(c.size, unsigned(c.size));
        // Files from Make stay open until the fixture is destroyed, so each size needs names of
        // its own.
        OpenFile source = Make("src" + std::to_string(c.size) + ".dat", data);
        std::string target = "copy" + std::to_string(c.size) + ".cmp";
        ASSERT_EQ(CopyOut(source, target, 6), 0);
        std::string copy = Read(target);
        std::vector<int32_t> lengths;
        ASSERT_TRUE(ChunkLengths(copy, lengths)) << c.size;
        EXPECT_EQ(uint8_t(copy[16]), 6);
        EXPECT_EQ(lengths.size(), c.chunks) << c.size;

        // And back into a file that held something longer: nothing of it stays.
        OpenFile back = Make("back" + std::to_string(c.size) + ".dat", std::string(300000, 'z'));
        ASSERT_EQ(CopyIn(back, target), 0);
        EXPECT_EQ(Read("back" + std::to_string(c.size) + ".dat"), data) << c.size;
    }
}

TEST_P(FileCopyTest, PlainCopiesAreTheBytesUnchanged) {
    std::string data = PatternBytes(70000, 3);
    OpenFile source = Make("plain.dat", data);
    ASSERT_EQ(CopyOut(source, "plain.bak", 0), 0);
    EXPECT_EQ(Read("plain.bak"), data);

    // A copy whose first bytes are not the marker comes back byte for byte.
    OpenFile dest = Make("restored.dat", std::string(100000, 'q'));
    ASSERT_EQ(CopyIn(dest, "plain.bak"), 0);
    EXPECT_EQ(Read("restored.dat"), data);

    // Copying onto a file that is in use, or from one that does not exist, fails.
    EXPECT_EQ(CopyOut(source, "restored.dat", 0), -11013);
    EXPECT_EQ(CopyIn(dest, "nothing.bak"), -11010);
}

TEST_P(FileCopyTest, ProgressStartsAtZeroEndsAtHundredAndKeepsItsStep) {
    OpenFile source = Make("p.dat", PatternBytes(10 * 65536, 1));
    ProgressLog log;
    ASSERT_EQ(CopyOut(source, "p.cmp", 1, &log, 25), 0);
    // Ten chunks move the copy on by 10 percent each, and a report needs at least 25 more than the
    // last one: 30, 60 and 90 pass. After 90 no step of 25 fits, yet the closing 100 is still
    // sent.
    EXPECT_EQ(log.Percents, (std::vector<int32_t>{0, 30, 60, 90, 100}));
    // The name reported is that of the file passed in open: the source when copying out, the
    // target when copying in, as the last check of this test shows.
    EXPECT_EQ(log.Name, Name("p.dat"));

    OpenFile empty = Make("e.dat", "");
    ProgressLog emptyLog;
    ASSERT_EQ(CopyOut(empty, "e.cmp", 1, &emptyLog, 0), 0);
    // With no bytes there is no share to compute, but a caller still gets both the start and the
    // end.
    EXPECT_EQ(emptyLog.Percents, (std::vector<int32_t>{0, 100}));

    OpenFile dest = Make("p2.dat", "");
    ProgressLog inLog;
    ASSERT_EQ(CopyIn(dest, "p.cmp", &inLog), 0);
    EXPECT_EQ(inLog.Percents.front(), 0);
    EXPECT_EQ(inLog.Percents.back(), 100);
    // With step 0 no report is held back: the opening 0, one for each of the ten chunks, and the
    // closing 100 make twelve.
    EXPECT_EQ(inLog.Percents.size(), 12u);
    EXPECT_EQ(inLog.Name, Name("p2.dat"));
}

TEST_P(FileCopyTest, StreamImagesAreWrittenReadAndSkipped) {
    std::string first = PatternBytes(70000, 7), second = PatternBytes(140000, 9), third = "tail";
    OpenFile a = Make("a.dat", first);
    OpenFile b = Make("b.dat", second);
    OpenFile c = Make("c.dat", third);
    OpenFile stream = Make("backup.bkp", "HEAD");
    // Images are added at the stream's position, so it has to stand after the 4 bytes of HEAD.
    stream.File->Seek(stream.Handle, SeekFromEnd, 0);
    // Each call leaves the stream at the end of what it wrote, so the three images follow without
    // gaps: plain, compressed, compressed.
    ASSERT_EQ(Registry->CopyFileToStream(a.File, a.Handle, stream.File, stream.Handle, 0, nullptr, nullptr, 0), 0);
    ASSERT_EQ(Registry->CopyFileToStream(b.File, b.Handle, stream.File, stream.Handle, 9, nullptr, nullptr, 0), 0);
    ASSERT_EQ(Registry->CopyFileToStream(c.File, c.Handle, stream.File, stream.Handle, 1, nullptr, nullptr, 0), 0);
    EXPECT_EQ(stream.File->Seek(stream.Handle, SeekFromCurrent, 0), stream.File->GetSize());

    // Skip the plain image: the stream stands on the next image's first byte.
    stream.File->Seek(stream.Handle, SeekFromStart, 4);
    // A plain image is as long as its file, so the skip goes from 4 to 70004.
    ASSERT_EQ(Registry->SkipFileInStream(stream.File, stream.Handle, int64_t(first.size())), 0);
    EXPECT_EQ(stream.File->Seek(stream.Handle, SeekFromCurrent, 0), 4 + 70000);
    OpenFile outB = Make("out_b.dat", std::string(500000, 'x'));
    ProgressLog log;
    ASSERT_EQ(Registry->CopyFileFromStream(outB.File, outB.Handle, stream.File, stream.Handle,
                                           int64_t(second.size()), &log, &ProgressLog::Record, 50), 0);
    EXPECT_EQ(Read("out_b.dat"), second);
    // 140000 bytes make three chunks. After the first, 65536 bytes are 46 percent, below the step
    // of 50; after the second, 131072 bytes are 93 percent and reported; then comes 100.
    EXPECT_EQ(log.Percents, (std::vector<int32_t>{0, 93, 100}));
    OpenFile outC = Make("out_c.dat", "");
    ASSERT_EQ(Registry->CopyFileFromStream(outC.File, outC.Handle, stream.File, stream.Handle,
                                           int64_t(third.size()), nullptr, nullptr, 0), 0);
    EXPECT_EQ(Read("out_c.dat"), third);

    // Read the plain image, then skip the compressed one and land on the third.
    stream.File->Seek(stream.Handle, SeekFromStart, 4);
    OpenFile outA = Make("out_a.dat", "");
    ASSERT_EQ(Registry->CopyFileFromStream(outA.File, outA.Handle, stream.File, stream.Handle,
                                           int64_t(first.size()), nullptr, nullptr, 0), 0);
    EXPECT_EQ(Read("out_a.dat"), first);
    // The size passed is the 140000 bytes before compression, which is not the stored length. The
    // end of the image has to be found from the lengths in front of its chunks.
    ASSERT_EQ(Registry->SkipFileInStream(stream.File, stream.Handle, int64_t(second.size())), 0);
    uint8_t marker[16];
    // The third image was written at level 1, so it starts with the marker. Finding it here proves
    // that the skip stopped on the right byte.
    ASSERT_EQ(stream.File->Read(stream.Handle, marker, 16), 16);
    EXPECT_TRUE(IsCompressedCopyMarker(marker));
}

TEST_P(FileCopyTest, EmptyAndCutShortImagesInAStream) {
    OpenFile empty = Make("empty.dat", "");
    OpenFile next = Make("next.dat", "NEXT");
    OpenFile stream = Make("s.bkp", "");
    ASSERT_EQ(Registry->CopyFileToStream(empty.File, empty.Handle, stream.File, stream.Handle, 5, nullptr, nullptr, 0), 0);
    ASSERT_EQ(Registry->CopyFileToStream(next.File, next.Handle, stream.File, stream.Handle, 0, nullptr, nullptr, 0), 0);
    // The empty compressed image is its 17-byte header alone, and the plain one adds the 4 bytes
    // of NEXT.
    EXPECT_EQ(stream.File->GetSize(), 17 + 4);

    // An empty compressed image reads no chunk: the next image is left alone.
    stream.File->Seek(stream.Handle, SeekFromStart, 0);
    OpenFile out = Make("out.dat", "old");
    ASSERT_EQ(Registry->CopyFileFromStream(out.File, out.Handle, stream.File, stream.Handle, 0, nullptr, nullptr, 0), 0);
    EXPECT_EQ(Read("out.dat"), "");
    EXPECT_EQ(stream.File->Seek(stream.Handle, SeekFromCurrent, 0), 17);

    // An image that ends before its stored size is a read error, not a short copy.
    OpenFile cut = Make("cut.dat", "");
    // The stream stands at 17 with 4 bytes left, fewer than the 10 asked for and fewer than a
    // marker holds. That must end in the read error without the missing bytes being made up.
    EXPECT_EQ(Registry->CopyFileFromStream(cut.File, cut.Handle, stream.File, stream.Handle, 10, nullptr, nullptr, 0),
              -9217);
}

TEST_P(FileCopyTest, SizedStreamImagesHoldExactlyTheirSize) {
    // A backup records the size a table's header implies, which may differ from
    // the file's length: the image must end exactly there for the next one to be
    // found. A longer file is cut, a shorter one padded with zeros.
    std::string longer = PatternBytes(70000, 3), shorter = PatternBytes(1000, 5);
    OpenFile a = Make("long.dat", longer);
    OpenFile b = Make("short.dat", shorter);
    for (int32_t level : {0, 6}) {
        OpenFile stream = Make("sized" + std::to_string(level) + ".bkp", "");
        ProgressLog log;
        // The last argument fixes the size of the image: 66000 cuts the 70000-byte file, and 3000
        // pads the 1000-byte file with 2000 zeros.
        ASSERT_EQ(Registry->CopyFileToStream(a.File, a.Handle, stream.File, stream.Handle, level, &log,
                                             &ProgressLog::Record, 0, 66000), 0);
        ASSERT_EQ(Registry->CopyFileToStream(b.File, b.Handle, stream.File, stream.Handle, level, nullptr,
                                             nullptr, 0, 3000), 0);
        // A size of 0 stores nothing of the source, although the file holds 1000 bytes.
        ASSERT_EQ(Registry->CopyFileToStream(b.File, b.Handle, stream.File, stream.Handle, level, nullptr,
                                             nullptr, 0, 0), 0);
        // These bytes mark the spot right after the last image, so a reader that stops too early
        // or too late will not find them.
        stream.File->Write(stream.Handle, "END", 3);
        EXPECT_EQ(log.Percents.back(), 100);
        if (level == 0) {
            // At level 0 the images have no header, and the one of size 0 adds nothing. At level 6
            // the total depends on the compressor, so it is not checked.
            EXPECT_EQ(stream.File->GetSize(), 66000 + 3000 + 3);
        }

        stream.File->Seek(stream.Handle, SeekFromStart, 0);
        OpenFile outA = Make("outa" + std::to_string(level) + ".dat", "");
        OpenFile outB = Make("outb" + std::to_string(level) + ".dat", "");
        ASSERT_EQ(Registry->CopyFileFromStream(outA.File, outA.Handle, stream.File, stream.Handle, 66000,
                                               nullptr, nullptr, 0), 0);
        ASSERT_EQ(Registry->CopyFileFromStream(outB.File, outB.Handle, stream.File, stream.Handle, 3000,
                                               nullptr, nullptr, 0), 0);
        // Skipping an image of size 0 must pass its header at level 6 but move nothing at level 0,
        // where END follows directly and only 3 bytes remain.
        ASSERT_EQ(Registry->SkipFileInStream(stream.File, stream.Handle, 0), 0);
        char end[3] = {};
        ASSERT_EQ(stream.File->Read(stream.Handle, end, 3), 3);
        EXPECT_EQ(std::string(end, 3), "END") << "level " << level;
        EXPECT_EQ(Read("outa" + std::to_string(level) + ".dat"), longer.substr(0, 66000));
        EXPECT_EQ(Read("outb" + std::to_string(level) + ".dat"), shorter + std::string(2000, '\0'));
    }
}

// The generator lambda puts the store into the test name, so a failure shows whether memory or
// disk files were in use.
INSTANTIATE_TEST_SUITE_P(Files, FileCopyTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Memory" : "Disk";
                         });

namespace {

std::string CopyHeader() {
    uint8_t header[TCopyFormat::HeaderSize];
    EncodeCopyHeader(header, 6);
    return std::string(reinterpret_cast<char*>(header), sizeof header);
}

// The length is passed apart from the stored bytes so that a test can write one that does not
// match them.
std::string Chunk(const std::string& stored, int32_t length) {
    uint8_t bytes[4];
    EncodeChunkLength(length, bytes);
    return std::string(reinterpret_cast<char*>(bytes), 4) + stored;
}

// Gives the compressed bytes alone; Chunk puts the length in front.
std::string Packed(const std::string& data) {
    std::vector<uint8_t> out;
    CompressCopyChunk(reinterpret_cast<const uint8_t*>(data.data()), int32_t(data.size()), 6, out);
    return std::string(out.begin(), out.end());
}

}  // namespace

TEST(FileCopyDamage, DamagedCompressedCopiesAreRefusedAndReleaseEverything) {
    TempFolder dir;
    TDataEngine engine;
    // The global engine points at a local object, so it must be uninstalled before this function
    // returns.
    InstallGlobalEngine(nullptr, &engine);
    TCriticalSection* physicalLock = CriticalSectionCreate();
    TCriticalSection* memoryLock = CriticalSectionCreate();
    {
        TFileRegistry registry(&engine, physicalLock, memoryLock);
        std::string good = Packed("hello");
        struct Case { const char* what; std::string bytes; bool raises; std::string result; };
        // The damage is varied one point at a time. 131073 is one byte more than two 65536-byte
        // chunks, and 65537 bytes inflate to one more than a chunk may hold. The garbage has a
        // correct length, so only inflating it can fail. Two stray bytes are half a length. A
        // negative length is not damage: it ends the copy and keeps the chunks before it.
        const Case cases[] = {
            {"longer than the chunk buffer", CopyHeader() + Chunk(std::string(10, 'x'), 131073), true, ""},
            {"cut short", CopyHeader() + Chunk(good.substr(0, 4), int32_t(good.size())), true, ""},
            {"not a zlib stream", CopyHeader() + Chunk("garbage!", 8), true, ""},
            {"inflates beyond a chunk", CopyHeader() + Chunk(Packed(std::string(65537, 'a')), int32_t(Packed(std::string(65537, 'a')).size())), true, ""},
            {"length cut short", CopyHeader() + Chunk(good, int32_t(good.size())) + "\x01\x02", true, ""},
            {"negative length ends", CopyHeader() + Chunk(good, int32_t(good.size())) + Chunk("", -5), false, "hello"},
        };
        for (const Case& c : cases) {
            dir.WriteFile("damaged.cmp", c.bytes);
            TBaseFile* dest = nullptr;
            int32_t h = registry.CreateFile(dir.Path("out.dat"), false, dest, false, false);
            ASSERT_GT(h, 0);
            if (c.raises) {
                // The code starts at 0, so a copy that raises nothing fails the comparison below
                // too.
                uint16_t code = 0;
                try {
                    registry.CopyFileFromFile(dest, h, dir.Path("damaged.cmp"), false, nullptr, nullptr, 0);
                } catch (const EVARNOKEngineError& e) {
                    code = e.ErrorCode;
                }
                EXPECT_EQ(code, VARNOK_UNCOMPRESS) << c.what;
            } else {
                EXPECT_EQ(registry.CopyFileFromFile(dest, h, dir.Path("damaged.cmp"), false, nullptr, nullptr, 0), 0);
            }
            // The source went back to the registry and no file lock is left held.
            EXPECT_EQ(registry.FileCount(false), 1) << c.what;
            bool free = false;
            // The lock is tried from another thread because one left held by this thread would
            // block it there. In that case the join would wait forever instead of reporting a
            // failure. After the join the plain bool can be read without further synchronization.
            std::thread other([&] {
                dest->Lock();
                dest->Unlock();
                free = true;
            });
            other.join();
            EXPECT_TRUE(free);
            registry.CloseFile(dest, false, h);
            // Contents are compared only for the copy that succeeds. After an exception nothing is
            // expected of what the target holds.
            if (!c.raises) {
                EXPECT_EQ(dir.ReadFile("out.dat"), c.result);
            }
        }
    }
    CriticalSectionFree(physicalLock);
    CriticalSectionFree(memoryLock);
    InstallGlobalEngine(nullptr, nullptr);
}

TEST(FileCopyDamage, AnUnknownCompressionLevelIsACompressionError) {
    TDataEngine engine;
    InstallGlobalEngine(nullptr, &engine);
    uint8_t data[4] = {1, 2, 3, 4};
    std::vector<uint8_t> out;
    uint16_t code = 0;
    try {
        // zlib levels end at 9, so 12 is refused when compression is set up, whatever the data is.
        CompressCopyChunk(data, 4, 12, out);
    } catch (const EVARNOKEngineError& e) {
        code = e.ErrorCode;
    }
    EXPECT_EQ(code, VARNOK_COMPRESS);
    InstallGlobalEngine(nullptr, nullptr);
}
