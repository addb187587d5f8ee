// What the platform wrappers share on every platform.
#include "store/platform.h"

namespace hmem::platform {

LiveCounts& liveCounts() noexcept {
  static LiveCounts counts;
  return counts;
}

}  // namespace hmem::platform
