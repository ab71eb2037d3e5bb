#pragma once
// Reading the kernel's routing-socket messages (rtnetlink) for the watcher:
// which of them mean that the network may just have become usable.

#include <cstddef>
#include <map>

namespace ronavi::platform::linux_impl {

// The multicast groups the watcher joins: links, IPv4/IPv6 addresses and
// routes.
unsigned netlink_groups();

// Links last seen running, by interface index: a link counts as coming up
// only on the change, not on every message about it.
using LinkStates = std::map<int, bool>;

// True when the datagram holds a link that came up (running, carrier, not
// loopback), an address added beyond host and link scope, or a default route
// added or changed in the main table. Malformed or truncated parts end the
// reading; nothing is trusted beyond `len`.
bool network_came_up(const void* buf, size_t len, LinkStates& links);

}  // namespace ronavi::platform::linux_impl
