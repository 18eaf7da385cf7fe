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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Sound();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SoundTable& sound = Sound();
    std::string images[3] = {sound.Images[0], sound.Images[1], sound.Images[2]};
    for (size_t at = 0; at + 8 <= size && at < 8 * 16; at += 8) ApplyFileEdit(images[data[at] % 3], data + at);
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
