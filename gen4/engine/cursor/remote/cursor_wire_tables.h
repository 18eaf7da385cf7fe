// The table definition and the full-text parameters on the wire, shared by the
// remote cursor (client) and the server's table requests.
//
// Full-text parameters, in this order:
//   StopWordCount  i32   -1: the engine's default list (no words follow)
//   StopWord       text  StopWordCount times, one word per field
//   SpaceChars     text  the member characters 1..255 in code order
//   IncludeChars   text  the same for the include characters
//
// Table definition (create and alter, after the table name), in this order:
//   LocaleId i32, UserMajorVersion u16, UserMinorVersion u16, Encrypted u8,
//   Password text, Description text, IndexPageSize i32, BlobBlockSize i32,
//   LastAutoIncValue i32, the full-text parameters, Option u8 (create:
//   Overwrite; alter: NoBackup), [alter only: WantProgress u8, WantDataLost u8],
//   FieldCount u16, FieldCount field descriptors (768 each), IndexCount u8,
//   IndexCount + 1 index descriptors (768 each, slot 0 first), the full-text
//   index descriptor (768, slot 31).
//
// The readers check every count before they allocate for it: FieldCount 1 to
// 1024 and IndexCount at most 30 (else the caller's limit error), a stop-word
// count of -1 or one the fields left can hold, texts of at most 255 bytes;
// anything else malformed (15002).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gen4/engine/cursor/cursor_types.h"
#include "gen4/engine/cursor/remote/cursor_wire.h"

namespace varnok4 {

constexpr uint32_t WireMaxTextLength = 255;       // names, password, description, each stop word
constexpr int32_t WireMaxDefinitionFields = 1024;
constexpr int32_t WireMaxSecondaryIndexes = 30;
constexpr int32_t WireDefaultStopWords = -1;      // StopWordCount: the engine's default list

// ---- Full-text parameters ---------------------------------------------------------
struct TWireTextIndexParams {
    std::optional<std::vector<std::string>> StopWords;  // none: the default list
    TCharSet SpaceChars;                                // empty: the default set
    TCharSet IncludeChars;
};
void WriteTextIndexParams(TWireFieldWriter& writer, const TWireTextIndexParams& params);
TWireTextIndexParams ReadTextIndexParams(TWireFieldReader& reader);

// ---- Table definition -------------------------------------------------------------
enum class TDefinitionForm : uint8_t { Create, Alter };

struct TWireTableDefinition {
    TTableDefinition Definition;  // Overwrite is the create's option byte
    bool NoBackup = false;        // alter's option byte
    bool WantProgress = false;    // alter only
    bool WantDataLost = false;    // alter only
};
void WriteTableDefinition(TWireFieldWriter& writer, TDefinitionForm form, const TWireTableDefinition& definition);
// `raiseLimit` raises the operation's own error for a field count (9492) or an
// index count (9487) out of bounds; were it to return, the count is malformed.
using TLimitRaiser = std::function<void(uint16_t code)>;
void ReadTableDefinition(TWireFieldReader& reader, TDefinitionForm form, TWireTableDefinition& definition,
                         const TLimitRaiser& raiseLimit);

}  // namespace varnok4
