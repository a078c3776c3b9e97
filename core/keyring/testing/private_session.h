// A desktop session of a test's own: a temporary HOME with its XDG folders, a
// private session bus and, when asked for, a keyring daemon with an unlocked
// login keyring on it. Everything is started here and stopped by its own
// process id; the process environment is pointed at it.
#pragma once

#include <sys/types.h>

#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace ostrelid::keyring::testing {

class PrivateSession {
 public:
  // kAbsent: the bus runs, but nothing answers for the Secret Service and
  // the bus starts no service on demand.
  enum class Keyring { kAbsent, kUnlocked };

  explicit PrivateSession(Keyring keyring);
  ~PrivateSession();
  PrivateSession(const PrivateSession&) = delete;
  PrivateSession& operator=(const PrivateSession&) = delete;

  // ok is true when every part started; error says what did not.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // root is the temporary folder; HOME and the runtime folder lie under it.
  const std::string& root() const { return root_; }
  // keyring_pid: the keyring daemon's process (-1 without one), for a test
  // that pauses it.
  pid_t keyring_pid() const { return keyring_pid_; }

  // lock locks the login keyring through the daemon's Secret Service
  // interface, as a screen lock or a keyring manager does; unlock opens it
  // again with its password through the daemon's own interface, since no
  // prompt can be answered here. Each says whether the daemon agreed.
  bool lock();
  bool unlock();

 private:
  bool make_folders();
  bool start_bus();
  bool start_keyring();
  std::string login_collection();

  std::string root_;
  std::string error_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace ostrelid::keyring::testing
