// How long the remote client waits for a reply: before its first byte as long
// as the connection stays open (the server may be working), and the reply is
// then read whole.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/engine_startup.h"
#include "gen3/engine/tables/scripted_peer.h"
#include "gen3/engine/tables/serving_peer.h"

namespace varnok3::testing {
namespace {

TEST(RemoteWaitTest, AServerThatWorksPastTheTimeOutIsWaitedFor) {
    StartEngine();
    {
        TServingPeer peer;
        constexpr uint16_t Slow = 250;
        peer.SetHandler(Slow, [](TServingPeer::TServerSession&, TFieldReader& in, TFieldWriter& out) {
            const uint32_t value = in.U32();
            std::this_thread::sleep_for(std::chrono::milliseconds(2300));
            out.U32(value + 1);
        });
        // A remote time-out of 1 second: the answer comes after two of them.
        auto session = LoggedInSession(peer.Port());
        session->SetRequestCode(Slow);
        session->BeginRequest();
        session->WriteRequestValue<uint32_t>(41);
        session->FinishRequest();
        const auto start = std::chrono::steady_clock::now();
        session->SendAndWait();
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
        session->CheckReplyError();
        EXPECT_EQ(session->ReadReplyValue<uint32_t>(), 42u);
        EXPECT_EQ(peer.Served(0), 0) << "the wait must not have been taken for a lost connection";
        session->Logout();
    }
    StopEngine();
}

}  // namespace
}  // namespace varnok3::testing
