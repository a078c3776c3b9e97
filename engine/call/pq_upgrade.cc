/*
 * Runs both ends of the key upgrade as one state machine with two paths. The caller moves from
 * Offering to Rekeyed to Complete, or to GaveUp when its offers run out; the callee moves from
 * AwaitingOffer to Answered to Complete. begin has to come first, because it picks the path and
 * resets the counters. Both paths feed the same secret and context hash to the sessions, and the
 * packets that after_open sees decide when the last step is taken. Confirmations then run on a
 * flag and a timer of their own.
 */
#include "engine/call/pq_upgrade.h"

#include <cstring>

#include "engine/crypto/random.h"

namespace qn::call {

namespace {

// The video child follows the call session whenever it has been keyed.
crypto::Session* ready_video(crypto::Session* video) {
  return video != nullptr && video->ready() ? video : nullptr;
}

}  // namespace

const char* state_name(PqUpgrade::State s) {
  switch (s) {
    case PqUpgrade::State::Off:
      return "Off";
    case PqUpgrade::State::Offering:
      return "Offering";
    case PqUpgrade::State::GaveUp:
      return "GaveUp";
    case PqUpgrade::State::AwaitingOffer:
      return "AwaitingOffer";
    case PqUpgrade::State::Answered:
      return "Answered";
    case PqUpgrade::State::Rekeyed:
      return "Rekeyed";
    case PqUpgrade::State::Complete:
      return "Complete";
  }
  return "unknown";
}

// Leaves public_key_ and ciphertext_ in place, because on_offer still needs them to recognise and
// answer a repeated offer after the callee has completed.
void PqUpgrade::wipe() {
  crypto::secure_zero(seed_, sizeof seed_);
  crypto::secure_zero(secret_, sizeof secret_);
  has_seed_ = false;
}

// Both peers must hash the same bytes in the same order to get equal keys, so public_key_ and
// ciphertext_ have to be filled in before this runs.
void PqUpgrade::compute_context() {
  crypto::Sha256 h;
  h.update(public_key_, sizeof public_key_);
  h.update(ciphertext_, sizeof ciphertext_);
  h.finish(context_);
}

void PqUpgrade::begin(crypto::Role role, bool enabled, std::uint64_t now) {
  wipe();
  role_ = role == crypto::Role::kCaller ? crypto::Role::kCaller : crypto::Role::kCallee;
  offers_sent_ = 0;
  next_offer_at_ = now;
  next_confirm_at_ = 0;
  confirmation_owed_ = false;
  state_ = State::Off;
  if (!enabled) return;
  if (!is_caller()) {
    state_ = State::AwaitingOffer;
    return;
  }
  // On failure the state stays Off and has_seed_ false, so next_offer sends nothing and on_answer
  // ignores whatever arrives.
  if (!crypto::random_bytes(seed_, sizeof seed_) ||
      !crypto::vetted::mlkem_public_from_seed(seed_, public_key_)) {
    wipe();
    return;
  }
  has_seed_ = true;
  state_ = State::Offering;
}

std::size_t PqUpgrade::next_offer(std::uint64_t now, std::uint8_t* buffer, std::size_t capacity) {
  if (state_ != State::Offering || now < next_offer_at_) return 0;
  // Checked after the interval test, so the last offer also gets its full wait: polled on time
  // from 0, offers go out at 0 to 7000 ms and the caller gives up at 8000.
  if (offers_sent_ >= kMaxOffers) {
    state_ = State::GaveUp;
    return 0;
  }
  // Returning before the timer and the count change means a short buffer does not use up an offer.
  if (buffer == nullptr || capacity < kOfferSize) return 0;
  std::memcpy(buffer, public_key_, kOfferSize);
  next_offer_at_ = now + kOfferIntervalMs;
  ++offers_sent_;
  return kOfferSize;
}

std::size_t PqUpgrade::on_offer(const std::uint8_t* body, std::size_t length,
                                crypto::Session& session, crypto::Session* video,
                                std::uint8_t* buffer, std::size_t capacity) {
  if (is_caller() || state_ == State::Off || body == nullptr || length != kOfferSize ||
      buffer == nullptr || capacity < kAnswerSize) {
    return 0;
  }
  if (state_ == State::AwaitingOffer) {
    // A failed encapsulation leaves the state at AwaitingOffer, so a later offer can still be
    // answered.
    if (!crypto::vetted::mlkem_encap(body, length, ciphertext_, secret_)) {
      crypto::secure_zero(secret_, sizeof secret_);
      return 0;
    }
    std::memcpy(public_key_, body, kOfferSize);
    compute_context();
    // Receive first: the caller keeps sending under the old key until it has
    // the answer, and those packets still open under the kept previous key.
    session.rekey_receive(secret_, context_);
    if (crypto::Session* v = ready_video(video)) v->rekey_receive(secret_, context_);
    state_ = State::Answered;
  } else if (std::memcmp(body, public_key_, kOfferSize) != 0) {
    return 0;  // only a repeat of the answered offer (its answer was lost) is answered
  }
  // A repeat gets the stored ciphertext. Encapsulating again would produce a different secret from
  // the one already mixed into the receive keys.
  std::memcpy(buffer, ciphertext_, kAnswerSize);
  return kAnswerSize;
}

void PqUpgrade::on_answer(const std::uint8_t* body, std::size_t length, crypto::Session& session,
                          crypto::Session* video) {
  // Tests the seed and not the state, so a late answer still works after GaveUp. The wipe below
  // clears has_seed_, which makes a duplicate answer do nothing.
  if (!has_seed_ || body == nullptr || length != kAnswerSize) return;
  if (!crypto::vetted::mlkem_decap(seed_, body, secret_)) {
    crypto::secure_zero(secret_, sizeof secret_);
    return;
  }
  std::memcpy(ciphertext_, body, kAnswerSize);
  compute_context();
  session.rekey_receive(secret_, context_);
  session.rekey_send(secret_, context_);
  if (crypto::Session* v = ready_video(video)) {
    v->rekey_receive(secret_, context_);
    v->rekey_send(secret_, context_);
  }
  wipe();
  state_ = State::Rekeyed;
}

void PqUpgrade::after_open(crypto::Session& session, crypto::Session* video) {
  if (!session.new_key_seen()) return;
  if (state_ == State::Answered) {
    // The caller's packets open under our new receive key: it has switched,
    // so our send direction follows.
    session.rekey_send(secret_, context_);
    if (crypto::Session* v = ready_video(video)) v->rekey_send(secret_, context_);
    wipe();
    state_ = State::Complete;
    confirmation_owed_ = true;  // tells the caller at once that we have switched
  } else if (state_ == State::Rekeyed) {
    state_ = State::Complete;
  }
}

void PqUpgrade::on_confirmation(std::uint64_t now) {
  // The timer was set when the last confirmation was taken: after one at 2000 ms, requests before
  // 2500 are dropped.
  if (!is_caller() && state_ == State::Complete && now >= next_confirm_at_) {
    confirmation_owed_ = true;
  }
}

bool PqUpgrade::confirmation_due(std::uint64_t now, bool tick) {
  // An owed confirmation goes out regardless of tick and timer; the caller's repeat needs both and
  // stops once the state leaves Rekeyed.
  const bool repeat = tick && state_ == State::Rekeyed && now >= next_confirm_at_;
  if (!confirmation_owed_ && !repeat) return false;
  confirmation_owed_ = false;
  next_confirm_at_ = now + kConfirmEveryMs;
  return true;
}

}  // namespace qn::call
