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

/* ---- Calls ----
 * A call handle is made by dial or answer (already started), run once on a
 * thread of its own with qn_call_run, hung up or abandoned at any time from
 * any thread, and freed once after qn_call_run has returned. Every function
 * but qn_call_free may be used from any thread while the call runs.
 * States: 0 new, 1 started, 2 handshaking, 3 in call, 4 ended, 5 failed. */

typedef struct qn_call qn_call;

#define QN_CALL_TEXT_MAX 928
#define QN_CALL_VIDEO_FRAME_MAX 524288
#define QN_CALL_WIDE_FRAME 320

/* qn_call_dial makes a call toward host:port over UDP as the caller. It
 * copies the identity's key (the identity may be freed afterwards); fp, when
 * not null, is the fingerprint the peer must prove. With identity, host and
 * out present, *out is first set to null. 0 and the handle in *out; -1 for a
 * null identity, host or out; -5 when the network cannot start or the
 * transport cannot be made (unresolvable host, no socket); -2 when the call
 * cannot be allocated. The caller owns the handle. */
qn_status qn_call_dial(const qn_identity* identity, const char* host, uint16_t port,
                       const uint8_t* fp, qn_call** out);

/* qn_call_answer_ex listens on UDP port for a caller's hello, as the callee;
 * answer_timeout_ms is the wait for it (0 or negative: 60000). Results as
 * qn_call_dial: 0, -1 for a null identity or out, -5, -2. */
qn_status qn_call_answer_ex(const qn_identity* identity, uint16_t port, int32_t answer_timeout_ms,
                            qn_call** out);

/* qn_call_answer is qn_call_answer_ex with time-out 0. */
qn_status qn_call_answer(const qn_identity* identity, uint16_t port, qn_call** out);

/* qn_call_run runs the handshake and the media loop on the calling thread
 * until the call ends; null is ignored. */
void qn_call_run(qn_call* call);

/* qn_call_hangup says goodbye and ends the call (during the handshake the
 * call fails instead); null is ignored. */
void qn_call_hangup(qn_call* call);

/* qn_call_abandon makes the call fail at once without a goodbye, for a call
 * whose network has moved; null is ignored. */
void qn_call_abandon(qn_call* call);

/* qn_call_free wipes the key copy and frees everything; null is ignored.
 * The call's thread must have finished, or never started. */
void qn_call_free(qn_call* call);

/* qn_call_get_state returns the state 0..5; 5 for a null handle. */
int32_t qn_call_get_state(const qn_call* call);

/* qn_call_verification_words writes the four verification words (empty
 * before the handshake) by the text rule; -1 for a null handle. */
int32_t qn_call_verification_words(const qn_call* call, char* buffer, int32_t capacity);

/* qn_call_peer_fingerprint copies the proved peer's fingerprint to fp_out
 * (32 bytes). 0; -8 before the handshake has proved the peer; -1 for a null
 * argument. */
qn_status qn_call_peer_fingerprint(const qn_call* call, uint8_t* fp_out);

/* Audio: frames are 20 ms of signed 16-bit mono samples at 16 kHz (320).
 * The flag setters take non-zero as true; null handles are ignored. */
void qn_call_set_wide_audio(qn_call* call, int32_t on);
void qn_call_set_high_allowed(qn_call* call, int32_t on);

/* qn_call_submit_capture_wide copies one captured frame (320 samples, not
 * kept) into the call; a null handle or frame is ignored. */
void qn_call_submit_capture_wide(qn_call* call, const int16_t* frame);

/* qn_call_fill_playback_wide writes the next frame to play into out (320
 * samples) and returns 1, or 320 zero samples and 0 when none is ready; 0
 * and nothing written for a null handle or out. */
int32_t qn_call_fill_playback_wide(qn_call* call, int16_t* out);

/* qn_call_send_mode: 1 while the call sends wideband speech, else 0.
 * qn_call_receive_mode: 1 when the last frame decoded was wideband. Both 0
 * for a null handle. */
int32_t qn_call_send_mode(const qn_call* call);
int32_t qn_call_receive_mode(const qn_call* call);

/* qn_call_send_text queues a NUL-terminated UTF-8 text (1 to 928 bytes; not
 * kept) for acknowledged delivery. *id_out (may be null) is first set to 0.
 * 0 and the text's id (never 0); -1 for a null handle or text, or a text
 * that is empty, too long or not UTF-8; -2 without memory. */
qn_status qn_call_send_text(qn_call* call, const char* text, uint64_t* id_out);

