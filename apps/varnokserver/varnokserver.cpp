// varnokserver: the database server as a program of its own.
//
//   varnokserver [--config FILE]
//
// Reads the settings file (host_settings.h) when one is named, activates an
// engine component as a server and prints
//   varnokserver: listening on main port P and admin port Q
// once both listeners accept connections. Every log record of the server is
// printed as a line, and the latest 10,000 are kept for administrators.
// SIGTERM or SIGINT stops the server: the listeners close, the configuration is
// saved and every session is freed. Secrets are taken from the file only, never
// from the command line, and never printed.
//
// Exit status: 0 after a stop by signal, 1 when the server cannot start or
// stop (a listener's address in use, say), 2 for a bad command line or
// settings file.
#include "apps/varnokserver/host_program.h"

int main(int argc, char** argv) { return varnokserver::RunServerProgram(argc, argv); }
