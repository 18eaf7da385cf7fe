// Delimited text import and export of a table cursor.
//
// Import reads the file in windows of 64 KB: each window is cut after its last
// line feed, the lines before the cut are tokenized (TImportParser) and
// appended as records, and the unfinished line moves to the front of the next
// window. A line must therefore fit into one window. Lines end with CR LF or a
// bare LF; the last line of the file needs no line end. Export writes CR LF
// lines through a 64 KB buffer that goes to the file only at line ends; a
// failure drops the line being built, so the file ends with the last complete
// line.
//
// Columns name the cursor's fields by name: each is looked up among the
// cursor's own descriptors, so values always land inside the record buffer.
// An entry without a name is a column that import skips and export leaves empty.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/cursor/cursor_progress.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/deferred_load_keys.h"
#include "gen4/support/finish.h"
#include "gen4/engine/tables/session.h"
#include "gen4/engine/core/field_values.h"
#include "gen4/support/import_parser.h"
#include "gen4/support/os.h"
#include "gen4/support/user_formats.h"
#include "gen4/support/values.h"

namespace varnok4 {

namespace {

constexpr int32_t ImportWindowSize = 65536;
// Longest value text an import stores; longer ones are cut.
constexpr size_t MaxImportValueLength = 512;
// The export buffer is written once its whole lines reach this size.
constexpr size_t ExportBufferLimit = 65535;
// Room for the text of any value but a long string or bytes field.
constexpr size_t ValueBufferSize = 1024;

constexpr const char* ImportContext = "import data";
constexpr const char* NoFieldsMessage = "No fields specified";
constexpr const char* InvalidFieldCountMessage = "Invalid number of fields";
constexpr const char* NoExportFieldsMessage = "No fields specified for export data";
constexpr const char* ExportValueMessage = "Error exporting data value";

// An OS file of the transfer, closed when it goes out of scope.
class TTransferFile {
public:
    explicit TTransferFile(TFileHandle handle) : Handle(handle) {}
    ~TTransferFile() {
        if (Handle != INVALID_FILE_HANDLE) CloseFileHandle(Handle);
    }
    TTransferFile(const TTransferFile&) = delete;
    TTransferFile& operator=(const TTransferFile&) = delete;

    TFileHandle Handle;
};

// Raises the engine error of the last OS failure, naming the file.
[[noreturn]] void RaiseFileError(TDataCursor& cursor, const std::string& fileName) {
    cursor.RaiseError(cursor.GetSession().Engine().SaveOsError(), {.TableName = fileName});
}

// The cursor's descriptors of the columns; nil for a column without a name.
std::vector<const TFieldDescriptor*> ResolveColumns(TDataCursor& cursor, std::span<const TFieldDescriptor> fields) {
    std::vector<const TFieldDescriptor*> columns;
    columns.reserve(fields.size());
    for (const TFieldDescriptor& field : fields) {
        const std::string name = field.Name();
        columns.push_back(name.empty() ? nullptr : cursor.FindFieldByName(name));
    }
    return columns;
}

// Bytes a value buffer needs for the columns' fields.
size_t ValueBufferBytes(const std::vector<const TFieldDescriptor*>& columns) {
    size_t size = ValueBufferSize;
    for (const TFieldDescriptor* field : columns)
        if (field != nullptr) size = std::max<size_t>(size, size_t(field->PhysicalSize()) + 1);
    return size;
}

// The import of one file into the cursor's table.
class TTableImport {
public:
    TTableImport(TDataCursor& cursor, char delimiter, std::vector<const TFieldDescriptor*> columns,
                 const std::string& dateFormat, const std::string& timeFormat, char decimalSeparator,
                 bool readHeaders)
        : Cursor(cursor),
          Columns(std::move(columns)),
          DateFormat(dateFormat),
          TimeFormat(timeFormat),
          DecimalSeparator(decimalSeparator),
          HeaderLine(readHeaders),
          Record(size_t(cursor.GetRecordSize())) {
        Parser.Delimiter = delimiter;
        Parser.ErrorCode = VARNOK_IMPORTERROR;
        Parser.TableName = cursor.GetDisplayName();
        Parser.Context = ImportContext;
        Cursor.InitRecordBuffer(Record.data());
    }

