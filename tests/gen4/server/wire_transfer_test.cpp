// Whole messages over real sockets on 127.0.0.1: chunked sending and receiving,
// time-outs, refused prefixes, peers that stop in the middle of a message, and
// frame buffers that grow with what arrives within a shared budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/core/engine_test_support.h"
#include "gen4/server/wire_messages.h"
#include "gen4/server/wire_transfer.h"
#include "platform/sockets.h"

namespace varnok4 {
namespace {

using Clock = std::chrono::steady_clock;
using varnok4_test::InstalledEngine;

// Runs a function on the server's side of one connection.
class OneConnection : public platform::TServerClientThread {
public:
    explicit OneConnection(std::function<void(platform::TSocketConnection&, const platform::TServerClientThread&)> serve)
        : Serve(std::move(serve)) {}

protected:
    // The error scope is declared before Serve is called, so it covers everything the function
    // does on this connection. Several tests break connections on purpose.
    void ClientExecute() override {
        platform::TSocketErrorScope quiet(platform::IgnoreSocketErrorProc());
        Serve(ClientSocket(), *this);
    }

private:
    // The factory in Listen copies the function for each connection it accepts. What the function
    // captured by reference is still shared with the test, so it must live until the listener is
    // closed.
    std::function<void(platform::TSocketConnection&, const platform::TServerClientThread&)> Serve;
};

// Counts what a transfer reports.
struct Counting : TTransferMonitor {
    void Started() override { ++Starts; }
    // `done` is a running total, so its distance from Last is the size of this step. A total that
    // went backwards would wrap round as unsigned and fail the same check. Last is not reset, so
    // each transfer needs its own Counting.
    void Progress(uint32_t done, uint32_t total) override {
        EXPECT_LE(done - Last, platform::SocketChunkSize);
        Last = done;
        ++Steps;
        Total = total;
    }
    void Finished(uint32_t total) override { Done = total; }
    int Starts = 0;
    int Steps = 0;
    uint32_t Last = 0;
    uint32_t Total = 0;
    uint32_t Done = 0;
};

// Gives each test one listener and one client in the same process. The function passed to Listen
// runs on a server thread, while the test body plays the client.
class WireTransfer : public ::testing::Test {
protected:
    void Listen(std::function<void(platform::TSocketConnection&, const platform::TServerClientThread&)> serve) {
        // The system picks a free port, so runs side by side do not collide. The port is known
        // only after Open, which is why the client reads LocalPort before it connects.
        Listener.Open("127.0.0.1", 0, 0, [serve] { return std::make_unique<OneConnection>(serve); });
        Client.Address = "127.0.0.1";
        Client.Port = Listener.LocalPort();
        Client.Open();
    }
    // A received frame must begin with the digest of the installed engine. Budget and
    // StallEndsFrame keep their defaults here, and a test that needs them sets them on the
    // returned value.
    TReceiveLimits Limits(uint32_t timeoutMs, uint32_t ceiling = MaxFrameAfterLogin) {
        return {timeoutMs, ceiling, Installed.Engine.EngineSignatureDigest()};
    }
    std::vector<uint8_t> Message(size_t fieldBytes, uint16_t code = REQUEST_GETBLOB, uint8_t level = 0) {
        TMessageWriter writer(Installed.Engine);
        writer.SetCode(code);
        writer.Begin();
        std::vector<uint8_t> field(fieldBytes);
        // 31 is odd, so the pattern repeats only after 256 bytes and shifted data shows up in a
        // comparison: byte 9 is 279 - 256 = 23.
        for (size_t i = 0; i < field.size(); ++i) field[i] = uint8_t(i * 31);
        writer.WriteField(field);
        writer.Finish({.RequestedLevel = level});
        // The bytes are copied out because the writer ends with this function.
        return {writer.Message().begin(), writer.Message().end()};
    }

