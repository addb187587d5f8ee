#include "store/platform_calls.h"

namespace hmem::platform {

constinit LiveCounts g_liveCounts;

}  // namespace hmem::platform
