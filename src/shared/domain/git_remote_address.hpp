#pragma once

// Remote addresses handed to git. git takes an argument that begins with "-"
// as an option, and passes the host of an ssh address to ssh as one argument:
// "-oProxyCommand=..." there runs a command. A line break or NUL would split
// the address where it is written into git's configuration.

#include <optional>
#include <string>
#include <string_view>

namespace qv::shared {

// Why git must not be given this remote address (completing "the remote
// address ..."), or nothing when it may: an address that begins with "-", an
// ssh address (ssh://, git+ssh://, ssh+git:// or the scp form "host:path")
// whose host or user begins with "-", and any address holding CR, LF or NUL.
std::optional<std::string> git_remote_address_refusal(std::string_view address);

}  // namespace qv::shared
