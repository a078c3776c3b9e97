// The server URI and list readers on arbitrary text: no crash, every entry
// they keep is well formed, the list holds no duplicates and stays in order,
// and an entry written back as a URI reads as the same entry.
#include <cstdlib>
#include <string>

#include "engine/ice/ice_config.h"

using qn::ice::IceConfig;
using qn::ice::IceServer;
using qn::ice::ServerKind;
using qn::ice::ServerTransport;

namespace {

void check_entry(const IceServer& s) {
  if (s.host.empty() || s.port == 0) std::abort();
  for (char c : s.host) {
    if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) <= 0x20 || c == '#' || c == '/' ||
        c == '@' || c == '?') {
      std::abort();
    }
  }
  const bool secure = s.transport == ServerTransport::tls;
  std::string uri =
      std::string(s.kind == ServerKind::turn ? "turn" : "stun") + (secure ? "s:" : ":");
  const bool bracket = s.host.find(':') != std::string::npos || s.host.front() == '[';
  uri += bracket ? "[" + s.host + "]" : s.host;
  uri += ":" + std::to_string(s.port);
  if (s.transport == ServerTransport::tcp) uri += "?transport=tcp";
  IceServer back;
  if (!IceServer::from_uri(uri, back) || back.kind != s.kind || back.host != s.host ||
      back.port != s.port || back.transport != s.transport) {
    std::abort();
  }
}

void check_list(const IceConfig& c) {
  for (std::size_t i = 0; i < c.servers.size(); ++i) {
    check_entry(c.servers[i]);
    for (std::size_t j = i + 1; j < c.servers.size(); ++j) {
      const IceServer& a = c.servers[i];
      const IceServer& b = c.servers[j];
      if (a.kind == b.kind && a.host == b.host && a.port == b.port && a.transport == b.transport) {
        std::abort();
      }
    }
  }
  IceConfig sorted = c;
  sorted.sort();
  if (!(sorted.servers == c.servers)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  IceServer one;
  if (IceServer::from_uri(text, one)) check_entry(one);
  check_list(IceConfig::parse(text));
  check_list(IceConfig::parse_ex(text));
  const IceConfig merged = IceConfig::merge_fetched_ex(text);
  if (merged.servers.size() < 3) std::abort();
  check_list(merged);
  return 0;
}
