/* Loading the library at run time, as a host does: one interface, one
 * implementation per platform (the build picks it). */
#ifndef HMEM_EXAMPLES_LOADER_H
#define HMEM_EXAMPLES_LOADER_H

#include "hmem.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HmLibrary HmLibrary;

/* Opens the library at `path`; NULL on failure, with a reason in *why. */
HmLibrary* hmLoad(const char* path, const char** why);
/* The export of that name, or NULL. */
MemFunc hmFind(HmLibrary* library, const char* name);
void hmUnload(HmLibrary* library);
/* The file name the build gives the library on this platform. */
const char* hmDefaultLibraryName(void);

#ifdef __cplusplus
}
#endif

#endif
