// The program's own name and command line, and the folder part of a path.
//
// Paths come back in the engine's form, with `\` as the separator (the OS
// path "/home/u/bin/varnok4" reads "\home\u\bin\varnok4"); splitting accepts
// `/` as well, so either form can be handed in.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Index 0: the full path of the running program's file (the file the process
// was started from, whatever the folder it was started in). Index 1 and on:
// the command-line arguments. Empty beyond the last argument, or when the
// system cannot tell.
std::string ParamStr(int Index);
// The folder part of a path, up to and including its last separator (`\`,
// `/` or the ":" of a drive); empty when the path has none.
std::string ExtractFilePath(std::string_view FileName);

}  // namespace platform
