// The cursor requests of the serving test server: each server cursor is a
// local `TDataCursor` on the server session's database, and the replies carry
// its table's state and its position as the client reads them. Add them to a
// `TServingPeer` with `TServingCursors::Install`; destroy the object before the
// peer (it frees the server cursors, which belong to the peer's sessions).
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/tables/remote_state_fields.h"
#include "gen3/engine/tables/serving_peer.h"

namespace varnok3::testing {

class TServingCursors {
public:
    explicit TServingCursors(TServingPeer& peer, int64_t version = 31100) : Peer(peer), Version(version) { Install(); }
    ~TServingCursors() {
        Peer.Inspect([&](auto&) { Cursors.clear(); });
    }
    TServingCursors(const TServingCursors&) = delete;
    TServingCursors& operator=(const TServingCursors&) = delete;

    // The server cursor of a handle (null when none); call inside `Peer.Inspect`.
    TDataCursor* Find(int32_t handle) {
        for (auto& [key, cursor] : Cursors)
            if (key.second == handle) return cursor.get();
        return nullptr;
    }

private:
    using TKey = std::pair<uint32_t, int32_t>;  // server session, cursor handle

    TDataCursor& Cursor(TServingPeer::TServerSession& session, TFieldReader& in) {
        const auto found = Cursors.find({session.Handle, int32_t(in.U32())});
        if (found == Cursors.end()) RaiseEngineError(11299);
        return *found->second;
    }
    int32_t Keep(TServingPeer::TServerSession& session, std::unique_ptr<TDataCursor> cursor) {
        const int32_t handle = NextHandle++;
        Cursors[{session.Handle, handle}] = std::move(cursor);
        return handle;
    }

public:
    // The position state that ends every cursor reply.
    static void WriteCursorState(TDataCursor& cursor, TFieldWriter& out) {
        TDataTable& table = *cursor.GetTable();
        double lastUpdate = 0;
        std::memcpy(&lastUpdate, &table.DataFile().GetHeader()[DataHeader::LastUpdate], sizeof lastUpdate);
        lastUpdate += 693594.0;
        out.U32(uint32_t(cursor.GetRecNo())).U32(uint32_t(cursor.GetPhysicalRecNo()));
        out.U32(uint32_t(cursor.GetRecordCount()));
        out.U32(uint32_t(table.DataFile().GetRecordFileCount())).U32(uint32_t(table.DataFile().GetLastRecordId()));
        out.Bytes(&lastUpdate, sizeof lastUpdate).U32(uint32_t(table.GetRecordCount()));
        // The position as a bookmark: the key, or in record order the record number.
        TKeyBuffer bookmark{};
        cursor.GetBookmark(bookmark.data());
        out.Bytes(bookmark.data(), size_t(cursor.GetCurrentKeySize()));
        out.U8(cursor.IsBof() ? 1 : 0).U8(cursor.IsEof() ? 1 : 0);
    }

private:
    // The state of an open reply: the table's when the client has not got it yet.
    void WriteOpenReply(TDataCursor& cursor, TFieldWriter& out) const {
        TDataTable& table = *cursor.GetTable();
        bool withState = true;
        if (Version >= 30600)
            withState = cursor.IsQueryResult() != cursor.IsSourceCursor() || table.OrdinaryUserCount() == 1;
        else if (Version >= 30500)
            withState = table.UserCount() == 1;
        if (withState)
            WriteRemoteTableState(out, table, Version >= 30800, cursor.IsReadOnly(), cursor.IsReadOnlyMedia());
        WriteCursorState(cursor, out);
        out.U8(cursor.GetActiveIndex());
    }

    void Install() {
        Peer.SetHandler(14, [this](TServingPeer::TServerSession& session, TFieldReader& in, TFieldWriter& out) {
            TDataDirectory& database = session.Database(in.U32());
            out.U32(uint32_t(Keep(session, std::make_unique<TDataCursor>(database))));
        });
        Peer.SetHandler(15, [this](TServingPeer::TServerSession& session, TFieldReader& in, TFieldWriter& out) {
            TDataCursor& cursor = Cursor(session, in);
            cursor.SetTableName(in.Text());
            cursor.SetExclusive(in.U8() != 0);
            cursor.SetReadOnly(in.U8() != 0);
            cursor.SetInMemory(in.U8() != 0);
            cursor.OpenCursor();
            WriteOpenReply(cursor, out);
        });
        Peer.SetHandler(16, [this](TServingPeer::TServerSession& session, TFieldReader& in, TFieldWriter&) {
            Cursor(session, in).CloseCursor();
        });
        Peer.SetHandler(17, [this](TServingPeer::TServerSession& session, TFieldReader& in, TFieldWriter& out) {
            TDataCursor& cursor = Cursor(session, in);
            in.Bytes();  // the client's key, bof and eof: the server cursor knows its own
            in.U8();
            in.U8();
            std::unique_ptr<TDataCursor> clone = cursor.CloneCursor();
            TDataCursor& made = *clone;
            out.U32(uint32_t(Keep(session, std::move(clone))));
            WriteOpenReply(made, out);
        });
        Peer.SetHandler(18, [this](TServingPeer::TServerSession& session, TFieldReader& in, TFieldWriter&) {
            const auto found = Cursors.find({session.Handle, int32_t(in.U32())});
            if (found != Cursors.end()) Cursors.erase(found);
        });
        Peer.SetHandler(33, [this](TServingPeer::TServerSession& session, TFieldReader& in, TFieldWriter& out) {
            TDataCursor& cursor = Cursor(session, in);
            in.Bytes();
            in.U8();
            in.U8();
            cursor.Refresh();
            WriteCursorState(cursor, out);
        });
        Peer.SetHandler(61, [this](TServingPeer::TServerSession& session, TFieldReader& in, TFieldWriter&) {
            TDataCursor& cursor = Cursor(session, in);
            cursor.SetSuppressAutoInc(in.U8() != 0);
        });
    }

    TServingPeer& Peer;
    const int64_t Version;
    std::map<TKey, std::unique_ptr<TDataCursor>> Cursors;
    int32_t NextHandle = 1;
};

}  // namespace varnok3::testing
