// The tool commands validate-profile, print-config-tail and allow.

#include "commands.h"
#include "flags.h"

namespace velmora {

}  // namespace velmora
