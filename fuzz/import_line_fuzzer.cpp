// Fuzz target: delimited text import. The input's first byte picks the
// delimiter, its second the options (bit 0: the first line holds the column
// names); the rest is the file. The tokenizer walks it alone first (its
// positions must stay inside the text, its value texts no longer than their
// source), every value is also read as a date and a time in user formats and
// used as a format itself, and then the file is imported into a small table
// with a field of each kind the import treats apart. Only success, engine
// errors and conversion errors are allowed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/cursor/cursor_test_support.h"
#include "gen4/support/expr_services.h"
#include "gen4/support/import_parser.h"
#include "gen4/support/user_formats.h"
#include "platform/exceptions.h"

using namespace varnok4;
using namespace varnok4_test;

namespace {

constexpr char Delimiters[] = {',', ';', '\t', '|'};
// Inputs imported into one table before it is replaced by an empty one.
constexpr int InputsPerTable = 200;

struct ImportTable {
    ImportTable() {
        TFieldDescriptor cost = MakeField(4, "Cost", dtBCD);
        cost.SetDecimals(2);
        SetFieldPhysicalScale(cost);
        Fields = LayOut({MakeField(1, "Id", dtInteger), MakeField(2, "Name", dtString, 10),
                         MakeField(3, "Price", dtFloat), cost, MakeField(5, "Day", dtDate),
                         MakeField(6, "At", dtTime), MakeField(7, "Stamp", dtTimestamp),
                         MakeField(8, "Flag", dtBoolean), MakeField(9, "Bytes", dtBytes, 4),
                         MakeField(10, "Note", dtBlob, 0, dstMemo)});
        Definition = std::make_unique<CursorTableDefinition>(Fields);
    }

    TDataCursor& Cursor() {
        if (Uses++ % InputsPerTable == 0) {
            Open.reset();
            const std::string name = "Lines" + std::to_string(Uses / InputsPerTable % 2);
            try {
                Program.Directory->DeleteTable(name);
            } catch (const EVARNOKEngineError&) {
                // not made yet
            }
            Program.MakeTable(name, *Definition);
            Open = Program.Open(name, true);
        }
        return *Open;
    }

    CursorProgram Program;
    std::vector<TFieldDescriptor> Fields;
    std::unique_ptr<CursorTableDefinition> Definition;
    std::unique_ptr<TDataCursor> Open;
    int Uses = 0;
};

ImportTable& Table() {
    static ImportTable* table = new ImportTable();  // lives for the whole run
    return *table;
}

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "import finding: %s\n", what);
    std::abort();
}

void ReadAsFormats(const std::string& text) {
    try {
        ParseDateByFormat(text, "dd/mm/yy");
    } catch (const platform::EConvertError&) {
    }
    try {
        ParseTimeByFormat(text, "hh:mm:ss.zzz ampm");
    } catch (const platform::EConvertError&) {
    }
    try {
        ParseTimestampByFormat("05/03/07 01:02", text, text);
    } catch (const platform::EConvertError&) {
    }
}

void Tokenize(const std::string& text, char delimiter) {
    TImportParser parser;
    parser.Delimiter = delimiter;
    parser.Context = "import data";
    parser.SetLine(text.c_str(), text.size());
    try {
        for (int n = 0; n < 100000; ++n) {
            const uint8_t type = parser.NextToken();
            if (parser.TokenStart < parser.Text || parser.Position < parser.TokenStart ||
                parser.Position > parser.TextEnd)
                Finding("a token outside the text");
            if (type == TImportParser::TokenEndOfText) return;
            if (type == TImportParser::TokenLineFeed) parser.NextLine();
            if (type == TImportParser::TokenValue || type == TImportParser::TokenSingleQuoted ||
                type == TImportParser::TokenDoubleQuoted) {
                const std::string value = parser.GetTokenText();
                if (value.size() > parser.GetTokenSource().size()) Finding("a value longer than its source");
                ReadAsFormats(value);
            }
        }
        Finding("a text that never ends");
    } catch (const EExpressionError&) {
    } catch (const EVARNOKEngineError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Table();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const char delimiter = Delimiters[data[0] % 4];
    const bool readHeaders = (data[1] & 1) != 0;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    Tokenize(text, delimiter);

    ImportTable& table = Table();
    try {
        TDataCursor& cursor = table.Cursor();
        const std::string file = table.Program.Folder.OsPath("lines.txt");
        if (FILE* out = std::fopen(file.c_str(), "wb")) {
            std::fwrite(text.data(), 1, text.size(), out);
            std::fclose(out);
        }
        std::vector<TFieldDescriptor> columns;
        if (!readHeaders)
            for (const TFieldDescriptor& field : table.Fields) columns.push_back(*cursor.FindFieldByName(field.Name()));
        try {
            cursor.ImportTable(file, delimiter, columns, "dd/mm/yy", "hh:mm:ss.zzz ampm", ',', readHeaders, false);
        } catch (const EVARNOKEngineError&) {
        }
    } catch (const std::exception& error) {
        Finding(error.what());
    } catch (...) {
        Finding("an exception that is no engine error");
    }
    return 0;
}
