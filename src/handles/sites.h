// Code sites as text: the module holding a code address and the address as
// that module's file numbers it, "path+0x1a2b", which `addr2line -e path
// 0x1a2b` turns into a source line. Asks the system's loader: never called
// with the manager lock held.
#ifndef HMEM_HANDLES_SITES_H
#define HMEM_HANDLES_SITES_H

#include <cstddef>

namespace hmem::handles {

// Writes the text of `site` into `out` (`room` bytes; cut short if need
// be): "module+0xoffset", or "0xaddress" when no loaded module holds it.
// False, with `out` empty, for a null site.
bool siteText(const void* site, char* out, std::size_t room) noexcept;

}  // namespace hmem::handles

#endif  // HMEM_HANDLES_SITES_H
