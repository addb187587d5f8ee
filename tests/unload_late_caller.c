/* A library of the host loaded after hmem, and so finished after it at the
 * process's end: its destructor calls back into the host, which calls into
 * hmem, as a library whose malloc is built on hmem would. */
#include <stddef.h>

typedef void (*LateCall)(void);

static LateCall g_late = NULL;

__attribute__((visibility("default"))) void hmTestCallAtTheEnd(LateCall call) {
  g_late = call;
}

__attribute__((destructor)) static void callAtTheEnd(void) {
  if (g_late != NULL) g_late();
}
