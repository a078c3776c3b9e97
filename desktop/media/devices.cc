/*
 * Keeps one process-wide set of chosen device names behind a mutex. Writers replace the whole set
 * under the lock and readers get copies, so a returned name stays valid after a later choice.
 */
#include "desktop/media/devices.h"

#include <mutex>

namespace ostrelid::media::devices {
namespace {

struct Guarded {
  std::mutex mutex;
  Chosen chosen;
};

Guarded& CHOSEN() {
  static Guarded g;
  return g;
}

}  // namespace

void choose(std::optional<std::string> microphone, std::optional<std::string> speaker,
            std::optional<std::string> camera) {
  // Built before the lock is taken, which keeps the locked part short.
  Chosen next{std::move(microphone), std::move(speaker), std::move(camera)};
  std::lock_guard lock(CHOSEN().mutex);
  CHOSEN().chosen = std::move(next);
}

std::optional<std::string> microphone() {
  std::lock_guard lock(CHOSEN().mutex);
  return CHOSEN().chosen.microphone;
}

std::optional<std::string> speaker() {
  std::lock_guard lock(CHOSEN().mutex);
  return CHOSEN().chosen.speaker;
}

std::optional<std::string> camera() {
  std::lock_guard lock(CHOSEN().mutex);
  return CHOSEN().chosen.camera;
}

}  // namespace ostrelid::media::devices
