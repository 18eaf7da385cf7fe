// A main server (main_requests_test_support.h) and a remote session of Ann
// logged in to it with the database Stock open: remote cursors whose every
// exchange is the real one, both sides in this process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/server/remote_session.h"
#include "main_requests_test_support.h"

namespace varnok4 {

class RemoteCursorFixture : public varnok4_test::MainServerFixture {
protected:
    void SetUp() override {
        MainServerFixture::SetUp();
        Previous = RegisterRemoteSessionFactory(&CreateRemoteClient);
        Session = NewClient();
        Database = Session->OpenDatabase("Stock", "", false, false, false);
    }
    // A remote session of Ann, connected and logged in; the caller frees it.
    TDataSession* NewClient() {
        TDataSession* client = Installed.Engine.CreateSession();
        client->SetSessionType(stRemote);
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
        RegisterRemoteSessionFactory(Previous);
        MainServerFixture::TearDown();
    }
    std::unique_ptr<TDataCursor> Open(const std::string& table = "Parts") {
        auto cursor = std::make_unique<TDataCursor>(*Database);
        cursor->SetTableName(table);
        cursor->OpenCursor();
        return cursor;
    }
    static int32_t IdOf(TDataCursor& cursor, const uint8_t* record) {
        int32_t id = 0;
        bool isNull = true;
        cursor.GetField(1, record, &id, isNull);
        return isNull ? -1 : id;
    }
    // Walks the view forward from the start: the ids in order.
    static std::vector<int32_t> Walk(TDataCursor& cursor) {
        std::vector<int32_t> ids;
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        cursor.SetToBegin();
        while (cursor.GetNextRecord(record.data()) == 0) ids.push_back(IdOf(cursor, record.data()));
        return ids;
    }

    TDataSession* Session = nullptr;
    TDataDirectory* Database = nullptr;
    TRemoteSessionFactory Previous = nullptr;
};

}  // namespace varnok4
