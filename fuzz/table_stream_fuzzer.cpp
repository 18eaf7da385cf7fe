// Fuzz target: table streams loaded into a small sound table (60 parts with
// memos, deleted slots, a unique primary key and two more indexes). Only
// success and engine errors are allowed, and whatever the stream did, the
// table's counts and walks must still agree and the table must save to a
// stream again: a crash, a sanitizer report, another exception or a table
// left inconsistent is a finding.
//
// Input: one flags byte, then the stream. Flags: bits 0-1 the mode (3 is
// mode 0), bits 2-3 the answer of the record-error callback (a retry is
// answered once, then the record is skipped), bit 6 an exclusive cursor,
// bit 7 the engine's signature written over the stream's first 16 bytes (so
// that mutations reach past the signature).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "gen4/engine/cursor/stress/hardening_support.h"
#include "gen4/engine/formats/table_stream_format.h"
#include "gen4/engine/tables/session.h"

using namespace varnok4;
using namespace varnok4_test;
using namespace varnok4_test::hardening;

namespace {

void Answer(void* context, int32_t, const uint8_t*, const uint8_t*, int32_t, TStreamUpdateKind, bool retry,
            const std::exception&, int32_t& answer) {
    answer = *static_cast<int32_t*>(context);
    if (answer == raRetry && retry) answer = 3;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Sound();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    SoundTable& sound = Sound();
    const uint8_t flags = data[0];
    const uint8_t mode = (flags & 3) == 3 ? uint8_t(smPlain) : uint8_t(flags & 3);
    int32_t answer = (flags >> 2) & 3;
    std::vector<uint8_t> stream(data + 1, data + size);
    if ((flags & 0x80) != 0) {
        const TMD5Digest& signature = sound.Program.Program.Session->Engine().EngineSignatureDigest();
        std::copy_n(signature.begin(), std::min(stream.size(), signature.size()), stream.begin());
    }
    for (int f = 0; f < 3; ++f) sound.Work.WriteFile(std::string(TableName) + TableExtensions[f], sound.Images[f]);
    try {
        TDataDirectory directory(*sound.Program.Program.Session, "Streams", sound.Work.Engine());
        TDataCursor cursor(directory);
        cursor.SetTableName(TableName);
        cursor.Exclusive = (flags & 0x40) != 0;
        cursor.OpenCursor();
        cursor.SetRecordErrorCallback(&answer, &Answer);
        try {
            cursor.LoadFromStream(stream, mode, true);
        } catch (const EVARNOKEngineError&) {
        }
        const std::string counts = CheckCounts(cursor);
        if (!counts.empty()) {
            std::fprintf(stderr, "table stream finding: %s\n", counts.c_str());
            std::abort();
        }
        cursor.SaveToStream(smRecords, false);
        cursor.CloseCursor();
    } catch (const EVARNOKEngineError&) {
    } catch (const std::exception& error) {
        std::fprintf(stderr, "table stream finding: %s\n", error.what());
        std::abort();
    } catch (...) {
        std::fprintf(stderr, "table stream finding: an exception that is no engine error\n");
        std::abort();
    }
    return 0;
}
