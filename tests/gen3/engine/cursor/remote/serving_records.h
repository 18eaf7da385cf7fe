// The navigation and record requests of the serving test server (add them
// with the cursor requests of `TServingCursors`): each runs the same operation
// on the server cursor of the request's handle. From server version 31100 the
// BLOB values of an appended or modified record travel with it and are put
// into the server cursor's open values before the record is written.
#pragma once

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "gen3/engine/cursor/blob_buffer.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/remote/serving_cursors.h"
#include "gen3/engine/formats/data_file_format.h"
#include "gen3/engine/tables/serving_peer.h"
#include "gen3/support/engine_exception.h"

namespace varnok3::testing {

using TRecordImage = std::vector<uint8_t>;

// The navigation and record requests of the serving server. Each request first
// hands over the client's position; a server cursor that ran ahead while filling
// a read-ahead block goes back to it.
class TServingRecords {
public:
    // Installs the handlers at once. They keep `this`, so the object must stay in place while the
    // peer serves; `version` decides whether BLOB values are expected with a written record.
    TServingRecords(TServingPeer& peer, TServingCursors& cursors, int64_t version = 31100)
        : Peer(peer), Cursors(cursors), Version(version) {
        Install();
    }

private:
    using TSession = TServingPeer::TServerSession;

    TDataCursor& Cursor(TFieldReader& in) {
        TDataCursor* cursor = Cursors.Find(int32_t(in.U32()));
        if (cursor == nullptr) RaiseEngineError(11299);
        return *cursor;
    }
    // Reads the client's key and ends; puts the cursor there when it ran ahead.
    void Restore(TDataCursor& cursor, TFieldReader& in) {
        // All three values are read before anything is decided, so the reader stands behind the
        // position even when the cursor needs no move.
        const TBytes key = in.Bytes();
        const bool bof = in.U8() != 0;
        const bool eof = in.U8() != 0;
        // A cursor not marked as ahead is taken to be where the client is, and the key is ignored.
        // For a marked one the mark goes away with this test, so one move back answers one
        // read-ahead block.
        if (Ahead.erase(&cursor) == 0) return;
        if (bof) {
            cursor.SetToBegin();
        } else if (eof) {
            cursor.SetToEnd();
        } else {
            TKeyBuffer bookmark{};
            std::copy(key.begin(), key.end(), bookmark.begin());
            cursor.SetToBookmark(bookmark.data(), false, false);
        }
    }
    TDataCursor& Positioned(TFieldReader& in) {
        TDataCursor& cursor = Cursor(in);
        Restore(cursor, in);
        return cursor;
    }
    static TRecordImage Image(TDataCursor& cursor) { return TRecordImage(size_t(cursor.GetRecordSize())); }
    static void State(TDataCursor& cursor, TFieldWriter& out) { TServingCursors::WriteCursorState(cursor, out); }
    void Handle(uint16_t code, std::function<void(TDataCursor&, TFieldReader&, TFieldWriter&)> serve, bool head = true) {
        Peer.SetHandler(code, [this, serve, head](TSession&, TFieldReader& in, TFieldWriter& out) {
            // With `head` the request carries the client's position behind the handle, and the
            // cursor is put there first if it ran ahead. Without it only the handle is read and
            // the mark is just cleared; the seek requests use this because they choose a new
            // position themselves.
            TDataCursor& cursor = head ? Positioned(in) : Cursor(in);
            if (!head) Ahead.erase(&cursor);
            serve(cursor, in, out);
        });
    }

