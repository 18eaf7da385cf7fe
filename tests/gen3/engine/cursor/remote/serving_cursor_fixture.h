// Remote cursors against the serving server: ORDERS (ID autoinc with the
// primary index, N with the index BYN, NAME) in the test's database, which the
// server serves as "Sales" with the cursor and record requests (the filter and
// BLOB requests too when a test asks for them), and remote cursors each through
// a session of its own.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "gen3/engine/cursor/remote/remote_cursor_fixture.h"
#include "gen3/engine/cursor/remote/serving_cursors.h"
#include "gen3/engine/cursor/remote/serving_filters_blobs.h"
#include "gen3/engine/cursor/remote/serving_records.h"
#include "gen3/engine/tables/scripted_peer.h"

namespace varnok3::testing {

class TServingCursorFixture : public TRemoteCursorFixture {
public:
    void TearDown() override {
        StopPeer();
        TRemoteCursorFixture::TearDown();
    }

    // ORDERS made anew with the index BYN on N and records with these N.
    void RemakeOrders(std::initializer_list<int32_t> values) {
        Local->CloseCursor();
        Local->DeleteTable();
        TCreateTableParams params = ThreeFields();
        params.IndexDefs[1] = IndexDef("BYN", {2});
        params.IndexCount = 1;
        CreateTable(Target("ORDERS"), params);
        Local->OpenCursor();
        for (int32_t n : values) Append(*Local, n);
    }
    // A server of `version` (after closing the one before and its cursors).
    void StartPeer(int64_t version = 31100, bool filtersAndBlobs = false) {
        StopPeer();
        Peer = std::make_unique<TServingPeer>(version);
        Peer->AddDatabase("Sales", Folder.Name(""));
        Served = std::make_unique<TServingCursors>(*Peer, version);
        Records = std::make_unique<TServingRecords>(*Peer, *Served, version);
        if (filtersAndBlobs) Extra = std::make_unique<TServingFiltersAndBlobs>(*Peer, *Served, version);
    }
    void StopPeer() {
        Remotes.clear();
        Sessions.clear();
        Extra.reset();
        Records.reset();
        Served.reset();
        Peer.reset();
    }
    // A remote cursor on a table through a session of its own (starting the
    // server when none runs).
    TDataCursor& OpenRemote(const char* table = "ORDERS", TLockProtocol protocol = lpPessimistic) {
        if (!Peer) StartPeer();
        auto session = LoggedInSession(Peer->Port(), false);
        session->SetLockProtocol(protocol);
        auto cursor = std::make_unique<TDataCursor>(session->OpenDatabase("Sales", ""));
        cursor->SetTableName(table);
        cursor->OpenCursor();
        Sessions.push_back(std::move(session));
        Remotes.push_back(std::move(cursor));
        return *Remotes.back();
    }

    std::unique_ptr<TServingPeer> Peer;
    std::unique_ptr<TServingCursors> Served;
    std::unique_ptr<TServingRecords> Records;
    std::unique_ptr<TServingFiltersAndBlobs> Extra;
    std::vector<std::unique_ptr<TDataSession>> Sessions;
    std::vector<std::unique_ptr<TDataCursor>> Remotes;
};

}  // namespace varnok3::testing
