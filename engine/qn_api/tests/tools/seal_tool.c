/* Seals a text with the engine, for the fixture generator's cross-check:
 *   seal_tool 1 PUBLIC_KEY_B64 TEXT
 *   seal_tool 2 PUBLIC_KEY_B64 PQ_PUBLIC_B64 TEXT
 * prints the sealed message text. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/qn_api/qn_api.h"

int main(int argc, char** argv) {
  int32_t n;
  char* out;
  if (argc == 4 && strcmp(argv[1], "1") == 0) {
    n = qn_seal(argv[2], argv[3], NULL, 0);
  } else if (argc == 5 && strcmp(argv[1], "2") == 0) {
    n = qn_seal_hybrid(argv[2], argv[3], argv[4], NULL, 0);
  } else {
    fputs("usage: seal_tool 1 KEY TEXT | seal_tool 2 KEY PQKEY TEXT\n", stderr);
    return 2;
  }
  if (n < 0) {
    fprintf(stderr, "seal failed: %s\n", qn_status_text(n));
    return 1;
  }
  out = malloc((size_t)n + 1);
  if (out == NULL) return 1;
  n = argc == 4 ? qn_seal(argv[2], argv[3], out, n + 1)
                : qn_seal_hybrid(argv[2], argv[3], argv[4], out, n + 1);
  if (n < 0) return 1;
  puts(out);
  free(out);
  return 0;
}