    void Install() {
        Handle(19, [](TDataCursor& cursor, TFieldReader& in, TFieldWriter& out) {
            cursor.SetIndexName(in.Text());
            out.U8(cursor.GetActiveIndex());
            State(cursor, out);
        });
        Handle(20, [](TDataCursor& cursor, TFieldReader&, TFieldWriter& out) {
            cursor.SetToBegin();
            State(cursor, out);
        }, false);
        Handle(21, [](TDataCursor& cursor, TFieldReader&, TFieldWriter& out) {
            cursor.SetToEnd();
            State(cursor, out);
        }, false);
        Handle(22, [](TDataCursor& cursor, TFieldReader& in, TFieldWriter& out) {
            cursor.SetToRecNo(int32_t(in.U32()));
            State(cursor, out);
        }, false);
        Handle(23, [this](TDataCursor& cursor, TFieldReader& in, TFieldWriter& out) {
            // The second cursor comes with its own handle and position, and it may have run ahead
            // as well. It is put back before the first one is set to it; otherwise the client
            // would land on a record the second cursor has not reached for it.
            TDataCursor& other = Positioned(in);
            out.U16(uint16_t(cursor.SetToCursor(other)));
            State(cursor, out);
        });
        Handle(34, [](TDataCursor& cursor, TFieldReader& in, TFieldWriter& out) {
            TKeyBuffer bookmark{};
            const TBytes given = in.Bytes();
            std::copy(given.begin(), given.end(), bookmark.begin());
            const bool keep = in.U8() != 0;
            const bool noLock = in.U8() != 0;
            out.U8(cursor.SetToBookmark(bookmark.data(), keep, noLock) ? 1 : 0);
            State(cursor, out);
        }, false);
        Handle(35, [](TDataCursor& cursor, TFieldReader& in, TFieldWriter& out) {
            TKeyBuffer key{};
            const TBytes given = in.Bytes();
            std::copy(given.begin(), given.end(), key.begin());
            const int32_t fields = int32_t(in.U32());
            const bool nearest = in.U8() != 0;
            const int32_t partial = in.U8();
            const bool wants = in.U8() != 0;
            TRecordImage record = Image(cursor);
            // The record is passed only when the client wants it, and only then does the reply end
            // with a record block, so the reader of the reply must know what `wants` was.
            out.U8(cursor.Find(true, key.data(), fields, nearest, partial, wants ? record.data() : nullptr) ? 1 : 0);
            State(cursor, out);
            if (wants) out.Bytes(record);
        });
        Handle(36, [](TDataCursor& cursor, TFieldReader& in, TFieldWriter& out) {
            TKeyBuffer low{}, high{};
            TBytes given = in.Bytes();
            std::copy(given.begin(), given.end(), low.begin());
            const int32_t lowFields = int32_t(in.U32());
            given = in.Bytes();
            std::copy(given.begin(), given.end(), high.begin());
            const int32_t highFields = int32_t(in.U32());
            cursor.SetRange(true, low.data(), lowFields, high.data(), highFields);
            State(cursor, out);
        });
        Handle(37, [](TDataCursor& cursor, TFieldReader&, TFieldWriter& out) {
            cursor.ResetRange();
            State(cursor, out);
        });
        Handle(24, [](TDataCursor& cursor, TFieldReader& in, TFieldWriter& out) {
            TBytes given = in.Bytes();
            const bool lock = in.U8() != 0;
            TRecordImage record = Image(cursor);
            std::copy(given.begin(), given.end(), record.begin());
            // An empty block means that no record was given: the cursor then gets null, and the
            // reply carries a zeroed image so that its layout stays the same.
            out.U16(uint16_t(cursor.GetCurRecord(given.empty() ? nullptr : record.data(), lock)));
            State(cursor, out);
            out.Bytes(given.empty() ? Image(cursor) : record);
        });
        Handle(25, [](TDataCursor& cursor, TFieldReader&, TFieldWriter& out) {
            TRecordImage record = Image(cursor);
            out.U16(uint16_t(cursor.CloneCurRecord(record.data())));
            State(cursor, out);
            out.Bytes(record);
        });
        for (uint16_t code : {uint16_t(26), uint16_t(27)}) {
            Handle(code, [this, code](TDataCursor& cursor, TFieldReader& in, TFieldWriter& out) {
                // At least one record is read: 0 asked becomes 1, and a number above the signed
                // range turns negative and becomes 1 too.
                const int32_t wanted = std::max<int32_t>(int32_t(in.U32()), 1);
                for (int32_t n = 1; n <= wanted; ++n) {
                    TRecordImage record = Image(cursor);
                    const int16_t result =
                        code == 26 ? cursor.GetNextRecord(record.data()) : cursor.GetPriorRecord(record.data());
                    out.U16(uint16_t(result));
                    State(cursor, out);
                    out.Bytes(record);
                    // The client stands on the first record of the block until it uses the others,
                    // so the cursor counts as ahead from the second read on. With 3 asked, reads 2
                    // and 3 set the mark, and the next request that carries a position moves the
                    // cursor back.
                    if (n > 1) Ahead.insert(&cursor);
                    // The failed read is already in the reply when the loop stops, so the client
                    // sees why the block is short: if the third read of ten fails, three entries
                    // are sent.
                    if (result != 0) break;
                }
            });
        }
        Handle(123, [](TDataCursor& cursor, TFieldReader& in, TFieldWriter& out) {
            // The clamp bounds the buffer, which takes `count` times the record size: 5000 asked
            // gives 1000, a negative number gives 0.
            int32_t count = std::clamp<int32_t>(int32_t(in.U32()), 0, 1000);
            std::vector<uint8_t> records(size_t(count) * size_t(cursor.GetRecordSize()));
            out.U16(uint16_t(cursor.ReadRecordBlock(count, records.data())));
            State(cursor, out);
            out.U32(uint32_t(count));
            for (int32_t n = 0; n < count; ++n)
                out.Bytes(records.data() + size_t(n) * size_t(cursor.GetRecordSize()), size_t(cursor.GetRecordSize()));
        });
        Handle(28, [this](TDataCursor& cursor, TFieldReader& in, TFieldWriter& out) {
            TBytes record = in.Bytes();
            const bool reposition = in.U8() != 0;
            // The values must be in place before the record is written, because this call also
            // changes the BLOB fields inside `record`.
            TakeBlobValues(cursor, in, record);
            cursor.AppendRecord(record.data(), reposition);
            State(cursor, out);
        });
        Handle(29, [this](TDataCursor& cursor, TFieldReader& in, TFieldWriter& out) {
            TBytes record = in.Bytes();
            const bool unlock = in.U8() != 0;
            const bool reposition = in.U8() != 0;
            TakeBlobValues(cursor, in, record);
            cursor.ModifyRecord(record.data(), unlock, reposition);
            State(cursor, out);
        });
        Handle(30, [](TDataCursor& cursor, TFieldReader& in, TFieldWriter& out) {
            TBytes record = in.Bytes();
            cursor.DeleteRecord(record.data(), in.U8() != 0);
            State(cursor, out);
        });
        Handle(42, [](TDataCursor& cursor, TFieldReader& in, TFieldWriter&) {
            cursor.UnlockRecord(int32_t(in.U32()), false);
        });
        Handle(124, [](TDataCursor& cursor, TFieldReader&, TFieldWriter&) { cursor.CancelRecord(); }, false);
    }

