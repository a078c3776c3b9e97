// ICE candidates: the record the agent keeps for its own and its peer's
// transport addresses, their priorities, and the one-line text form in
// which candidates travel between two engines. UDP and one component only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/net/endpoint.h"

namespace qn::ice {

enum class CandidateType : std::uint8_t { host = 0, srflx = 1, prflx = 2, relay = 3 };

// Local preferences the agent gives its candidates.
inline constexpr std::uint32_t kLocalPreferenceHost = 65535;
inline constexpr std::uint32_t kLocalPreferenceStunReflexive = 65534;
inline constexpr std::uint32_t kLocalPreferenceRelay = 65533;
inline constexpr std::uint32_t kLocalPreferenceTurnReflexive = 65532;
inline constexpr std::uint32_t kLocalPreferencePeerReflexive = 65535;

// candidate_type_name: "host", "srflx", "prflx"; anything else is "relay".
const char* candidate_type_name(CandidateType type);

// candidate_priority: type preference << 24 | local preference (capped at
// 65535) << 8 | (256 - component's low 8 bits), a component of 0 counting
// as 1.
std::uint32_t candidate_priority(CandidateType type, std::uint32_t local_preference,
                                 std::uint32_t component);

// pair_priority takes the controlling side's candidate priority first; both
// ends compute the same value for the same pair.
std::uint64_t pair_priority(std::uint32_t controlling, std::uint32_t controlled);

struct Candidate {
  CandidateType type = CandidateType::host;
  net::AddressBytes address;
  // Where the agent sends from for this candidate; the address itself for
  // relayed and remote candidates.
  net::AddressBytes base;
  std::uint32_t priority = 0;
  std::uint32_t component = 1;
  std::string foundation;
  // 0 the agent's UDP socket, 1 and up its relays in allocation order; 0
  // for remote candidates.
  std::int32_t transport_index = 0;

  // to_string writes "foundation component UDP priority address port typ
  // type", or "" when the address is unset.
  std::string to_string() const;
  // parse fills out from a line and returns true, or leaves it untouched.
  // It never resolves a name.
  static bool parse(std::string_view line, Candidate& out);

  bool operator==(const Candidate& other) const = default;
};

}  // namespace qn::ice