    // Members are destroyed in reverse order, so the engine outlives the listener and the client.
    InstalledEngine Installed;
    platform::TServerSocket Listener;
    platform::TClientSocket Client;
};

TEST_F(WireTransfer, LargeMessagesGoBothWaysInChunks) {
    Listen([this](platform::TSocketConnection& connection, const platform::TServerClientThread&) {
        // Echo one request, answering at the level it asked for.
        TMessageReader reader(Installed.Engine);
        // A failed ASSERT in here leaves only this function, not the test. The connection then
        // ends and the client's own receive reports the failure.
        ASSERT_EQ(ReceiveFrame(connection, reader, Limits(5000)), rrReceived);
        ASSERT_TRUE(reader.Decode(nullptr, MaxFrameAfterLogin));
        std::vector<uint8_t> field(reader.Header().PayloadLength);
        // The buffer is sized from the payload length, then cut to the count ReadField returns, so
        // that the reply carries the field's bytes alone.
        field.resize(reader.ReadField(field));
        TMessageWriter reply(Installed.Engine);
        reply.SetCode(0);
        reply.Begin();
        reply.WriteField(field);
        reply.Finish({.RequestedLevel = reader.RequestedLevel()});
        EXPECT_TRUE(SendMessage(connection, reply.Message()));
    });
    // Level 6 is only a request to the server. The reply's header is checked for the same level
    // further down.
    const std::vector<uint8_t> request = Message(300000, REQUEST_GETBLOB, 6);
    Counting sent;
    ASSERT_TRUE(SendMessage(Client, request, &sent));
    EXPECT_EQ(sent.Starts, 1);
    EXPECT_EQ(sent.Done, request.size());

    TMessageReader reader(Installed.Engine);
    Counting received;
    ASSERT_EQ(ReceiveFrame(Client, reader, Limits(5000), &received), rrReceived);
    ASSERT_TRUE(reader.Decode(nullptr, MaxFrameAfterLogin));
    EXPECT_EQ(reader.Header().Compression, 6) << "the reply uses the requested level";
    EXPECT_EQ(received.Starts, 1);
    EXPECT_EQ(received.Done, reader.Header().TotalLength);
    std::vector<uint8_t> back(300000);
    ASSERT_EQ(reader.ReadField(back), 300000u);
    // The last byte of the field: 299999 * 31 = 9299969, which leaves 1 modulo 256. A field cut
    // short would leave the 0 that `back` started with.
    EXPECT_EQ(back[299999], uint8_t(299999 * 31));

    // Uncompressed, the same size takes several chunks each way.
    Listener.Close();
    Listen([this](platform::TSocketConnection& connection, const platform::TServerClientThread&) {
        TMessageReader reader(Installed.Engine);
        ASSERT_EQ(ReceiveFrame(connection, reader, Limits(5000)), rrReceived);
        ASSERT_TRUE(reader.Decode(nullptr, MaxFrameAfterLogin));
        // Sends the received frame back as it lies in the buffer, header included, so that the
        // client can compare it byte for byte with what it sent.
        EXPECT_TRUE(SendMessage(connection, {reader.Buffer().Data(), reader.Header().TotalLength}));
    });
    const std::vector<uint8_t> plain = Message(300000);
    Counting chunks;
    ASSERT_TRUE(SendMessage(Client, plain, &chunks));
    // Progress limits the size of a step from above, and this limits the number of steps from
    // below. Together they show that the message was really cut up.
    EXPECT_GE(chunks.Steps, 5);
    TMessageReader echo(Installed.Engine);
    Counting got;
    ASSERT_EQ(ReceiveFrame(Client, echo, Limits(5000), &got), rrReceived);
    EXPECT_GE(got.Steps, 5);
    EXPECT_EQ(std::vector<uint8_t>(echo.Buffer().Data(), echo.Buffer().Data() + plain.size()), plain);
}

TEST_F(WireTransfer, NothingWithinTheTimeOutIsATimeOut) {
    std::promise<void> done;
    std::shared_future<void> released = done.get_future().share();
    // The server has to stay silent but connected: if it returned, the connection would end and
    // the client would see a failure instead of a time-out. The five seconds are a limit in case
    // the release does not come.
    Listen([released](platform::TSocketConnection&, const platform::TServerClientThread&) {
        released.wait_for(std::chrono::seconds(5));
    });
    TMessageReader reader(Installed.Engine);
    const auto start = Clock::now();
    EXPECT_EQ(ReceiveFrame(Client, reader, Limits(200)), rrTimedOut);
    // The 10 ms below the limit allow for coarse timers.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(190));
    EXPECT_TRUE(Client.Connected());
    // The server thread is released before Close, which joins it. In the other order Close could
    // wait for the rest of the five seconds.
    done.set_value();
    Listener.Close();
}

// Each case: a server that sends some bytes, then ends the connection or keeps it open.
TEST_F(WireTransfer, RefusedPrefixesAndBrokenMessagesFail) {
    const std::vector<uint8_t> sound = Message(100);
    // Keeps the first 20 bytes, which are the 16-byte digest and the 4-byte total length, and
    // overwrites the length. With nothing after the prefix, the receiver has to decide on the
    // announced length alone.
    auto withLength = [&](uint32_t total) {
        std::vector<uint8_t> bytes(sound.begin(), sound.begin() + 20);
        PutUInt32LE(bytes.data() + TotalLengthOffset, total);
        return bytes;
    };
    std::vector<uint8_t> foreign = sound;
    foreign[0] ^= 1;
    // keepOpen separates silence from a closed connection. After 16 sound bytes silence is a
    // time-out, but after 10 bytes it is a failure, because the digest is incomplete. A foreign
    // digest of 16 bytes fails without any length, so it is judged before the length arrives.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t ceiling;
        bool keepOpen;
        TReceiveResult result;
    } cases[] = {
        {"sound", sound, MaxFrameBeforeLogin, true, rrReceived},
        {"foreign digest", foreign, MaxFrameBeforeLogin, true, rrFailed},
        {"announced past the ceiling before login", withLength(65544), MaxFrameBeforeLogin, true, rrFailed},
        {"announced past the ceiling after login", withLength((256u << 20) + 8), MaxFrameAfterLogin, true, rrFailed},
        {"shorter than a header", withLength(24), MaxFrameAfterLogin, true, rrFailed},
        {"digest cut short", std::vector<uint8_t>(sound.begin(), sound.begin() + 10), MaxFrameAfterLogin, false,
         rrFailed},
        {"digest cut short, then silence", std::vector<uint8_t>(sound.begin(), sound.begin() + 10),
         MaxFrameAfterLogin, true, rrFailed},
        {"digest, then silence", std::vector<uint8_t>(sound.begin(), sound.begin() + 16), MaxFrameAfterLogin, true,
         rrTimedOut},
        {"foreign digest, then silence", std::vector<uint8_t>(foreign.begin(), foreign.begin() + 16),
         MaxFrameAfterLogin, true, rrFailed},
        {"peer gone in the middle", std::vector<uint8_t>(sound.begin(), sound.end() - 8), MaxFrameAfterLogin, false,
         rrFailed},
        {"peer gone before sending", {}, MaxFrameAfterLogin, false, rrFailed},
    };
    for (const auto& c : cases) {
        std::promise<void> release;
        auto released = release.get_future().share();
        // The function refers to this round's case and future, so the listener must be closed
        // before the round ends.
        Listen([&](platform::TSocketConnection& connection, const platform::TServerClientThread&) {
            if (!c.bytes.empty()) SendMessage(connection, c.bytes);
            if (c.keepOpen) released.wait_for(std::chrono::seconds(5));
        });
        // Whatever the server sends is there before the receive starts, so that only
        // the silence after it can time out.
        ASSERT_TRUE(Client.WaitReadable(5000)) << c.name;
        // Readable means only that the first bytes, or the end of the connection, have arrived.
        // The pause lets the rest follow.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        TMessageReader reader(Installed.Engine);
        EXPECT_EQ(ReceiveFrame(Client, reader, Limits(300, c.ceiling)), c.result) << c.name;
        // Cases where the peer closes are left out: the one that stops in the middle has already
        // sent an acceptable prefix, so a buffer may exist by then.
        if (c.result == rrFailed && c.keepOpen) {
            EXPECT_EQ(reader.Buffer().Capacity(), 0u) << c.name << ": nothing allocated for a refused frame";
        }
        release.set_value();
        Listener.Close();
        Client.Close();
    }
}

TEST_F(WireTransfer, AStoppedReceiverGivesUpAndAShutDownOneWakes) {
    // The server waits in the middle of a message that never completes; a
    // shutdown from another thread ends its wait at once.
    std::promise<TReceiveResult> result;
    Listen([&](platform::TSocketConnection& connection, const platform::TServerClientThread&) {
        TMessageReader reader(Installed.Engine);
        // The promise is filled only when ReceiveFrame returns, so an unready future means that
        // the receive is still waiting.
        result.set_value(ReceiveFrame(connection, reader, Limits(100)));
    });
    const std::vector<uint8_t> message = Message(1000);
    // 500 bytes hold the whole prefix but only part of the frame, so the server is waiting for the
    // body.
    ASSERT_EQ(Client.SendBuf(message.data(), 500), 500);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // waits time out and repeat
    auto outcome = result.get_future();
    // Three periods of 100 ms have passed without a result. Unless StallEndsFrame is set, a
    // time-out inside a frame does not end the receive.
    EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    const auto start = Clock::now();
    Listener.Close();  // shuts every connection down and joins its thread
    // No waiting is needed here, because Close has joined the thread that sets the result.
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), rrFailed);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));

    // A monitor that stops the transfer (a terminated thread).
    struct Stopping : TTransferMonitor {
        // Refuses from the first question on, so both the receive and the send below must fail
        // although the peer is connected.
        bool KeepGoing() override { return false; }
    } stop;
    Listen([&](platform::TSocketConnection& connection, const platform::TServerClientThread&) {
        SendMessage(connection, message);
    });
    TMessageReader reader(Installed.Engine);
    EXPECT_EQ(ReceiveFrame(Client, reader, Limits(2000), &stop), rrFailed);
    EXPECT_FALSE(SendMessage(Client, message, &stop));
    Listener.Close();  // its thread sends from this test's message
}

