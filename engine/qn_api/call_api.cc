// The call functions of the C interface: making, running and ending calls,
// their audio, texts, counters and video.
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "engine/call/handshake.h"
#include "engine/call/voice_call.h"
#include "engine/net/socket.h"
#include "engine/net/transport.h"
#include "engine/qn_api/ice_handle.h"
#include "engine/qn_api/identity_handle.h"
#include "engine/qn_api/qn_api.h"
#include "engine/qn_api/text_output.h"

// The handle keeps its own copy of the identity's key, and start is given that copy, so the call's
// key does not belong to the identity handle.
struct qn_call {
  qn::call::VoiceCall call;
  qn::crypto::RsaPrivateKey key;
  std::mutex failed_lock;
  // Ids already taken from the call but not yet handed out by qn_call_next_failed_text;
  // failed_lock guards them.
  std::vector<std::uint64_t> failed;

  ~qn_call() { key.wipe(); }
};

namespace {

using qn::call::VoiceCall;

// Builds and starts a call over transport. The handle is published only
// when everything succeeded.
qn_status make_call(const qn_identity* identity, std::unique_ptr<qn::net::Transport> transport,
                    qn::crypto::Role role, const VoiceCall::Config& config, qn_call** out) {
  // The nothrow form gives a failed allocation its own status; anything thrown by start below is
  // reported as a network error instead.
  qn_call* handle = new (std::nothrow) qn_call;
  if (handle == nullptr) return QN_ERR_OUT_OF_MEMORY;
  try {
    handle->key = identity->key;
    handle->call.start(std::move(transport), role, handle->key, config);
  } catch (...) {
    // Deleting the handle also wipes the key copy. The caller's *out still holds the null stored
    // before this function ran.
    delete handle;
    return QN_ERR_NETWORK;
  }
  *out = handle;
  return QN_OK;
}

// The error text stays here because the C functions report only a status; a null result is the
// sign of failure.
std::unique_ptr<qn::net::Transport> udp_transport(const std::string& host, std::uint16_t port,
                                                  bool listen) {
  std::string error;
  qn::net::AcceptFilter accept;
  // Only a listener needs the filter, since a dialled link knows its peer's address beforehand. A
  // first datagram that is_caller_hello refuses does not lock the link to its sender.
  if (listen) accept = qn::call::is_caller_hello;
  return qn::net::make_udp_transport(host, port, listen, error, std::move(accept));
}

// expecting: the default config, checking the peer when fp is given.
VoiceCall::Config expecting(const uint8_t* fp) {
  VoiceCall::Config config;
  if (fp != nullptr) {
    config.check_peer = true;
    // Reads as many bytes as expected_fingerprint holds, so fp must point to at least that many.
    std::memcpy(config.expected_fingerprint.data(), fp, config.expected_fingerprint.size());
  }
  return config;
}

std::int32_t flag(bool b) { return b ? 1 : 0; }

}  // namespace

