/* Run-time loading on Windows, as a host loads a DLL. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "loader.h"

HmLibrary* hmLoad(const char* path, const char** why) {
  /* Static storage lets *why stay readable after the return. A later failure overwrites the same
     text, so a caller that wants to keep a reason must copy it. */
  static char reason[64];
  HMODULE module = LoadLibraryA(path);
  if (module == NULL) {
    (void)snprintf(reason, sizeof reason, "LoadLibrary failed with error %lu",
                   (unsigned long)GetLastError());
    *why = reason;
  }
  return (HmLibrary*)module;
}

MemFunc hmFind(HmLibrary* library, const char* name) {
  FARPROC symbol = GetProcAddress((HMODULE)library, name);
  MemFunc f = NULL;
  /* Only the pointer's bits are copied, so a name that was not found gives a null MemFunc. */
  memcpy(&f, &symbol, sizeof f);
  return f;
}

void hmUnload(HmLibrary* library) {
  FreeLibrary((HMODULE)library);
}

const char* hmDefaultLibraryName(void) {
  return "hmem.dll";
}
