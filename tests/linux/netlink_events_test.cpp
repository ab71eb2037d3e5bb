// The routing-socket reader on crafted datagrams: which messages count as
// the network coming up, and that truncated input is read no further.

#include "platform/linux/netlink_events.h"

#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <vector>

namespace ronavi {
namespace {

using platform::linux_impl::LinkStates;
using platform::linux_impl::network_came_up;

// One datagram of messages, each a header and its fixed body.
class Datagram {
 public:
  template <class Body>
  Datagram& add(unsigned short type, const Body& body) {
    size_t at = bytes_.size();
    bytes_.resize(at + NLMSG_SPACE(sizeof(Body)));
    nlmsghdr h{};
    h.nlmsg_len = NLMSG_LENGTH(sizeof(Body));
    h.nlmsg_type = type;
    std::memcpy(bytes_.data() + at, &h, sizeof h);
    std::memcpy(bytes_.data() + at + NLMSG_HDRLEN, &body, sizeof body);
    return *this;
  }
  const void* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<char> bytes_;
};

ifinfomsg link(int index, unsigned flags) {
  ifinfomsg m{};
  m.ifi_index = index;
  m.ifi_flags = flags;
  return m;
}

constexpr unsigned RUNNING = IFF_UP | IFF_RUNNING | IFF_LOWER_UP;

TEST(NetlinkEvents, LinkCountsOnTheChangeToRunning) {
  LinkStates links;
  auto up = [&](const Datagram& d) { return network_came_up(d.data(), d.size(), links); };
  EXPECT_TRUE(up(Datagram().add(RTM_NEWLINK, link(2, RUNNING))));
  EXPECT_FALSE(up(Datagram().add(RTM_NEWLINK, link(2, RUNNING))));  // nothing changed
  EXPECT_FALSE(up(Datagram().add(RTM_NEWLINK, link(2, IFF_UP))));   // carrier lost
  EXPECT_TRUE(up(Datagram().add(RTM_NEWLINK, link(2, RUNNING))));
  EXPECT_FALSE(up(Datagram().add(RTM_NEWLINK, link(1, RUNNING | IFF_LOOPBACK))));
  EXPECT_FALSE(up(Datagram().add(RTM_DELLINK, link(2, 0))));
  EXPECT_TRUE(up(Datagram().add(RTM_NEWLINK, link(2, RUNNING))));  // a new link with the old index
}

TEST(NetlinkEvents, AddressesAndDefaultRoutes) {
  struct Row {
    const char* what;
    Datagram d;
    bool up;
  };
  ifaddrmsg global{};
  global.ifa_family = AF_INET;
  global.ifa_scope = RT_SCOPE_UNIVERSE;
  ifaddrmsg host = global;
  host.ifa_scope = RT_SCOPE_HOST;
  ifaddrmsg link_local = global;
  link_local.ifa_family = AF_INET6;
  link_local.ifa_scope = RT_SCOPE_LINK;
  rtmsg dflt{};
  dflt.rtm_family = AF_INET6;
  dflt.rtm_dst_len = 0;
  dflt.rtm_table = RT_TABLE_MAIN;
  dflt.rtm_type = RTN_UNICAST;
  rtmsg subnet = dflt;
  subnet.rtm_dst_len = 24;
  rtmsg local = dflt;
  local.rtm_table = RT_TABLE_LOCAL;
  Row rows[] = {
      {"address added", Datagram().add(RTM_NEWADDR, global), true},
      {"loopback address", Datagram().add(RTM_NEWADDR, host), false},
      {"link-local address", Datagram().add(RTM_NEWADDR, link_local), false},
      {"address removed", Datagram().add(RTM_DELADDR, global), false},
      {"default route", Datagram().add(RTM_NEWROUTE, dflt), true},
      {"subnet route", Datagram().add(RTM_NEWROUTE, subnet), false},
      {"local table", Datagram().add(RTM_NEWROUTE, local), false},
      {"route removed", Datagram().add(RTM_DELROUTE, dflt), false},
      {"second message counts", Datagram().add(RTM_NEWROUTE, subnet).add(RTM_NEWADDR, global), true},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    LinkStates links;
    EXPECT_EQ(network_came_up(r.d.data(), r.d.size(), links), r.up);
  }
}

TEST(NetlinkEvents, TruncatedInputIsNotReadPastItsEnd) {
  ifaddrmsg global{};
  global.ifa_scope = RT_SCOPE_UNIVERSE;
  Datagram d;
  d.add(RTM_NEWADDR, global);
  LinkStates links;
  for (size_t n = 0; n < d.size() - 3; ++n) {
    // Each prefix is copied alone, so a read past it is the sanitizer's to see.
    std::vector<char> cut(static_cast<const char*>(d.data()), static_cast<const char*>(d.data()) + n);
    EXPECT_FALSE(network_came_up(cut.data(), cut.size(), links)) << n;
  }
  // A header that claims more than is there.
  std::vector<char> lying(static_cast<const char*>(d.data()), static_cast<const char*>(d.data()) + d.size());
  reinterpret_cast<nlmsghdr*>(lying.data())->nlmsg_len = 4096;
  EXPECT_FALSE(network_came_up(lying.data(), lying.size(), links));
}

}  // namespace
}  // namespace ronavi
