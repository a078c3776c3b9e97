// The user's settings record: its keys, defaults and JSON forms. The same
// record travels to and from the interface (compact, complete) and lies in
// the settings file (indented, without the proxy password).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings/proxy_settings.h"

namespace ostrelid::settings {

// Enumerations; the first of each is the default. Their JSON words are
// "auto_hd" / "data_saver", and so on, as kept in settings.cc.
enum class CallQuality { kAutoHd, kDataSaver };
enum class Skin { kOstrelid, kSky, kLeaf };
enum class Night { kSystem, kDay, kNight };
enum class ProxyKind { kNone, kSocks5, kHttp };

struct Proxy {
  ProxyKind kind = ProxyKind::kNone;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;

  // settings gives the proxy the network clients use: none for kind none, a
  // host that is blank after trimming Unicode white space, or port 0.
  std::optional<rendezvous::ProxySettings> settings() const;

  bool operator==(const Proxy&) const = default;
};

// Members in the order of the JSON keys, which is also the written order.
struct Settings {
  CallQuality call_quality = CallQuality::kAutoHd;         // callQuality
  Skin skin = Skin::kOstrelid;                             // skin
  Night night = Night::kSystem;                            // night
  bool end_tone = true;                                    // endTone
  std::string ringtone = "classic";                        // ringtone
  std::optional<std::string> ringtone_file;                // ringtoneFile
  std::uint8_t ring_volume_percent = 80;                   // ringVolume, as stored
  bool ring_louder = false;                                // ringLouder
  bool ringback = true;                                    // ringback
  std::optional<std::string> ring_output;                  // ringOutput
  std::optional<std::string> microphone;                   // microphone
  std::optional<std::string> speaker;                      // speaker
  std::optional<std::string> camera;                       // camera
  bool message_preview = false;                            // messagePreview
  bool unread_badge = true;                                // unreadBadge
  bool visible_on_wifi = true;                             // visibleOnWifi
  bool show_carrier = false;                               // showCarrier
  bool read_receipts = true;                               // readReceipts
  bool silence_unknown = false;                            // silenceUnknown
  bool always_relay = false;                               // alwaysRelay
  bool screen_security = false;                            // screenSecurity
  bool app_lock = false;                                   // appLock
  std::string app_lock_timeout = "1m";                     // appLockTimeout, as given
  Proxy proxy;                                             // proxy
  std::optional<std::string> language;                     // language
  bool start_at_login = true;                              // startAtLogin

  static Settings defaults() { return Settings{}; }
  // ring_volume is the stored volume capped at 100 percent.
  std::uint8_t ring_volume() const { return ring_volume_percent < 100 ? ring_volume_percent : 100; }

  bool operator==(const Settings&) const = default;
};

// to_json writes the record compactly and completely, the proxy password
// included: the interface's form. Nothing when a text is not UTF-8.
std::optional<std::string> to_json(const Settings& settings);

// to_file_text writes the settings file's form: indented by two spaces, the
// proxy password written as the empty text, no line feed at the end.
std::optional<std::string> to_file_text(const Settings& settings);

// from_json reads a record strictly, as the interface sends it: missing keys
// take their defaults, unknown keys are ignored, and any value of the wrong
// type, out of range or an unknown word refuses the whole record.
std::optional<Settings> from_json(std::string_view text);

// parse reads a settings file leniently: nothing when the bytes are not one
// JSON object (only white space may follow it); otherwise every key is
// judged alone, and one whose value does not read keeps its default.
std::optional<Settings> parse(std::string_view bytes);

}  // namespace ostrelid::settings
