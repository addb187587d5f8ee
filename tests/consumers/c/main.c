/* A handle round trip: make, fill, grow, check, dispose. */
#include <stdio.h>
#include <string.h>

#include <hmem.h>

int main(void) {
  Handle h = HmNewHandle(16);
  if (h == NULL) return 1;
  memcpy(*h, "round trip", 11);
  if (HmSetHandleSize(h, 20000) != 0 || strcmp(*h, "round trip") != 0) return 1;
  if (HmGetHandleSize(h) != 20000) return 1;
  h = NilHandle(h);
  puts("c consumer: handle round trip ok");
  return 0;
}
