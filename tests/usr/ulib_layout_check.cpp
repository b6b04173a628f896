// The user runtime's socket, netlink, ethtool and MTD records against the kernel's own:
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
#include <uapi/mtd-abi.h>
#include <uapi/bsg.h>
#include <uapi/ubi-user.h>
#include <uapi/rtnetlink.h>
#include <uapi/if_link.h>
#include <uapi/ifaddr.h>
#include <net/if_inet6.h>
#include <uapi/neighbour.h>
#include <uapi/fib_rules.h>
#include <uapi/if_vlan.h>
#include <uapi/filter.h>
#include <uapi/if_packet.h>
#include <uapi/sockios.h>

// The user headers in a namespace of their own: their records have the
// kernel's names.
namespace ulib {
#include <ulib/socket.h>
#include <ulib/in.h>
#include <ulib/netlink.h>
#include <ulib/packet.h>
#include <ulib/if.h>
#include <ulib/ethtool.h>
#include <ulib/mtd.h>
#include <ulib/bsg.h>
}

// The headers the run image's flash tools are built against
// (scripts/userland/include), under the names those tools use.
namespace tools {
#include <mtd/mtd-user.h>
#include <mtd/ubi-user.h>
#include <linux/jffs2.h>
}

// And those of its network tools. A name both sides define as a macro must
// have the same definition (a redefinition fails the compile); the few the
// kernel spells otherwise are compared below, their kernel macros dropped
// first.
#undef RTM_GETADDR
#undef RTA_MAX
#undef IFA_MAX
#undef BPF_STMT
#undef BPF_JUMP
namespace tools {
#include <linux/rtnetlink.h>
#include <linux/if_vlan.h>
#include <linux/filter.h>
#include <linux/sockios.h>
}

