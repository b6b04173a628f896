// The user runtime's socket, netlink and ethtool records against the kernel's own:
// every record of usr/include/ulib/ that a system call or a netlink message
// carries has the size of the kernel's record, and each field its offset
// and width. Built for the image's target with the kernel's flags; a
// layout that drifts on either side stops the build here.
#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <stdbool.h>

#include <uapi/socket.h>
#include <uapi/un.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <uapi/netlink.h>
#include <uapi/packet.h>
#include <uapi/if.h>
#include <uapi/uio.h>
#include <zelvo/ethtool.h>

// The user headers in a namespace of their own: their records have the
// kernel's names.
namespace ulib {
#include <ulib/socket.h>
#include <ulib/in.h>
#include <ulib/netlink.h>
#include <ulib/packet.h>
#include <ulib/if.h>
#include <ulib/ethtool.h>
}

#define SAME_SIZE(krec, urec) \
	static_assert(sizeof(krec) == sizeof(ulib::urec), "ulib " #urec " has another size than the kernel's")
#define SAME_FIELD(krec, urec, f)                                                     \
	static_assert(offsetof(krec, f) == offsetof(ulib::urec, f) &&                 \
			      sizeof(((krec *)nullptr)->f) == sizeof(((ulib::urec *)nullptr)->f), \
		      "ulib " #urec "." #f " differs from the kernel's")

SAME_SIZE(struct sockaddr, sockaddr);
SAME_FIELD(struct sockaddr, sockaddr, sa_family);
SAME_FIELD(struct sockaddr, sockaddr, sa_data);
static_assert(sizeof(ulib::sockaddr_storage) == SOCKADDR_STORAGE_BYTES, "ulib sockaddr_storage differs from the kernel's");

SAME_SIZE(struct sockaddr_un, sockaddr_un);
SAME_FIELD(struct sockaddr_un, sockaddr_un, sun_family);
SAME_FIELD(struct sockaddr_un, sockaddr_un, sun_path);

SAME_SIZE(struct in_addr, in_addr);
SAME_SIZE(struct sockaddr_in, sockaddr_in);
SAME_FIELD(struct sockaddr_in, sockaddr_in, sin_family);
SAME_FIELD(struct sockaddr_in, sockaddr_in, sin_port);
SAME_FIELD(struct sockaddr_in, sockaddr_in, sin_addr);
SAME_FIELD(struct sockaddr_in, sockaddr_in, __pad);

SAME_SIZE(struct in6_addr, in6_addr);
SAME_SIZE(struct sockaddr_in6, sockaddr_in6);
SAME_FIELD(struct sockaddr_in6, sockaddr_in6, sin6_family);
SAME_FIELD(struct sockaddr_in6, sockaddr_in6, sin6_port);
SAME_FIELD(struct sockaddr_in6, sockaddr_in6, sin6_flowinfo);
SAME_FIELD(struct sockaddr_in6, sockaddr_in6, sin6_addr);
SAME_FIELD(struct sockaddr_in6, sockaddr_in6, sin6_scope_id);

SAME_SIZE(struct netlink_sockaddr, netlink_sockaddr);
SAME_FIELD(struct netlink_sockaddr, netlink_sockaddr, nl_family);
SAME_FIELD(struct netlink_sockaddr, netlink_sockaddr, nl_pad);
SAME_FIELD(struct netlink_sockaddr, netlink_sockaddr, nl_pid);
SAME_FIELD(struct netlink_sockaddr, netlink_sockaddr, nl_groups);

SAME_SIZE(struct sockaddr_ll, sockaddr_ll);
SAME_FIELD(struct sockaddr_ll, sockaddr_ll, sll_family);
SAME_FIELD(struct sockaddr_ll, sockaddr_ll, sll_proto);
SAME_FIELD(struct sockaddr_ll, sockaddr_ll, sll_index);
SAME_FIELD(struct sockaddr_ll, sockaddr_ll, sll_hwtype);
SAME_FIELD(struct sockaddr_ll, sockaddr_ll, sll_kind);
SAME_FIELD(struct sockaddr_ll, sockaddr_ll, sll_addrlen);
SAME_FIELD(struct sockaddr_ll, sockaddr_ll, sll_addr);

SAME_SIZE(struct iovec, iovec);
SAME_FIELD(struct iovec, iovec, iov_base);
SAME_FIELD(struct iovec, iovec, iov_len);

// The kernel's user-form message header and multi-message entry.
SAME_SIZE(struct user_msg_header, msghdr);
SAME_FIELD(struct user_msg_header, msghdr, msg_name);
SAME_FIELD(struct user_msg_header, msghdr, msg_namelen);
SAME_FIELD(struct user_msg_header, msghdr, msg_iov);
SAME_FIELD(struct user_msg_header, msghdr, msg_iovlen);
SAME_FIELD(struct user_msg_header, msghdr, msg_control);
SAME_FIELD(struct user_msg_header, msghdr, msg_controllen);
SAME_FIELD(struct user_msg_header, msghdr, msg_flags);
SAME_SIZE(struct user_mmsg_entry, mmsghdr);
SAME_FIELD(struct user_mmsg_entry, mmsghdr, msg_hdr);
SAME_FIELD(struct user_mmsg_entry, mmsghdr, msg_len);

SAME_SIZE(struct cmsghdr, cmsghdr);
SAME_FIELD(struct cmsghdr, cmsghdr, cmsg_len);
SAME_FIELD(struct cmsghdr, cmsghdr, cmsg_level);
SAME_FIELD(struct cmsghdr, cmsghdr, cmsg_type);

SAME_SIZE(struct linger, linger);
SAME_FIELD(struct linger, linger, l_onoff);
SAME_FIELD(struct linger, linger, l_linger);

SAME_SIZE(struct ucred, ucred);
SAME_FIELD(struct ucred, ucred, pid);
SAME_FIELD(struct ucred, ucred, uid);
SAME_FIELD(struct ucred, ucred, gid);

SAME_SIZE(struct ifmap, ifmap);
SAME_FIELD(struct ifmap, ifmap, mem_start);
SAME_FIELD(struct ifmap, ifmap, mem_end);
SAME_FIELD(struct ifmap, ifmap, base_addr);
SAME_FIELD(struct ifmap, ifmap, irq);
SAME_FIELD(struct ifmap, ifmap, dma);
SAME_FIELD(struct ifmap, ifmap, port);
SAME_SIZE(struct ifreq, ifreq);
SAME_FIELD(struct ifreq, ifreq, ifr_name);
SAME_FIELD(struct ifreq, ifreq, ifr_addr);
SAME_FIELD(struct ifreq, ifreq, ifr_hwaddr);
SAME_FIELD(struct ifreq, ifreq, ifr_flags);
SAME_FIELD(struct ifreq, ifreq, ifr_ifindex);
SAME_FIELD(struct ifreq, ifreq, ifr_metric);
SAME_FIELD(struct ifreq, ifreq, ifr_mtu);
SAME_FIELD(struct ifreq, ifreq, ifr_qlen);
SAME_FIELD(struct ifreq, ifreq, ifr_map);
SAME_FIELD(struct ifreq, ifreq, ifr_newname);
SAME_FIELD(struct ifreq, ifreq, ifr_data);
SAME_SIZE(struct ifconf, ifconf);
SAME_FIELD(struct ifconf, ifconf, ifc_len);
SAME_FIELD(struct ifconf, ifconf, ifc_buf);
SAME_FIELD(struct ifconf, ifconf, ifc_req);

SAME_SIZE(struct ethtool_value, ethtool_value);
SAME_FIELD(struct ethtool_value, ethtool_value, data);
SAME_SIZE(struct ethtool_drvinfo, ethtool_drvinfo);
SAME_FIELD(struct ethtool_drvinfo, ethtool_drvinfo, driver);
SAME_FIELD(struct ethtool_drvinfo, ethtool_drvinfo, version);
SAME_FIELD(struct ethtool_drvinfo, ethtool_drvinfo, fw_version);
SAME_FIELD(struct ethtool_drvinfo, ethtool_drvinfo, bus_info);
SAME_FIELD(struct ethtool_drvinfo, ethtool_drvinfo, n_priv_flags);
SAME_FIELD(struct ethtool_drvinfo, ethtool_drvinfo, regdump_len);
SAME_SIZE(struct ethtool_ts_info, ethtool_ts_info);
SAME_FIELD(struct ethtool_ts_info, ethtool_ts_info, so_timestamping);
SAME_FIELD(struct ethtool_ts_info, ethtool_ts_info, phc_index);
SAME_FIELD(struct ethtool_ts_info, ethtool_ts_info, rx_filters);
SAME_SIZE(struct ethtool_legacy_settings, ethtool_legacy_settings);
SAME_FIELD(struct ethtool_legacy_settings, ethtool_legacy_settings, supported);
SAME_FIELD(struct ethtool_legacy_settings, ethtool_legacy_settings, speed);
SAME_FIELD(struct ethtool_legacy_settings, ethtool_legacy_settings, duplex);
SAME_FIELD(struct ethtool_legacy_settings, ethtool_legacy_settings, transceiver);
SAME_FIELD(struct ethtool_legacy_settings, ethtool_legacy_settings, maxtxpkt);
SAME_FIELD(struct ethtool_legacy_settings, ethtool_legacy_settings, speed_hi);
SAME_FIELD(struct ethtool_legacy_settings, ethtool_legacy_settings, eth_tp_mdix_ctrl);
SAME_FIELD(struct ethtool_legacy_settings, ethtool_legacy_settings, lp_advertising);

SAME_SIZE(struct nlmsghdr, nlmsghdr);
SAME_FIELD(struct nlmsghdr, nlmsghdr, nlmsg_len);
SAME_FIELD(struct nlmsghdr, nlmsghdr, nlmsg_type);
SAME_FIELD(struct nlmsghdr, nlmsghdr, nlmsg_flags);
SAME_FIELD(struct nlmsghdr, nlmsghdr, nlmsg_seq);
SAME_FIELD(struct nlmsghdr, nlmsghdr, nlmsg_pid);
SAME_SIZE(struct nlattr, nlattr);
SAME_FIELD(struct nlattr, nlattr, nla_len);
SAME_FIELD(struct nlattr, nlattr, nla_type);
