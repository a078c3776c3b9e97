/* The interface header must compile as plain C. */
#include "engine/qn_api/qn_api.h"

int qn_c_header_check(void) {
  const char* ok = qn_status_text(QN_OK);
  return qn_api_version() == 10 && ok[0] == 'o' ? 1 : 0;
}
