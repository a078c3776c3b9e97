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

/* ---- Identities, sealing, fingerprints and contacts ----
 * Handles are used by one thread at a time; functions without a handle may
 * run on any thread. A fingerprint (fp) is a pointer to exactly 32 bytes. */

#define QN_IDENTITY_MAX_BYTES 4096

typedef struct qn_identity qn_identity;
typedef struct qn_contacts qn_contacts;

/* qn_identity_generate makes a fresh RSA key of bits (even, 1024 or more;
 * e = 65537) and stores a new handle in *out. 0 on success; -1 for a null
 * out or bad bits, -2 without memory, -4 when generation fails. */
qn_status qn_identity_generate(int32_t bits, qn_identity** out);

/* qn_identity_from_bytes loads identity bytes (1 to 4096; not kept, the
 * caller owns them). 0 on success; -1 for null arguments, a bad length or
 * bytes that are not a valid identity; -2 without memory; -4 internal. */
qn_status qn_identity_from_bytes(const uint8_t* bytes, size_t len, qn_identity** out);

/* qn_identity_free wipes the key and frees the handle; null is ignored. */
void qn_identity_free(qn_identity* identity);

/* qn_identity_export writes the identity bytes into buffer and returns their
 * length; -1 for null arguments or a capacity below the length (nothing is
 * written then). The caller should wipe the bytes when done. */
int32_t qn_identity_export(const qn_identity* identity, uint8_t* buffer, int32_t capacity);

/* qn_identity_fingerprint copies the identity's fingerprint to fp_out. */
qn_status qn_identity_fingerprint(const qn_identity* identity, uint8_t* fp_out);

/* qn_identity_public_key: text rule; the base64 DER SubjectPublicKeyInfo. */
int32_t qn_identity_public_key(const qn_identity* identity, char* buffer, int32_t capacity);

/* qn_identity_sign: text rule; base64 RSA PKCS#1 v1.5 signature over the
 * SHA-256 of text's bytes. -1 for null arguments or a failed signature. */
int32_t qn_identity_sign(const qn_identity* identity, const char* text, char* buffer,
                         int32_t capacity);

/* qn_identity_dh_public writes the 32-byte X25519 public key to out. */
qn_status qn_identity_dh_public(const qn_identity* identity, uint8_t* out);

/* qn_identity_pq_public: text rule; base64 of the 1184-byte ML-KEM-768 key. */
int32_t qn_identity_pq_public(const qn_identity* identity, char* buffer, int32_t capacity);

/* qn_pair_mac: text rule; base64 HMAC-SHA256 under the pair key with the
 * peer's 32-byte X25519 public key, over message's bytes. */
int32_t qn_pair_mac(const qn_identity* identity, const uint8_t* peer_dh_public, const char* message,
                    char* buffer, int32_t capacity);

/* qn_seal / qn_seal_hybrid: text rule; a version 1 or 2 sealed message in
 * base64 for the recipient's public key text (and ML-KEM-768 key text). */
int32_t qn_seal(const char* recipient_public_key, const char* text, char* buffer, int32_t capacity);
int32_t qn_seal_hybrid(const char* recipient_public_key, const char* recipient_pq_public,
                       const char* text, char* buffer, int32_t capacity);

/* qn_open_sealed: text rule; the plaintext bytes of a sealed message for this
 * identity (an empty plaintext gives 0). -1 when it does not open. */
int32_t qn_open_sealed(const qn_identity* identity, const char* sealed, char* buffer,
                       int32_t capacity);

/* qn_public_key_verify: 0 when signature is valid for message's bytes under
 * the public key text; -1 null argument; -4 unreadable key or signature
 * text; -6 readable but not verifying. */
qn_status qn_public_key_verify(const char* public_key, const char* message, const char* signature);

/* qn_public_key_fingerprint writes the fingerprint of a public key text. */
qn_status qn_public_key_fingerprint(const char* public_key, uint8_t* fp_out);

/* Text forms of a fingerprint (text rule): the "qn://" link, the display
 * code and the four words. */
int32_t qn_fingerprint_uri(const uint8_t* fp, char* buffer, int32_t capacity);
int32_t qn_fingerprint_display(const uint8_t* fp, char* buffer, int32_t capacity);
int32_t qn_fingerprint_words(const uint8_t* fp, char* buffer, int32_t capacity);

/* qn_fingerprint_parse reads a link or code leniently into fp_out. */
qn_status qn_fingerprint_parse(const char* text, uint8_t* fp_out);

/* qn_contacts_open loads the contacts file at path (missing: empty) into a
 * new handle. -1 null argument, -2 no memory, -3 unreadable file. */
qn_status qn_contacts_open(const char* path, qn_contacts** out);

/* qn_contacts_free frees the store without saving; null is ignored. */
void qn_contacts_free(qn_contacts* contacts);

/* Each change saves the whole file; -3 when it could not be written (the
 * change stays in memory). name may be null (empty); verified non-zero
 * means true. remove and mark_verified give -1 for an unknown contact. */
qn_status qn_contacts_add(qn_contacts* contacts, const uint8_t* fp, const char* name,
                          int32_t verified);
qn_status qn_contacts_remove(qn_contacts* contacts, const uint8_t* fp);
qn_status qn_contacts_mark_verified(qn_contacts* contacts, const uint8_t* fp);

/* qn_contacts_count returns the number of contacts, -1 for a null handle. */
int32_t qn_contacts_count(const qn_contacts* contacts);

/* qn_contacts_at reads contact index: fp_out always, the name cut to
 * name_capacity - 1 bytes plus a NUL when name_buffer is non-null (a cut is
 * not signalled), and each stamp and the flag when its pointer is non-null. */
qn_status qn_contacts_at(const qn_contacts* contacts, int32_t index, uint8_t* fp_out,
                         char* name_buffer, int32_t name_capacity, uint64_t* paired_at_ms,
                         uint64_t* last_call_ms, int32_t* verified);

#ifdef __cplusplus
}
#endif

#endif /* OSTRELID_QN_API_H */
