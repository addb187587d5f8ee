/* The process-start workload's baseline: a tiny program that makes one
 * block of each kind a host would, from the C library. */
#include <stdlib.h>

int main(void) {
  void* a = malloc(16);
  void* b = malloc(16);
  int failed = a == NULL || b == NULL;
  free(a);
  free(b);
  return failed;
}