extern "C" {

// Takes the caller role. The steps run in order: network, transport, config, call; a failure in
// any of them leaves *out null. A null fp means the config does not ask for a check of the peer,
// and qn_call_peer_fingerprint is then the way to learn who answered.
qn_status qn_call_dial(const qn_identity* identity, const char* host, uint16_t port,
                       const uint8_t* fp, qn_call** out) {
  if (identity == nullptr || host == nullptr || out == nullptr) return QN_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  try {
    if (!qn::net::ensure_network()) return QN_ERR_NETWORK;
    auto transport = udp_transport(host, port, false);
    if (!transport) return QN_ERR_NETWORK;
    const VoiceCall::Config config = expecting(fp);
    return make_call(identity, std::move(transport), qn::crypto::Role::kCaller, config, out);
  } catch (...) {
    return QN_ERR_NETWORK;
  }
}

// Takes the callee role on a listening transport, so the host is empty and there is no expected
// fingerprint: the config keeps its default for checking the peer.
qn_status qn_call_answer_ex(const qn_identity* identity, uint16_t port, int32_t answer_timeout_ms,
                            qn_call** out) {
  if (identity == nullptr || out == nullptr) return QN_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  try {
    if (!qn::net::ensure_network()) return QN_ERR_NETWORK;
    auto transport = udp_transport(std::string(), port, true);
    if (!transport) return QN_ERR_NETWORK;
    VoiceCall::Config config;
    // Negative values become 0, so -5 acts the same as the 0 that qn_call_answer passes.
    config.answer_timeout_ms = answer_timeout_ms < 0 ? 0 : answer_timeout_ms;
    return make_call(identity, std::move(transport), qn::crypto::Role::kCallee, config, out);
  } catch (...) {
    return QN_ERR_NETWORK;
  }
}

qn_status qn_call_over_ice(const qn_identity* identity, qn_ice* ice, int32_t controlling,
                           const uint8_t* fp, qn_call** out) {
  if (identity == nullptr || ice == nullptr || !ice->agent || out == nullptr) {
    return QN_ERR_INVALID_ARGUMENT;
  }
  *out = nullptr;
  try {
    // The agent must already be connected, so gathering and checks come before this call;
    // otherwise the result is a state error, not a network one.
    if (!ice->agent->connected()) return QN_ERR_STATE;
    auto transport = qn::ice::make_ice_transport(ice->agent);
    if (!transport) return QN_ERR_STATE;
    const VoiceCall::Config config = expecting(fp);
    // The ICE role also picks the handshake role. Two sides that pass 1 and 0 become caller and
    // callee, which gives the handshake one of each.
    const auto role = controlling != 0 ? qn::crypto::Role::kCaller : qn::crypto::Role::kCallee;
    return make_call(identity, std::move(transport), role, config, out);
  } catch (...) {
    return QN_ERR_NETWORK;
  }
}

qn_status qn_call_answer(const qn_identity* identity, uint16_t port, qn_call** out) {
  return qn_call_answer_ex(identity, port, 0, out);
}

void qn_call_run(qn_call* call) {
  if (call != nullptr) call->call.run();
}

void qn_call_hangup(qn_call* call) {
  if (call != nullptr) call->call.hangup();
}

void qn_call_abandon(qn_call* call) {
  if (call != nullptr) call->call.abandon();
}

void qn_call_free(qn_call* call) { delete call; }

// State 5 also stands for a null handle and for any value outside 0 to 5, so both 6 and -1 read as
// 5.
int32_t qn_call_get_state(const qn_call* call) {
  if (call == nullptr) return 5;
  // Read once into a local, so the value that passes the range check is the value returned.
  std::int32_t s = call->call.state_value();
  return s >= 0 && s <= 5 ? s : 5;
}

// Any internal failure reads as -1 here, running out of memory included.
int32_t qn_call_verification_words(const qn_call* call, char* buffer, int32_t capacity) {
  if (call == nullptr) return QN_ERR_INVALID_ARGUMENT;
  try {
    return qn::api::write_text(call->call.verification_words(), buffer, capacity);
  } catch (...) {
    return QN_ERR_INVALID_ARGUMENT;
  }
}

// An internal failure reads as "not proved yet".
qn_status qn_call_peer_fingerprint(const qn_call* call, uint8_t* fp_out) {
  if (call == nullptr || fp_out == nullptr) return QN_ERR_INVALID_ARGUMENT;
  try {
    return call->call.peer_fingerprint(fp_out) ? QN_OK : QN_ERR_STATE;
  } catch (...) {
    return QN_ERR_STATE;
  }
}

void qn_call_set_wide_audio(qn_call* call, int32_t on) {
  if (call != nullptr) call->call.set_wide_audio(on != 0);
}

void qn_call_set_high_allowed(qn_call* call, int32_t on) {
  if (call != nullptr) call->call.set_high_allowed(on != 0);
}

// No length crosses the interface, so frame must hold a whole wide frame; a null frame is ignored.
void qn_call_submit_capture_wide(qn_call* call, const int16_t* frame) {
  if (call != nullptr && frame != nullptr) call->call.submit_capture_wide(frame);
}

int32_t qn_call_fill_playback_wide(qn_call* call, int16_t* out) {
  if (call == nullptr || out == nullptr) return 0;
  return flag(call->call.fill_playback_wide(out));
}

int32_t qn_call_send_mode(const qn_call* call) {
  // Only mode 1 reads as 1; every other mode, like a null handle, reads as 0.
  return call != nullptr ? flag(call->call.send_mode() == 1) : 0;
}

int32_t qn_call_receive_mode(const qn_call* call) {
  return call != nullptr ? flag(call->call.receive_mode() == 1) : 0;
}

qn_status qn_call_send_text(qn_call* call, const char* text, uint64_t* id_out) {
  // Cleared before the checks, so every failure leaves the id at 0. That value cannot be mistaken
  // for a real id, because send_text returns 0 for a text it did not take.
  if (id_out != nullptr) *id_out = 0;
  if (call == nullptr || text == nullptr) return QN_ERR_INVALID_ARGUMENT;
  try {
    std::uint64_t id = call->call.send_text(std::string_view(text, std::strlen(text)));
    if (id == 0) return QN_ERR_INVALID_ARGUMENT;
    if (id_out != nullptr) *id_out = id;
    return QN_OK;
  } catch (const std::bad_alloc&) {
    return QN_ERR_OUT_OF_MEMORY;
  } catch (...) {
    return QN_ERR_INVALID_ARGUMENT;
  }
}

int32_t qn_call_next_text(qn_call* call, char* buffer, int32_t capacity) {
  // The capacity is checked before next_text runs, so a buffer that is too small is refused
  // without taking a message.
  if (call == nullptr || buffer == nullptr || capacity < QN_CALL_TEXT_MAX) {
    return QN_ERR_INVALID_ARGUMENT;
  }
  return qn::api::guarded([&]() -> std::int32_t {
    qn::call::TextMessage message;
    // Having no text to give shares its code with bad arguments, so a polling caller gets a
    // negative result when there is nothing to read.
    if (!call->call.next_text(&message)) return QN_ERR_INVALID_ARGUMENT;
    return qn::api::write_text(message.text, buffer, capacity);
  });
}

int32_t qn_call_text_delivered(const qn_call* call, uint64_t id) {
  if (call == nullptr) return 0;
  try {
    return flag(call->call.text_delivered(id));
  } catch (...) {
    return 0;
  }
}

// Hands out one id for each call, and 0 when there is none or when something failed inside. If the
// call gives the batch 7, 9, the results are 9, then 7, and the third call asks for a new batch.
uint64_t qn_call_next_failed_text(qn_call* call) {
  if (call == nullptr) return 0;
  try {
    // Held over the refill and the pop together, so two threads cannot get the same id or replace
    // a batch that still has ids in it.
    std::lock_guard<std::mutex> lock(call->failed_lock);
    if (call->failed.empty()) call->failed = call->call.take_failed_text();
    if (call->failed.empty()) return 0;
    std::uint64_t id = call->failed.back();
    call->failed.pop_back();
    return id;
  } catch (...) {
    return 0;
  }
}

int32_t qn_call_packets_sent(const qn_call* call) {
  return call != nullptr ? static_cast<int32_t>(call->call.counters().packets_sent) : 0;
}

int32_t qn_call_packets_received(const qn_call* call) {
  return call != nullptr ? static_cast<int32_t>(call->call.counters().packets_received) : 0;
}

int32_t qn_call_frames_concealed(const qn_call* call) {
  return call != nullptr ? static_cast<int32_t>(call->call.counters().frames_concealed) : 0;
}

int32_t qn_call_post_quantum(const qn_call* call) {
  return call != nullptr ? flag(call->call.post_quantum()) : 0;
}

void qn_call_video_set_capable(qn_call* call, int32_t on) {
  if (call != nullptr) call->call.set_video_capable(on != 0);
}

void qn_call_video_set_allowed(qn_call* call, int32_t on) {
  if (call != nullptr) call->call.set_video_allowed(on != 0);
}

void qn_call_video_set_sending(qn_call* call, int32_t on) {
  if (call != nullptr) call->call.set_video_sending(on != 0);
}

int32_t qn_call_video_peer(const qn_call* call) {
  return call != nullptr ? call->call.video_peer() : 0;
}

int32_t qn_call_video_active(const qn_call* call) {
  return call != nullptr ? flag(call->call.video_active()) : 0;
}

int32_t qn_call_video_peer_sending(const qn_call* call) {
  return call != nullptr ? flag(call->call.video_peer_sending()) : 0;
}

int32_t qn_call_video_share(const qn_call* call) {
  return call != nullptr ? call->call.video_share() : 0;
}

int32_t qn_call_video_peer_share(const qn_call* call) {
  return call != nullptr ? call->call.video_peer_share() : 0;
}

qn_status qn_call_video_answer_share(qn_call* call, int32_t yes) {
  if (call == nullptr) return QN_ERR_INVALID_ARGUMENT;
  // A refused answer is a state error; an exception of any kind is reported as running out of
  // memory.
  try {
    return call->call.answer_video_share(yes != 0) ? QN_OK : QN_ERR_STATE;
  } catch (...) {
    return QN_ERR_OUT_OF_MEMORY;
  }
}

int32_t qn_call_video_next(qn_call* call, uint8_t* buffer, int32_t capacity, uint8_t* record) {
  // The buffer must have room for the largest frame before one is taken, whatever the size of the
  // next frame.
  if (call == nullptr || buffer == nullptr || capacity < QN_CALL_VIDEO_FRAME_MAX) {
    return QN_ERR_INVALID_ARGUMENT;
  }
  try {
    std::vector<std::uint8_t> frame;
    qn::call::video::FrameInfo info;
    if (!call->call.next_video_frame(&frame, &info)) return 0;
    // Guards the copy below against a frame larger than the buffer; such a frame, or an empty one,
    // reads as 0, the same as no frame.
    if (frame.empty() || frame.size() > static_cast<std::size_t>(capacity)) return 0;
    std::memcpy(buffer, frame.data(), frame.size());
    if (record != nullptr) {
      // The record is 16 bytes in the machine's own byte order: frame_id at offset 0, timestamp at
      // 4, the keyframe flag at 8 and aux_bits at 12. Copying with memcpy means record needs no
      // alignment.
      const std::uint32_t fields[4] = {info.frame_id, info.timestamp, info.keyframe ? 1u : 0u,
                                       info.aux_bits};
      std::memcpy(record, fields, sizeof fields);
    }
    return static_cast<int32_t>(frame.size());
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
