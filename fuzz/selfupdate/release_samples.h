// A real release signature for the self-update targets: an ssh-ed25519 key made by ssh-keygen, a checksum
// list, and the armored signature `ssh-keygen -Y sign -n brevane-release` made of it with that key.
#pragma once

#include <string_view>

namespace brev::fuzz {

inline constexpr std::string_view kReleaseKeyLine =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBEyk+rbEseovzYThUGqSqnORQoTAtgkJXgOQOSwKhq9 release";

inline constexpr std::string_view kReleaseSums =
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa  brev_v1.2.0_linux_amd64.tar.gz\n"
    "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb  brev_v1.2.0_windows_amd64.zip\n";

inline constexpr std::string_view kReleaseSig =
    "-----BEGIN SSH SIGNATURE-----\n"
    "U1NIU0lHAAAAAQAAADMAAAALc3NoLWVkMjU1MTkAAAAgETKT6tsSx6i/NhOFQapKqc5FCh\n"
    "MC2CQleA5A5LAqGr0AAAAPYnJldmFuZS1yZWxlYXNlAAAAAAAAAAZzaGE1MTIAAABTAAAA\n"
    "C3NzaC1lZDI1NTE5AAAAQNdXKXThrfpmM1TN1LEgBsPsxrkCvzVkCMz8ySZVXkcxY5VsOn\n"
    "nPg73fvG8NyPk9hLjdYU8meRydGCvy+a53YgQ=\n"
    "-----END SSH SIGNATURE-----\n";

}  // namespace brev::fuzz
