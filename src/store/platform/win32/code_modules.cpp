// Which loaded module holds a code address, from the system's loader. The
// address is given as the module's file numbers it: relative to the image
// base written in the file's own header (where a symbolizer reading the
// file places its code), not to wherever the module was loaded.
#include <windows.h>

#include <cstdint>

#include "store/platform/platform.h"

namespace hmem::platform::native {

CodeAddress codeModule(const void* address, char* path, std::size_t room) noexcept {
  if (room == 0 || path == nullptr) return CodeAddress{false, 0};
  path[0] = '\0';
  if (address == nullptr) return CodeAddress{false, 0};
  // The host's last-error value is not ours to change.
  const DWORD hostError = GetLastError();
  HMODULE module = nullptr;
  CodeAddress found{false, 0};
  if (GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCSTR>(address), &module) != 0 &&
      module != nullptr) {
    const auto* image = reinterpret_cast<const unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
    const auto base = reinterpret_cast<std::uintptr_t>(module);
    const std::uintptr_t imageBase = nt->OptionalHeader.ImageBase;
    found = CodeAddress{true, reinterpret_cast<std::uintptr_t>(address) - base + imageBase};
    const DWORD room32 = room > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(room);
    const DWORD n = GetModuleFileNameA(module, path, room32);
    path[n < room ? n : room - 1] = '\0';
  }
  SetLastError(hostError);
  return found;
}

}  // namespace hmem::platform::native
