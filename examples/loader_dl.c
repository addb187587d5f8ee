/* Run-time loading on platforms with dlopen. */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <string.h>

#include "loader.h"

HmLibrary* hmLoad(const char* path, const char** why) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  /* glibc keeps the dlerror text per thread. */
  if (handle == NULL) *why = dlerror(); /* NOLINT(concurrency-mt-unsafe) */
  return (HmLibrary*)handle;
}

MemFunc hmFind(HmLibrary* library, const char* name) {
  /* dlsym returns an object pointer; copying its bits is the portable way
   * to turn it into a function pointer. */
  void* symbol = dlsym((void*)library, name);
  MemFunc f = NULL;
  memcpy(&f, &symbol, sizeof f);
  return f;
}

void hmUnload(HmLibrary* library) {
  dlclose((void*)library);
}

const char* hmDefaultLibraryName(void) {
  return "libhmem.so";
}
