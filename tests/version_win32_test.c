/* The version resource of a hmem.dll, as Explorer and GetFileVersionInfo
 * read it, against the version macros of the hmem.h it was built with: the
 * fixed file and product versions and the FileVersion and ProductVersion
 * strings must all be HMEM_VERSION_MAJOR.MINOR.PATCH.
 *   version_test <path of hmem.dll>   (a Windows path; under Wine, Z:/...) */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "hmem.h"

static int failures = 0;

static void expect(int ok, const char* what, const char* got, const char* want) {
  if (!ok) {
    (void)fprintf(stderr, "%s: got %s, want %s\n", what, got, want);
    ++failures;
  }
}

static void expectString(void* info, const char* name) {
  char query[128];
  char* value = NULL;
  UINT length = 0;
  (void)snprintf(query, sizeof query, "\\StringFileInfo\\040904B0\\%s", name);
  if (!VerQueryValueA(info, query, (void**)&value, &length) || value == NULL) {
    expect(0, name, "(none)", HMEM_VERSION_STRING);
    return;
  }
  expect(strcmp(value, HMEM_VERSION_STRING) == 0, name, value, HMEM_VERSION_STRING);
}

static void expectFixed(DWORD ms, DWORD ls, const char* name) {
  char got[64];
  (void)snprintf(got, sizeof got, "%lu.%lu.%lu.%lu", (unsigned long)HIWORD(ms),
                 (unsigned long)LOWORD(ms), (unsigned long)HIWORD(ls), (unsigned long)LOWORD(ls));
  expect(HIWORD(ms) == HMEM_VERSION_MAJOR && LOWORD(ms) == HMEM_VERSION_MINOR &&
             HIWORD(ls) == HMEM_VERSION_PATCH && LOWORD(ls) == 0,
         name, got, HMEM_VERSION_STRING ".0");
}

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)fprintf(stderr, "usage: version_test <hmem.dll>\n");
    return 2;
  }
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(argv[1], &ignored);
  static char info[65536];
  if (size == 0 || size > sizeof info || !GetFileVersionInfoA(argv[1], 0, size, info)) {
    (void)fprintf(stderr, "%s: no version resource (error %lu)\n", argv[1],
                  (unsigned long)GetLastError());
    return 1;
  }
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT length = 0;
  if (!VerQueryValueA(info, "\\", (void**)&fixed, &length) || length < sizeof *fixed ||
      fixed->dwSignature != VS_FFI_SIGNATURE) {
    (void)fprintf(stderr, "%s: no fixed file information\n", argv[1]);
    return 1;
  }
  expectFixed(fixed->dwFileVersionMS, fixed->dwFileVersionLS, "file version");
  expectFixed(fixed->dwProductVersionMS, fixed->dwProductVersionLS, "product version");
  expect(fixed->dwFileType == VFT_DLL, "file type", "another", "VFT_DLL");
  expectString(info, "FileVersion");
  expectString(info, "ProductVersion");
  if (failures != 0) return 1;
  (void)printf("%s: version %s in its resource, as in hmem.h\n", argv[1], HMEM_VERSION_STRING);
  return 0;
}
