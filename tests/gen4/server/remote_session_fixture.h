// The remote side against the server in the same process: a remote session of
// Ann, connected and logged in, with the configured database Stock open, both
// sides of every exchange the real ones.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/server/remote_session.h"
#include "main_requests_test_support.h"

namespace varnok4_test {

class RemoteSessionFixture : public MainServerFixture {
protected:
    void SetUp() override {
        MainServerFixture::SetUp();
        Previous = varnok4::RegisterRemoteSessionFactory(&varnok4::CreateRemoteClient);
        Session = NewClient();
        Database = Session->OpenDatabase("Stock", "", false, false, false);
    }
    // A remote session of Ann, connected and logged in; the caller frees it.
    varnok4::TDataSession* NewClient() {
        varnok4::TDataSession* client = Installed.Engine.CreateSession();
        client->SetSessionType(varnok4::stRemote);
        client->SetRemoteHost("127.0.0.1");
        client->SetRemotePort(Server->MainPort());
        client->SetRemoteTimeout(5);
        client->SetRemoteUser("Ann");
        client->SetRemotePassword("pw");
        client->Connect();
        client->Login();
        return client;
    }
    void TearDown() override {
        if (Session) Installed.Engine.FreeSession(Session);
        varnok4::RegisterRemoteSessionFactory(Previous);
        MainServerFixture::TearDown();
    }
    std::unique_ptr<varnok4::TDataCursor> Open(const std::string& table = "Parts",
                                               varnok4::TDataDirectory* database = nullptr) {
        auto cursor = std::make_unique<varnok4::TDataCursor>(database ? *database : *Database);
        cursor->SetTableName(table);
        cursor->OpenCursor();
        return cursor;
    }
    static int32_t IdOf(varnok4::TDataCursor& cursor, const uint8_t* record) {
        int32_t id = 0;
        bool isNull = true;
        cursor.GetField(1, record, &id, isNull);
        return isNull ? -1 : id;
    }
    // Walks the view forward from the start: the ids in order.
    static std::vector<int32_t> Walk(varnok4::TDataCursor& cursor) {
        std::vector<int32_t> ids;
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        cursor.SetToBegin();
        while (cursor.GetNextRecord(record.data()) == 0) ids.push_back(IdOf(cursor, record.data()));
        return ids;
    }

    varnok4::TDataSession* Session = nullptr;
    varnok4::TDataDirectory* Database = nullptr;
    varnok4::TRemoteSessionFactory Previous = nullptr;
};

}  // namespace varnok4_test
