// The parameter list on the wire: the values of a statement's parameter
// markers (client to server) and the parameters in and out of a server
// procedure, shared by the client's writer and the server's reader and writer
// so that both sides put the same bytes in the same order.
//
//   Count        u16        parameters, at most `MaxParamListCount`
//   Descriptors  768 each   Count field descriptors: type, subtype, physical
//                           size and the NULL offset, which places the entry
//                           (a present byte, then the value) in the record
//   Values       in order   a non-BLOB entry: (physical size + 1) bytes, the
//                           present byte (0 NULL) and the value; a BLOB entry:
//                           9 bytes (present, i32 Size, 4 ignored bytes) and a
//                           field of Size bytes
//
// In process a parameter record holds each entry at its descriptor's NULL
// offset; a BLOB's entry is its 32-bit length and the address of its bytes.
// That address never travels: the writer sends the bytes it points at, and
// the reader builds the record from buffers of its own.
//
// Invariants the reader keeps (anything else is a malformed message, 15002):
// the count is at most 1023; every type is one a parameter can have, a
// fixed-width one with its width, a text ending in a zero, a BLOB exactly the
// record's BLOB entry wide; the entries lie inside the record, whose size is
// the sum of (physical size + 1) over the parameters, and do not overlap; the
// values' total is checked against the bytes left before the record is made.
#pragma once

#include <cstdint>
#include <vector>

#include "gen4/engine/cursor/remote/cursor_wire.h"
#include "gen4/support/field_descriptor.h"

namespace varnok4 {

constexpr uint16_t MaxParamListCount = 1023;

// The parameters of one list, each its descriptor and its value (a BLOB's
// bytes whole).
struct TParamList {
    std::vector<TFieldDescriptor> Descriptors;
    std::vector<TWireFieldValue> Values;
};

// A parameter record laid out from a list: descriptor pointers in list order
// and the record, whose BLOB entries point into the list's values (the list
// must stay as it is while the record is used).
struct TParamRecord {
    std::vector<const TFieldDescriptor*> Descriptors;
    std::vector<uint8_t> Record;
};

// Takes the values of `count` parameters out of a record laid out by
// `descriptors` (in-process BLOB form). False when an entry does not fit in
// `recordLength` bytes, or a BLOB entry claims bytes without an address.
bool CollectParamValues(uint16_t count, const TFieldDescriptor* const* descriptors, const uint8_t* record,
                        int32_t recordLength, TParamList& list);
// The client's writer of a statement's or a procedure's parameters: collects
// the record's values and writes the list. False (nothing written) when the
// record does not hold its descriptors.
bool WriteFieldValues(TWireFieldWriter& writer, uint16_t count, const TFieldDescriptor* const* descriptors,
                      const uint8_t* record, int32_t recordLength);
// Writes a list (the server's result parameters; a list without parameters is
// Count 0 alone).
void WriteParamValues(TWireFieldWriter& writer, const TParamList& list);
// Reads and checks a list.
TParamList ReadParamValues(TWireFieldReader& reader);
// The same into `list`, whose room is used again (what it held is replaced).
void ReadParamValues(TWireFieldReader& reader, TParamList& list);
// The record form of a list; false (nothing laid out) when its entries do
// not fit the record or overlap, which a list that was read never does.
bool LayOutParamRecord(const TParamList& list, TParamRecord& laid);

}  // namespace varnok4
