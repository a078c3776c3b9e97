// The two proxy exchanges of a relay connection, on a connected blocking
// socket whose read and write time-outs are already set. On success the
// next byte on the socket is the relay's.
#pragma once

#include <cstdint>
#include <string>

#include "core/relay_tls/io_error.h"
#include "engine/base/result.h"
#include "engine_binding/tls.h"

namespace ostrelid::relay_tls {

using Done = qn::Result<void, IoError>;

// http_connect asks an HTTP proxy for a tunnel, with Basic authentication
// when the proxy's user name is not empty.
Done http_connect(int fd, const std::string& host, std::uint16_t port, const qn::tls::Proxy& proxy);
// socks5_connect asks a SOCKS5 proxy for a tunnel, the host always sent as
// a domain name.
Done socks5_connect(int fd, const std::string& host, std::uint16_t port,
                    const qn::tls::Proxy& proxy);

// Blocking helpers shared with the connector.
Done write_all(int fd, const std::string& bytes);
Done read_exact(int fd, std::uint8_t* buf, std::size_t len);

}  // namespace ostrelid::relay_tls
