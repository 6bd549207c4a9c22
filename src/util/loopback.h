// The one rule for "this machine": which hosts may be spoken to in plain http and are never sent through a
// proxy. Both decisions use it, so a host that passes as loopback is also reached directly.
#pragma once

#include <string_view>

namespace brev::util {

// Whether the host of a URL (with or without its port; an IPv6 address with or without brackets) is the
// loopback: "localhost" in any letter case, an address in 127.0.0.0/8, ::1 however it is spelt, or an
// IPv4-mapped ::ffff:127.x.y.z. Addresses are judged once parsed, never by their text; a zone, a name
// under localhost or an address form inet_pton does not read (127.1, 0x7f.0.0.1) is not loopback.
bool IsLoopbackHost(std::string_view hostport);

}  // namespace brev::util
