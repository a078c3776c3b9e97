/*
 * Converts a candidate to and from its one-line text and computes the numbers that rank candidates
 * and pairs. Parsing splits the line into tokens, rejects a wrong shape before converting
 * anything, and assigns the caller's record only after every check has passed. Numeric fields
 * share one digit reader, whose result is then wrapped for priority and component or range-checked
 * for the port. Nothing here keeps state between calls.
 */
#include "engine/ice/candidate.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace qn::ice {
namespace {

// The longest text to_string returns; snprintf cuts anything beyond it. The buffer has one more
// byte for the NUL.
constexpr std::size_t kMaxLine = 255;

// Each value must fit in 8 bits, since candidate_priority shifts it into the top byte. Host ranks
// first, then prflx, srflx and relay.
std::uint32_t type_preference(CandidateType type) {
  switch (type) {
    case CandidateType::host:
      return 126;
    case CandidateType::srflx:
      return 100;
    case CandidateType::prflx:
      return 110;
    default:
      return 0;
  }
}

bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Leading decimal digits after optional white space and an optional sign,
// as the C library's strtoul and strtol read them. negative and digits
// report what was seen; the magnitude saturates at 2^63.
struct Number {
  bool digits = false;
  bool negative = false;
  std::uint64_t magnitude = 0;  // saturating
  std::uint32_t low32 = 0;      // the magnitude modulo 2^32
};

Number leading_number(std::string_view s) {
  Number n;
  std::size_t i = 0;
  while (i < s.size() && is_c_space(s[i])) ++i;
  // Only one sign is consumed, so "+-5" stops at the second sign and reports no digits.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) n.negative = s[i++] == '-';
  constexpr std::uint64_t kCap = std::uint64_t{1} << 63;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const unsigned d = static_cast<unsigned>(s[i] - '0');
    n.digits = true;
    // The test is made before multiplying, so the product cannot overflow. Once at kCap the
    // magnitude stays there, because kCap exceeds the bound for any further digit.
    n.magnitude = n.magnitude > (kCap - d) / 10 ? kCap : n.magnitude * 10 + d;
    // Kept apart from magnitude because saturation loses the low bits. Unsigned wrap does the
    // modulo: "4294967297" leaves 1 here.
    n.low32 = n.low32 * 10u + d;
  }
  return n;
}

// An unsigned field kept modulo 2^32; no digits give 0.
std::uint32_t unsigned_field(std::string_view s) {
  const Number n = leading_number(s);
  if (!n.digits) return 0;
  // A minus sign negates modulo 2^32, so "-1" becomes 4294967295.
  return n.negative ? 0u - n.low32 : n.low32;
}

// A port: a signed value from 1 to 65535, else 0.
std::uint16_t port_field(std::string_view s) {
  const Number n = leading_number(s);
  if (!n.digits || n.negative || n.magnitude < 1 || n.magnitude > 65535) return 0;
  return static_cast<std::uint16_t>(n.magnitude);
}

std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Runs of blanks yield no empty tokens. The views point into the caller's line and must not
    // outlive it.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Matching is case-sensitive and goes through candidate_type_name, so reading and writing share
// one set of names. An unknown name returns false and leaves type alone.
bool type_from_name(std::string_view name, CandidateType& type) {
  for (CandidateType t :
       {CandidateType::host, CandidateType::srflx, CandidateType::prflx, CandidateType::relay}) {
    if (name == candidate_type_name(t)) {
      type = t;
      return true;
    }
  }
  return false;
}

// The address without its port, and an IPv6 address without its brackets.
std::string bare_address(const net::AddressBytes& address) {
  std::string text = address.to_string();
  // The last colon is the one before the port; an IPv6 address has others inside its brackets.
  const std::size_t colon = text.rfind(':');
  if (colon != std::string::npos) text.resize(colon);
  if (text.size() > 1 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

}  // namespace

const char* candidate_type_name(CandidateType type) {
  switch (type) {
    case CandidateType::host:
      return "host";
    case CandidateType::srflx:
      return "srflx";
    case CandidateType::prflx:
      return "prflx";
    default:
      return "relay";
  }
}

std::uint32_t candidate_priority(CandidateType type, std::uint32_t local_preference,
                                 std::uint32_t component) {
  const std::uint32_t local = std::min<std::uint32_t>(local_preference, 65535);
  if (component == 0) component = 1;
  // A host with local preference 65535 and component 1 gives 2113929216 + 16776960 + 255 =
  // 2130706431.
  return type_preference(type) << 24 | local << 8 | (256u - (component & 0xFF));
}

std::uint64_t pair_priority(std::uint32_t controlling, std::uint32_t controlled) {
  const std::uint64_t lo = std::min(controlling, controlled);
  const std::uint64_t hi = std::max(controlling, controlled);
  // Swapping the arguments changes only the final 1: (5, 3) gives 3 * 2^32 + 11, while (3, 5)
  // gives 3 * 2^32 + 10.
  return (lo << 32) + 2 * hi + (controlling > controlled ? 1 : 0);
}

std::string Candidate::to_string() const {
  if (address.family != 4 && address.family != 6) return "";
  char line[kMaxLine + 1];
  // An empty foundation is written as "0"; without it the line would have one token too few and
  // parse would refuse it.
  std::snprintf(line, sizeof line, "%s %u UDP %u %s %u typ %s",
                foundation.empty() ? "0" : foundation.c_str(), component, priority,
                bare_address(address).c_str(), static_cast<unsigned>(address.port),
                candidate_type_name(type));
  return line;
}

bool Candidate::parse(std::string_view line, Candidate& out) {
  // A NUL would end the line for a peer that reads C strings.
  if (line.empty() || line.find('\0') != std::string_view::npos) return false;
  const std::vector<std::string_view> t = tokens(line);
  // Tokens after the eighth are ignored, so a line with extra attributes still parses.
  if (t.size() < 8 || t[6] != "typ" || (t[2] != "UDP" && t[2] != "udp")) return false;
  CandidateType type;
  if (!type_from_name(t[7], type)) return false;
  const std::uint16_t port = port_field(t[5]);
  if (port == 0) return false;
  net::Endpoint endpoint;
  net::AddressBytes address;
  if (!net::Endpoint::from_literal(std::string(t[4]), port, endpoint) ||
      !endpoint.to_address(address)) {
    return false;
  }
  const std::uint32_t component = unsigned_field(t[1]);
  // Zero also covers a field without digits and one that wraps to zero, such as "4294967296".
  if (component == 0) return false;

  Candidate c;
  c.type = type;
  c.address = address;
  c.base = address;
  c.priority = unsigned_field(t[3]);
  c.component = component;
  c.foundation = std::string(t[0]);
  c.transport_index = 0;
  out = std::move(c);
  return true;
}

}  // namespace qn::ice
