/*
 * Measures keyed reads on a throwaway PostgreSQL server, so that the figures can stand beside the
 * benchmark's own. RunPgbench creates a cluster in a fresh temporary folder, starts it on a
 * loopback port from FreePort, fills it and runs pgbench against it. Throughput is parsed from
 * pgbench's printed summary, while the 99th percentile comes from its per-transaction logs through
 * LoggedP99. The steps depend on each other in that order, and a step that fails leaves its
 * explanation in Reason. Once the server has started, it is stopped before its folder is deleted.
 */
#include "bench/postgres_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace varnok_bench {

namespace {

const char* const PostgresBin = "/usr/lib/postgresql/15/bin";
// Shares of the benchmark: 10^6 accounts.
constexpr int Scale = 10;

// A port of 127.0.0.1 free a moment ago.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // The zeroed sin_port asks the kernel to pick a port, which getsockname then reads back. The
    // socket is closed before returning so that the server can bind the same port; 0 means that no
    // port was found.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Runs a shell command; true for status 0.
bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The 99th percentile of the transaction times (third field, microseconds) of
// every log file pgbench wrote with `prefix`.
double LoggedP99(const std::string& folder, const std::string& prefix) {
    std::vector<double> latencies;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // Keeps names that begin with the prefix, so pgbench.out and init.log in the same folder
        // are passed over. pgbench's worker threads write separate logs, hence the merging into
        // one list.
        if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
        std::ifstream in(entry.path());
        long long client = 0, transaction = 0, micros = 0;
        std::string line;
        while (std::getline(in, line))
            if (std::sscanf(line.c_str(), "%lld %lld %lld", &client, &transaction, &micros) == 3)
                latencies.push_back(double(micros));
    }
    if (latencies.empty()) return 0;
    // With 1000 samples the index is 990, the 991st smallest time. nth_element puts that value in
    // place without sorting the rest.
    const size_t index = std::min(latencies.size() - 1, size_t(double(latencies.size()) * 0.99));
    std::nth_element(latencies.begin(), latencies.begin() + std::ptrdiff_t(index), latencies.end());
    return latencies[index];
}

}  // namespace

PostgresResult RunPgbench(int seconds) {
    PostgresResult result;
    const std::string bin = PostgresBin;
    if (!std::filesystem::exists(bin + "/initdb") || !std::filesystem::exists(bin + "/pgbench")) {
        result.Reason = std::string("no PostgreSQL 15 in ") + PostgresBin + " (make bench installs it)";
        return result;
    }
    std::string folder = (std::filesystem::temp_directory_path() / "varnok_pg_XXXXXX").string();
    // mkdtemp overwrites the X's in the string's own buffer, so from here on folder holds the real
    // name.
    if (::mkdtemp(folder.data()) == nullptr) {
        result.Reason = "no temporary folder";
        return result;
    }
    // As root the cluster is nobody's.
    std::string as;
    // PostgreSQL's server programs refuse to run as root. The folder changes owner before initdb,
    // which must create the data directory inside it.
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr || ::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
            result.Reason = "running as root, and the folder cannot be given to nobody";
            std::filesystem::remove_all(folder);
            return result;
        }
        as = "runuser -u nobody -- ";
    }
    const int port = FreePort();
    const std::string data = folder + "/data";
    const std::string logs = folder + "/logs";
    std::filesystem::create_directories(logs);
    const std::string connect = " -h 127.0.0.1 -p " + std::to_string(port) + " -U bench ";
    const std::string output = logs + "/pgbench.out";
    bool started = false;
    // The redirections belong to the calling shell, not to the runuser command, so logs can stay
    // owned by the current user.
    if (!Run(as + bin + "/initdb -D " + data + " -A trust -U bench --no-sync >" + logs + "/initdb.log 2>&1")) {
        result.Reason = "initdb failed: " + logs + "/initdb.log";
    } else if (!Run(as + bin + "/pg_ctl -D " + data + " -l " + folder + "/server.log -w -o \"-p " +
                    std::to_string(port) + " -k " + folder + " -c listen_addresses=127.0.0.1\" start >" + logs +
                    "/pg_ctl.log 2>&1")) {
        result.Reason = "the PostgreSQL server did not start";
    } else {
        started = true;
        // pgbench connects over TCP and needs no change of user. The later cd decides where the
        // txn logs land, and affects only the child shell.
        if (!Run(bin + "/pgbench -i -q -s " + std::to_string(Scale) + connect + "postgres >" + logs +
                 "/init.log 2>&1")) {
            result.Reason = "pgbench -i failed";
        } else if (!Run("cd " + logs + " && " + bin + "/pgbench -S -M prepared -c 32 -j 8 -T " +
                        std::to_string(seconds) + " -l --log-prefix=txn" + connect + "postgres >" + output +
                        " 2>&1")) {
            result.Reason = "pgbench failed: " + ReadFile(output);
        } else {
            const std::string text = ReadFile(output);
            const size_t at = text.find("tps = ");
            // Skips the six characters of "tps = "; atof stops at the first character after the
            // number.
            if (at != std::string::npos) result.TransactionsPerSecond = std::atof(text.c_str() + at + 6);
            result.P99Micros = LoggedP99(logs, "txn");
            result.Ran = result.TransactionsPerSecond > 0;
            result.Reason = result.Ran ? "default server settings, 1 keyed SELECT per transaction"
                                       : "no tps in pgbench's output";
        }
    }
    // With -w this returns after shutdown, so the server no longer uses the files removed next.
    if (started) Run(as + bin + "/pg_ctl -D " + data + " -m fast -w stop >/dev/null 2>&1");
    std::error_code ignored;
    // The error_code overload reports failure without throwing, so a failed cleanup doesn't lose
    // the result.
    std::filesystem::remove_all(folder, ignored);
    return result;
}

}  // namespace varnok_bench