// A receiver with a carry takes each frame whole however the connection cuts
// or joins them: frames sent together, byte by byte, or in pieces that end
// inside a prefix, and a frame larger than the carry after smaller ones.
TEST_F(WireTransfer, FramesCutOrJoinedByTheConnectionArriveWholeThroughACarry) {
    const std::vector<uint8_t> tiny = Message(3, REQUEST_PING);
    const std::vector<uint8_t> small = Message(40);
    const std::vector<uint8_t> large = Message(100000);
    const std::vector<uint8_t> medium = Message(5000, REQUEST_GETBLOB, 6);
    // With pieces of 13 bytes the first send ends inside the first digest, and later cuts fall at
    // shifting places in the frames. 1 << 20 is more than any of these streams holds, so it means
    // a single send.
    const struct {
        const char* name;
        std::vector<std::vector<uint8_t>> frames;
        size_t piece;  // bytes per send
    } cases[] = {
        {"all in one send", {tiny, small, large, medium, tiny}, 1u << 20},
        {"byte by byte", {small, tiny, small}, 1},
        {"pieces that end inside prefixes", {tiny, small, medium, large, small}, 13},
        {"a large frame first", {large, tiny}, 1u << 20},
    };
    for (const auto& c : cases) {
        std::promise<std::vector<std::vector<uint8_t>>> received;
        Listen([&](platform::TSocketConnection& connection, const platform::TServerClientThread&) {
            // The carry outlives the readers, which are made anew for each frame. Bytes read past
            // the end of one frame wait in it for the next, and a carry made inside the loop would
            // lose them.
            TReceiveCarry carry;
            std::vector<std::vector<uint8_t>> frames;
            for (size_t i = 0; i < c.frames.size(); ++i) {
                TMessageReader reader(Installed.Engine);
                // Leaving the loop still delivers the frames received so far, so a failure shows
                // as a difference and not as a wait of 30 seconds.
                if (ReceiveFrame(connection, reader, Limits(5000), nullptr, &carry) != rrReceived) break;
                // The copy is taken before Decode, so the comparison is with the frame as it
                // arrived.
                frames.emplace_back(reader.Buffer().Data(), reader.Buffer().Data() + reader.FrameSize());
                EXPECT_TRUE(reader.Decode(nullptr, MaxFrameAfterLogin)) << c.name << " frame " << i;
            }
            EXPECT_EQ(carry.Size(), 0u) << c.name;
            received.set_value(std::move(frames));
        });
        std::vector<uint8_t> stream;
        for (const auto& frame : c.frames) stream.insert(stream.end(), frame.begin(), frame.end());
        for (size_t at = 0; at < stream.size(); at += c.piece) {
            const size_t n = std::min(c.piece, stream.size() - at);
            ASSERT_TRUE(SendMessage(Client, {stream.data() + at, n})) << c.name;
            // The pause makes it likely that small pieces arrive separately. At 13 bytes the
            // stream takes at least 7,699 sends, about 2.3 seconds of pauses, well within the 30
            // seconds allowed below.
            if (c.piece < 64) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        auto outcome = received.get_future();
        ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
        EXPECT_EQ(outcome.get(), c.frames) << c.name;
        Listener.Close();
        Client.Close();
    }

    // A receive that times out with part of a prefix keeps it: the next receive
    // completes the frame from where the bytes stopped.
    std::promise<void> halfSent;
    std::promise<std::pair<TReceiveResult, TReceiveResult>> results;
    Listen([&](platform::TSocketConnection& connection, const platform::TServerClientThread&) {
        TReceiveCarry carry;
        TMessageReader reader(Installed.Engine);
        halfSent.get_future().wait_for(std::chrono::seconds(5));
        // 17 bytes are the digest and one byte of the length. Both calls use the same carry, which
        // has to hold these bytes between them.
        const TReceiveResult first = ReceiveFrame(connection, reader, Limits(200), nullptr, &carry);
        const TReceiveResult second = ReceiveFrame(connection, reader, Limits(5000), nullptr, &carry);
        if (second == rrReceived) {
            const uint8_t* frame = reader.Buffer().Data();
            EXPECT_EQ(std::vector<uint8_t>(frame, frame + reader.FrameSize()), small);
        }
        results.set_value({first, second});
    });
    ASSERT_TRUE(SendMessage(Client, {small.data(), 17}));
    halfSent.set_value();
    // 400 ms is longer than the first receive's limit of 200 ms, so the rest of the frame is sent
    // only after that receive has timed out.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(SendMessage(Client, {small.data() + 17, small.size() - 17}));
    auto outcome = results.get_future();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), std::make_pair(rrTimedOut, rrReceived));
    Listener.Close();
}

