// Components over a remote session: the main server of the server tests runs
// in this process (database Stock, users Ann and Bob), the remote client is
// registered, and session components of type stRemote log in to it with
// database components naming Stock by RemoteDatabase.
#pragma once

#include <string>

#include "gen4/components/database_component.h"
#include "gen4/components/engine_component.h"
#include "gen4/components/session_component.h"
#include "gen4/server/main_requests_test_support.h"
#include "gen4/server/remote_session.h"

namespace varnok4_test {

class RemoteComponents : public MainServerFixture {
protected:
    void SetUp() override {
        MainServerFixture::SetUp();
        Previous = varnok4::RegisterRemoteSessionFactory(&varnok4::CreateRemoteClient);
        Engine = platform::CreateComponent<varnok4::TVARNOKEngine>();
    }
    void TearDown() override {
        Form.reset();
        // A logout is sent without waiting for the server: its thread may still
        // be freeing the session, whose files were opened through the engine
        // component's data engine (the process's). Stopping the server joins
        // its threads and frees its sessions while that engine still lives.
        Server.reset();
        Engine.reset();
        varnok4::InstallGlobalEngine(nullptr, &Installed.Engine);
        varnok4::RegisterRemoteSessionFactory(Previous);
        MainServerFixture::TearDown();
    }

    varnok4::TVARNOKSession* NewRemoteSession(const std::string& name,
                                              varnok4::TLockProtocol protocol = varnok4::lpPessimistic,
                                              const std::string& user = "Ann") {
        auto* session = platform::CreateOwned<varnok4::TVARNOKSession>(*Form);
        session->SetSessionName(name);
        session->SetSessionType(varnok4::stRemote);
        session->SetRemoteAddress("127.0.0.1");
        session->SetRemotePort(Server->MainPort());
        session->SetRemoteUser(user);
        session->SetRemotePassword("pw");
        session->SetLockProtocol(protocol);
        session->SetLockRetryCount(1);
        session->SetLockWaitTime(1);
        return session;
    }
    varnok4::TVARNOKDatabase* NewDatabase(varnok4::TVARNOKSession& session, const std::string& name) {
        auto* database = platform::CreateOwned<varnok4::TVARNOKDatabase>(session);
        database->SetDatabaseName(name);
        database->SetRemoteDatabase("Stock");
        return database;
    }

    platform::ComponentPtr<varnok4::TVARNOKEngine> Engine;
    // Stands for a form: owns the session, database and dataset components.
    platform::ComponentPtr<platform::TComponent> Form = platform::CreateComponent<platform::TComponent>();
    varnok4::TRemoteSessionFactory Previous = nullptr;
};

}  // namespace varnok4_test
