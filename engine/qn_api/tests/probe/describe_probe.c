/* Written in C: also proves the interface header compiles as C. */
#include <stdio.h>

#include "engine/qn_api/qn_api.h"

int main(void) {
  char buffer[512];
  int32_t n = qn_crypto_describe(buffer, (int32_t)sizeof buffer);
  if (n < 0 || n >= (int32_t)sizeof buffer) return 1;
  fputs(buffer, stdout);
  return 0;
}
