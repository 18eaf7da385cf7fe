// Fuzz target: the script scanner. The input is an SQL script, cut into
// statements from its start, once collecting parameters and once not. Every
// scan must move forward and stay inside the text, give a statement no longer
// than what it passed (each marker shrinks to "?"), collect no more parameters
// than it wrote markers, and count lines and columns exactly: at the end the
// line is one more than the line ends in the script (CR LF counting once)
// and the column is the place after the last one. Parameters it collects get
// text values and must build their engine form or be refused as too many.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gen4/components/params.h"
#include "gen4/support/field_descriptor.h"
#include "platform/exceptions.h"

using namespace varnok4;

namespace {

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "sql script finding: %s\n", what);
    std::abort();
}

void BuildCollected(TVARNOKParams& params) {
    for (int i = 0; i < params.Count(); ++i) {
        TVARNOKParam* param = params.Items(i);
        if (param->IsNull()) param->SetValue(param->Name());
    }
    std::vector<std::unique_ptr<TFieldDescriptor>> descriptors;
    std::vector<std::unique_ptr<uint8_t[]>> blobs;
    std::unique_ptr<uint8_t[]> record;
    int blobCount = 0;
    try {
        const int count = params.BuildParamValues(descriptors, MaxStatementParams, blobs, blobCount, record);
        if (count != params.Count() || int(descriptors.size()) != count) Finding("descriptor count differs");
    } catch (const platform::EDatabaseError& e) {
        if (e.Message != "Too many parameters in the SQL statement") Finding("unexpected refusal");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string script(reinterpret_cast<const char*>(data), size);
    const int32_t end = int32_t(script.size()) + 1;
    int32_t lineEnds = 0;
    size_t lastLineStart = 0;
    for (size_t i = 0; i < script.size(); ++i) {
        if (script[i] == '\n' && i > 0 && script[i - 1] == '\r') {
            lastLineStart = i + 1;
            continue;
        }
        if (script[i] == '\r' || script[i] == '\n') {
            ++lineEnds;
            lastLineStart = i + 1;
        }
    }

    for (bool createParams : {true, false}) {
        TVARNOKParams params;
        int32_t position = 1, line = 1, column = 1;
        do {
            int32_t startLine = 0, startColumn = 0;
            std::string text;
            const int32_t before = position;
            const int32_t lineBefore = line;
            params.ParseSQL(script, position, line, column, startLine, startColumn, createParams, text);
            if (startLine != lineBefore) Finding("start line is not the line at entry");
            if (size > 0 && position <= before) Finding("position did not advance");
            if (position > end) Finding("position left the text");
            if (line < lineBefore || column < 1) Finding("line or column went backwards");
            if (text.size() > size_t(position - before)) Finding("statement longer than what was passed");
            if (createParams) {
                size_t markers = 0;
                for (char c : text) markers += c == '?';
                if (size_t(params.Count()) > markers) Finding("more parameters than markers");
                BuildCollected(params);
            }
        } while (position < end);
        if (line != lineEnds + 1) Finding("line count differs from the script's line ends");
        if (column != int32_t(script.size() - lastLineStart) + 1) Finding("column differs from the last line");
    }
    return 0;
}
