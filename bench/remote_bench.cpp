// Round trips of a logged-in remote session against the server in the same
// process, over 127.0.0.1:
//
//   remote   10^5 session-parameter requests (`SendSessionParams`), each
//            answered by the server, plain, enciphered, and compressed at level 6
//   echo     a plain TCP echo in the same run: a thread that reads a request
//            of the same number of bytes and writes a reply of the same number
//            of bytes, also 10^5 times
//
// Both sides are timed by the wall clock (a round trip waits on the other
// thread); the ratio of the plain case is the one with a target.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/tables/session.h"
#include "gen4/server/configuration.h"
#include "gen4/server/data_server.h"
#include "gen4/server/remote_session.h"
#include "gen4/server/wire_format.h"
#include "gen4/server/wire_messages.h"
#include "platform/sockets.h"

using namespace varnok4;
using namespace varnok_bench;

namespace {

constexpr int RoundTrips = 100000;

// Moves all of `bytes` in either direction; false when the connection ended.
bool SendAll(platform::TSocketConnection& socket, const std::vector<uint8_t>& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const int64_t n = socket.SendBuf(bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return true;
}
bool ReceiveAll(platform::TSocketConnection& socket, std::vector<uint8_t>& bytes) {
    for (size_t got = 0; got < bytes.size();) {
        const int64_t n = socket.ReceiveBuf(bytes.data() + got, bytes.size() - got);
        if (n <= 0) return false;
        got += size_t(n);
    }
    return true;
}

// Reads `request` bytes, answers `reply` bytes, until the connection ends.
class EchoThread : public platform::TServerClientThread {
public:
    EchoThread(size_t request, size_t reply) : In(request), Out(reply, 0) {}

protected:
    void ClientExecute() override {
        while (!Terminated() && ReceiveAll(ClientSocket(), In) && SendAll(ClientSocket(), Out)) {
        }
    }

private:
    std::vector<uint8_t> In, Out;
};

// The sizes of a plain session-parameter request and of its answer.
std::pair<size_t, size_t> FrameSizes(TDataEngine& engine) {
    TMessageWriter request(engine);
    request.SetCode(REQUEST_SESSIONPARAMS);
    request.Begin();
    WriteSessionParams(request, TSessionParams{});
    request.Finish({});
    TMessageWriter reply(engine);
    reply.SetCode(0);
    reply.Begin();
    reply.Finish({});
    return {request.Message().size(), reply.Message().size()};
}

// Microseconds per round trip of a plain TCP echo of those sizes.
double EchoMicros(size_t request, size_t reply) {
    platform::TServerSocket listener;
    listener.Open("127.0.0.1", 0, 1, [&] { return std::make_unique<EchoThread>(request, reply); });
    platform::TClientSocket client;
    client.Port = listener.LocalPort();
    client.Open();
    std::vector<uint8_t> out(request, 1), in(reply);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < RoundTrips; ++i) {
        if (!SendAll(client, out) || !ReceiveAll(client, in)) throw std::runtime_error("echo connection lost");
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    client.Close();
    listener.Close();
    return seconds * 1e6 / RoundTrips;
}

}  // namespace

std::unique_ptr<TDataServerObject> varnok_bench::StartServerInProcess(TDataEngine& engine, const std::string& folder) {
    RegisterRemoteClient();
    TDataServerSettings settings;
    settings.ServerMainAddress = "127.0.0.1";
    settings.ServerAdminAddress = "127.0.0.1";
    settings.ServerMainPort = 0;
    settings.ServerAdminPort = 0;
    settings.ServerConfigFileName = folder + "/server";
    auto server = std::make_unique<TDataServerObject>(engine, settings);
    server->StartMainServer();
    return server;
}

namespace {

enum RemoteCase { rcPlain, rcEncrypted, rcCompressed };

void BM_RemoteSessionParams(benchmark::State& state) {
    const auto kind = RemoteCase(state.range(0));
    const std::string folder = std::filesystem::temp_directory_path() / ("varnok_remote_bench_" +
                                                                         std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    TDataEngine engine;
    EngineInstalled installed(&engine);
    engine.SetIsServer(true);
    auto server = StartServerInProcess(engine, folder);
    server->Configuration().AddUser("Bench", "bench", "", false, 1);

    TDataSession* session = engine.CreateSession();
    session->SetSessionType(stRemote);
    session->SetRemotePort(server->MainPort());
    session->SetRemoteUser("Bench");
    session->SetRemotePassword("bench");
    session->SetRemoteEncryption(kind == rcEncrypted);
    session->SetRemoteCompression(kind == rcCompressed ? 6 : 0);
    session->Connect();
    session->Login();

    const auto [request, reply] = FrameSizes(engine);
    double micros = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < RoundTrips; ++i) session->SendSessionParams();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        micros = seconds * 1e6 / RoundTrips;
    }
    session->Logout();
    engine.FreeSession(session);
    server.reset();
    std::filesystem::remove_all(folder);

    const double echo = EchoMicros(request, reply);
    state.counters["us_per_round_trip"] = micros;
    state.counters["echo_us"] = echo;
    state.counters["ratio"] = micros / echo;
    static const char* const names[] = {"session params, plain", "session params, enciphered",
                                        "session params, compression 6"};
    AddSummaryRow({.Case = names[kind],
                   .Rows = RoundTrips,
                   .Memory = "-",
                   .Temperature = "warm",
                   .VarnokMicros = micros,
                   .SqliteMicros = echo,
                   .Target = kind == rcPlain ? std::optional<double>(2.0) : std::nullopt,
                   .Note = "other side: TCP echo of " + std::to_string(request) + "/" + std::to_string(reply) +
                           " bytes"});
}
BENCHMARK(BM_RemoteSessionParams)
    ->Arg(rcPlain)
    ->Arg(rcEncrypted)
    ->Arg(rcCompressed)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
