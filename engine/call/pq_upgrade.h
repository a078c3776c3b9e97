// The post-quantum upgrade of a running call: the caller offers an ML-KEM-768
// public key inside the sealed call, the callee answers with a ciphertext, and
// both mix the shared secret into the packet keys of both directions (and of
// the video child session when it is ready), switching each direction at a
// moment that leaves no packet in flight unreadable. Reads no clock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/crypto/session.h"
#include "engine/crypto/vetted.h"

namespace qn::call {

class PqUpgrade {
 public:
  enum class State : std::uint8_t {
    Off = 0,            // disabled, or the caller could not make its key
    Offering = 1,       // caller: sending offers, waiting for the answer
    GaveUp = 2,         // caller: eight offers went unanswered
    AwaitingOffer = 3,  // callee: waiting for the first offer
    Answered = 4,       // callee: receive direction switched, send waits
    Rekeyed = 5,        // caller: both switched, waiting for the callee's new key
    Complete = 6,       // both switched and the peer's new key seen
  };

  static constexpr int kMaxOffers = 8;
  static constexpr std::uint64_t kOfferIntervalMs = 1000;
  static constexpr std::uint64_t kConfirmEveryMs = 500;
  static constexpr std::size_t kOfferSize = crypto::kMlkemPublicSize;
  static constexpr std::size_t kAnswerSize = crypto::kMlkemCiphertextSize;

  PqUpgrade() = default;
  ~PqUpgrade() { wipe(); }
  PqUpgrade(const PqUpgrade&) = delete;
  PqUpgrade& operator=(const PqUpgrade&) = delete;

  // begin starts the upgrade of a call; a caller makes its key pair here.
  void begin(crypto::Role role, bool enabled, std::uint64_t now);
  // next_offer writes the offer body and returns 1184 when one is due, else 0.
  std::size_t next_offer(std::uint64_t now, std::uint8_t* buffer, std::size_t capacity);
  // on_offer (callee) writes the answer body and returns 1088, or 0 when
  // there is nothing to answer. video may be null.
  std::size_t on_offer(const std::uint8_t* body, std::size_t length, crypto::Session& session,
                       crypto::Session* video, std::uint8_t* buffer, std::size_t capacity);
  // on_answer (caller) switches both directions on a good answer.
  void on_answer(const std::uint8_t* body, std::size_t length, crypto::Session& session,
                 crypto::Session* video);
  // after_open runs after every packet that opened on the call session.
  void after_open(crypto::Session& session, crypto::Session* video);
  // on_confirmation: an empty quality report (the peer's confirmation)
  // arrived; a completed callee answers it, at most every 500 ms.
  void on_confirmation(std::uint64_t now);
  // confirmation_due: whether to send an empty quality report now, the
  // upgrade's confirmation. One is owed at once when the callee completes
  // and in answer to the caller's; a caller that has switched repeats its
  // own every 500 ms, on ticks only (tick true). Taking one schedules the
  // next.
  bool confirmation_due(std::uint64_t now, bool tick);
  // wipe zeroes the key seed and the shared secret.
  void wipe();

  State state() const { return state_; }
  int offers_sent() const { return offers_sent_; }
  bool has_seed() const { return has_seed_; }

 private:
  bool is_caller() const { return role_ == crypto::Role::kCaller; }
  void compute_context();

  crypto::Role role_ = crypto::Role::kCaller;
  State state_ = State::Off;
  int offers_sent_ = 0;
  std::uint64_t next_offer_at_ = 0;
  std::uint64_t next_confirm_at_ = 0;
  bool confirmation_owed_ = false;
  bool has_seed_ = false;
  std::uint8_t seed_[crypto::kMlkemSeedSize] = {};
  std::uint8_t public_key_[crypto::kMlkemPublicSize] = {};
  std::uint8_t ciphertext_[crypto::kMlkemCiphertextSize] = {};
  std::uint8_t secret_[crypto::kMlkemSecretSize] = {};
  std::uint8_t context_[crypto::kSha256Size] = {};
};

// state_name gives a printable name of a state ("Offering").
const char* state_name(PqUpgrade::State s);

}  // namespace qn::call
