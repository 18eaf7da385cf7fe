// An in-process server whose admin port the tests talk to over encrypted
// frames, logged in as the built-in administrator unless told otherwise.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gen4/server/admin_messages.h"
#include "server_test_support.h"

namespace varnok4_test {

// The built-in administrator's password, a default of the server's settings.
inline constexpr const char* AdminPassword = "Tolvrex";

// Writes counted strings, then whatever `more` writes.
inline std::function<void(varnok4::TMessageWriter&)> Texts(std::vector<std::string> texts,
                                                          std::function<void(varnok4::TMessageWriter&)> more = {}) {
    return [texts = std::move(texts), more = std::move(more)](varnok4::TMessageWriter& w) {
        for (const std::string& text : texts) w.WriteText(text);
        if (more) more(w);
    };
}

class AdminFixture : public ServerFixture {
public:
    // An encrypted admin connection; logged in when `user` is not empty.
    std::unique_ptr<FrameClient> Admin(const std::string& user = "Admin", const std::string& password = AdminPassword,
                                       const std::string& clientName = "admin-pc") {
        auto client = std::make_unique<FrameClient>(Installed.Engine, Server->AdminPort());
        Handle = client->Connect(clientName, varnok4::WireVersion, 5, /*encrypted=*/true);
        EXPECT_NE(Handle, 0u);
        client->Encipher(WireDigest());
        if (!user.empty()) {
            EXPECT_EQ(client->Login(user, password, WireDigest()), 0);
        }
        return client;
    }
    // A main-server connection logged in as `user`.
    std::unique_ptr<FrameClient> MainClient(const std::string& user, const std::string& password,
                                            const std::string& clientName = "main-pc") {
        auto client = Client();
        Handle = client->Connect(clientName);
        EXPECT_NE(Handle, 0u);
        EXPECT_EQ(client->Login(user, password, WireDigest()), 0);
        return client;
    }
    // The error body of the last reply.
    static varnok4::TErrorInfo ErrorOf(FrameClient& client) {
        return varnok4::ReadErrorBody(*client.Reply, varnok4::WireVersion);
    }
    // The record with this text; fails the test when there is none.
    varnok4::TLogFields Record(const std::string& text) {
        for (const auto& r : Log())
            if (r.Text == text) return r;
        ADD_FAILURE() << "no record " << text;
        return {};
    }
    uint16_t Connections(const std::string& user) {
        varnok4::TConfigUser found;
        EXPECT_TRUE(Server->Configuration().GetUser(user, found)) << user;
        return found.Connections;
    }

    uint32_t Handle = 0;  // of the last connect
};

}  // namespace varnok4_test
