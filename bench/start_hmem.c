/* The process-start workload: the same tiny program, linked against the
 * library, making one handle and one pointer block. */
#include <stddef.h>

#include "hmem.h"

int main(void) {
  Handle h = HmNewHandle(16);
  Ptr p = HmNewPtr(16);
  int failed = h == NULL || p == NULL;
  HmDisposePtr(p);
  HmDisposeHandle(h);
  return failed;
}
