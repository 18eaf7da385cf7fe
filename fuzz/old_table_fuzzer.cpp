// Fuzz target: the files of an older table version, damaged, upgraded. The
// first input byte picks the version (1.00 to 3.00), whether the table is
// scrambled, and whether its BLOB block size is a multiple of 8; the rest is
// a list of 8-byte edits to the data, index and BLOB files of a small old
// table (records with memos, a deleted slot, two indexes, full-text
// parameters for 3.00). The header reader and the upgrade run on the result;
// an upgraded table is opened and walked. Only success and engine errors are
// allowed: a crash, a sanitizer report or another exception is a finding.
//
// An edit is 8 bytes: file (data, index, BLOB), kind, offset (uint32), value
// (uint16). Kinds: flip the bits of the value's low byte at the offset; write a
// boundary int32 at the offset; cut the file at the offset; extend the file by
// value bytes. Offsets are taken modulo the file's size.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/cursor/maintenance/old_table_header.h"
#include "gen4/engine/cursor/stress/hardening_support.h"
#include "gen4/engine/cursor/maintenance/old_table_writer.h"

using namespace varnok4;
using namespace varnok4_test;
using namespace varnok4_test::hardening;

namespace {

constexpr const char* OldName = "old";
constexpr const char* Extensions[3] = {".dat", ".idx", ".blb"};
constexpr const char* Password = "fuzzpass";

OldTable MakeTable(uint8_t version, bool scrambled, bool aligned) {
    OldTable t;
    t.Version = version;
    t.Password = scrambled ? Password : "";
    t.BlobBlockSize = aligned ? 128 : 100;
    t.LastRecordId = 3;
    t.Fields = {{"Name", dtString, 0, 12}, {"Amount", dtBCD, 0, 0, 2}, {"Counter", dtInteger, dstAutoInc},
                {"Notes", dtBlob, dstMemo}, {"Born", dtDate, 0, 0, 0, "date"}};
    const std::string money = version < TOldTableLayout::Version300 ? OldTable::Int64(12345) : std::string(34, '\0');
    t.Records = {{1, false, {"one", money, OldTable::Int32(1), std::string(300, 'm'), OldTable::Int32(730000)}},
                 {2, true, {"two", {}, OldTable::Int32(2), {}, {}}},
                 {3, false, {"three", money, OldTable::Int32(3), "short", {}}}};
    t.Primary = {"", {1}, true};
    t.Secondary = {{"ByCounter", {3}, true}, {"ByBorn", {5, 1}}};
    if (version == TOldTableLayout::Version300) {
        t.TextFields = {1, 4};
        for (int i = 0; i < 40; ++i) t.StopWords.push_back("word" + std::to_string(i));
    }
    t.Write();
    return t;
}

struct Fixture {
    CursorProgram Program;
    Fixture() {
        RegisterOldDataHeaderReader(&OldTableHeaderReader());
        Program.Directory->GetSession().AddPassword(Password);
    }
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

void Walk(TDataCursor& cursor) {
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    cursor.SetToBegin();
    for (int i = 0; i < 16 && cursor.GetNextRecord(record.data()) == FetchOk; ++i) {
        int32_t size = -1;
        cursor.OpenBlob(4, record.data(), bomRead, false, false, size);
        std::string value(size_t(std::max(size, 0)), '\0');
        if (size > 0) cursor.GetBlob(4, record.data(), false, size, reinterpret_cast<uint8_t*>(value.data()), 0);
        cursor.FreeBlob(4, record.data(), false);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Shared();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Fixture& fixture = Shared();
    const OldTable table = MakeTable(uint8_t(data[0] % 6), (data[0] & 0x08) != 0, (data[0] & 0x10) == 0);
    std::string images[3] = {table.Data, table.Index, table.Blob};
    for (size_t at = 1; at + 8 <= size && at < 1 + 8 * 16; at += 8) ApplyFileEdit(images[data[at] % 3], data + at);
    TempFolder& folder = fixture.Program.Folder;
    for (int f = 0; f < 3; ++f) {
        const std::string name = std::string(OldName) + Extensions[f];
        if (f == 2 && table.Blob.empty()) continue;
        folder.WriteFile(name, images[f]);
    }
    try {
        {
            TDataCursor closed(*fixture.Program.Directory);
            closed.SetTableName(OldName);
            std::array<uint8_t, 512> header{};
            std::string password;
            try {
                closed.GetDataHeader(header, password);
            } catch (const EVARNOKEngineError&) {
            }
        }
        bool upgraded = false;
        {
            TDataCursor cursor(*fixture.Program.Directory);
            cursor.SetTableName(OldName);
            cursor.Exclusive = true;
            try {
                cursor.UpgradeTable(false, false);
                upgraded = true;
            } catch (const EVARNOKEngineError&) {
            }
        }
        if (upgraded) {
            auto cursor = fixture.Program.Open(OldName);
            try {
                Walk(*cursor);
            } catch (const EVARNOKEngineError&) {
            }
            cursor->CloseCursor();
        }
    } catch (const EVARNOKEngineError&) {
    } catch (const std::exception& error) {
        std::fprintf(stderr, "old table finding: %s\n", error.what());
        std::abort();
    } catch (...) {
        std::fprintf(stderr, "old table finding: an exception that is no engine error\n");
        std::abort();
    }
    return 0;
}
