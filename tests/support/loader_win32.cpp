/*
 * Ties a loaded DLL to the object's lifetime and turns exported names into callable pointers.
 */
#include <windows.h>

#include <cstring>

#include "support/loader.h"

namespace hmem::testing {

Library::Library(const char* path) : handle_(LoadLibraryA(path)) {
  if (handle_ == nullptr)
    error_ = "LoadLibrary failed with error " + std::to_string(GetLastError());
}

Library::~Library() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

MemFunc Library::find(const char* name) const {
  FARPROC symbol = GetProcAddress(static_cast<HMODULE>(handle_), name);
  MemFunc f = nullptr;
  // Copying the bytes turns FARPROC into MemFunc without a function-pointer cast; an unknown name
  // gives null.
  std::memcpy(&f, &symbol, sizeof f);
  return f;
}

}  // namespace hmem::testing
