// The command entry points. Each gets its arguments (after the command word), the three
// standard streams and the effective user id, never process globals, and returns the
// process's exit code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/event.h"
#include "internal/base/io.h"

namespace velmora {

inline constexpr std::string_view kVersion = "1.0.2";

using Args = std::vector<std::string>;

// The whole program below main: dispatch on the first argument.
int run(Event& stop, const Args& args, Reader& in, Writer& out, Writer& err, uint32_t uid);

// One declaration per command, all of one form (only serve waits for the stop event); each
// lives in its cmd_*.cpp.
int cmdServe(Event& stop, const Args& args, Reader& in, Writer& out, Writer& err, uint32_t uid);
int cmdValidateProfile(Event& stop, const Args& args, Reader& in, Writer& out, Writer& err, uint32_t uid);
int cmdPrintConfigTail(Event& stop, const Args& args, Reader& in, Writer& out, Writer& err, uint32_t uid);
int cmdAllow(Event& stop, const Args& args, Reader& in, Writer& out, Writer& err, uint32_t uid);
int cmdSelfCheck(Event& stop, const Args& args, Reader& in, Writer& out, Writer& err, uint32_t uid);
}  // namespace velmora
