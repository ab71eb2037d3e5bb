#include "platform/linux/netlink_events.h"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace ronavi::platform::linux_impl {

unsigned netlink_groups() {
  return RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
}

bool network_came_up(const void* buf, size_t len, LinkStates& links) {
  bool up = false;
  size_t left = len;
  for (auto* nh = static_cast<const nlmsghdr*>(buf); NLMSG_OK(nh, left); nh = NLMSG_NEXT(nh, left)) {
    if (nh->nlmsg_type == NLMSG_DONE || nh->nlmsg_type == NLMSG_ERROR) break;
    size_t body = nh->nlmsg_len - NLMSG_HDRLEN;
    switch (nh->nlmsg_type) {
      case RTM_NEWLINK: {
        if (body < sizeof(ifinfomsg)) return up;
        auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(nh));
        if (ifi->ifi_flags & IFF_LOOPBACK) break;
        bool running = (ifi->ifi_flags & IFF_UP) && (ifi->ifi_flags & IFF_RUNNING) && (ifi->ifi_flags & IFF_LOWER_UP);
        bool& was = links[ifi->ifi_index];
        if (running && !was) up = true;
        was = running;
        break;
      }
      case RTM_DELLINK: {
        if (body < sizeof(ifinfomsg)) return up;
        links.erase(static_cast<const ifinfomsg*>(NLMSG_DATA(nh))->ifi_index);
        break;
      }
      case RTM_NEWADDR: {
        if (body < sizeof(ifaddrmsg)) return up;
        auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(nh));
        // Loopback and link-local addresses (IPv6's fe80:: after every
        // link-up) reach no portal.
        if (ifa->ifa_scope != RT_SCOPE_HOST && ifa->ifa_scope != RT_SCOPE_LINK) up = true;
        break;
      }
      case RTM_NEWROUTE: {
        if (body < sizeof(rtmsg)) return up;
        auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(nh));
        if (rt->rtm_dst_len == 0 && rt->rtm_table == RT_TABLE_MAIN && rt->rtm_type == RTN_UNICAST) up = true;
        break;
      }
      default:
        break;
    }
  }
  return up;
}

}  // namespace ronavi::platform::linux_impl