// The kernel's record is passed with its struct keyword and found in the global namespace; the
// user's is passed bare, because ulib:: is pasted in front of it. A record that ulib lacks stops
// the compile as well, as the qualified name does not resolve. Comparing sizes also covers
// trailing padding, which no field's offset reveals.
#define SAME_SIZE(krec, urec) \
	static_assert(sizeof(krec) == sizeof(ulib::urec), "ulib " #urec " has another size than the kernel's")
// Tests place and width together, since either can drift while the other holds. The null pointers
// are never followed: sizeof does not evaluate its operand. Type and signedness are not compared,
// so a signed and an unsigned 32-bit field pass as equal. A bit-field can't be listed, because
// neither offsetof nor sizeof accepts one. In the two tests f is macro-expanded first, while #f
// prints the name as written in the row.
#define SAME_FIELD(krec, urec, f)                                                     \
	static_assert(offsetof(krec, f) == offsetof(ulib::urec, f) &&                 \
			      sizeof(((krec *)nullptr)->f) == sizeof(((ulib::urec *)nullptr)->f), \
		      "ulib " #urec "." #f " differs from the kernel's")

// For an array member such as sa_data, sizeof counts the whole array, so its row also fixes the
// array's length in bytes.
SAME_SIZE(struct sockaddr, sockaddr);
SAME_FIELD(struct sockaddr, sockaddr, sa_family);
SAME_FIELD(struct sockaddr, sockaddr, sa_data);
// The size is held against a constant here instead of a record, so neither field offsets nor
// alignment are compared for this type.
static_assert(sizeof(ulib::sockaddr_storage) == SOCKADDR_STORAGE_BYTES, "ulib sockaddr_storage differs from the kernel's");

// A Unix address is passed with a length that counts from the start of the record, so the offset
// of sun_path enters into the length a caller computes, and its width bounds the path.
SAME_SIZE(struct sockaddr_un, sockaddr_un);
SAME_FIELD(struct sockaddr_un, sockaddr_un, sun_family);
SAME_FIELD(struct sockaddr_un, sockaddr_un, sun_path);

// in_addr is compared by size alone; the sin_addr row then shows that it is embedded at the same
// place. The __pad row adds a demand on the name: both sides must keep a member called __pad, or
// offsetof does not compile.
SAME_SIZE(struct in_addr, in_addr);
SAME_SIZE(struct sockaddr_in, sockaddr_in);
SAME_FIELD(struct sockaddr_in, sockaddr_in, sin_family);
SAME_FIELD(struct sockaddr_in, sockaddr_in, sin_port);
SAME_FIELD(struct sockaddr_in, sockaddr_in, sin_addr);
SAME_FIELD(struct sockaddr_in, sockaddr_in, __pad);

// The address type comes before the record that embeds it, so when it changes size the first
// failure reported points at in6_addr itself and not at sin6_addr or the scope id behind it.
SAME_SIZE(struct in6_addr, in6_addr);
SAME_SIZE(struct sockaddr_in6, sockaddr_in6);
SAME_FIELD(struct sockaddr_in6, sockaddr_in6, sin6_family);
SAME_FIELD(struct sockaddr_in6, sockaddr_in6, sin6_port);
SAME_FIELD(struct sockaddr_in6, sockaddr_in6, sin6_flowinfo);
SAME_FIELD(struct sockaddr_in6, sockaddr_in6, sin6_addr);
SAME_FIELD(struct sockaddr_in6, sockaddr_in6, sin6_scope_id);

// This kernel record is held against two user copies: ulib's here, and the network tools'
// sockaddr_nl further down. A change to it has to be carried into both.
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

// A pointer and a length take their widths from the target, so these rows prove the layout just
// for the ABI this file is compiled for. Building it for the host would say nothing about the
// image.
SAME_SIZE(struct iovec, iovec);
SAME_FIELD(struct iovec, iovec, iov_base);
SAME_FIELD(struct iovec, iovec, iov_len);

// The kernel's user-form message header and multi-message entry.
SAME_SIZE(struct user_msg_header, msghdr);
// The two records have different names but share their field names, which is why SAME_FIELD takes
// two records and one field. The width test matters most here: on a 64-bit target a 4-byte length
// followed by 4 bytes of padding leaves the next pointer at the same offset as an 8-byte length
// would, so offsets alone can't tell the two apart.
SAME_FIELD(struct user_msg_header, msghdr, msg_name);
SAME_FIELD(struct user_msg_header, msghdr, msg_namelen);
SAME_FIELD(struct user_msg_header, msghdr, msg_iov);
SAME_FIELD(struct user_msg_header, msghdr, msg_iovlen);
SAME_FIELD(struct user_msg_header, msghdr, msg_control);
SAME_FIELD(struct user_msg_header, msghdr, msg_controllen);
SAME_FIELD(struct user_msg_header, msghdr, msg_flags);
// The multi-message calls take an array of these entries, so the size is the stride. With a size
// that is off by 8 bytes, entry 0 would still look right and entry 1 would be read 8 bytes away
// from where it was written.
SAME_SIZE(struct user_mmsg_entry, mmsghdr);
SAME_FIELD(struct user_mmsg_entry, mmsghdr, msg_hdr);
SAME_FIELD(struct user_mmsg_entry, mmsghdr, msg_len);

// Control data follows the header directly after alignment, and cmsg_len counts the header too.
// The size of this record therefore decides where the payload starts and how long it is taken to
// be.
SAME_SIZE(struct cmsghdr, cmsghdr);
SAME_FIELD(struct cmsghdr, cmsghdr, cmsg_len);
SAME_FIELD(struct cmsghdr, cmsghdr, cmsg_level);
SAME_FIELD(struct cmsghdr, cmsghdr, cmsg_type);

SAME_SIZE(struct linger, linger);
SAME_FIELD(struct linger, linger, l_onoff);
SAME_FIELD(struct linger, linger, l_linger);

// Where uid and gid have the same width, swapping them on one side leaves the record's size
// unchanged. The offset rows catch it, as each name must keep its own place.
SAME_SIZE(struct ucred, ucred);
SAME_FIELD(struct ucred, ucred, pid);
SAME_FIELD(struct ucred, ucred, uid);
SAME_FIELD(struct ucred, ucred, gid);

// ifmap is checked before ifreq because ifreq carries it as ifr_map: that row sees the embedded
// record's place and total size, but not the order of the fields inside it.
SAME_SIZE(struct ifmap, ifmap);
SAME_FIELD(struct ifmap, ifmap, mem_start);
SAME_FIELD(struct ifmap, ifmap, mem_end);
SAME_FIELD(struct ifmap, ifmap, base_addr);
SAME_FIELD(struct ifmap, ifmap, irq);
SAME_FIELD(struct ifmap, ifmap, dma);
SAME_FIELD(struct ifmap, ifmap, port);
// In the Linux interface the request's arguments overlay each other in a union behind the name, so
// their offsets coincide and the width is the telling half of each row. A flags field of 2 bytes
// on one side and 4 on the other would start at the same byte and still fail here.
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

// The member in front of data has no row of its own; the offset of data fixes how much room there
// is before it, and the size fixes what follows.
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
// Chosen fields stand for the whole record: a late one such as lp_advertising moves if the space
// before it grows or shrinks. speed and speed_hi are the low and high 16 bits of one number in the
// ethtool interface. 100000 is carried as 34464 and 1, so a misplaced speed_hi would not show at
// speeds up to 65535.
SAME_SIZE(struct ethtool_legacy_settings, ethtool_legacy_settings);
SAME_FIELD(struct ethtool_legacy_settings, ethtool_legacy_settings, supported);
SAME_FIELD(struct ethtool_legacy_settings, ethtool_legacy_settings, speed);
SAME_FIELD(struct ethtool_legacy_settings, ethtool_legacy_settings, duplex);
SAME_FIELD(struct ethtool_legacy_settings, ethtool_legacy_settings, transceiver);
SAME_FIELD(struct ethtool_legacy_settings, ethtool_legacy_settings, maxtxpkt);
SAME_FIELD(struct ethtool_legacy_settings, ethtool_legacy_settings, speed_hi);
SAME_FIELD(struct ethtool_legacy_settings, ethtool_legacy_settings, eth_tp_mdix_ctrl);
SAME_FIELD(struct ethtool_legacy_settings, ethtool_legacy_settings, lp_advertising);

// A netlink message's payload begins after this header, so the header's size matters as much as
// its fields. The network tools' own copy is compared with the same kernel record further down.
SAME_SIZE(struct nlmsghdr, nlmsghdr);
SAME_FIELD(struct nlmsghdr, nlmsghdr, nlmsg_len);
SAME_FIELD(struct nlmsghdr, nlmsghdr, nlmsg_type);
SAME_FIELD(struct nlmsghdr, nlmsghdr, nlmsg_flags);
SAME_FIELD(struct nlmsghdr, nlmsghdr, nlmsg_seq);
SAME_FIELD(struct nlmsghdr, nlmsghdr, nlmsg_pid);
// Attributes follow one another in a message, and the reader steps by nla_len. One misread header
// would therefore spoil the attributes after it as well, not just its own value.
SAME_SIZE(struct nlattr, nlattr);
SAME_FIELD(struct nlattr, nlattr, nla_len);
SAME_FIELD(struct nlattr, nlattr, nla_type);

// The MTD character devices' records.
SAME_SIZE(struct mtd_erase_req, mtd_erase_req);
SAME_FIELD(struct mtd_erase_req, mtd_erase_req, start);
SAME_FIELD(struct mtd_erase_req, mtd_erase_req, length);
SAME_SIZE(struct mtd_erase_req64, mtd_erase_req64);
SAME_FIELD(struct mtd_erase_req64, mtd_erase_req64, start);
SAME_FIELD(struct mtd_erase_req64, mtd_erase_req64, length);
// The narrow and the 64-bit form of the out-of-band request are separate records with separate
// request numbers, so each is compared on its own; agreement of one says nothing about the other.
SAME_SIZE(struct mtd_oob_req, mtd_oob_req);
SAME_FIELD(struct mtd_oob_req, mtd_oob_req, start);
SAME_FIELD(struct mtd_oob_req, mtd_oob_req, length);
SAME_FIELD(struct mtd_oob_req, mtd_oob_req, ptr);
SAME_SIZE(struct mtd_oob_req64, mtd_oob_req64);
SAME_FIELD(struct mtd_oob_req64, mtd_oob_req64, start);
// pad has a row since the total size would not give it away. Take an 8-byte start, a 4-byte pad, a
// 4-byte length and an 8-byte ptr, aligned to 8: without pad, length moves from offset 12 to 8,
// yet ptr stays at 16 and the record at 24 bytes.
SAME_FIELD(struct mtd_oob_req64, mtd_oob_req64, pad);
SAME_FIELD(struct mtd_oob_req64, mtd_oob_req64, length);
SAME_FIELD(struct mtd_oob_req64, mtd_oob_req64, ptr);
// size, erasesize, writesize and oobsize are neighbours of like kind, so exchanging two of them on
// one side could leave the record's size as it was. A flash tool would then step by a page where
// it must step by an erase block; the offset rows rule that out.
SAME_SIZE(struct mtd_user_info, mtd_user_info);
SAME_FIELD(struct mtd_user_info, mtd_user_info, type);
SAME_FIELD(struct mtd_user_info, mtd_user_info, flags);
SAME_FIELD(struct mtd_user_info, mtd_user_info, size);
SAME_FIELD(struct mtd_user_info, mtd_user_info, erasesize);
SAME_FIELD(struct mtd_user_info, mtd_user_info, writesize);
SAME_FIELD(struct mtd_user_info, mtd_user_info, oobsize);
SAME_FIELD(struct mtd_user_info, mtd_user_info, padding);
SAME_SIZE(struct mtd_region_req, mtd_region_req);
SAME_FIELD(struct mtd_region_req, mtd_region_req, offset);
SAME_FIELD(struct mtd_region_req, mtd_region_req, erasesize);
SAME_FIELD(struct mtd_region_req, mtd_region_req, numblocks);
SAME_FIELD(struct mtd_region_req, mtd_region_req, regionindex);
SAME_SIZE(struct otp_info, otp_info);
SAME_FIELD(struct otp_info, otp_info, start);
SAME_FIELD(struct otp_info, otp_info, length);
SAME_FIELD(struct otp_info, otp_info, locked);
SAME_SIZE(struct mtd_ecc_stats, mtd_ecc_stats);
SAME_FIELD(struct mtd_ecc_stats, mtd_ecc_stats, corrected);
SAME_FIELD(struct mtd_ecc_stats, mtd_ecc_stats, failed);
SAME_FIELD(struct mtd_ecc_stats, mtd_ecc_stats, badblocks);
SAME_FIELD(struct mtd_ecc_stats, mtd_ecc_stats, bbtblocks);
// For the array fields the width is the product of the dimensions and the element size. An 8 by 2
// array and a 2 by 8 array of the same element pass alike, so a change of shape needs a look at
// both headers.
SAME_SIZE(struct mtd_oobinfo_legacy, mtd_oobinfo_legacy);
SAME_FIELD(struct mtd_oobinfo_legacy, mtd_oobinfo_legacy, useecc);
SAME_FIELD(struct mtd_oobinfo_legacy, mtd_oobinfo_legacy, eccbytes);
SAME_FIELD(struct mtd_oobinfo_legacy, mtd_oobinfo_legacy, oobfree);
SAME_FIELD(struct mtd_oobinfo_legacy, mtd_oobinfo_legacy, eccpos);
// oobfree and eccpos are compared as whole arrays. Their width changes when either the element or
// the number of elements does, so a raised limit on one side is caught too.
SAME_SIZE(struct mtd_ecclayout_user, mtd_ecclayout_user);
SAME_FIELD(struct mtd_ecclayout_user, mtd_ecclayout_user, eccbytes);
SAME_FIELD(struct mtd_ecclayout_user, mtd_ecclayout_user, eccpos);
SAME_FIELD(struct mtd_ecclayout_user, mtd_ecclayout_user, oobavail);
SAME_FIELD(struct mtd_ecclayout_user, mtd_ecclayout_user, oobfree);
// No row follows mode; the bytes behind it are held by the size comparison alone.
SAME_SIZE(struct mtd_write_req, mtd_write_req);
SAME_FIELD(struct mtd_write_req, mtd_write_req, start);
SAME_FIELD(struct mtd_write_req, mtd_write_req, len);
SAME_FIELD(struct mtd_write_req, mtd_write_req, ooblen);
SAME_FIELD(struct mtd_write_req, mtd_write_req, usr_data);
SAME_FIELD(struct mtd_write_req, mtd_write_req, usr_oob);
SAME_FIELD(struct mtd_write_req, mtd_write_req, mode);
// The first six rows repeat the write request's field names, but nothing here compares the two
// requests with each other. A field added to one is not expected in the other.
SAME_SIZE(struct mtd_read_req, mtd_read_req);
SAME_FIELD(struct mtd_read_req, mtd_read_req, start);
SAME_FIELD(struct mtd_read_req, mtd_read_req, len);
SAME_FIELD(struct mtd_read_req, mtd_read_req, ooblen);
SAME_FIELD(struct mtd_read_req, mtd_read_req, usr_data);
SAME_FIELD(struct mtd_read_req, mtd_read_req, usr_oob);
SAME_FIELD(struct mtd_read_req, mtd_read_req, mode);
SAME_FIELD(struct mtd_read_req, mtd_read_req, uncorrectable_errors);
SAME_FIELD(struct mtd_read_req, mtd_read_req, corrected_bitflips);
SAME_FIELD(struct mtd_read_req, mtd_read_req, max_bitflips);
// The request carries a pointer to its data, not the data, so its own layout says nothing about
// the record pointed to. mtd_part_desc is therefore compared separately below.
SAME_SIZE(struct mtd_part_req, mtd_part_req);
SAME_FIELD(struct mtd_part_req, mtd_part_req, op);
SAME_FIELD(struct mtd_part_req, mtd_part_req, flags);
SAME_FIELD(struct mtd_part_req, mtd_part_req, datalen);
SAME_FIELD(struct mtd_part_req, mtd_part_req, data);
SAME_SIZE(struct mtd_part_desc, mtd_part_desc);
SAME_FIELD(struct mtd_part_desc, mtd_part_desc, start);
SAME_FIELD(struct mtd_part_desc, mtd_part_desc, length);
SAME_FIELD(struct mtd_part_desc, mtd_part_desc, pno);
SAME_FIELD(struct mtd_part_desc, mtd_part_desc, devname);
SAME_FIELD(struct mtd_part_desc, mtd_part_desc, volname);

// One extra field on one side can shift the offsets of the fields behind it and set off a long run
// of failures. The earliest failing row names the place to look; the later ones are usually its
// consequence.
SAME_SIZE(struct bsg_io_header, bsg_io_header);
SAME_FIELD(struct bsg_io_header, bsg_io_header, guard);
SAME_FIELD(struct bsg_io_header, bsg_io_header, protocol);
SAME_FIELD(struct bsg_io_header, bsg_io_header, subprotocol);
SAME_FIELD(struct bsg_io_header, bsg_io_header, request_len);
SAME_FIELD(struct bsg_io_header, bsg_io_header, request);
SAME_FIELD(struct bsg_io_header, bsg_io_header, request_tag);
SAME_FIELD(struct bsg_io_header, bsg_io_header, request_attr);
SAME_FIELD(struct bsg_io_header, bsg_io_header, request_priority);
SAME_FIELD(struct bsg_io_header, bsg_io_header, request_extra);
SAME_FIELD(struct bsg_io_header, bsg_io_header, max_response_len);
SAME_FIELD(struct bsg_io_header, bsg_io_header, response);
// In the Linux bsg interface a zero iovec count means that the matching xferp is a plain buffer,
// and a nonzero one that it points to an array of iovecs. A count read from the wrong place would
// thus change how the pointer is understood, not just a number.
SAME_FIELD(struct bsg_io_header, bsg_io_header, dout_iovec_count);
SAME_FIELD(struct bsg_io_header, bsg_io_header, dout_xfer_len);
SAME_FIELD(struct bsg_io_header, bsg_io_header, din_iovec_count);
SAME_FIELD(struct bsg_io_header, bsg_io_header, din_xfer_len);
SAME_FIELD(struct bsg_io_header, bsg_io_header, dout_xferp);
SAME_FIELD(struct bsg_io_header, bsg_io_header, din_xferp);
SAME_FIELD(struct bsg_io_header, bsg_io_header, timeout);
SAME_FIELD(struct bsg_io_header, bsg_io_header, flags);
SAME_FIELD(struct bsg_io_header, bsg_io_header, usr_ptr);
SAME_FIELD(struct bsg_io_header, bsg_io_header, spare_in);
SAME_FIELD(struct bsg_io_header, bsg_io_header, driver_status);
SAME_FIELD(struct bsg_io_header, bsg_io_header, transport_status);
SAME_FIELD(struct bsg_io_header, bsg_io_header, device_status);
SAME_FIELD(struct bsg_io_header, bsg_io_header, retry_delay);
SAME_FIELD(struct bsg_io_header, bsg_io_header, info);
SAME_FIELD(struct bsg_io_header, bsg_io_header, duration);
SAME_FIELD(struct bsg_io_header, bsg_io_header, response_len);
// The residual counts are listed with din first, whereas the transfer fields above have dout
// first. Keep each name with its own offset when editing; copying the earlier order would exchange
// two counters of the same kind.
SAME_FIELD(struct bsg_io_header, bsg_io_header, din_resid);
SAME_FIELD(struct bsg_io_header, bsg_io_header, dout_resid);
SAME_FIELD(struct bsg_io_header, bsg_io_header, generated_tag);
SAME_FIELD(struct bsg_io_header, bsg_io_header, spare_out);
SAME_FIELD(struct bsg_io_header, bsg_io_header, padding);

// The flash tools' records and requests (scripts/userland/include) against
// the kernel's, field by field under their two names.
#define SAME_AS(krec, kf, urec, uf)                                            \
  static_assert(offsetof(krec, kf) == offsetof(tools::urec, uf) &&             \
                    sizeof(((krec *)nullptr)->kf) ==                           \
                        sizeof(((tools::urec *)nullptr)->uf),                  \
                "flash tools' " #urec "." #uf " differs from the kernel's")
// The counterpart of SAME_SIZE for the tools namespace. Since this is a second user copy of the
// same kernel records, a kernel change that already matches ulib can still fail here until the
// tools' headers follow.
#define SAME_RECORD(krec, urec)                                                \
  static_assert(sizeof(krec) == sizeof(tools::urec),                           \
                "flash tools' " #urec " has another size than the kernel's")
SAME_RECORD(struct mtd_erase_req, erase_info_user);
SAME_AS(struct mtd_erase_req, start, erase_info_user, start);
SAME_AS(struct mtd_erase_req, length, erase_info_user, length);
// start has no row: the offset and width of length, together with the record's size, leave it the
// bytes in front.
SAME_RECORD(struct mtd_erase_req64, erase_info_user64);
SAME_AS(struct mtd_erase_req64, length, erase_info_user64, length);
SAME_RECORD(struct mtd_oob_req, mtd_oob_buf);
SAME_AS(struct mtd_oob_req, length, mtd_oob_buf, length);
SAME_AS(struct mtd_oob_req, ptr, mtd_oob_buf, ptr);
SAME_RECORD(struct mtd_oob_req64, mtd_oob_buf64);
SAME_AS(struct mtd_oob_req64, length, mtd_oob_buf64, length);
// The one field of this record whose name differs: ptr in the kernel, usr_ptr in the tools'
// header. Pairs like this are why SAME_AS takes a field name for each side.
SAME_AS(struct mtd_oob_req64, ptr, mtd_oob_buf64, usr_ptr);
SAME_RECORD(struct mtd_user_info, mtd_info_user);
SAME_AS(struct mtd_user_info, type, mtd_info_user, type);
SAME_AS(struct mtd_user_info, flags, mtd_info_user, flags);
SAME_AS(struct mtd_user_info, size, mtd_info_user, size);
SAME_AS(struct mtd_user_info, erasesize, mtd_info_user, erasesize);
SAME_AS(struct mtd_user_info, writesize, mtd_info_user, writesize);
SAME_AS(struct mtd_user_info, oobsize, mtd_info_user, oobsize);
SAME_RECORD(struct mtd_region_req, region_info_user);
SAME_AS(struct mtd_region_req, regionindex, region_info_user, regionindex);
SAME_RECORD(struct mtd_oobinfo_legacy, nand_oobinfo);
SAME_AS(struct mtd_oobinfo_legacy, oobfree, nand_oobinfo, oobfree);
SAME_AS(struct mtd_oobinfo_legacy, eccpos, nand_oobinfo, eccpos);
// The size alone is compared for this copy; the offsets of the counters are compared for the ulib
// copy above.
SAME_RECORD(struct mtd_ecc_stats, mtd_ecc_stats);
// The MEM names carry no tools:: because they are macros, and macros know no namespaces. The
// request number selects the command, so a wrong one would be refused or would run a different
// command on the same record. The message names the group and not the pair: one unequal pair fails
// the whole chain, so compare the headers pair by pair.
static_assert(
    MEMGETINFO == MTD_IOC_GET_INFO && MEMERASE == MTD_IOC_ERASE &&
        MEMWRITEOOB == MTD_IOC_WRITE_OOB && MEMREADOOB == MTD_IOC_READ_OOB &&
        MEMLOCK == MTD_IOC_LOCK && MEMUNLOCK == MTD_IOC_UNLOCK &&
        MEMGETREGIONCOUNT == MTD_IOC_REGION_COUNT &&
        MEMGETREGIONINFO == MTD_IOC_REGION_INFO &&
        MEMGETOOBSEL == MTD_IOC_OOB_INFO && MEMGETBADBLOCK == MTD_IOC_IS_BAD &&
        MEMSETBADBLOCK == MTD_IOC_MARK_BAD &&
        ECCGETSTATS == MTD_IOC_ECC_STATS && MTDFILEMODE == MTD_IOC_FILE_MODE &&
        MEMERASE64 == MTD_IOC_ERASE64 && MEMWRITEOOB64 == MTD_IOC_WRITE_OOB64 &&
        MEMREADOOB64 == MTD_IOC_READ_OOB64 && MEMISLOCKED == MTD_IOC_IS_LOCKED,
    "flash tools' MTD request numbers differ from the kernel's");
// MTD_FILE_MODE_RAW is an enumerator on both sides, so it needs tools:: to pick the user's. Both
// are cast to int because comparing values of two different enumeration types draws a warning. The
// other names here are macros and need neither.
static_assert(MTD_NORFLASH == MTD_TYPE_NOR && MTD_NANDFLASH == MTD_TYPE_NAND &&
                  MTD_MLCNANDFLASH == MTD_TYPE_MLC_NAND &&
                  MTD_UBIVOLUME == MTD_TYPE_UBI &&
                  MTD_WRITEABLE == MTD_FLAG_WRITEABLE &&
                  MTD_BIT_WRITEABLE == MTD_FLAG_BIT_WRITEABLE &&
                  MTD_NO_ERASE == MTD_FLAG_NO_ERASE &&
                  (int)tools::MTD_FILE_MODE_RAW == (int)MTD_FILE_MODE_RAW,
              "flash tools' MTD types and flags differ from the kernel's");
// Record and field names are the same on both sides from here on; just the tools:: prefix inside
// the macros keeps the comparison from being one of a record with itself.
SAME_RECORD(struct ubi_attach_req, ubi_attach_req);
SAME_AS(struct ubi_attach_req, mtd_num, ubi_attach_req, mtd_num);
SAME_AS(struct ubi_attach_req, vid_hdr_offset, ubi_attach_req, vid_hdr_offset);
SAME_AS(struct ubi_attach_req, max_beb_per1024, ubi_attach_req,
        max_beb_per1024);
SAME_AS(struct ubi_attach_req, disable_fm, ubi_attach_req, disable_fm);
SAME_RECORD(struct ubi_mkvol_req, ubi_mkvol_req);
SAME_AS(struct ubi_mkvol_req, bytes, ubi_mkvol_req, bytes);
SAME_AS(struct ubi_mkvol_req, vol_type, ubi_mkvol_req, vol_type);
SAME_AS(struct ubi_mkvol_req, name_len, ubi_mkvol_req, name_len);
SAME_AS(struct ubi_mkvol_req, name, ubi_mkvol_req, name);
// On Linux this record is packed: 8 bytes of size and 4 of volume id make 12. A copy without the
// packing would be rounded up to 16 where 8-byte alignment applies, with vol_id still at offset 8,
// so it is the size row that catches it.
SAME_RECORD(struct ubi_rsvol_req, ubi_rsvol_req);
SAME_AS(struct ubi_rsvol_req, vol_id, ubi_rsvol_req, vol_id);
// The width of ents is the number of entries times the size of one, so a different limit on
// renames per call and a different length of the name inside an entry both show up in this row.
SAME_RECORD(struct ubi_rnvol_req, ubi_rnvol_req);
SAME_AS(struct ubi_rnvol_req, ents, ubi_rnvol_req, ents);
SAME_RECORD(struct ubi_leb_change_req, ubi_leb_change_req);
SAME_AS(struct ubi_leb_change_req, dtype, ubi_leb_change_req, dtype);
// Linux offers these requests on three kinds of device node, which the right-hand names reflect:
// the control node, a UBI device and a volume. The two volume types belong here because the
// vol_type row above checks where the value is stored, not which number means dynamic or static.
static_assert(
    UBI_IOCATT == UBI_CTRL_ATTACH && UBI_IOCDET == UBI_CTRL_DETACH &&
        UBI_IOCMKVOL == UBI_DEV_MKVOL && UBI_IOCRMVOL == UBI_DEV_RMVOL &&
        UBI_IOCRSVOL == UBI_DEV_RSVOL && UBI_IOCRNVOL == UBI_DEV_RNVOL &&
        UBI_IOCVOLUP == UBI_VOL_UPDATE && UBI_IOCEBER == UBI_VOL_LEB_ERASE &&
        UBI_IOCEBCH == UBI_VOL_LEB_CHANGE && UBI_IOCEBMAP == UBI_VOL_LEB_MAP &&
        UBI_IOCEBUNMAP == UBI_VOL_LEB_UNMAP &&
        UBI_IOCEBISMAP == UBI_VOL_LEB_IS_MAPPED &&
        UBI_IOCSETVOLPROP == UBI_VOL_SET_PROP &&
        UBI_IOCVOLCRBLK == UBI_VOL_BLOCK_CREATE &&
        UBI_IOCVOLRMBLK == UBI_VOL_BLOCK_REMOVE &&
        (int)tools::UBI_DYNAMIC_VOLUME == (int)UBI_DYNAMIC_VOLUME_TYPE &&
        (int)tools::UBI_STATIC_VOLUME == (int)UBI_STATIC_VOLUME_TYPE,
    "flash tools' UBI request numbers differ from the kernel's");
// These are compared with literals, since they describe what is stored on the flash and must stay
// readable there. The 12 bytes are a 2-byte magic, a 2-byte node type, a 4-byte length and a
// 4-byte header checksum.
static_assert(sizeof(tools::jffs2_unknown_node) == 12 &&
                  JFFS2_MAGIC_BITMASK == 0x1985 &&
                  JFFS2_NODETYPE_CLEANMARKER == 0x2003,
              "flash tools' JFFS2 clean marker differs from the kernel's");

// The same test as SAME_AS; the separate macro exists for its message, which tells whether the
// flash tools' or the network tools' headers have drifted.
#define NET_SAME_AS(krec, kf, urec, uf)                                        \
  static_assert(offsetof(krec, kf) == offsetof(tools::urec, uf) &&             \
                    sizeof(((krec *)nullptr)->kf) ==                           \
                        sizeof(((tools::urec *)nullptr)->uf),                  \
                "network tools' " #urec "." #uf " differs from the kernel's")
#define NET_SAME_RECORD(krec, urec)                                            \
  static_assert(sizeof(krec) == sizeof(tools::urec),                           \
                "network tools' " #urec " has another size than the kernel's")
NET_SAME_RECORD(struct netlink_sockaddr, sockaddr_nl);
NET_SAME_AS(struct netlink_sockaddr, nl_family, sockaddr_nl, nl_family);
NET_SAME_AS(struct netlink_sockaddr, nl_pid, sockaddr_nl, nl_pid);
NET_SAME_AS(struct netlink_sockaddr, nl_groups, sockaddr_nl, nl_groups);
NET_SAME_RECORD(struct nlmsghdr, nlmsghdr);
NET_SAME_AS(struct nlmsghdr, nlmsg_len, nlmsghdr, nlmsg_len);
NET_SAME_AS(struct nlmsghdr, nlmsg_type, nlmsghdr, nlmsg_type);
NET_SAME_AS(struct nlmsghdr, nlmsg_flags, nlmsghdr, nlmsg_flags);
NET_SAME_AS(struct nlmsghdr, nlmsg_seq, nlmsghdr, nlmsg_seq);
NET_SAME_AS(struct nlmsghdr, nlmsg_pid, nlmsghdr, nlmsg_pid);
// A Linux acknowledgement is this record with error 0; a failure carries a negative errno. The msg
// row compares the whole embedded header: 4 bytes of error and a 16-byte header make 20.
NET_SAME_RECORD(struct nlmsg_ack_payload, nlmsgerr);
NET_SAME_AS(struct nlmsg_ack_payload, error, nlmsgerr, error);
NET_SAME_AS(struct nlmsg_ack_payload, msg, nlmsgerr, msg);
// The kernel's nlattr and the tools' rtattr are one format under two names. The length counts the
// 4-byte header, so a 4-byte value is sent with a length of 8.
NET_SAME_RECORD(struct nlattr, rtattr);
NET_SAME_AS(struct nlattr, nla_len, rtattr, rta_len);
NET_SAME_AS(struct nlattr, nla_type, rtattr, rta_type);
NET_SAME_RECORD(struct rtgenmsg, rtgenmsg);
// ifi_change says which bits of ifi_flags are to be altered. Bringing a link up sends 1 in both,
// so a swap of the two would pass that case and go wrong in others; their offsets are compared for
// that reason.
NET_SAME_RECORD(struct ifinfomsg, ifinfomsg);
NET_SAME_AS(struct ifinfomsg, ifi_family, ifinfomsg, ifi_family);
NET_SAME_AS(struct ifinfomsg, ifi_type, ifinfomsg, ifi_type);
NET_SAME_AS(struct ifinfomsg, ifi_index, ifinfomsg, ifi_index);
NET_SAME_AS(struct ifinfomsg, ifi_flags, ifinfomsg, ifi_flags);
NET_SAME_AS(struct ifinfomsg, ifi_change, ifinfomsg, ifi_change);
// ifa_flags is a single byte in the Linux record. Flags beyond 8 bits travel in the IFA_FLAGS
// attribute, whose number is compared further down.
NET_SAME_RECORD(struct ifaddrmsg, ifaddrmsg);
NET_SAME_AS(struct ifaddrmsg, ifa_prefixlen, ifaddrmsg, ifa_prefixlen);
NET_SAME_AS(struct ifaddrmsg, ifa_flags, ifaddrmsg, ifa_flags);
NET_SAME_AS(struct ifaddrmsg, ifa_scope, ifaddrmsg, ifa_scope);
NET_SAME_AS(struct ifaddrmsg, ifa_index, ifaddrmsg, ifa_index);
NET_SAME_RECORD(struct ifa_cacheinfo, ifa_cacheinfo);
NET_SAME_AS(struct ifa_cacheinfo, ifa_prefered, ifa_cacheinfo, ifa_prefered);
NET_SAME_AS(struct ifa_cacheinfo, ifa_valid, ifa_cacheinfo, ifa_valid);
NET_SAME_AS(struct ifa_cacheinfo, cstamp, ifa_cacheinfo, cstamp);
NET_SAME_AS(struct ifa_cacheinfo, tstamp, ifa_cacheinfo, tstamp);
// rtm_table is one byte, so a table number above 255, such as 1000, does not fit and goes into the
// RTA_TABLE attribute instead. The field and that attribute's number must both agree for such
// routes.
NET_SAME_RECORD(struct rtmsg, rtmsg);
NET_SAME_AS(struct rtmsg, rtm_dst_len, rtmsg, rtm_dst_len);
NET_SAME_AS(struct rtmsg, rtm_src_len, rtmsg, rtm_src_len);
NET_SAME_AS(struct rtmsg, rtm_tos, rtmsg, rtm_tos);
NET_SAME_AS(struct rtmsg, rtm_table, rtmsg, rtm_table);
NET_SAME_AS(struct rtmsg, rtm_protocol, rtmsg, rtm_protocol);
NET_SAME_AS(struct rtmsg, rtm_scope, rtmsg, rtm_scope);
NET_SAME_AS(struct rtmsg, rtm_type, rtmsg, rtm_type);
NET_SAME_AS(struct rtmsg, rtm_flags, rtmsg, rtm_flags);
// Rule messages: the route header's layout, field for field.
NET_SAME_RECORD(struct fib_rule_hdr, rtmsg);
// The tool fills in an rtmsg and the kernel reads the same bytes as a fib_rule_hdr, so what is
// written to rtm_type arrives as the rule's action.
NET_SAME_AS(struct fib_rule_hdr, table, rtmsg, rtm_table);
NET_SAME_AS(struct fib_rule_hdr, action, rtmsg, rtm_type);
NET_SAME_AS(struct fib_rule_hdr, flags, rtmsg, rtm_flags);
NET_SAME_RECORD(struct rta_cacheinfo, rta_cacheinfo);
NET_SAME_AS(struct rta_cacheinfo, rta_expires, rta_cacheinfo, rta_expires);
NET_SAME_AS(struct rta_cacheinfo, rta_error, rta_cacheinfo, rta_error);
NET_SAME_AS(struct rta_cacheinfo, rta_tsage, rta_cacheinfo, rta_tsage);
NET_SAME_RECORD(struct neigh_msghdr, ndmsg);
NET_SAME_AS(struct neigh_msghdr, ndm_family, ndmsg, ndm_family);
NET_SAME_AS(struct neigh_msghdr, ndm_ifindex, ndmsg, ndm_ifindex);
NET_SAME_AS(struct neigh_msghdr, ndm_state, ndmsg, ndm_state);
NET_SAME_AS(struct neigh_msghdr, ndm_flags, ndmsg, ndm_flags);
NET_SAME_AS(struct neigh_msghdr, ndm_type, ndmsg, ndm_type);
// Three ages and a reference count of the same kind: in the wrong order they would still look
// plausible when printed, so each has its own row.
NET_SAME_RECORD(struct neigh_cacheinfo, nda_cacheinfo);
NET_SAME_AS(struct neigh_cacheinfo, ndm_confirmed, nda_cacheinfo, ndm_confirmed);
NET_SAME_AS(struct neigh_cacheinfo, ndm_used, nda_cacheinfo, ndm_used);
NET_SAME_AS(struct neigh_cacheinfo, ndm_updated, nda_cacheinfo, ndm_updated);
NET_SAME_AS(struct neigh_cacheinfo, ndm_refcnt, nda_cacheinfo, ndm_refcnt);
NET_SAME_RECORD(struct ifla_vlan_flags, ifla_vlan_flags);
NET_SAME_AS(struct ifla_vlan_flags, mask, ifla_vlan_flags, mask);
// The kernel runs an array of these, so the size is the step from one instruction to the next.
// Exchanging jt and jf would keep the size and turn each conditional jump the wrong way round.
NET_SAME_RECORD(struct sock_filter, sock_filter);
NET_SAME_AS(struct sock_filter, code, sock_filter, code);
NET_SAME_AS(struct sock_filter, jt, sock_filter, jt);
NET_SAME_AS(struct sock_filter, jf, sock_filter, jf);
NET_SAME_AS(struct sock_filter, k, sock_filter, k);
NET_SAME_RECORD(struct sock_fprog, sock_fprog);
NET_SAME_AS(struct sock_fprog, len, sock_fprog, len);
NET_SAME_AS(struct sock_fprog, filter, sock_fprog, filter);
// A dump request sets NLM_F_ROOT and NLM_F_MATCH together, 0x100 and 0x200 making 0x300, so both
// bits are compared one by one.
static_assert(NETLINK_ROUTE == NETLINK_ROUTE_PROTO && NLMSG_ERROR == NLMSG_TYPE_ERROR &&
                  NLMSG_DONE == NLMSG_TYPE_DONE && NLM_F_REQUEST == NLM_F_IS_REQUEST &&
                  NLM_F_ACK == NLM_F_WANT_ACK && NLM_F_ROOT == NLM_F_FROM_ROOT &&
                  NLM_F_MATCH == NLM_F_MATCHING,
              "network tools' netlink numbers differ from the kernel's");
// RTM_GETADDR means the tools' number here: the kernel's macro of that name was dropped before
// their headers were read, so its value is compared with RTM_ADDR_GET instead.
static_assert(RTM_NEWLINK == RTM_LINK_NEW && RTM_DELLINK == RTM_LINK_DEL &&
                  RTM_GETLINK == RTM_LINK_GET && RTM_GETADDR == RTM_ADDR_GET &&
                  RTM_GETNEIGH == RTM_NEIGH_GET,
              "network tools' message types differ from the kernel's");
// Both sides use the same names, so tools:: marks the user's. In a list numbered in sequence, a
// value inserted on one side shifts the ones after it, which the last comparisons would show.
static_assert((int)tools::RTN_UNSPEC == RTN_UNSPEC && (int)tools::RTN_UNICAST == RTN_UNICAST &&
                  (int)tools::RTN_LOCAL == RTN_LOCAL && (int)tools::RTN_BROADCAST == RTN_BROADCAST &&
                  (int)tools::RTN_ANYCAST == RTN_ANYCAST && (int)tools::RTN_MULTICAST == RTN_MULTICAST &&
                  (int)tools::RTN_BLACKHOLE == RTN_BLACKHOLE &&
                  (int)tools::RTN_UNREACHABLE == RTN_UNREACHABLE &&
                  (int)tools::RTN_PROHIBIT == RTN_PROHIBIT && (int)tools::RTN_THROW == RTN_THROW &&
                  (int)tools::RTN_NAT == RTN_NAT && (int)tools::RTN_XRESOLVE == RTN_XRESOLVE,
              "network tools' route types differ from the kernel's");
// RTA_MAX is the highest attribute number and RTA_COUNT is one past it, hence the minus 1: a count
// of 31 goes with a maximum of 30. A table indexed by attribute type needs RTA_MAX + 1 slots.
static_assert((int)tools::RTA_DST == RTA_DST && (int)tools::RTA_SRC == RTA_SRC &&
                  (int)tools::RTA_IIF == RTA_IIF && (int)tools::RTA_OIF == RTA_OIF &&
                  (int)tools::RTA_GATEWAY == RTA_GATEWAY && (int)tools::RTA_PRIORITY == RTA_PRIORITY &&
                  (int)tools::RTA_PREFSRC == RTA_PREFSRC && (int)tools::RTA_METRICS == RTA_METRICS &&
                  (int)tools::RTA_FLOW == RTA_FLOW && (int)tools::RTA_CACHEINFO == RTA_CACHEINFO &&
                  (int)tools::RTA_TABLE == RTA_TABLE && RTA_MAX == RTA_COUNT - 1,
              "network tools' route attributes differ from the kernel's");
// The rule tool names rule attributes by the route attributes of the same number.
static_assert((int)tools::RTA_DST == ra_dst && (int)tools::RTA_SRC == ra_src &&
                  (int)tools::RTA_IIF == ra_iifname && (int)tools::RTA_PRIORITY == ra_priority &&
                  (int)tools::RTA_FLOW == ra_flow && (int)tools::RTA_TABLE == ra_table,
              "network tools' rule attributes differ from the kernel's");
// IFLA_INFO_KIND and IFLA_INFO_DATA are numbered separately, as they occur nested inside
// IFLA_LINKINFO. On Linux they are 1 and 2, the same numbers as IFLA_ADDRESS and IFLA_BROADCAST
// one level up, so the nesting tells them apart and not the value.
static_assert(IFLA_ADDRESS == LA_ADDRESS && IFLA_BROADCAST == LA_BROADCAST && IFLA_IFNAME == LA_IFNAME &&
                  IFLA_MTU == LA_MTU && IFLA_LINK == LA_LINK && IFLA_QDISC == LA_QDISC &&
                  IFLA_MASTER == LA_MASTER && IFLA_OPERSTATE == LA_OPERSTATE &&
                  IFLA_LINKMODE == LA_LINKMODE && IFLA_LINKINFO == LA_LINKINFO &&
                  IFLA_NET_NS_PID == LA_NETNS_PID && IFLA_IFALIAS == LA_IFALIAS &&
                  IFLA_VFINFO_LIST == LA_VFINFO_LIST && IFLA_NET_NS_FD == LA_NETNS_FD &&
                  IFLA_NUM_TX_QUEUES == LA_NUM_TX_QUEUES && IFLA_NUM_RX_QUEUES == LA_NUM_RX_QUEUES &&
                  IFLA_MAX == LA_MAX && IFLA_INFO_KIND == LI_KIND && IFLA_INFO_DATA == LI_DATA,
              "network tools' link attributes differ from the kernel's");
static_assert((int)tools::IFA_ADDRESS == IFA_ADDRESS && (int)tools::IFA_LOCAL == IFA_LOCAL &&
                  (int)tools::IFA_LABEL == IFA_LABEL && (int)tools::IFA_BROADCAST == IFA_BROADCAST &&
                  (int)tools::IFA_ANYCAST == IFA_ANYCAST && (int)tools::IFA_CACHEINFO == IFA_CACHEINFO &&
                  (int)tools::IFA_FLAGS == IFA_FLAGS && IFA_MAX == IFA_ATTR_COUNT - 1 &&
                  IFA_F_SECONDARY == IFADDR_SECONDARY && IFA_F_PERMANENT == IFADDR_PERMANENT,
              "network tools' address attributes and flags differ from the kernel's");
// Comparing the maximum ties the lists together beyond the names given here: a kernel attribute
// that raises NA_MAX stops the build until the tools' header is raised too.
static_assert(NDA_DST == NA_DST && NDA_LLADDR == NA_LLADDR && NDA_CACHEINFO == NA_CACHEINFO &&
                  NDA_PROBES == NA_PROBES && NDA_MAX == NA_MAX,
              "network tools' neighbour attributes differ from the kernel's");
// __IFLA_VLAN_MAX is one past the last attribute, so a new VLAN attribute at the end fails this
// comparison even while the three named numbers still agree.
static_assert((int)tools::IFLA_VLAN_ID == IFLA_VLAN_ID && (int)tools::IFLA_VLAN_FLAGS == IFLA_VLAN_FLAGS &&
                  (int)tools::IFLA_VLAN_PROTOCOL == IFLA_VLAN_PROTOCOL &&
                  (int)tools::__IFLA_VLAN_MAX == __IFLA_VLAN_MAX,
              "network tools' VLAN attributes differ from the kernel's");
// linux/if_packet.h includes the C library's headers: its figures, by value.
static_assert(PACKET_OPT_AUXDATA == 8 && PACKET_STATUS_CSUM_NOT_READY == 0x8 &&
                  sizeof(struct packet_auxdata) == 20 && offsetof(struct packet_auxdata, snaplen) == 8 &&
                  offsetof(struct packet_auxdata, mac) == 12 && offsetof(struct packet_auxdata, vlan_tpid) == 18,
              "the DHCP client's auxiliary-data record (linux/if_packet.h) no longer matches the kernel's");
