// Whether a text names a host: a DNS name or a numeric address. Checked
// before a host from outside is written into a proxy request or used as a
// TLS server name, so that no CR, LF, space or other stray byte gets there.
#pragma once

#include <string_view>

namespace qn::net {

// is_dns_name: labels of letters, digits, '-' and '_' (no label starting or
// ending with '-'), 1 to 63 bytes each, at most 253 in all, an optional
// final dot; the last label is not all digits.
bool is_dns_name(std::string_view text);
// is_ip_literal: an IPv4 dotted quad or an IPv6 address without brackets
// or zone.
bool is_ip_literal(std::string_view text);
inline bool is_host_name_or_address(std::string_view text) {
  return is_dns_name(text) || is_ip_literal(text);
}

}  // namespace qn::net
