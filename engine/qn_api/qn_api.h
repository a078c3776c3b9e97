/* The engine's C interface. Every fallible function returns a qn_status:
 * 0 on success, a negative code on failure. Text producers return the text's
 * length instead of 0 and follow one rule: they copy at most capacity - 1
 * bytes plus a NUL into the buffer and return the whole length, so a result
 * at or above the capacity means the copy was cut. A null buffer or a
 * capacity of 0 or less makes the call a pure length query. */
#ifndef OSTRELID_QN_API_H
#define OSTRELID_QN_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t qn_status;

#define QN_OK 0
#define QN_ERR_INVALID_ARGUMENT (-1)
#define QN_ERR_OUT_OF_MEMORY (-2)
#define QN_ERR_FILE (-3)
#define QN_ERR_KEY (-4)
#define QN_ERR_NETWORK (-5)
#define QN_ERR_PEER_IDENTITY (-6)
#define QN_ERR_TIMED_OUT (-7)
#define QN_ERR_STATE (-8)

/* qn_api_version returns the interface version, 10. */
int32_t qn_api_version(void);

/* qn_status_text returns the static, NUL-terminated text of a status code;
 * never null. Unlisted codes, positive ones included, give "unknown error".
 * The caller does not free it. */
const char* qn_status_text(qn_status code);

/* qn_crypto_describe writes the one-line description of the crypto in use
 * and its usage counters into buffer (owned by the caller) by the text rule.
 * Returns the text's length, or -1 when memory ran out. */
int32_t qn_crypto_describe(char* buffer, int32_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* OSTRELID_QN_API_H */
