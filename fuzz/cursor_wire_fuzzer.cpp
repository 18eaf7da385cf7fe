// Fuzz target: the readers of the cursor's wire blocks. The first byte picks a
// block and two more its widths (key size, record size, field shapes); the rest
// is the payload of fields. A reader may only succeed or report the message
// malformed, and what it accepts must write again to the same bytes it read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "gen4/engine/cursor/remote/cursor_wire.h"
#include "gen4/engine/cursor/remote/cursor_wire_transfer.h"
#include "gen4/engine/cursor/remote/wire_fields_support.h"

using namespace varnok4;
using testing_wire::MalformedMessage;
using testing_wire::PayloadReader;
using testing_wire::PayloadWriter;

namespace {

// Reads one block and writes it again; false when the block was malformed or
// has no writer here.
bool Reencode(uint8_t kind, uint32_t keySize, uint32_t recordSize, std::span<const uint8_t> payload,
              std::vector<uint8_t>& written) {
    PayloadReader reader(payload);
    PayloadWriter again;
    try {
        switch (kind % 15) {
        case 0: {
            TWireCursorState state;
            ReadCursorState(reader, keySize, state);
            WriteCursorState(again, state);
            break;
        }
        case 1: {
            const TWireOpenReplyLead lead = ReadOpenReplyLead(reader);
            if (!lead.HeaderBlock) {
                TWireCursorState state;
                ReadCursorState(reader, keySize, state, lead.RecNo);
            }
            return false;
        }
        case 2: {
            std::vector<uint8_t> records, keys;
            ReadRecordBlock(reader, int32_t(recordSize % 7), recordSize, keySize, records, keys);
            WriteRecordBlock(again, records, keys);
            break;
        }
        case 3: {
            const std::vector<TWireModifiedBlob> blobs = ReadModifiedBlobList(reader);
            std::vector<TWireModifiedBlobRef> refs;
            for (const TWireModifiedBlob& blob : blobs) {
                if (blob.Size > 0 && blob.Data.size() != size_t(blob.Size)) std::abort();
                refs.push_back({.BlobHandle = blob.BlobHandle, .BufferFlag = blob.BufferFlag, .Data = blob.Data});
            }
            WriteModifiedBlobList(again, refs);
            break;
        }
        case 4: {
            // Shapes from the two width bytes: BLOB where a bit is set.
            std::vector<TWireFieldShape> shapes;
            for (uint32_t bit = 0; bit < 8; ++bit)
                shapes.push_back({.Blob = ((keySize >> bit) & 1) != 0, .PhysicalSize = (recordSize + bit) % 9});
            const std::vector<TWireFieldValue> values = ReadFieldValueList(reader, shapes);
            if (values.size() != shapes.size()) std::abort();
            WriteFieldValueList(again, shapes, values);
            break;
        }
        case 5: {
            TWireFindRequest find;
            ReadFindRequest(reader, keySize, find);
            WriteFindRequest(again, find);
            break;
        }
        case 6: {
            TWireRangeRequest range;
            ReadRangeRequest(reader, keySize, range);
            WriteRangeRequest(again, range);
            break;
        }
        case 7: {
            TWireLocateRequest locate;
            ReadLocateRequest(reader, recordSize, locate);
            WriteLocateRequest(again, locate);
            break;
        }
        case 9: {
            const TWireCopyRequest copy = ReadCopyRequest(reader);
            WriteCopyRequest(again, copy);
            break;
        }
        case 10: {
            const TWireTransferOptions options = ReadTransferOptions(reader);
            WriteTransferOptions(again, options);
            break;
        }
        case 11: {
            // The record-size byte stands for the peer's version: below or from 4.17.
            const int64_t version = recordSize % 2 == 0 ? StreamModeVersion - 100 : StreamModeVersion;
            std::vector<uint8_t> stream;
            const TWireStreamLoad load = ReadStreamLoad(reader, stream, version);
            WriteStreamLoad(again, stream, load, version);
            break;
        }
        case 12: {
            const int64_t version = recordSize % 2 == 0 ? StreamModeVersion - 100 : StreamModeVersion;
            const TWireStreamSave save = ReadStreamSave(reader, version);
            WriteStreamSave(again, save, version);
            WriteStreamBytes(again, ReadStreamBytes(reader));
            break;
        }
        case 13: {
            const int64_t version = recordSize % 2 == 0 ? IndexDataLostVersion - 100 : IndexDataLostVersion;
            const TWireIndexAddition addition = ReadIndexAddition(reader, version);
            WriteIndexAddition(again, addition, version);
            break;
        }
        case 14: {
            TWireIndexRequest index;
            ReadIndexRequest(reader, 255, index);
            WriteIndexRequest(again, index);
            break;
        }
        default: {
            TWireClientPosition position;
            ReadClientPosition(reader, keySize, position);
            WriteClientPosition(again, position.Key, position.Bof, position.Eof);
            break;
        }
        }
    } catch (const MalformedMessage&) {
        return false;
    }
    written = std::move(again.Payload);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    // Flags read as any non-zero byte write as 1, so the check is that a
    // block written once reads and writes again to the same bytes.
    std::vector<uint8_t> once, twice;
    if (!Reencode(data[0], data[1], data[2], {data + 3, size - 3}, once)) return 0;
    if (!Reencode(data[0], data[1], data[2], once, twice) || once != twice) std::abort();
    return 0;
}