    int32_t Run(TFileHandle file, const std::string& fileName) {
        const int64_t fileSize = FileSizeOf(file);
        if (fileSize < 0) RaiseFileError(Cursor, fileName);
        std::vector<char> window(size_t(ImportWindowSize) + 1);
        TCursorProgress progress(Cursor);
        int64_t bytesRead = 0;
        size_t kept = 0;  // the unfinished line moved to the front
        int32_t lineNumber = 1;
        bool first = true;
        for (;;) {
            const int32_t wanted = ImportWindowSize - int32_t(kept);
            const int32_t got = ReadFileBytes(file, window.data() + kept, wanted);
            if (got < 0) RaiseFileError(Cursor, fileName);
            bytesRead += got;
            const bool finished = got < wanted || bytesRead >= fileSize;
            const size_t length = kept + size_t(got);
            // The lines of this window end after its last line feed; a window
            // without one holds a line longer than the window.
            size_t end = length;
            bool lineTooLong = false;
            if (!finished) {
                const void* lastFeed = memrchr(window.data(), '\n', length);
                if (lastFeed != nullptr)
                    end = size_t(static_cast<const char*>(lastFeed) - window.data()) + 1;
                else
                    lineTooLong = true;
            }
            const char saved = window[end];
            window[end] = 0;
            Parser.SetLine(window.data(), end);
            Parser.LineNumber = lineNumber;
            if (first && Columns.empty() && !HeaderLine) Parser.RaiseError(NoFieldsMessage);
            first = false;
            WalkLines(finished, lineTooLong);
            lineNumber = Parser.LineNumber;
            window[end] = saved;
            progress.ReachedShare(bytesRead, fileSize);
            if (finished) break;
            kept = length - end;
            std::memmove(window.data(), window.data() + end, kept);
        }
        progress.Finish();
        return Count;
    }

private:
    // The tokens of the window's lines; at the end of the file the last line
    // too, with or without its line end.
    void WalkLines(bool finished, bool lineTooLong) {
        const auto delimiter = uint8_t(Parser.Delimiter);
        for (;;) {
            const uint8_t type = Parser.NextToken();
            if (type == TImportParser::TokenCarriageReturn) {
                if (Parser.NextToken() != TImportParser::TokenLineFeed) Parser.ErrorExpectedChar('\n');
                EndLine();
            } else if (type == TImportParser::TokenLineFeed) {
                EndLine();
            } else if (type == TImportParser::TokenEndOfText) {
                if (lineTooLong) Parser.ErrorInvalidValue();
                if (finished) EndLine();
                return;
            } else if (type == TImportParser::TokenValue || type == TImportParser::TokenSingleQuoted ||
                       type == TImportParser::TokenDoubleQuoted) {
                Value();
            } else if (type == delimiter) {
                ++Column;
                LineSeen = true;
                ValueInColumn = false;
            }
        }
    }

    void Value() {
        // Two values in one column: text right after a closing quote.
        if (ValueInColumn) Parser.ErrorExpectedChar(Parser.Delimiter);
        ValueInColumn = true;
        LineSeen = true;
        Parser.GetTokenText(Text, MaxImportValueLength);
        if (HeaderLine) {
            const TFieldDescriptor* field = Cursor.FindFieldByName(Text);
            if (Columns.size() <= Column) Columns.resize(Column + 1, nullptr);
            Columns[Column] = field;
            return;
        }
        if (Column >= Columns.size()) Parser.RaiseError(InvalidFieldCountMessage);
        const TFieldDescriptor* field = Columns[Column];
        if (field != nullptr) Store(*field);
    }

    // The value text into the field of the record, by the field's type.
    void Store(const TFieldDescriptor& field) {
        const auto type = FieldTypeCode(field.Type());
        if (type == dtBlob) {
            Cursor.PutFieldValue(field, Record.data(), nullptr, false, false);
            return;
        }
        if (type == dtString) {
            // A string is its own text, cut to the field like a conversion cuts it.
            Cursor.PutFieldValue(field, Record.data(), Text.c_str(), false, false);
            return;
        }
        const size_t physical = field.PhysicalSize();
        const size_t used = std::max(Text.size() + 1, physical);
        if (ValueBuffer.size() < used) ValueBuffer.resize(std::max(used, ValueBufferSize));
        std::memcpy(ValueBuffer.data(), Text.c_str(), Text.size() + 1);
        std::memset(ValueBuffer.data() + Text.size() + 1, 0, used - Text.size() - 1);
        const std::span<uint8_t> buffer(ValueBuffer.data(), used);
        bool stored = false;
        switch (type) {
            case dtFloat:
            case dtBCD:
                stored = ParseNumberText(buffer, type, TDecimalScale{field.PhysicalDecimals()}, DecimalSeparator);
                break;
            case dtDate:
            case dtTime:
            case dtTimestamp: stored = ParseFormattedValue(buffer, type, DateFormat, TimeFormat); break;
            default:
                stored = ConvertFieldValue({.From = {dtString, uint16_t(Text.size() + 1), 0},
                                            .To = {type, uint16_t(physical), field.PhysicalDecimals()}},
                                           buffer);
        }
        if (!stored) Parser.ErrorInvalidValue();
        Cursor.PutFieldValue(field, Record.data(), ValueBuffer.data(), false, false);
    }

