// Stand-ins for the hardening tests: a small parts table (integer primary key,
// a secondary integer index, a descending secondary string index, a memo,
// 1 KB index pages), byte surgery on its files, a full consistency check of
// the table through a cursor, and outcomes of work done in forked children.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/cursor/indexed_rows_support.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/tables/data_table_test_support.h"

namespace varnok4_test {
namespace hardening {

constexpr int32_t IdField = 1;     // integer, the primary key
constexpr int32_t QtyField = 2;    // integer, non-unique index ByQty
constexpr int32_t NameField = 3;   // string 60, non-unique descending index ByName
constexpr int32_t NotesField = 4;  // memo

constexpr int32_t PrimaryIndex = 0;
constexpr int32_t ByQtyIndex = 1;
constexpr int32_t ByNameIndex = 2;
constexpr int32_t IndexCount = 3;

constexpr const char* TableName = "Parts";

// The extensions of the data, index and BLOB files.
inline const char* const TableExtensions[] = {".dat", ".idx", ".blb"};

// Boundary values that damaged int32 fields of headers, pages and blocks take.
inline const int32_t BoundaryValues[] = {0, 1, -1, 2, 7, 8, 13, 255, 256, 512, 1023, 1024, 1025, 4096, 16384,
                                         16385, 65534, 65535, 65536, 1 << 24, 1 << 30, 0x7fffffff,
                                         int32_t(0x80000000), -2};
constexpr size_t BoundaryValueCount = sizeof BoundaryValues / sizeof BoundaryValues[0];

// One 8-byte edit of a file image, as the file fuzz targets read them: file
// (byte 0, chosen by the caller), kind, offset (uint32), value (uint16). Kinds:
// flip the bits of the value's low byte at the offset; write a boundary int32
// there; cut the file at the offset; extend it by value bytes. Offsets are
// taken modulo the image's size.
inline void ApplyFileEdit(std::string& image, const uint8_t* edit) {
    const int kind = edit[1] % 4;
    const uint32_t offset = uint32_t(edit[2]) | uint32_t(edit[3]) << 8 | uint32_t(edit[4]) << 16 |
                            uint32_t(edit[5]) << 24;
    const uint16_t value = uint16_t(edit[6] | edit[7] << 8);
    if (kind == 3) {
        image.append(size_t(value % 4096), char(value >> 8));
        return;
    }
    if (image.empty()) return;
    const size_t at = offset % image.size();
    if (kind == 0) {
        image[at] = char(image[at] ^ (uint8_t(value) == 0 ? 1 : uint8_t(value)));
    } else if (kind == 1) {
        const int32_t v = BoundaryValues[value % BoundaryValueCount];
        for (size_t i = 0; i < 4 && at + i < image.size(); ++i) image[at + i] = char(uint32_t(v) >> (8 * i));
    } else {
        image.resize(at);
    }
}

// A number from the environment (the stress runs' counts and seeds), else
// `fallback`.
inline int64_t EnvNumber(const char* name, int64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atoll(text) : fallback;
}

// Offsets of the file headers that the damage tests aim at.
constexpr int64_t DataIndexPageSizeOffset = 59;
constexpr int64_t IndexRootOffset = 34;  // + 4 x slot

inline std::vector<varnok4::TFieldDescriptor> PartsFields() {
    return LayOut({MakeField(IdField, "Id", varnok4::dtInteger), MakeField(QtyField, "Qty", varnok4::dtInteger),
                   MakeField(NameField, "Name", varnok4::dtString, 60),
                   MakeField(NotesField, "Notes", varnok4::dtBlob, 0, varnok4::dstMemo)});
}

// The parts table: the primary index on Id, ByQty, ByName descending.
struct PartsDefinition {
    PartsDefinition()
        : Fields(PartsFields()),
          Definition(Fields, {MakeFilterIndex(Fields, "", {{IdField}}, true),
                              MakeFilterIndex(Fields, "ByQty", {{QtyField}}, false),
                              MakeFilterIndex(Fields, "ByName", {{NameField, true}}, false)}) {
        Definition.Files.IndexPageSize = 1024;
        Definition.Files.BlobBlockSize = 512;
    }
    std::vector<varnok4::TFieldDescriptor> Fields;
    CursorTableDefinition Definition;
};

// A program of its own on an existing folder (another process's, in a child),
// with one cursor open on the parts table.
struct PartsProgram {
    explicit PartsProgram(const std::string& folder, const TableProgramSettings& settings = {})
        : Program(settings), Directory(OpenDirectory(*Program.Session, folder)),
          Cursor(std::make_unique<varnok4::TDataCursor>(*Directory)) {
        Cursor->SetTableName(TableName);
        Cursor->OpenCursor();
    }
    TableProgram Program;
    std::unique_ptr<varnok4::TDataDirectory> Directory;
    std::unique_ptr<varnok4::TDataCursor> Cursor;
};

// Lock waits long enough for several busy programs on one table.
inline TableProgramSettings PatientSettings() {
    TableProgramSettings settings;
    settings.TableLockRetries = 20000;
    settings.TableLockWait = 1;
    settings.LockRetryCount = 250;
    settings.LockWaitTime = 2;
    return settings;
}

// The codes by which the engine reports a damaged table.
inline bool IsCorruptTableError(uint16_t code) {
    return code == varnok4::VARNOK_HEADERCORRUPT || code == varnok4::VARNOK_FILECORRUPT ||
           code == varnok4::VARNOK_MEMOCORRUPT || code == varnok4::VARNOK_INDEXCORRUPT ||
           code == varnok4::VARNOK_BADSIGNATURE;
}

// What a record holds, as the tests model it.
struct Part {
    int32_t Qty = 0;
    std::string Name;
    std::string Notes;
    bool operator==(const Part&) const = default;
};

// A name and a memo that tell the values of one record apart.
// (Computed in 64 bits: the long runs reach keys whose products overflow 32.)
inline Part MakePart(int32_t id, int32_t version) {
    const int64_t i = id, v = version;
    Part part;
    part.Qty = int32_t((i * 37 + v) % 50);
    part.Name = "P" + std::to_string(i % 97) + "v" + std::to_string(v % 1000);
    part.Notes = std::string(size_t((i * 131 + v * 17) % 700), char('a' + (i + v) % 26));
    return part;
}

// Fills a record buffer with a part and its memo; the memo stays open until
// `CloseNotes`.
inline void FillRecord(varnok4::TDataCursor& cursor, std::vector<uint8_t>& record, int32_t id, const Part& part) {
    cursor.PutField(IdField, record.data(), &id);
    cursor.PutField(QtyField, record.data(), &part.Qty);
    cursor.PutField(NameField, record.data(), part.Name.c_str());
    int32_t size = -1;
    cursor.OpenBlob(NotesField, record.data(), varnok4::bomReadWrite, false, false, size);
    cursor.TruncateBlob(NotesField, record.data(), false, 0);
    cursor.PutBlob(NotesField, record.data(), false, int32_t(part.Notes.size()),
                   reinterpret_cast<const uint8_t*>(part.Notes.data()), 0);
}

inline void CloseNotes(varnok4::TDataCursor& cursor, std::vector<uint8_t>& record) {
    cursor.FreeBlob(NotesField, record.data(), false);
}

// Fills the record with the part and posts it with `post` (an append or a
// modify); the memo is closed again whether the post succeeds or not.
template <class Post>
void PostPart(varnok4::TDataCursor& cursor, std::vector<uint8_t>& record, int32_t id, const Part& part, Post&& post) {
    FillRecord(cursor, record, id, part);
    try {
        post(record.data());
    } catch (...) {
        CloseNotes(cursor, record);
        throw;
    }
    CloseNotes(cursor, record);
}

inline void AppendPart(varnok4::TDataCursor& cursor, int32_t id, const Part& part) {
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    cursor.InitRecordBuffer(record.data());
    PostPart(cursor, record, id, part, [&](uint8_t* buffer) { cursor.AppendRecord(buffer); });
}

// Changes the record in the buffer (read and locked) to `part`.
inline void ModifyPart(varnok4::TDataCursor& cursor, std::vector<uint8_t>& record, int32_t id, const Part& part) {
    PostPart(cursor, record, id, part, [&](uint8_t* buffer) { cursor.ModifyRecord(buffer); });
}

// Moves to the record whose Id is `id` through `index` (an index on Id alone,
// the primary one unless given; it becomes the cursor's index); false when
// there is none.
inline bool FindPart(varnok4::TDataCursor& cursor, int32_t id, std::vector<uint8_t>& record,
                     int32_t index = PrimaryIndex) {
    if (cursor.GetIndexNumber() != index) cursor.SwitchToIndex(index);
    record.assign(size_t(cursor.GetRecordSize()), 0);
    std::vector<uint8_t> search(record.size());
    cursor.InitRecordBuffer(search.data());
    cursor.PutField(IdField, search.data(), &id);
    return cursor.Find(false, search.data(), 1, false, 0, record.data());
}

inline int32_t IdOf(varnok4::TDataCursor& cursor, const uint8_t* record) {
    int32_t id = 0;
    bool isNull = true;
    cursor.GetField(IdField, record, &id, isNull);
    return isNull ? -1 : id;
}

// The part a record buffer holds, memo read through the BLOB file.
inline Part ReadPart(varnok4::TDataCursor& cursor, std::vector<uint8_t>& record) {
    Part part;
    bool isNull = true;
    cursor.GetField(QtyField, record.data(), &part.Qty, isNull);
    char name[64] = {};
    cursor.GetField(NameField, record.data(), name, isNull);
    part.Name = isNull ? "" : name;
    int32_t size = -1;
    cursor.OpenBlob(NotesField, record.data(), varnok4::bomRead, false, false, size);
    part.Notes.assign(size_t(size > 0 ? size : 0), '\0');
    if (size > 0)
        cursor.GetBlob(NotesField, record.data(), false, size, reinterpret_cast<uint8_t*>(part.Notes.data()), 0);
    cursor.FreeBlob(NotesField, record.data(), false);
    return part;
}

// The primary keys met walking index `index` (255: natural order) forwards
// or backwards.
inline std::vector<int32_t> WalkIds(varnok4::TDataCursor& cursor, int32_t index, bool forward) {
    cursor.SwitchToIndex(index);
    std::vector<int32_t> ids;
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    if (forward) {
        cursor.SetToBegin();
        while (cursor.GetNextRecord(record.data()) == varnok4::FetchOk) ids.push_back(IdOf(cursor, record.data()));
    } else {
        cursor.SetToEnd();
        while (cursor.GetPriorRecord(record.data()) == varnok4::FetchOk) ids.push_back(IdOf(cursor, record.data()));
    }
    return ids;
}

// Checks a table against the parts it must hold and answers the first
// difference found ("" when the table agrees): record count, every index
// walked both ways against the natural order, every part found by its key with
// its values and memo, and the deleted keys absent; keys are found through
// `keyIndex` (an index on Id alone).
inline std::string CheckParts(varnok4::TDataCursor& cursor, const std::map<int32_t, Part>& expected,
                              const std::set<int32_t>& deleted = {}, int32_t keyIndex = PrimaryIndex) {
    const int32_t count = cursor.GetTableRecordCount();
    if (count != int32_t(expected.size()))
        return "record count " + std::to_string(count) + ", expected " + std::to_string(expected.size());
    std::vector<int32_t> natural = WalkIds(cursor, 255, true);
    std::multiset<int32_t> naturalSet(natural.begin(), natural.end());
    std::multiset<int32_t> expectedSet;
    for (const auto& [id, part] : expected) expectedSet.insert(id);
    if (naturalSet != expectedSet) return "natural order holds other keys than expected";
    for (int32_t index = 0; index < IndexCount; ++index) {
        cursor.SwitchToIndex(index);
        if (cursor.GetRecordCount() != count)
            return "index " + std::to_string(index) + " counts " + std::to_string(cursor.GetRecordCount());
        for (bool forward : {true, false}) {
            std::vector<int32_t> walked = WalkIds(cursor, index, forward);
            if (std::multiset<int32_t>(walked.begin(), walked.end()) != naturalSet)
                return "index " + std::to_string(index) + (forward ? " forwards" : " backwards") + " visits " +
                       std::to_string(walked.size()) + " records, other than the natural order's";
        }
    }
    std::vector<uint8_t> record;
    for (const auto& [id, part] : expected) {
        if (!FindPart(cursor, id, record, keyIndex)) return "key " + std::to_string(id) + " not found";
        Part found = ReadPart(cursor, record);
        if (!(found == part)) return "key " + std::to_string(id) + " holds other values than its last commit";
    }
    for (int32_t id : deleted)
        if (expected.count(id) == 0 && FindPart(cursor, id, record, keyIndex))
            return "deleted key " + std::to_string(id) + " still found";
    return "";
}

// Every count a view of the table gives, against the walks: the table's record
// count, each index's count and its walks both ways must agree with the
// natural order. "" when they do, else the first difference.
inline std::string CheckCounts(varnok4::TDataCursor& cursor) {
    const int32_t count = cursor.GetTableRecordCount();
    const size_t natural = WalkIds(cursor, 255, true).size();
    if (int32_t(natural) != count)
        return "record count " + std::to_string(count) + ", natural order visits " + std::to_string(natural);
    for (int32_t index = 0; index < IndexCount; ++index) {
        cursor.SwitchToIndex(index);
        const int32_t indexCount = cursor.GetRecordCount();
        const size_t forwards = WalkIds(cursor, index, true).size();
        const size_t backwards = WalkIds(cursor, index, false).size();
        if (indexCount != count || forwards != natural || backwards != natural)
            return "index " + std::to_string(index) + " counts " + std::to_string(indexCount) + " and visits " +
                   std::to_string(forwards) + " forwards, " + std::to_string(backwards) +
                   " backwards; the table counts " + std::to_string(count);
    }
    return "";
}

// Uses a table as a careful program would: scans every index both ways,
// finds every key met, reads the memos, filters, appends, modifies and
// deletes. Engine errors pass on to the caller.
inline void ExerciseParts(varnok4::TDataCursor& cursor) {
    std::vector<int32_t> ids = WalkIds(cursor, 255, true);
    for (int32_t index = 0; index < IndexCount; ++index) {
        WalkIds(cursor, index, true);
        WalkIds(cursor, index, false);
    }
    std::vector<uint8_t> record;
    for (int32_t id : ids)
        if (FindPart(cursor, id, record)) ReadPart(cursor, record);
    varnok4::TFilter* filter = cursor.AddFilter(nullptr, "Qty > 10 AND Name <> 'x'", nullptr, false, nullptr,
                                                false, false, false, false);
    cursor.ActivateFilter(filter);
    WalkIds(cursor, ByQtyIndex, true);
    cursor.DropFilter(filter);
    AppendPart(cursor, 100000, MakePart(100000, 1));
    if (!ids.empty() && FindPart(cursor, ids.front(), record) &&
        cursor.GetCurRecord(record.data(), true) == varnok4::FetchOk) {
        ModifyPart(cursor, record, ids.front(), MakePart(ids.front(), 2));
    }
    if (FindPart(cursor, 100000, record)) cursor.DeleteRecord(record.data());
}

// The small sound table of the damage tests: 60 parts with memos, every fifth
// deleted again (the primary index then fills one root leaf beyond what a leaf
// of the longer ByName keys can hold), left on disk with its files closed. The parts that remain.
inline std::map<int32_t, Part> MakeSmallParts(CursorProgram& program) {
    PartsDefinition definition;
    program.MakeTable(TableName, definition.Definition);
    auto cursor = program.Open(TableName);
    std::map<int32_t, Part> parts;
    for (int32_t id = 1; id <= 60; ++id) {
        parts[id] = MakePart(id, 0);
        AppendPart(*cursor, id, parts[id]);
    }
    std::vector<uint8_t> record;
    for (int32_t id = 5; id <= 60; id += 5) {
        FindPart(*cursor, id, record);
        cursor->DeleteRecord(record.data());
        parts.erase(id);
    }
    cursor->CloseCursor();
    return parts;
}

// The three files of a table by extension.
inline std::string FilePath(CursorProgram& program, const std::string& extension) {
    return program.Folder.OsPath(std::string(TableName) + extension);
}

// The small sound table's three files as made once for a fuzz run, with the
// program every input is opened with and a folder for each input's copy.
struct SoundTable {
    SoundTable() {
        MakeSmallParts(Program);
        {
            // Full-text parameters long enough for a chain of several pages.
            auto cursor = Program.Open(TableName, true);
            std::vector<std::string> words;
            for (int i = 0; i < 300; ++i) words.push_back("word" + std::to_string(i));
            cursor->SetTextIndexParams(words, varnok4::TDataEngine::GetDefaultSpaceChars(), varnok4::TDataEngine::GetDefaultIncludeChars());
        }
        for (int f = 0; f < 3; ++f) {
            std::ifstream in(FilePath(Program, TableExtensions[f]), std::ios::binary);
            Images[f].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    CursorProgram Program;  // the engine and session every input is opened with
    TempFolder Work;        // where each input's copy of the table lies
    std::string Images[3];
};

// Made at first use; lives for the whole run.
inline SoundTable& Sound() {
    static SoundTable* sound = new SoundTable();
    return *sound;
}

inline int32_t ReadInt32At(const std::string& path, int64_t offset) {
    std::ifstream file(path, std::ios::binary);
    file.seekg(offset);
    uint8_t b[4] = {};
    file.read(reinterpret_cast<char*>(b), 4);
    return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
}

inline void WriteInt32At(const std::string& path, int64_t offset, int32_t value) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(offset);
    const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    file.write(reinterpret_cast<const char*>(b), 4);
}

// The index file's pages (1 KB in the parts table) and the offsets in a
// page's header that the damage tests aim at.
constexpr int64_t IndexPagesStart = 25088;
constexpr int64_t PageSize = 1024;
constexpr int64_t IndexFreePageOffset = 25;
constexpr int64_t PageTypeOffset = 0;
constexpr int64_t PageKeyCountOffset = 1;
constexpr int64_t PagePriorOffset = 3;
constexpr int64_t PageNextOffset = 7;
constexpr int64_t PageEntriesOffset = 13;

inline int64_t PageOffset(int32_t page) { return IndexPagesStart + (page - 1) * PageSize; }

inline uint8_t ReadByteAt(const std::string& path, int64_t offset) { return uint8_t(ReadInt32At(path, offset)); }

inline void WriteBytesAt(const std::string& path, int64_t offset, std::initializer_list<uint8_t> bytes) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(offset);
    for (uint8_t b : bytes) file.put(char(b));
}

// The pages of the parts table's indexes, as the sound small table has them.
struct IndexPages {
    explicit IndexPages(const std::string& index) : Path(index) {
        for (int32_t slot : {PrimaryIndex, ByQtyIndex, ByNameIndex})
            Roots[slot] = ReadInt32At(index, IndexRootOffset + 4 * slot);
        // ByName's 66-byte keys need several leaves under a root branch; its
        // entries are key, child, count.
        const int64_t root = PageOffset(Roots[ByNameIndex]);
        const int32_t entries = int32_t(ReadInt32At(index, root + PageKeyCountOffset) & 0xFFFF);
        for (int32_t n = 0; n < entries; ++n)
            NameLeaves.push_back(ReadInt32At(index, root + PageEntriesOffset + n * (66 + 8) + 66));
    }
    int32_t Next(int32_t page) const { return ReadInt32At(Path, PageOffset(page) + PageNextOffset); }
    int32_t Prior(int32_t page) const { return ReadInt32At(Path, PageOffset(page) + PagePriorOffset); }

