// What the calls service shows of a call: the view the interface draws,
// the events it hands its sink, the refusals of a dial and the outcome
// texts that end a view and make the call line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/calls/negotiation.h"
#include "core/chat/chat_line.h"

namespace ostrelid::calls {

struct CallView {
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Calling {
    std::string key;
    std::string progress;  // "calling", "ringing" or "accepted"
    bool operator==(const Calling&) const = default;
  };
  struct Waiting {
    bool operator==(const Waiting&) const = default;
  };
  struct Ringing {
    std::string key;
    bool operator==(const Ringing&) const = default;
  };
  struct Connecting {
    std::string key;
    bool operator==(const Connecting&) const = default;
  };
  struct Active {
    std::string key;
    std::string words;
    std::string route;
    std::int64_t since_ms = 0;
    bool post_quantum = false;
    std::string audio_problem;
    bool operator==(const Active&) const = default;
  };
  struct Reconnecting {
    std::string key;
    std::uint32_t attempt = 0;  // 0: waiting for the peer's redial
    std::uint32_t of = 3;
    bool moved = false;
    bool operator==(const Reconnecting&) const = default;
  };
  struct Ended {
    std::string key;
    std::string why;
    bool operator==(const Ended&) const = default;
  };
  using Phase =
      std::variant<Idle, Calling, Waiting, Ringing, Connecting, Active, Reconnecting, Ended>;
  Phase phase;

  bool operator==(const CallView&) const = default;
  std::string_view name() const;  // the phase as JSON names it
  // key: the peer of the phase, empty for idle and waiting.
  std::string key() const;
  template <typename P>
  bool is() const {
    return std::holds_alternative<P>(phase);
  }
  template <typename P>
  const P* as() const {
    return std::get_if<P>(&phase);
  }
};

// to_json: compact, "phase" first, then the phase's fields in order.
std::string to_json(const CallView& view);

std::string_view progress_text(Progress progress);

struct CallEvent {
  struct View {
    CallView view;
  };
  struct Line {
    std::string peer;
    chat::ChatLine line;  // as the history stored it
    bool unread = false;  // recording it raised the unread count
  };
  std::variant<View, Line> value;
};

enum class DialRefused : std::uint8_t { NotAContact = 0, Blocked = 1, InACall = 2, NoSuchPerson = 3 };
std::string_view name(DialRefused refused);
// The JSON form: the name as a JSON string.
std::string to_json(DialRefused refused);

// Outcome texts.
inline constexpr std::string_view kCallText = "Call";
inline constexpr std::string_view kDroppedText = "Call dropped";
inline constexpr std::string_view kDeclinedText = "Declined call";
inline constexpr std::string_view kMissedText = "Missed call";
inline constexpr std::string_view kSilencedText = "Missed call (silenced)";
inline constexpr std::string_view kBusyText = "Missed call while busy";
inline constexpr std::string_view kCanceledText = "Call canceled";
inline constexpr std::string_view kFailedText = "Call failed";
inline constexpr std::string_view kCouldntConnectText = "Couldn't connect";

// failure_text: the why of an attempt that failed with kind.
std::string_view failure_text(CallFailure::Kind kind, bool outgoing);

}  // namespace ostrelid::calls
