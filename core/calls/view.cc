/*
 * Turns call views and dial refusals into JSON, and failure kinds into the texts shown for them.
 * For a view, to_json starts a Writer with the phase name, visits the variant so that the matching
 * lambda appends that phase's fields, then takes the finished string out. Punctuation and field
 * order are written by hand, while strings go through nlohmann::json for quoting and escaping.
 * Nothing is shared between calls; each Writer lives for one conversion.
 */
#include "core/calls/view.h"

#include <nlohmann/json.hpp>

namespace ostrelid::calls {
namespace {

// Inherits from all the lambdas given and exposes their call operators as one overload set, so
// std::visit picks a lambda by the type of the active phase.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets the lambda types, which cannot be spelled out, be deduced from the braces.
template <class... F>
Overload(F...) -> Overload<F...>;

// Builds one flat object in out_. The constructor writes the phase as the first member, which is
// why member() can put a comma before each later one without checking: {"phase":"ended" is
// followed by ,"key":"...".
class Writer {
 public:
  explicit Writer(std::string_view phase) {
    out_.reserve(128);
    out_ += "{\"phase\":";
    string(phase);
  }
  Writer& text(std::string_view key, std::string_view value) {
    member(key);
    string(value);
    return *this;
  }
  Writer& number(std::string_view key, std::int64_t value) {
    member(key);
    out_ += std::to_string(value);
    return *this;
  }
  Writer& flag(std::string_view key, bool value) {
    member(key);
    out_ += value ? "true" : "false";
    return *this;
  }
  // Callable just on an rvalue, because it closes the object and moves the buffer away; the writer
  // is spent afterwards.
  std::string done() && {
    out_ += '}';
    return std::move(out_);
  }

 private:
  void member(std::string_view key) {
    out_ += ',';
    string(key);
    out_ += ':';
  }
  // Invalid UTF-8 is replaced rather than refused: a view always serialises.
  void string(std::string_view s) {
    out_ += nlohmann::json(std::string(s)).dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
  }
  std::string out_;
};

}  // namespace

std::string_view CallView::name() const {
  // Indexed by the variant's position, so the order must match CallView::Phase: index 2 is
  // Waiting, hence "waiting". A phase added or moved there needs the same change here.
  static constexpr std::string_view kNames[] = {"idle",       "calling", "waiting",      "ringing",
                                                "connecting", "active",  "reconnecting", "ended"};
  return kNames[phase.index()];
}

// Idle and Waiting have no key field, and their exact overloads win over the generic lambda.
// Another phase without a key would not compile until it gets its own overload.
std::string CallView::key() const {
  return std::visit(Overload{[](const Idle&) { return std::string(); },
                             [](const Waiting&) { return std::string(); },
                             [](const auto& p) { return p.key; }},
                    phase);
}

// There is no generic lambda here, so a new phase fails to compile until its fields are listed.
// The order of the calls is the order in the JSON.
std::string to_json(const CallView& view) {
  Writer w(view.name());
  std::visit(Overload{[](const CallView::Idle&) {}, [](const CallView::Waiting&) {},
                      [&](const CallView::Calling& p) {
                        w.text("key", p.key).text("progress", p.progress);
                      },
                      [&](const CallView::Ringing& p) { w.text("key", p.key); },
                      [&](const CallView::Connecting& p) { w.text("key", p.key); },
                      [&](const CallView::Active& p) {
                        w.text("key", p.key)
                            .text("words", p.words)
                            .text("route", p.route)
                            .number("sinceMs", p.since_ms)
                            .flag("postQuantum", p.post_quantum)
                            .text("audioProblem", p.audio_problem);
                      },
                      [&](const CallView::Reconnecting& p) {
                        w.text("key", p.key)
                            .number("attempt", p.attempt)
                            .number("of", p.of)
                            .flag("moved", p.moved);
                      },
                      [&](const CallView::Ended& p) { w.text("key", p.key).text("why", p.why); }},
             view.phase);
  return std::move(w).done();
}

std::string_view progress_text(Progress progress) {
  switch (progress) {
    case Progress::Calling:
      return "calling";
    case Progress::Ringing:
      return "ringing";
    case Progress::Accepted:
      return "accepted";
  }
  // Reached when no case matches; the text is then that of the first stage.
  return "calling";
}

std::string_view name(DialRefused refused) {
  switch (refused) {
    case DialRefused::NotAContact:
      return "NotAContact";
    case DialRefused::Blocked:
      return "Blocked";
    case DialRefused::InACall:
      return "InACall";
    case DialRefused::NoSuchPerson:
      return "NoSuchPerson";
  }
  return "NoSuchPerson";
}

// The names are plain letters, so quotes suffice and no escaping is needed.
std::string to_json(DialRefused refused) { return "\"" + std::string(name(refused)) + "\""; }

std::string_view failure_text(CallFailure::Kind kind, bool outgoing) {
  using K = CallFailure::Kind;
  // For an incoming call, a cancel is the caller giving up, which reads as missed; other kinds are
  // not told apart.
  if (!outgoing) return kind == K::Canceled ? kMissedText : kFailedText;
  switch (kind) {
    case K::Canceled:
      return kCanceledText;
    case K::Declined:
      return "Call declined";
    case K::Busy:
      return "They were busy";
    case K::NoAnswer:
      return "No answer";
    case K::NotConnected:
      return kCouldntConnectText;
    case K::Unreachable:
    case K::NotRegistered:
      return "Couldn't reach them";
    case K::NoNetwork:
      return "No connection";
    // Kinds without a case end here, BadOffer and GatherFailed among them, so a newly added kind
    // reads "Call failed" until it gets its own text.
    default:
      return kFailedText;
  }
}

}  // namespace ostrelid::calls