/* qn_call_next_text takes the oldest received text: copies min(length,
 * capacity - 1) bytes and a NUL and returns its length. -1 for a null handle
 * or buffer, a capacity below 928 (the text stays queued), or when none
 * waits. */
int32_t qn_call_next_text(qn_call* call, char* buffer, int32_t capacity);

/* qn_call_text_delivered: 1 once the peer acknowledged id, else 0. */
int32_t qn_call_text_delivered(const qn_call* call, uint64_t id);

/* qn_call_next_failed_text returns the id of a text the call gave up on,
 * each once (the ids of one batch come last first), or 0 when none. */
uint64_t qn_call_next_failed_text(qn_call* call);

/* Counters and status; each 0 for a null handle. qn_call_post_quantum is 1
 * once the post-quantum upgrade is complete. */
int32_t qn_call_packets_sent(const qn_call* call);
int32_t qn_call_packets_received(const qn_call* call);
int32_t qn_call_frames_concealed(const qn_call* call);
int32_t qn_call_post_quantum(const qn_call* call);

/* Video. The setters take non-zero as true and reach the channel at its
 * next pass; null handles are ignored. The getters give 0 for a null
 * handle: the peer's video flags byte, whether the channel is active,
 * whether the peer's video flows, our share request (0 none, 1 asking,
 * 2 asked, 3 accepted, 4 declined) and the peer's (0 none, 1 asked,
 * 2 accepted, 3 declined). */
void qn_call_video_set_capable(qn_call* call, int32_t on);
void qn_call_video_set_allowed(qn_call* call, int32_t on);
void qn_call_video_set_sending(qn_call* call, int32_t on);
int32_t qn_call_video_peer(const qn_call* call);
int32_t qn_call_video_active(const qn_call* call);
int32_t qn_call_video_peer_sending(const qn_call* call);
int32_t qn_call_video_share(const qn_call* call);
int32_t qn_call_video_peer_share(const qn_call* call);

/* qn_call_video_answer_share answers the peer's pending request (non-zero:
 * yes). 0; -8 when none is pending; -2 on an internal failure; -1 for a null
 * handle. */
qn_status qn_call_video_answer_share(qn_call* call, int32_t yes);

/* qn_call_video_next takes the next complete received frame into buffer
 * (owned by the caller) and, when record is not null, fills 16 bytes: frame
 * id, timestamp, keyframe (0 or 1) and aux bits, each a native uint32_t.
 * Returns the frame's length; 0 when there is none, or when it was empty or
 * longer than capacity (it is then dropped); -1 for a null handle or buffer
 * or a capacity below 524288. */
int32_t qn_call_video_next(qn_call* call, uint8_t* buffer, int32_t capacity, uint8_t* record);

/* ---- Local-network discovery ----
 * A discovery handle sends a beacon every 2 seconds on the local network
 * and keeps the table of peers heard. It is used by one thread at a time;
 * no function blocks. The read functions (count, peer_at, peer_data_port)
 * read the snapshot of the table taken by the last qn_discovery_poll. */

typedef struct qn_discovery qn_discovery;

typedef struct qn_discovery_peer {
  uint8_t fingerprint[32];
  /* The address the peer's latest presence beacon came from, as
   * "a.b.c.d:port" ("[v6]:port" for IPv6), cut to 63 bytes, NUL-terminated. */
  char host[64];
  uint16_t port;         /* call port */
  uint64_t last_seen_ms; /* monotonic ms of the latest presence beacon */
} qn_discovery_peer;

/* qn_discovery_start starts beacons for the 32-byte fingerprint fp (copied)
 * on UDP discovery_port, announcing call_port, and stores a new handle in
 * *out, which it first sets to null. 0 on success; -1 for a null fp or out;
 * -5 when networking cannot start or the beacon socket cannot be opened,
 * bound, or given multicast or broadcast; -2 without memory. The caller
 * owns the handle and frees it with qn_discovery_free. */
qn_status qn_discovery_start(const uint8_t* fp, uint16_t call_port, uint16_t discovery_port,
                             qn_discovery** out);

/* qn_discovery_free says goodbye to the peers, closes the socket and frees
 * the handle; null is ignored. */
void qn_discovery_free(qn_discovery* discovery);

/* qn_discovery_poll sends due beacons, reads waiting ones (at most 64),
 * forgets silent peers and takes a new snapshot. Returns the number of
 * beacons applied (0 or more; not whether anything changed); -1 for a null
 * handle; -5 when the snapshot could not be taken. */
int32_t qn_discovery_poll(qn_discovery* discovery);

