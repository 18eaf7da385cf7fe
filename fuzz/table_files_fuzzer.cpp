// Fuzz target: a table's three files damaged. The input is a list of edits to
// the files of a small sound table (records with memos, deleted slots, three
// indexes, 1 KB index pages, full-text parameters over several pages); the
// damaged table is opened and used as a careful program would. Only success
// and engine errors are allowed: a crash, a sanitizer report or another
// exception is a finding.
//
// An edit is 8 bytes: file (data, index, BLOB), kind, offset (uint32), value
// (uint16). Kinds: flip the bits of the value's low byte at the offset; write a
// boundary int32 at the offset; cut the file at the offset; extend the file by
// value bytes. Offsets are taken modulo the file's size.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/cursor/stress/hardening_support.h"

using namespace varnok4;
using namespace varnok4_test;
using namespace varnok4_test::hardening;

namespace {

uint32_t Uint32At(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void ApplyEdit(std::string& image, const uint8_t* edit) {
    const int kind = edit[1] % 4;
    const uint32_t offset = Uint32At(edit + 2);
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Sound();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SoundTable& sound = Sound();
    std::string images[3] = {sound.Images[0], sound.Images[1], sound.Images[2]};
    for (size_t at = 0; at + 8 <= size && at < 8 * 16; at += 8) ApplyEdit(images[data[at] % 3], data + at);
    for (int f = 0; f < 3; ++f) sound.Work.WriteFile(std::string(TableName) + TableExtensions[f], images[f]);
    try {
        TDataDirectory directory(*sound.Program.Program.Session, "Damaged", sound.Work.Engine());
        TDataCursor cursor(directory);
        cursor.SetTableName(TableName);
        cursor.OpenCursor();
        try {
            cursor.GetTextIndexStopWords();
        } catch (const EVARNOKEngineError&) {
        }
        try {
            ExerciseParts(cursor);
        } catch (const EVARNOKEngineError&) {
        }
        cursor.CloseCursor();
    } catch (const EVARNOKEngineError&) {
    } catch (const std::exception& error) {
        std::fprintf(stderr, "table files finding: %s\n", error.what());
        std::abort();
    } catch (...) {
        std::fprintf(stderr, "table files finding: an exception that is no engine error\n");
        std::abort();
    }
    return 0;
}
