// The fields of the requests that move many records of an open table through
// the server (copy, import and export, table streams, index additions), shared
// by the remote cursor and the server's handlers so that both sides put the
// same bytes in the same order. Each request's fields follow the cursor handle
// and, where the request depends on the position, the client position
// (cursor_wire.h).
//
//   REQUEST_COPYTABLE (550): DestinationDatabase text, DestinationTable text,
//       CopyIndexes u8, WantProgress u8.
//   REQUEST_IMPORTTABLE (560), REQUEST_EXPORTTABLE (570): `TWireTransferOptions`.
//   REQUEST_LOADFROMSTREAM (580): StreamSize i32, Stream (StreamSize bytes),
//       Mode u8 (peers from 4.17), WantProgress u8, WantRecordErrors u8 (peers
//       from 4.17).
//   REQUEST_SAVETOSTREAM (590): Mode u8 (peers from 4.17), WantProgress u8.
//       Reply: StreamSize i32, Stream (StreamSize bytes), then the cursor state.
//   REQUEST_ADDPRIMARYINDEX (600), REQUEST_ADDSECONDARYINDEX (610):
//       IndexDescriptor (768), WantProgress u8, WantDataLost u8 (peers from 4.25).
//
// Readers keep the rules of cursor_wire.h: every count is checked against the
// bytes that remain before anything is allocated for it, and a stream's size
// must equal the length of the field that carries it (15002 otherwise).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "gen4/engine/formats/index_file_format.h"
#include "gen4/support/field_descriptor.h"

namespace varnok4 {

class TWireFieldReader;
class TWireFieldWriter;

// Peers from these versions on send the fields named after them.
constexpr int64_t StreamModeVersion = 41700;     // stream Mode and WantRecordErrors
constexpr int64_t IndexDataLostVersion = 42500;  // WantDataLost of the index additions

// Most columns an import or export names: a table's field limit.
constexpr uint32_t MaxTransferColumns = 1024;

// ---- Copy ---------------------------------------------------------------------------
struct TWireCopyRequest {
    std::string DestinationDatabase;  // "" the cursor's own database; "Memory" the in-memory one
    std::string DestinationTable;
    bool CopyIndexes = false;
    bool WantProgress = false;
};
void WriteCopyRequest(TWireFieldWriter& writer, const TWireCopyRequest& request);
TWireCopyRequest ReadCopyRequest(TWireFieldReader& reader);

// ---- Delimited text -----------------------------------------------------------------
struct TWireTransferOptions {
    std::string FileName;
    char Delimiter = ',';
    // The columns in file order; an import column without a name is skipped.
    std::vector<TFieldDescriptor> Fields;
    std::string DateFormat;
    std::string TimeFormat;
    char DecimalSeparator = '.';
    bool Headers = false;  // import: read the header line; export: write it
    bool WantProgress = false;
};
void WriteTransferOptions(TWireFieldWriter& writer, const TWireTransferOptions& options);
// A column count above `MaxTransferColumns` is malformed.
TWireTransferOptions ReadTransferOptions(TWireFieldReader& reader);

// ---- Table streams ------------------------------------------------------------------
// The fields of a load after its stream.
struct TWireStreamLoad {
    uint8_t Mode = 0;
    bool WantProgress = false;
    bool WantRecordErrors = false;
};
// `peerVersion` is the server's (writing) or the client's (reading) version.
void WriteStreamLoad(TWireFieldWriter& writer, std::span<const uint8_t> stream, const TWireStreamLoad& load,
                     int64_t peerVersion);
TWireStreamLoad ReadStreamLoad(TWireFieldReader& reader, std::vector<uint8_t>& stream, int64_t peerVersion);

struct TWireStreamSave {
    uint8_t Mode = 0;
    bool WantProgress = false;
};
void WriteStreamSave(TWireFieldWriter& writer, const TWireStreamSave& save, int64_t peerVersion);
TWireStreamSave ReadStreamSave(TWireFieldReader& reader, int64_t peerVersion);

// The stream of a save reply: its size, then its bytes.
void WriteStreamBytes(TWireFieldWriter& writer, std::span<const uint8_t> stream);
std::vector<uint8_t> ReadStreamBytes(TWireFieldReader& reader);

// ---- Index additions ----------------------------------------------------------------
struct TWireIndexAddition {
    TIndexDescriptor Descriptor;
    bool WantProgress = false;
    bool WantDataLost = false;
};
void WriteIndexAddition(TWireFieldWriter& writer, const TWireIndexAddition& addition, int64_t peerVersion);
TWireIndexAddition ReadIndexAddition(TWireFieldReader& reader, int64_t peerVersion);

}  // namespace varnok4