/* qn_discovery_peer_count returns the number of peers in the snapshot (0
 * before the first poll); -1 for a null handle. */
int32_t qn_discovery_peer_count(const qn_discovery* discovery);

/* qn_discovery_peer_at fills *out (owned by the caller) with snapshot peer
 * index. 0; -1 for a null handle or out, or an index outside 0..count-1. */
qn_status qn_discovery_peer_at(const qn_discovery* discovery, int32_t index,
                               qn_discovery_peer* out);

/* qn_discovery_set_data_port announces a data port (0: none) from the next
 * poll on; a new value makes beacons due at once. 0; -1 for a null handle. */
qn_status qn_discovery_set_data_port(qn_discovery* discovery, uint16_t port);

/* qn_discovery_peer_data_port returns snapshot peer index's data port, 0
 * for none; -1 for a null handle or an index out of range. */
int32_t qn_discovery_peer_data_port(const qn_discovery* discovery, int32_t index);

/* ---- TLS provider ----
 * The engine has no TLS of its own: to reach TURN relays over TLS it borrows
 * streams from a provider that the core installs once at start-up. Texts
 * handed to open are NUL-terminated UTF-8, never null (empty when absent).
 * proxy_kind is 0 for none, 1 for HTTP CONNECT, 2 for SOCKS5. A handle is
 * an opaque non-null pointer owned by the provider until close. */

typedef struct qn_tls_provider {
  /* Handed back unchanged as the first argument of every callback. */
  void* ctx;
  /* Opens a stream to host:port, through the proxy when proxy_kind is not
   * 0; returns a handle, or null on failure. Required. */
  void* (*open)(void* ctx, const char* host, uint16_t port, int32_t timeout_ms, int32_t proxy_kind,
                const char* proxy_host, uint16_t proxy_port, const char* username,
                const char* password);
  /* Writes length bytes; non-zero when every byte was written. Required. */
  int (*send)(void* ctx, void* handle, const uint8_t* bytes, int32_t length);
  /* Fills length bytes: 1 done, 0 nothing arrived in time, -1 failure.
   * Required. */
  int (*recv)(void* ctx, void* handle, uint8_t* buffer, int32_t length, int32_t timeout_ms);
  /* Closes and frees the handle. Optional. */
  void (*close)(void* ctx, void* handle);
} qn_tls_provider;

/* qn_set_tls_provider copies the record (not kept; the caller owns it) and
 * installs it for every later TURN-over-TLS link, replacing the provider
 * installed before; streams already open keep the record they were opened
 * with. Null removes the provider. 0 on success; -1 when open, send or recv
 * is missing (nothing changes); -2 without memory. */
qn_status qn_set_tls_provider(const qn_tls_provider* provider);

/* ---- ICE ----
 * An ICE handle gathers our candidates, takes the peer's credentials and
 * candidate lines, checks candidate pairs until one is selected, and then
 * lends its agent to a call made with qn_call_over_ice. It is used by one
 * thread at a time. Settings can be changed only until a gathering has
 * succeeded (-8 afterwards); a handle gathers successfully once. */

typedef struct qn_ice qn_ice;

/* A candidate callback gets the user value and one candidate line, which is
 * valid during the call only. */
typedef void (*qn_ice_candidate_fn)(void* user, const char* candidate_line);

/* qn_ice_new stores a new handle in *out (first set to null): the built-in
 * STUN servers, not controlling, a gathering budget of 4000 ms, no proxy.
 * 0; -1 for a null out; -5 when networking cannot start; -2 without memory.
 * The caller owns the handle. */
qn_status qn_ice_new(qn_ice** out);

/* qn_ice_free frees the handle; null is ignored. A call made over it keeps
 * the agent until the call is freed. */
void qn_ice_free(qn_ice* ice);

/* qn_ice_set_servers replaces the server list by the built-in one merged
 * with every "stun:", "stuns:", "turn:" or "turns:" URI line of text (not
 * kept). A null or empty text changes nothing. 0; -1 for a null handle or
 * a list that cannot be built; -8 once gathered. */
qn_status qn_ice_set_servers(qn_ice* ice, const char* text);

/* qn_ice_set_servers_ex is qn_ice_set_servers with lines of a URI, a tab,
 * a username, a tab and a credential. */
qn_status qn_ice_set_servers_ex(qn_ice* ice, const char* text);

/* qn_ice_set_turn_credentials sets the TURN username and password (copied)
 * for servers without their own. 0; -1 for a null argument; -8 once
 * gathered; -2 without memory. */
