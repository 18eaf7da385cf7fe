// PostgreSQL 15 as the peer of the server benchmarks: a private cluster made
// by initdb in a temporary folder, started on a free port of 127.0.0.1,
// filled by `pgbench -i -s 10` (10^6 accounts), measured by
// `pgbench -S -M prepared -c 32 -j 8 -T SECONDS` (one keyed SELECT per
// transaction), and stopped and removed after.
//
// The server programs come from /usr/lib/postgresql/15/bin (Debian's
// `postgresql` package, which `make bench` installs when missing). initdb
// refuses to run as root, so as root the cluster belongs to `nobody` and its
// programs run through runuser; pgbench is a client and runs as we do. Its
// per-transaction log gives the p99 latency.
#pragma once

#include <string>

namespace varnok_bench {

struct PostgresResult {
    bool Ran = false;
    double TransactionsPerSecond = 0;
    double P99Micros = 0;
    std::string Reason;  // why it did not run, or what ran
};

// Makes the cluster in a folder of its own in the system's temporary folder
// (the cluster's owner must be able to reach it) and removes it after.
PostgresResult RunPgbench(int seconds);

}  // namespace varnok_bench