TEST(FrameBudget, ATakeWaitsForWhatOthersGiveBackAndNeverPassesTheLimit) {
    constexpr uint64_t KiB = 1024;
    TFrameBudget budget(1024 * KiB);
    ASSERT_TRUE(budget.Take(768 * KiB, 0));
    // 768 of 1024 KiB are taken, which leaves 256. With a wait of 0 the refusal comes at once.
    EXPECT_FALSE(budget.Take(512 * KiB, 0));
    // More than the whole budget is refused without waiting.
    auto start = Clock::now();
    EXPECT_FALSE(budget.Take(2048 * KiB, 5000));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    // A waiting take goes on as soon as the room is given back.
    std::thread giver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        budget.Give(768 * KiB);
    });
    EXPECT_TRUE(budget.Take(512 * KiB, 10000));
    giver.join();
    EXPECT_EQ(budget.Taken(), 512 * KiB);
    // A waiter told to stop gives up before its time.
    start = Clock::now();
    // 1024 KiB would fit an empty budget, so this request is one that waits for the 512 KiB still
    // taken. The function's answer ends the wait.
    EXPECT_FALSE(budget.Take(1024 * KiB, 10000, [] { return false; }));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    budget.Give(512 * KiB);
    // Reaching 0 after giving back only what was granted shows that the refused takes charged
    // nothing.
    EXPECT_EQ(budget.Taken(), 0u);
}

