/*
 * Turns server URIs and line lists into a sorted IceConfig. Text is cut into lines, comments are
 * removed, and from_uri checks each entry before add merges it, so one bad line does not affect
 * the others. The parse calls start from an empty list and the merge calls from the built-in one;
 * otherwise both follow the same path. Each add sorts again, so position in the text does not
 * decide the final order.
 */
#include "engine/ice/ice_config.h"

#include <algorithm>
#include <tuple>

namespace qn::ice {
namespace {

// Added in this order; which public servers they are is ours to choose.
constexpr const char* kBuiltInServers[] = {
    "stun:stun.l.google.com:19302",
    "stun:stun1.l.google.com:19302",
    "stun:stun.cloudflare.com:3478",
};

// Covers space, tab, carriage return and the other control bytes, so lists with CRLF line ends
// read the same. The cast keeps bytes from 0x80 up from counting as negative where char is signed.
bool is_trimmed_byte(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_trimmed_byte(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_trimmed_byte(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A port: 1 to 5 decimal digits worth 1 to 65535.
bool read_port(std::string_view text, std::uint16_t& port) {
  // Five digits give at most 99999, so v cannot overflow. Leading zeros count as digits: "03478"
  // is read as 3478, "003478" is refused.
  if (text.empty() || text.size() > 5) return false;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v < 1 || v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

// Keeps out user info, paths and embedded blanks. It does not check that the name is a valid DNS
// name or address.
bool host_allowed(std::string_view host) {
  if (host.empty()) return false;
  return std::none_of(host.begin(), host.end(), [](char c) {
    return is_trimmed_byte(c) || c == '#' || c == '/' || c == '@';
  });
}

// Splits "host", "host:port", "[v6]" or "[v6]:port". has_port tells
// whether a port text was there.
bool split_address(std::string_view part, std::string_view& host, std::string_view& port,
                   bool& has_port) {
  has_port = false;
  if (!part.empty() && part.front() == '[') {
    const std::size_t close = part.find(']');
    if (close == std::string_view::npos) return false;
    // "[::1]:5349" gives host "::1" and port "5349". Anything but a colon after the bracket is an
    // error.
    host = part.substr(1, close - 1);
    const std::string_view after = part.substr(close + 1);
    if (after.empty()) return true;
    if (after.front() != ':') return false;
    port = after.substr(1);
    has_port = true;
    return true;
  }
  // "host:" sets has_port with an empty text, which read_port then refuses, rather than falling
  // back to the default port.
  const std::size_t colon = part.rfind(':');
  if (colon != std::string_view::npos) {
    host = part.substr(0, colon);
    port = part.substr(colon + 1);
    has_port = true;
  } else {
    host = part;
  }
  // An IPv6 address without brackets is refused, since its last group could be taken for a port:
  // "fe80::1" would split into "fe80:" and "1".
  return host.find(':') == std::string_view::npos;
}

// Applies the "transport" keys of a query; false for a value the scheme
// cannot take.
bool apply_query(std::string_view query, bool secure, ServerTransport& transport) {
  // Keys other than "transport" and pieces without "=" are ignored. An empty query is one empty
  // piece and passes.
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && lower(piece.substr(0, eq)) == "transport") {
      const std::string value = lower(piece.substr(eq + 1));
      if (secure) {
        // TLS already runs over TCP, so "tcp" is accepted for the secure schemes and the transport
        // stays tls.
        if (value != "tcp") return false;
      } else if (value == "tcp") {
        transport = ServerTransport::tcp;
      } else if (value != "udp") {
        return false;
      }
    }
    if (amp == std::string_view::npos) return true;
    query.remove_prefix(amp + 1);
  }
}

// Transport outweighs kind: STUN and TURN cost 0 and 1 over UDP, 10 and 11 over TCP, 20 and 21
// over TLS.
int cost(const IceServer& s) {
  const int transport = s.transport == ServerTransport::tcp   ? 10
                        : s.transport == ServerTransport::tls ? 20
                                                              : 0;
  return (s.kind == ServerKind::turn ? 1 : 0) + transport;
}

// One list line of the credential form: URI, then username and credential
// after tabs.
void split_tabs(std::string_view line, std::string_view& uri, std::string& username,
                std::string& credential) {
  // "turn:h", tab, "bob", tab, "pw" gives all three parts. Missing parts come out empty, and tabs
  // after the second one stay inside the credential.
  const std::size_t first = line.find('\t');
  uri = trim(line.substr(0, first));
  username.clear();
  credential.clear();
  if (first == std::string_view::npos) return;
  const std::string_view rest = line.substr(first + 1);
  const std::size_t second = rest.find('\t');
  username = std::string(trim(rest.substr(0, second)));
  if (second != std::string_view::npos) credential = std::string(trim(rest.substr(second + 1)));
}

IceConfig read_list(std::string_view text, bool with_credentials) {
  IceConfig config;
  while (true) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The comment is cut off before the tabs are split, so a "#" cannot be part of a username or
    // credential.
    line = trim(line.substr(0, line.find('#')));
    if (!line.empty()) {
      std::string_view uri = line;
      std::string username, credential;
      if (with_credentials) split_tabs(line, uri, username, credential);
      IceServer server;
      if (IceServer::from_uri(uri, server)) {
        server.username = std::move(username);
        server.credential = std::move(credential);
        config.add(server);
      }
    }
    // Tested after the line is handled, so a last line without a newline still counts.
    if (nl == std::string_view::npos) return config;
    text.remove_prefix(nl + 1);
  }
}

IceConfig merged(std::string_view text, bool with_credentials) {
  // The built-in servers go in first, so a fetched entry for the same server merges into the
  // built-in one instead of standing beside it.
  IceConfig config = IceConfig::bootstrap();
  for (const IceServer& s : read_list(text, with_credentials).servers) config.add(s);
  return config;
}

}  // namespace

bool IceServer::from_uri(std::string_view uri, IceServer& server) {
  uri = trim(uri);
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = lower(uri.substr(0, colon));
  // Filled in place of server, which is assigned only after every check has passed.
  IceServer s;
  bool secure = false;
  if (scheme == "stun" || scheme == "stuns") {
    s.kind = ServerKind::stun;
  } else if (scheme == "turn" || scheme == "turns") {
    s.kind = ServerKind::turn;
  } else {
    return false;
  }
  // Of the four schemes accepted above, only "stuns" and "turns" end in "s".
  secure = scheme.back() == 's';

  std::string_view rest = uri.substr(colon + 1);
  if (rest.starts_with("//")) return false;
  std::string_view query;
  const std::size_t question = rest.find('?');
  // The query comes off before the address is split, because a colon inside it would be taken for
  // the port separator.
  if (question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  std::string_view host, port_text;
  bool has_port = false;
  if (!split_address(rest, host, port_text, has_port)) return false;
  // The default ports of the schemes, kept when the URI names none.
  s.port = secure ? 5349 : 3478;
  if (has_port && !read_port(port_text, s.port)) return false;
  if (!host_allowed(host)) return false;
  s.host = lower(host);
  s.transport = secure ? ServerTransport::tls : ServerTransport::udp;
  if (question != std::string_view::npos && !apply_query(query, secure, s.transport)) {
    return false;
  }
  server = std::move(s);
  return true;
}

void IceConfig::add(const IceServer& server) {
  auto same = [&server](const IceServer& e) {
    return e.kind == server.kind && e.host == server.host && e.port == server.port &&
           e.transport == server.transport;
  };
  const auto found = std::find_if(servers.begin(), servers.end(), same);
  // Empty fields do not erase stored ones, so adding a bare URI again keeps the credentials
  // already known.
  if (found != servers.end()) {
    if (!server.username.empty()) found->username = server.username;
    if (!server.credential.empty()) found->credential = server.credential;
  } else {
    servers.push_back(server);
  }
  sort();
}

void IceConfig::sort() {
  std::stable_sort(servers.begin(), servers.end(), [](const IceServer& a, const IceServer& b) {
    // std::string compares bytes as unsigned, a prefix first.
    return std::forward_as_tuple(cost(a), a.host, a.port) <
           std::forward_as_tuple(cost(b), b.host, b.port);
  });
}

// The result is in sorted order, not list order: all three cost 0, and by host bytes "stun.c"
// comes before "stun.l", which comes before "stun1".
IceConfig IceConfig::bootstrap() {
  IceConfig config;
  for (const char* uri : kBuiltInServers) {
    IceServer s;
    if (IceServer::from_uri(uri, s)) config.add(s);
  }
  return config;
}

IceConfig IceConfig::parse(std::string_view text) { return read_list(text, false); }
IceConfig IceConfig::parse_ex(std::string_view text) { return read_list(text, true); }
IceConfig IceConfig::merge_fetched(std::string_view text) { return merged(text, false); }
IceConfig IceConfig::merge_fetched_ex(std::string_view text) { return merged(text, true); }

}  // namespace qn::ice
