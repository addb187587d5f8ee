/*
 * Keeps a shared library open for the object's lifetime and finds its functions by name.
 */
#include <dlfcn.h>

#include <cstring>

#include "support/loader.h"

namespace hmem::testing {

Library::Library(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) error_ = dlerror();
}

Library::~Library() {
  if (handle_ != nullptr) dlclose(handle_);
}

MemFunc Library::find(const char* name) const {
  void* symbol = dlsym(handle_, name);
  MemFunc f = nullptr;
  // Copies the bytes because dlsym returns an object pointer.
  std::memcpy(&f, &symbol, sizeof f);
  return f;
}

}  // namespace hmem::testing
