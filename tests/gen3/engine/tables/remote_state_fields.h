// The fields of a table's state in a server's open reply, written from a local
// table: the read-only flag (servers from 3.08), the read-only-media flag, the
// data header, the field descriptors, the index header and the BLOB header.
#pragma once

#include <vector>

#include "gen3/engine/tables/data_table.h"
#include "gen3/engine/tables/peer_wire.h"

namespace varnok3::testing {

inline void WriteRemoteTableState(TFieldWriter& out, TDataTable& table, bool withReadOnly, bool readOnly = false,
                                  bool readOnlyMedia = false) {
    if (withReadOnly) out.U8(readOnly ? 1 : 0);
    out.U8(readOnlyMedia ? 1 : 0);
    out.Bytes(table.DataFile().GetHeader().data(), DataHeaderSize);
    for (int32_t i = 1; i <= table.DataFile().GetFieldCount(); ++i) {
        std::vector<uint8_t> image(FieldDescriptorSize);
        EncodeFieldDescriptor(table.DataFile().GetFieldDescriptor(i), image.data());
        out.Bytes(image);
    }
    std::vector<uint8_t> index(IndexHeaderSize);
    table.IndexFile().GetHeaderImage(index.data());
    out.Bytes(index);
    out.Bytes(table.BlobFile().GetHeader().data(), BlobHeaderSize);
}

}  // namespace varnok3::testing
