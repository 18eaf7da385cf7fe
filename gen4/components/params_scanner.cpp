// The script scanner and the engine form of a parameter list.
#include <algorithm>
#include <cstring>

#include "gen4/components/params.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/cursor/remote/param_list_wire.h"
#include "gen4/support/field_descriptor.h"
#include "gen4/support/field_types.h"
#include "platform/component.h"

namespace varnok4 {

using namespace platform;

namespace {

constexpr uint8_t NoEngineType = 0;
constexpr uint8_t BcdScale = 4;
// Record offsets and sizes of a parameter record are 16-bit.
constexpr int64_t MaxParamRecordSize = 65535;

bool IsParamNameChar(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           (c >= 128 && c <= 254) || c == '!' || c == '$' || c == '@';
}

// Walks one statement of a script. Every character the scan passes goes
// through Step or Take, so line ends are counted wherever they stand: an
// error in a later statement must point at its true line even when an
// earlier one held a line end inside quotes.
class TScriptScanner {
public:
    TScriptScanner(const std::string& text, size_t pos, int64_t lineStart, int32_t& line)
        : Text(text), Pos(pos), LineStart(lineStart), Line(line) {}

    bool AtEnd() const { return Pos >= Text.size(); }
    char Peek(size_t ahead = 0) const { return Pos + ahead < Text.size() ? Text[Pos + ahead] : '\0'; }
    bool Has(size_t ahead) const { return Pos + ahead < Text.size(); }

    // Passes one character (a CR LF pair as one), adding it to Out when given.
    void Step(std::string* out) {
        const char c = Text[Pos++];
        if (out != nullptr) out->push_back(c);
        if (c == '\r' && !AtEnd() && Text[Pos] == '\n') {
            if (out != nullptr) out->push_back('\n');
            ++Pos;
        }
        if (c == '\r' || c == '\n') {
            ++Line;
            LineStart = int64_t(Pos);
        }
    }

    // Blanks and both comment forms, copied; false when none was there.
    bool BlankOrComment(std::string& out) {
        const unsigned char c = static_cast<unsigned char>(Peek());
        if (AtEnd()) return false;
        if (c < 33) {
            Step(&out);
            return true;
        }
        if (c == '-' && Peek(1) == '-') {
            while (!AtEnd() && Peek() != '\r' && Peek() != '\n') Step(&out);
            return true;
        }
        if (c == '/' && Peek(1) == '*') {
            Step(&out);
            Step(&out);
            while (!AtEnd()) {
                if (Peek() == '*' && Peek(1) == '/') {
                    Step(&out);
                    Step(&out);
                    break;
                }
                Step(&out);
            }
            return true;
        }
        return false;
    }

    // A quoted part from its opening quote; a doubled quote does not end it.
    void Quoted(std::string& out) {
        const char quote = Peek();
        Step(&out);
        while (!AtEnd()) {
            if (Peek() == quote) {
                Step(&out);
                if (Peek() != quote || AtEnd()) return;
            }
            Step(&out);
        }
    }

    void Bracketed(std::string& out) {
        Step(&out);
        while (!AtEnd()) {
            const bool closing = Peek() == ']';
            Step(&out);
            if (closing) return;
        }
    }

    // The name after a colon (the colon already passed).
    std::string ParamName() {
        std::string name;
        if (Peek() == '"' && !AtEnd()) {
            Step(nullptr);
            while (!AtEnd()) {
                if (Peek() == '"') {
                    Step(nullptr);
                    if (AtEnd() || Peek() != '"') break;
                }
                Step(&name);
            }
        } else if (Peek() == '[' && !AtEnd()) {
            Step(nullptr);
            while (!AtEnd()) {
                if (Peek() == ']') {
                    Step(nullptr);
                    break;
                }
                Step(&name);
            }
        } else {
            while (!AtEnd() && IsParamNameChar(static_cast<unsigned char>(Peek()))) Step(&name);
        }
        return name;
    }