TEST_F(WireTransfer, AFrameGrowsAsItsBytesArriveWithinItsBudget) {
    constexpr uint32_t KiB = 1024;
    // Each case: a frame that announces `total` bytes, of which the peer sends
    // `sent` and then keeps silent; the budget holds 1 MiB.
    const struct {
        const char* name;
        uint32_t total;
        uint32_t sent;
        TReceiveResult result;
        uint32_t capacity;  // of the receiver's buffer afterwards
        // The charge is the capacity less the floor: 128 - 64 = 64 and 320 - 64 = 256. 300000
        // bytes need 320 KiB because four steps of 64 KiB hold only 262144. Past the budget,
        // growth stops at 1024 KiB with 960 charged.
        uint64_t charge;    // taken from the budget beyond the 64 KiB floor
    } cases[] = {
        {"256 MiB announced, 100 KiB sent", MaxFrameAfterLogin, 100 * KiB, rrStalled, 128 * KiB, 64 * KiB},
        {"within the floor, cut short", 64 * KiB, 1000, rrStalled, 64 * KiB, 0},
        {"sent whole", 300000, 300000, rrReceived, 320 * KiB, 256 * KiB},
        {"past the budget", 4096 * KiB, 2048 * KiB, rrRefused, 1024 * KiB, 960 * KiB},
    };
    for (const auto& c : cases) {
        // Only the digest and the length are filled in. The body stays zero, as these frames are
        // received but not decoded.
        std::vector<uint8_t> bytes(c.sent, 0);
        const TMD5Digest& digest = Installed.Engine.EngineSignatureDigest();
        std::copy(digest.begin(), digest.end(), bytes.begin());
        PutUInt32LE(bytes.data() + TotalLengthOffset, c.total);
        std::promise<void> release;
        auto released = release.get_future().share();
        Listen([&](platform::TSocketConnection& connection, const platform::TServerClientThread&) {
            SendMessage(connection, bytes);
            released.wait_for(std::chrono::seconds(10));
        });
        TFrameBudget budget(1024 * KiB);
        TReceiveLimits limits = Limits(300);
        limits.Budget = &budget;
        // Silence inside a frame now ends it as rrStalled, where by default the receive would go
        // on waiting.
        limits.StallEndsFrame = true;
        {
            // The inner block ends the reader while the budget still exists, so that the check
            // after it sees what the reader's end gives back.
            TMessageReader reader(Installed.Engine);
            EXPECT_EQ(ReceiveFrame(Client, reader, limits), c.result) << c.name;
            EXPECT_EQ(reader.Buffer().Capacity(), c.capacity) << c.name;
            EXPECT_EQ(reader.Charge(), c.charge) << c.name;
            EXPECT_EQ(budget.Taken(), c.charge) << c.name;
            reader.Release();
            // Release keeps one step of buffer, which is not charged, and returns the rest to the
            // budget.
            EXPECT_EQ(reader.Buffer().Capacity(), RemoteBufferStep) << c.name;
            EXPECT_EQ(budget.Taken(), 0u) << c.name;
            // A reader that ends gives back what it holds as well.
            ASSERT_TRUE(budget.Take(64 * KiB, 0));
            // Hands the 64 KiB just taken to the reader, which from here on has to give them back.
            reader.AddCharge(budget, 64 * KiB);
        }
        EXPECT_EQ(budget.Taken(), 0u) << c.name;
        release.set_value();
        Listener.Close();
        Client.Close();
    }
}

}  // namespace
}  // namespace varnok4
