// Request frames that announce more than their clients send, over real sockets:
// the server holds memory only as a frame's bytes arrive, bounds the frames in
// progress of all connections together, and drops a connection that stalls in
// the middle of a frame once the connection time-out has passed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "gen4/engine/core/byte_order.h"
#include "server_test_support.h"

namespace varnok4 {
namespace {

using Clock = std::chrono::steady_clock;
using varnok4_test::FrameClient;
using varnok4_test::ServerFixture;

constexpr uint32_t MiB = 1024 * 1024;

// This process's resident memory; the server runs in it.
uint64_t ResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    ADD_FAILURE() << "no VmRSS in /proc/self/status";
    return 0;
}

class FrameMemory : public ServerFixture {
protected:
    std::unique_ptr<FrameClient> LoggedIn(const std::string& clientName) {
        auto client = Client();
        EXPECT_NE(client->Connect(clientName), 0u) << clientName;
        EXPECT_EQ(client->Login("Admin", "Tolvrex", WireDigest()), 0) << clientName;
        return client;
    }
    // Session parameters, with a field of `extra` bytes after them (the server
    // reads what it needs and ignores the rest).
    static int SessionParams(FrameClient& client, size_t extra = 0) {
        return client.Ask(REQUEST_SESSIONPARAMS, [extra](auto& w) {
            WriteSessionParams(w, TSessionParams{});
            if (extra > 0) w.WriteField(std::vector<uint8_t>(extra, 7));
        });
    }
    // The first `sent` bytes of a plain request frame that announces `total`.
    std::vector<uint8_t> FrameStart(uint32_t total, size_t sent = MessageHeaderSize) {
        std::vector<uint8_t> bytes(sent, 0);
        TMessageHeader header;
        header.SignatureDigest = Installed.Engine.EngineSignatureDigest();
        header.TotalLength = total;
        header.Code = REQUEST_SESSIONPARAMS;
        header.PayloadLength = total - MessageHeaderSize;
        EncodeMessageHeader(header, std::span<uint8_t, MessageHeaderSize>(bytes.data(), MessageHeaderSize));
        return bytes;
    }
    int CountLogged(const std::string& text) {
        int count = 0;
        for (const auto& r : Log()) count += r.Text == text ? 1 : 0;
        return count;
    }
};

TEST_F(FrameMemory, AnnouncedFramesHoldMemoryOnlyAsBytesArriveAndStalledOnesAreDropped) {
    Start();
    constexpr int Stalling = 16;
    auto served = LoggedIn("served");
    std::vector<std::unique_ptr<FrameClient>> stalling;
    for (int i = 0; i < Stalling; ++i) stalling.push_back(LoggedIn("stall" + std::to_string(i)));
    const uint64_t before = ResidentBytes();

    // A short time-out, in force from each connection's next request on.
    ChangeSettings([](TConfigSettings& s) { s.ConnectionTimeout = 2; });
    std::vector<Clock::time_point> sentAt;
    for (auto& client : stalling) {
        ASSERT_EQ(SessionParams(*client), 0);
        ASSERT_TRUE(client->SendRaw(FrameStart(MaxFrameAfterLogin)));
        sentAt.push_back(Clock::now());
    }
    // Meanwhile a client with ordinary frames, small and above 64 KiB, is served,
    // and the process's memory stays near what it was (a few MiB of threads and
    // buffers; 4 GiB if the announcements were believed).
    uint64_t peak = 0;
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(SessionParams(*served), 0) << round;
        EXPECT_EQ(SessionParams(*served, 200 * 1024), 0) << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peak = std::max(peak, ResidentBytes());
    }
    EXPECT_LT(peak, before + 64 * uint64_t(MiB))
        << "16 frames of 256 MiB announced and not sent took " << (peak - before) / MiB << " MiB";

    // Each stalled connection is closed, no sooner than the time-out after its frame began.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < Stalling; ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        EXPECT_TRUE(stalling[size_t(i)]->ClosedByServer(uint32_t(std::max<int64_t>(left.count(), 0)))) << i;
        EXPECT_GE(Clock::now() - sentAt[size_t(i)], std::chrono::milliseconds(1900)) << i;
    }
    const std::string stalled = "Connection closed, request frame of 268435456 bytes stalled before its end";
    EXPECT_TRUE(Eventually([&] { return CountLogged(stalled) == Stalling; })) << CountLogged(stalled);
    for (const auto& r : Log()) {
        if (r.Text == stalled) {
            EXPECT_EQ(r.EventType, ltWarning);
        }
    }
    EXPECT_TRUE(Eventually([&] { return Server->FrameBudget().Taken() == 0; }));
}

TEST_F(FrameMemory, FramesInProgressShareOneBoundAndOrdinaryClientsAreServedMeanwhile) {
    Settings.ServerFrameMemoryMB = 4;
    Start();
    auto holder = LoggedIn("holder");
    auto refused = LoggedIn("refused");
    auto ordinary = LoggedIn("ordinary");

    // 2.5 MiB of a 3 MiB frame: its buffer grew to 3 MiB, 64 KiB of it free.
    ASSERT_TRUE(holder->SendRaw(FrameStart(3 * MiB, 5 * MiB / 2)));
    ASSERT_TRUE(Eventually([&] { return Server->FrameBudget().Taken() == 3 * MiB - RemoteBufferStep; }))
        << Server->FrameBudget().Taken();

    // A 2 MiB frame does not fit beside it: its connection waits, then is closed.
    EXPECT_EQ(SessionParams(*refused, 2 * MiB), -1);
    EXPECT_TRUE(refused->ClosedByServer());
    const std::vector<TLogFields> log = Log();
    const TLogFields* record = nullptr;
    for (const auto& r : log)
        if (r.Text.starts_with("Connection closed, request frame of 2097")) record = &r;
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->Text.ends_with(" bytes exceeds the memory for frames in progress")) << record->Text;
    EXPECT_EQ(record->EventType, ltWarning);
    EXPECT_EQ(record->UserName, "Admin");

    // Small frames, and one that fits in what is left, are served meanwhile.
    EXPECT_EQ(SessionParams(*ordinary), 0);
    EXPECT_EQ(SessionParams(*ordinary, 512 * 1024), 0);

    // Once the holder is gone its memory is free for the large frame.
    holder->Socket.Close();
    EXPECT_TRUE(Eventually([&] { return Server->FrameBudget().Taken() == 0; })) << Server->FrameBudget().Taken();
    EXPECT_EQ(SessionParams(*ordinary, 2 * MiB), 0);
    EXPECT_TRUE(Eventually([&] { return Server->FrameBudget().Taken() == 0; })) << "given back after the request";
}

}  // namespace
}  // namespace varnok4