    const std::string& Text;
    size_t Pos;          // 0-based
    int64_t LineStart;   // 0-based index of the current line's first character
    int32_t& Line;
};

}  // namespace

void TVARNOKParams::ParseSQL(const std::string& Text, int32_t& Position, int32_t& Line, int32_t& Column,
                             int32_t& StartLine, int32_t& StartColumn, bool CreateParams,
                             std::string& StatementText) {
    StatementText.clear();
    if (CreateParams) Clear();
    const int64_t length = int64_t(Text.size());
    // A position outside the text describes its end; the scan never leaves it.
    const int64_t start = std::clamp<int64_t>(Position, 1, length + 1);
    StartLine = Line;
    StartColumn = Column;
    TScriptScanner scan(Text, size_t(start - 1), (start - 1) - (int64_t(Column) - 1), Line);

    while (!scan.AtEnd()) {
        if (scan.BlankOrComment(StatementText)) continue;
        const char c = scan.Peek();
        if (c == '\'' || c == '"') {
            scan.Quoted(StatementText);
        } else if (c == '[') {
            scan.Bracketed(StatementText);
        } else if (c == ':') {
            scan.Step(nullptr);
            const std::string name = scan.ParamName();
            if (CreateParams && !name.empty()) Add()->SetName(name);
            // Values travel beside the text, never inside it.
            StatementText.push_back('?');
        } else if (c == ';') {
            scan.Step(nullptr);
            while (scan.BlankOrComment(StatementText)) {
            }
            break;
        } else {
            scan.Step(&StatementText);
        }
    }

    Position = int32_t(int64_t(scan.Pos) + 1);
    Column = int32_t(int64_t(scan.Pos) - scan.LineStart + 1);
}

int TVARNOKParams::BuildParamValues(std::vector<std::unique_ptr<TFieldDescriptor>>& Descriptors, int Capacity,
                                    std::vector<std::unique_ptr<uint8_t[]>>& BlobBuffers, int& BlobCount,
                                    std::unique_ptr<uint8_t[]>& RecordBuffer) {
    Descriptors.clear();
    BlobBuffers.clear();
    BlobCount = 0;
    RecordBuffer.reset();
    const int count = Count();
    if (count == 0) return 0;

    const auto* owner = dynamic_cast<const TComponent*>(GetOwner());
    // Everything that can refuse the list is checked before anything is
    // allocated: the record's offsets are 16-bit, and a sum that wrapped would
    // let values be written past its end.
    if (count > Capacity || count > MaxStatementParams)
        DatabaseError("Too many parameters in the SQL statement", owner);
    // Each item's engine type and size, worked out once: a long text is
    // converted for every one of them.
    struct TItemForm {
        uint8_t Type, SubType;
        int Size;
    };
    std::vector<TItemForm> forms(static_cast<size_t>(count));
    int64_t recordSize = 0;
    for (int i = 0; i < count; ++i) {
        const TVARNOKParam& param = *Items(i);
        TItemForm& form = forms[size_t(i)];
        form.Type = param.EngineDataType();
        if (form.Type == NoEngineType) {
            const auto* item = static_cast<const TVARNOKParam*>(TCollection::Items(i));
            DatabaseError("No parameter type for parameter '" + item->Name() + "'", owner);
        }
        form.SubType = param.EngineSubType();
        form.Size = param.EngineDataSize();
        recordSize += int64_t(form.Size) + 1;
        if (recordSize > MaxParamRecordSize) DatabaseError("Too many parameters in the SQL statement", owner);
    }

    try {
        RecordBuffer = std::make_unique<uint8_t[]>(size_t(recordSize));
        std::memset(RecordBuffer.get(), 0, size_t(recordSize));
        size_t offset = 0;
        for (int i = 0; i < count; ++i) {
            const auto* item = static_cast<const TVARNOKParam*>(TCollection::Items(i));
            const TVARNOKParam& param = *Items(i);
            auto descriptor = std::make_unique<TFieldDescriptor>();
            descriptor->SetNumber(int16_t(i + 1));
            descriptor->SetName(item->Name());
            const uint8_t type = forms[size_t(i)].Type;
            const uint8_t subtype = forms[size_t(i)].SubType;
            descriptor->SetType(type);
            descriptor->SetSubtype(subtype);
            const int size = forms[size_t(i)].Size;
            descriptor->SetPhysicalSize(uint16_t(size));
            if (type == dtBCD) {
                descriptor->SetDecimals(BcdScale);
                descriptor->SetPhysicalDecimals(BcdScale);
            }
            descriptor->SetNullOffset(uint16_t(offset));
            Descriptors.push_back(std::move(descriptor));

            uint8_t* field = RecordBuffer.get() + offset;
            if (!param.IsNull()) {
                param.GetEngineData(field + 1);
                if (type == dtBlob) {
                    uint8_t* copy = nullptr;
                    std::memcpy(&copy, field + 1 + sizeof(int32_t), sizeof copy);
                    BlobBuffers.emplace_back(copy);
                    ++BlobCount;
                }
                bool present = true;
                if (type == dtString && subtype != dstFixedChar) {
                    // Trailing blanks carry nothing: a text of blanks is passed as NULL.
                    const auto* text = reinterpret_cast<const char*>(field + 1);
                    size_t n = strnlen(text, size_t(size));
                    while (n > 0 && static_cast<unsigned char>(text[n - 1]) <= ' ') --n;
                    present = n > 0;
                }
                field[0] = present ? 1 : 0;
            }
            offset += size_t(size) + 1;
        }
    } catch (...) {
        Descriptors.clear();
        BlobBuffers.clear();
        BlobCount = 0;
        RecordBuffer.reset();
        throw;
    }
    return count;
}

TParamList TVARNOKParams::ToParamList() {
    std::vector<std::unique_ptr<TFieldDescriptor>> descriptors;
    std::vector<std::unique_ptr<uint8_t[]>> blobs;
    int blobCount = 0;
    std::unique_ptr<uint8_t[]> record;
    const int count = BuildParamValues(descriptors, MaxParamListCount, blobs, blobCount, record);
    std::vector<const TFieldDescriptor*> layout;
    int32_t recordLength = 0;
    for (const auto& descriptor : descriptors) {
        layout.push_back(descriptor.get());
        recordLength = std::max(recordLength, int32_t(descriptor->NullOffset()) + int32_t(descriptor->PhysicalSize()) + 1);
    }
    TParamList list;
    // A record BuildParamValues laid out always holds its descriptors.
    if (!CollectParamValues(uint16_t(count), layout.data(), record.get(), recordLength, list))
        GetDataEngine()->RaiseEngineError(VARNOK_UNCOMPRESS, {});
    return list;
}

void TVARNOKParams::SetFromParamList(const TParamList& List) {
    TParamRecord laid;
    if (!LayOutParamRecord(List, laid)) GetDataEngine()->RaiseEngineError(VARNOK_UNCOMPRESS, {});
    // The record's BLOB entries point into `List`, which outlives this call.
    SetFromDescriptors(uint16_t(List.Descriptors.size()), List.Descriptors.data(), laid.Record.data());
}

}  // namespace varnok4