    // The values that travel with a record from 31100: each names the server's
    // handle of a value the server cursor holds open, then the field flag, the
    // length and, unless the value is empty, its bytes. The record names the
    // client's handles: its fields take the server's before it is written.
    void TakeBlobValues(TDataCursor& cursor, TFieldReader& in, TBytes& record) const {
        // Before 31100, and for a table without a BLOB file, no value count is read and the record
        // is used as it came.
        if (Version < 31100 || !cursor.GetTable()->HasBlobFile()) return;
        const int32_t count = int32_t(in.U32());
        for (int32_t i = 0; i < count; ++i) {
            const uint32_t handle = in.U32();
            in.U8();  // the flag: the buffer knows its field by the table's number
            const int32_t length = int32_t(in.U32());
            const TBytes bytes = length > 0 ? in.Bytes() : TBytes{};
            // A negative length reads no block and fails here, since -1 is not 0; a positive
            // length that differs from its block fails too.
            if (int32_t(bytes.size()) != length) RaiseEngineError(11299);
            // Open values are looked up under the negated number: handle 7 in the request is -7
            // here and in the record.
            const TBlobBuffer* open = cursor.FindOpenBlob(-int32_t(handle));
            if (open == nullptr) RaiseEngineError(10030);
            const int32_t field = open->FieldNumber;
            const int32_t offset = cursor.Fields().GetFieldDescriptor(field).RecordOffset;
            // The first byte of the field is its flag and the four bytes behind it take the
            // handle: at offset 61 the flag is byte 61 and the handle bytes 62 to 65.
            record[size_t(offset)] = 1;
            PutInt32(record.data() + offset + 1, -int32_t(handle));
            // Emptying first leaves no tail of the old value: 4 new bytes over 10 old ones would
            // otherwise keep 6 of them. A failure code from either call is raised before the
            // record is written.
            if (const int16_t code = cursor.TruncateBlob(field, record.data(), 0, true))
                RaiseEngineError(uint16_t(code));
            if (const int16_t code = cursor.PutBlob(field, record.data(), 0, bytes.data(), length, true))
                RaiseEngineError(uint16_t(code));
        }
    }

    TServingPeer& Peer;
    TServingCursors& Cursors;
    const int64_t Version;
    // Filled by the next and prior reads, cleared by `Restore` or by a request without a position.
    // The pointers are marks and own nothing.
    std::set<TDataCursor*> Ahead;  // server cursors past the client's position
};

}  // namespace varnok3::testing