    void EndLine() {
        if (LineSeen) {
            if (HeaderLine) {
                if (std::none_of(Columns.begin(), Columns.end(), [](auto* f) { return f != nullptr; }))
                    Parser.RaiseError(NoFieldsMessage);
                HeaderLine = false;
            } else {
                Cursor.AppendRecord(Record.data(), false);
                ++Count;
                Cursor.InitRecordBuffer(Record.data());
            }
        }
        Column = 0;
        LineSeen = false;
        ValueInColumn = false;
        Parser.NextLine();
    }

    TDataCursor& Cursor;
    TImportParser Parser;
    std::vector<const TFieldDescriptor*> Columns;
    const std::string& DateFormat;
    const std::string& TimeFormat;
    char DecimalSeparator;
    bool HeaderLine;             // the next line holds the column names
    std::vector<uint8_t> Record;
    std::vector<uint8_t> ValueBuffer = std::vector<uint8_t>(ValueBufferSize);
    std::string Text;            // the current value's text
    size_t Column = 0;           // column of the current line
    bool LineSeen = false;       // a value or delimiter on the current line
    bool ValueInColumn = false;  // the current column has its value
    int32_t Count = 0;
};

// Appends the text in double quotes with each double quote doubled.
void AppendQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (size_t quote; (quote = text.find('"')) != text.npos; text.remove_prefix(quote + 1)) {
        out.append(text.data(), quote + 1);
        out += '"';
    }
    out.append(text);
    out += '"';
}

// The export of the cursor's records to one file.
class TTableExport {
public:
    TTableExport(TDataCursor& cursor, char delimiter, std::vector<const TFieldDescriptor*> columns,
                 const std::string& dateFormat, const std::string& timeFormat, char decimalSeparator)
        : Cursor(cursor),
          Delimiter(delimiter),
          Columns(std::move(columns)),
          DateFormat(dateFormat),
          TimeFormat(timeFormat),
          DecimalSeparator(decimalSeparator),
          Record(size_t(cursor.GetRecordSize())),
          ValueBuffer(ValueBufferBytes(Columns)) {
        Out.reserve(2 * ExportBufferLimit);
    }

    int32_t Run(TFileHandle file, const std::string& fileName, bool writeHeaders) {
        File = file;
        FileName = &fileName;
        try {
            if (writeHeaders) {
                for (size_t i = 0; i < Columns.size(); ++i) {
                    if (Columns[i] != nullptr) AppendQuoted(Out, Columns[i]->Name());
                    EndValue(i);
                }
                EndLine();
            }
            TCursorProgress progress(Cursor);
            Cursor.SetToBegin();
            const int32_t recordCount = Cursor.GetRecordCount();
            while (Cursor.GetNextRecord(Record.data()) == 0) {
                for (size_t i = 0; i < Columns.size(); ++i) {
                    if (Columns[i] != nullptr) AppendValue(*Columns[i]);
                    EndValue(i);
                }
                EndLine();
                ++Count;
                progress.ReachedShare(Count, recordCount);
            }
            Flush();
            progress.Finish();
        } catch (...) {
            // The whole lines before the failing record stay in the file.
            Out.resize(LineStart);
            if (!Out.empty()) WriteFileBytes(File, Out.data(), int32_t(Out.size()));
            throw;
        }
        return Count;
    }

private:
    void AppendValue(const TFieldDescriptor& field) {
        const auto type = FieldTypeCode(field.Type());
        if (type == dtBlob) return;
        bool isNull = true;
        Cursor.GetFieldValue(field, Record.data(), ValueBuffer.data(), isNull);
        if (isNull) return;
        ValueBuffer[field.PhysicalSize()] = 0;  // raw bytes end inside the buffer
        const std::span<uint8_t> buffer(ValueBuffer);
        if (type == dtString) {
            const char* text = reinterpret_cast<const char*>(ValueBuffer.data());
            AppendQuoted(Out, std::string_view(text, strnlen(text, field.PhysicalSize())));
            return;
        }
        bool formatted = false;
        switch (type) {
            case dtFloat:
            case dtBCD: formatted = FormatNumberValue(buffer, type, DecimalSeparator); break;
            case dtDate:
            case dtTime:
            case dtTimestamp: formatted = FormatFormattedValue(buffer, type, DateFormat, TimeFormat); break;
            default: {
                const auto size = uint16_t(std::min<size_t>(buffer.size(), UINT16_MAX));
                formatted = ConvertFieldValue(
                    {.From = {type, field.PhysicalSize(), field.PhysicalDecimals()}, .To = {dtString, size, 0}}, buffer);
            }
        }
        if (!formatted)
            Cursor.RaiseError(VARNOK_EXPORTERROR, {.FieldName = field.Name(), .MessageText = ExportValueMessage});
        const char* text = reinterpret_cast<const char*>(ValueBuffer.data());
        Out.append(text, strnlen(text, ValueBuffer.size()));
    }

