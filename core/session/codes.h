// The text forms in which people pass addresses to each other: the grouped
// code read aloud or typed, the address record for the interface, and the
// link handed to the program when the desktop opens a "qn" link.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ostrelid {

namespace session {

// grouped_code: the characters after every leading "qn://", letters and
// digits only, upper case, in groups of four joined by "-".
std::string grouped_code(std::string_view link);

// Address: a peer's address for the interface.
struct Address {
  std::string code;
  std::string uri;
  bool operator==(const Address&) const = default;
};

// JSON {"code": ..., "uri": ...}, in this order.
void to_json(nlohmann::ordered_json& j, const Address& address);

// address_of takes a key of exactly 64 hex digits, either case.
std::optional<Address> address_of(std::string_view key);

}  // namespace session

namespace links {

// link_in gives the first "qn" link among the launch arguments after the
// program name: trimmed of white space, then of double quotes, and starting
// with "qn://" in any case, which it keeps.
std::optional<std::string> link_in(std::span<const std::string> arguments);

}  // namespace links
}  // namespace ostrelid