qn_status qn_ice_set_turn_credentials(qn_ice* ice, const char* username, const char* password);

/* qn_ice_set_proxy sets the proxy for TURN over TCP and TLS: kind 1 HTTP
 * CONNECT or 2 SOCKS5 with a non-empty host and a port whose low 16 bits
 * are not 0; username and password may be null (empty). Kind 0 turns the
 * proxy off. Texts are copied. 0; -1 for a null handle, another kind or a
 * missing host or port (nothing changes); -8 once gathered; -2 without
 * memory. */
qn_status qn_ice_set_proxy(qn_ice* ice, int32_t kind, const char* host, uint32_t port,
                           const char* username, const char* password);

/* qn_ice_set_controlling: non-zero makes the agent the controlling one.
 * qn_ice_set_relay_only: non-zero gathers relayed candidates only, hiding
 * this machine's addresses. 0; -1 for a null handle; -8 once gathered. */
qn_status qn_ice_set_controlling(qn_ice* ice, int32_t controlling);
qn_status qn_ice_set_relay_only(qn_ice* ice, int32_t relay_only);

/* qn_ice_set_candidate_callback installs callback (with user, not owned)
 * to be told of each new local candidate during qn_ice_gather, on the
 * gathering thread. A null callback removes it at any time. 0; -1 for a
 * null handle; -8 when installing once gathered. */
qn_status qn_ice_set_candidate_callback(qn_ice* ice, qn_ice_candidate_fn callback, void* user);

/* qn_ice_gather gathers the local candidates within timeout_ms (above 0:
 * the new budget, kept; otherwise the current one). 0; -1 for a null
 * handle; -8 once gathered; -5 when gathering failed (it may be tried
 * again). */
qn_status qn_ice_gather(qn_ice* ice, int32_t timeout_ms);

/* qn_ice_local_ufrag and qn_ice_local_password write our username fragment
 * and password by the text rule (empty before gathering); -1 for a null
 * handle. */
int32_t qn_ice_local_ufrag(const qn_ice* ice, char* buffer, int32_t capacity);
int32_t qn_ice_local_password(const qn_ice* ice, char* buffer, int32_t capacity);

/* qn_ice_candidate_count returns the number of local candidates; -1 for a
 * null handle. */
int32_t qn_ice_candidate_count(const qn_ice* ice);

/* qn_ice_candidate_at writes local candidate index's line by the text rule;
 * -1 for a null handle or an index outside 0..count-1. */
int32_t qn_ice_candidate_at(const qn_ice* ice, int32_t index, char* buffer, int32_t capacity);

/* qn_ice_set_remote_credentials stores the peer's username fragment and
 * password (copied), before or after gathering. 0; -1 for a null argument;
 * -2 without memory. */
qn_status qn_ice_set_remote_credentials(qn_ice* ice, const char* ufrag, const char* password);

/* qn_ice_add_remote_candidate adds one of the peer's candidate lines (not
 * kept). 0, also for an address already known; -1 for a null argument, a
 * line that does not read, an address of no usable family, or past the
 * limit of 32 candidates. Lines added before gathering are forgotten by it. */
qn_status qn_ice_add_remote_candidate(qn_ice* ice, const char* line);

/* qn_ice_check runs connectivity checks for up to timeout_ms: 1 when a pair
 * is selected, 0 when not yet; -1 for a null handle; -8 before a successful
 * gathering; -5 when the checks broke off. */
int32_t qn_ice_check(qn_ice* ice, int32_t timeout_ms);

/* qn_ice_connected: 1 when a pair is selected, else 0 (also for null). */
int32_t qn_ice_connected(const qn_ice* ice);

/* qn_ice_selected writes the selected pair's description by the text rule,
 * "not connected" while none is selected; -1 for a null handle. */
int32_t qn_ice_selected(const qn_ice* ice, char* buffer, int32_t capacity);

/* qn_call_over_ice makes a call over the ICE handle's selected pair, as the
 * caller when controlling is non-zero, else as the callee. The call shares
 * the handle's agent: either may be freed first. fp as in qn_call_dial.
 * With identity, ice and out present, *out is first set to null. 0 and the
 * handle in *out; -1 for a null identity, ice or out; -8 when no pair is
 * selected; -2 when the call cannot be allocated; -5 on an internal
 * failure. The caller owns the call handle. */
qn_status qn_call_over_ice(const qn_identity* identity, qn_ice* ice, int32_t controlling,
                           const uint8_t* fp, qn_call** out);

#ifdef __cplusplus
}
#endif

#endif /* OSTRELID_QN_API_H */