    void EndValue(size_t column) {
        if (column + 1 < Columns.size())
            Out += Delimiter;
        else
            Out.append("\r\n", 2);
    }

    // The buffer is written once its whole lines fill it.
    void EndLine() {
        if (Out.size() >= ExportBufferLimit) Flush();
        LineStart = Out.size();
    }

    void Flush() {
        if (Out.empty()) return;
        const auto size = int32_t(Out.size());
        if (WriteFileBytes(File, Out.data(), size) != size) RaiseFileError(Cursor, *FileName);
        Out.clear();
        LineStart = 0;
    }

    TDataCursor& Cursor;
    char Delimiter;
    std::vector<const TFieldDescriptor*> Columns;
    const std::string& DateFormat;
    const std::string& TimeFormat;
    char DecimalSeparator;
    std::vector<uint8_t> Record;
    std::vector<uint8_t> ValueBuffer;
    TFileHandle File = INVALID_FILE_HANDLE;
    const std::string* FileName = nullptr;
    std::string Out;       // lines not written yet, the last one being built
    size_t LineStart = 0;  // where the line being built begins in Out
    int32_t Count = 0;
};

}  // namespace

int32_t TDataCursor::ImportTable(const std::string& fileName, char delimiter, std::span<const TFieldDescriptor> fields,
                                 const std::string& dateFormat, const std::string& timeFormat, char decimalSeparator,
                                 bool readHeaders, bool progressWanted) {
    if (IsRemote()) {
        RemoteTextTransfer(REQUEST_IMPORTTABLE, fileName, delimiter, fields, dateFormat, timeFormat, decimalSeparator,
                           readHeaders, progressWanted);
        return 0;
    }
    int32_t count = 0;
    // The cursor sees the records appended, also those before a failure.
    RunThenFinish(
        [&] {
            TTableImport import(*this, delimiter, readHeaders ? std::vector<const TFieldDescriptor*>()
                                                               : ResolveColumns(*this, fields),
                                dateFormat, timeFormat, decimalSeparator, readHeaders);
            TTransferFile file(OpenExistingFile(fileName, true, true, false, false));
            if (file.Handle == INVALID_FILE_HANDLE) RaiseFileError(*this, fileName);
            TDeferredLoadKeys keys(*this, true);
            count = import.Run(file.Handle, fileName);
            keys.Finish();
        },
        [&] { ForceRefresh(); });
    return count;
}

int32_t TDataCursor::ExportTable(const std::string& fileName, char delimiter, std::span<const TFieldDescriptor> fields,
                                 const std::string& dateFormat, const std::string& timeFormat, char decimalSeparator,
                                 bool writeHeaders, bool progressWanted) {
    if (IsRemote()) {
        RemoteTextTransfer(REQUEST_EXPORTTABLE, fileName, delimiter, fields, dateFormat, timeFormat, decimalSeparator,
                           writeHeaders, progressWanted);
        return 0;
    }
    if (fields.empty()) RaiseError(VARNOK_EXPORTERROR, {.MessageText = NoExportFieldsMessage});
    TTableExport exporter(*this, delimiter, ResolveColumns(*this, fields), dateFormat, timeFormat, decimalSeparator);
    TTransferFile file(CreateNewFile(fileName, false, false));
    if (file.Handle == INVALID_FILE_HANDLE) RaiseFileError(*this, fileName);
    return exporter.Run(file.Handle, fileName, writeHeaders);
}

}  // namespace varnok4
