// Which loaded module holds a code address, from the system's loader. The
// address is given as the module's file numbers it: its offset from the
// load address for a library or a position-independent program, the
// address itself for a program linked at a fixed address; the loader's
// link map holds that difference (l_addr) for either. The program itself
// has no name in the link map; its file is the one /proc/self/exe names.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "store/platform/platform.h"

namespace hmem::platform::native {

namespace {

void copyName(const char* name, char* path, std::size_t room) noexcept {
  const std::size_t length = std::strlen(name);
  const std::size_t n = length < room ? length : room - 1;
  std::memcpy(path, name, n);
  path[n] = '\0';
}

}  // namespace

CodeAddress codeModule(const void* address, char* path, std::size_t room) noexcept {
  if (room == 0 || path == nullptr) return CodeAddress{false, 0};
  path[0] = '\0';
  if (address == nullptr) return CodeAddress{false, 0};
  const int savedErrno = errno;  // the host's errno is not ours to change
  Dl_info info{};
  link_map* map = nullptr;
  CodeAddress found{false, 0};
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 &&
      map != nullptr) {
    found = CodeAddress{true, reinterpret_cast<std::uintptr_t>(address) - map->l_addr};
    if (map->l_name != nullptr && map->l_name[0] != '\0') {
      copyName(map->l_name, path, room);
    } else {
      const ssize_t n = readlink("/proc/self/exe", path, room - 1);
      if (n > 0) {
        path[n] = '\0';
      } else if (info.dli_fname != nullptr) {
        copyName(info.dli_fname, path, room);
      }
    }
  }
  errno = savedErrno;
  return found;
}

}  // namespace hmem::platform::native
