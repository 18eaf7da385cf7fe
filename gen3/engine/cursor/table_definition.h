// Table definitions: their checks, and the operations on a table that no
// cursor has open (create, delete, rename, the data-file header).
//
// A definition is a list of field descriptors (positions 1..count), index
// descriptors for slots 0 (primary) to 30 and 32 (full text), and header
// values. Validation checks the rules in a fixed order and raises the first one
// broken; on its way it completes the definition: trimmed field names, physical
// sizes and decimals, record offsets (from 9, after the record header; 5, the
// RecordID, for an auto-increment field), key sizes and index field counts.
// The same checks serve a new table and a restructured one.
//
// The operations work on the table a closed cursor names (`TCursorTarget`: the
// directory, the table name and the open options); the cursor keeps these
// members and hands them over. Every error names the table and the database;
// field and index errors add the field or index.
//
// The full-text parameters of a new table (`StopWords`, `SpaceChars`,
// `IncludeChars`) are written by the cursor's `CreateTable` once the files
// stand; remote sessions add their requests with the remote client.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "gen3/engine/cursor/table_password.h"
#include "gen3/engine/formats/data_file_format.h"
#include "gen3/engine/formats/index_file_format.h"

namespace varnok3 {

class TDataDirectory;
class TDataTable;

// The parameter set of a new table.
struct TCreateTableParams {
    uint16_t LanguageId = 0;  // 0 and 0: byte order
    uint16_t SortId = 0;
    uint16_t MajorVersion = 1;  // the table's user version, kept in the header
    uint16_t MinorVersion = 0;
    bool Encrypted = false;
    std::string Password;  // never logged; kept trimmed
    std::string Description;
    uint16_t BlobBlockSize = 512;
    std::vector<TFieldDescriptor> FieldDefs;  // positions 1..count
    uint8_t IndexCount = 0;  // the highest secondary slot in use
    // Slot 0 the primary index, 1..IndexCount the secondary ones, 32 the full
    // text; the others are not read.
    std::array<TIndexDescriptor, IndexSlotCount> IndexDefs{};
    bool AllowNoPrimaryIndex = true;
    std::vector<std::string> StopWords;  // empty: the default words
    std::array<uint8_t, 32> SpaceChars{};  // all clear: the default set
    std::array<uint8_t, 32> IncludeChars{};
    bool Overwrite = false;
};

// What the names of errors are: the table and the database.
struct TDefinitionContext {
    std::string TableName;
    std::string DatabaseName;
};

// ---- Validation ----------------------------------------------------------------
// The table's rules, then the fields' (offsets assigned), then the indexes'.
void ValidateTableDefinition(const TDefinitionContext& context, TCreateTableParams& params,
                             int32_t lastAutoIncValue, bool allowCalculatedFields);
// Names, numbers, types, lengths, value texts and sizes of the fields; the
// record offsets only with `assignOffsets`. Returns the record size the stored
// fields take (the record header included).
int32_t ValidateFieldDefinitions(const TDefinitionContext& context, std::vector<TFieldDescriptor>& fields,
                                 bool assignOffsets, bool allowCalculatedFields);
// Names, field lists and key sizes of slots 0..indexCount and of the full
// text (slot 32).
void ValidateIndexDefinitions(const TDefinitionContext& context, const std::vector<TFieldDescriptor>& fields,
                              uint8_t indexCount, std::array<TIndexDescriptor, IndexSlotCount>& indexes,
                              bool allowNoPrimaryIndex);

// ---- Operations on a closed table ------------------------------------------------
// The table a cursor names and the options it was given.
struct TCursorTarget {
    TDataDirectory* Directory = nullptr;
    std::string TableName;  // base name without ".DAT"
    bool IsOpen = false;
    bool Exclusive = false;
    bool ReadOnly = false;
    bool InMemory = false;
    bool DiscardOnClose = false;
    TPasswordHook Password;  // the cursor's password hook
};

// Checks, validates and makes the table's files; the table is closed again.
// 10031 for an open cursor, 10253 unless exclusive, 11013 when read-only or
// when the table is open in the database, 10000 for field numbers other than
// the positions, 13060 for an existing table without `Overwrite`.
void CreateTable(const TCursorTarget& target, TCreateTableParams& params);
// 10031 for an open cursor; the header is read first (a missing table or a
// password not given fails there); 11013 when the table is open.
void DeleteTable(const TCursorTarget& target);
void RenameTable(const TCursorTarget& target, const std::string& newName);
// The data-file header of a closed table, read under the file's lock. A header
// of another version comes back zero but for its version byte. An encrypted
// table needs its password in the session (the hook is asked; 10498).
TDataHeaderImage GetDataHeader(const TCursorTarget& target);
// The header of an open table.
const TDataHeaderImage& GetDataHeader(TDataTable& table);

}  // namespace varnok3