    std::string Path;
    int32_t Roots[IndexCount] = {};
    std::vector<int32_t> NameLeaves;  // in the order of the root's entries
};

// How work done in a forked child ended.
enum class Outcome { Success, EngineError, OtherException, Crashed };

inline const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::Success: return "success";
    case Outcome::EngineError: return "engine error";
    case Outcome::OtherException: return "another exception";
    case Outcome::Crashed: return "crash";
    }
    return "?";
}

// Runs `body` in a forked child. The child reports through a pipe how the body
// ended (and an engine error's code) and exits 0; a child that exits otherwise
// or says nothing crashed (a sanitizer report ends the child without a word).
template <class Body>
Outcome RunOutcome(Body&& body, uint16_t* errorCode = nullptr) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return Outcome::Crashed;
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        uint8_t report[3] = {uint8_t(Outcome::Success), 0, 0};
        try {
            body();
        } catch (const varnok4::EVARNOKEngineError& error) {
            report[0] = uint8_t(Outcome::EngineError);
            report[1] = uint8_t(error.ErrorCode);
            report[2] = uint8_t(error.ErrorCode >> 8);
        } catch (...) {
            report[0] = uint8_t(Outcome::OtherException);
        }
        _exit(write(pipeFds[1], report, sizeof report) == sizeof report ? 0 : 3);
    }
    close(pipeFds[1]);
    uint8_t report[3] = {};
    const bool reported = pid > 0 && read(pipeFds[0], report, sizeof report) == sizeof report;
    close(pipeFds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return Outcome::Crashed;
    if (!reported || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return Outcome::Crashed;
    if (errorCode != nullptr) *errorCode = uint16_t(report[1] | report[2] << 8);
    return Outcome(report[0]);
}

// Runs `body` in a forked child and answers the text it returns, an engine
// error's code and message, or that the child crashed.
inline std::string RunForText(const std::function<std::string()>& body) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        std::string text;
        try {
            text = body();
        } catch (const varnok4::EVARNOKEngineError& error) {
            text = "engine error " + std::to_string(error.ErrorCode) + ": " + error.what();
        } catch (const std::exception& error) {
            text = std::string("exception: ") + error.what();
        } catch (...) {
            text = "unknown exception";
        }
        text.insert(0, "=");  // a child that says nothing crashed
        _exit(write(pipeFds[1], text.data(), text.size()) == ssize_t(text.size()) ? 0 : 3);
    }
    close(pipeFds[1]);
    std::string text;
    char chunk[512];
    for (ssize_t n; pid > 0 && (n = read(pipeFds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(n));
    close(pipeFds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        text.empty())
        return "crashed";
    return text.substr(1);
}

}  // namespace hardening
}  // namespace varnok4_test
