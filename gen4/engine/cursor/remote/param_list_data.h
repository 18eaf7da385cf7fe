// The parameter data of a server procedure as the engine's procedure hook
// takes and gives it: a parameter list in its wire form (param_list_wire.h),
// each field its u32 length and its bytes, kept in one buffer. The server
// hands a request's list to the hook this way and sends back what the hook
// gave; no address is ever part of it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "gen4/engine/cursor/remote/param_list_wire.h"

namespace varnok4 {

std::vector<uint8_t> ParamListData(const TParamList& list);
// Reads and checks the list as the wire reader does; data that does not read
// raises 15002.
TParamList ReadParamListData(std::span<const uint8_t> data);

}  // namespace varnok4
