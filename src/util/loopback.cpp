/*
 * Reduces the text to a bare host, then tries it as a name, as IPv4 and as IPv6, answering false
 * when none fits.
 */
#include "util/loopback.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "util/strings.h"
#include "util/url.h"

namespace brev::util {

bool IsLoopbackHost(std::string_view hostport) {
  std::string host;
  if (auto split = SplitHostPort(hostport)) {
    host = split->first;
  } else {
    host = std::string(hostport);
  }
  // Brackets remain when the text was not split; the size test also keeps front() and back() off
  // an empty string.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (EqualFoldASCII(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(v6.s6_addr, loop, 16) == 0) return true;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, mapped, 12) == 0) return v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace brev::util
