/*
 * The tunnel offload information message of the ethtool family: the UDP
 * tunnel port tables a device offers for receive offload, with their
 * sizes and tunnel types, and the IANA VXLAN port of a device that always
 * offloads it. It has its own handlers: the reply is sized and filled
 * under RTNL straight from the device's record.
 */
#include "netlink.h"
#include "common.h"

#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/xarray.h>
#include <zelvo/byteorder.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/udp_tunnel_nic.h>

// Reports UDP tunnel port tables either for one device or for every device in a namespace.
// ethnl_tunnel_info_doit computes a size, allocates the reply and fills it, while
// ethnl_tunnel_info_dumpit writes one message per device into a buffer it is given and remembers
// where to resume. Both use ethnl_tunnel_info_fill_reply, which reads the device's record and the
// optional port table operations. RTNL is held from the first look at the record to the last.
static_assert(ARRAY_SIZE(udp_tunnel_type_names) == 3);
#define UDP_TUNNEL_TYPE_COUNT 3

/* An upper bound of the ports nest, or -EOPNOTSUPP for a device without a record. */
static int ethnl_tunnel_info_reply_size(const struct ethnl_req_info *req_base, struct netlink_ext_ack *extack)
{
	bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
	const struct udp_tunnel_nic_info *info = req_base->dev->udp_tunnel_info;
	const struct udp_tunnel_nic_ops *port_ops = udp_tunnel_port_table_ops;
	int size = nla_total_size(0);
	int ret;

	if (!info) {
		nl_set_err_msg(extack, "device does not report tunnel offload info");
		return -EOPNOTSUPP;
	}
	// The first table without entries ends the list, so tables after a gap would not be seen. The
	// fill loop stops at the same place.
	for (unsigned int i = 0; i < UDP_TUNNEL_NIC_MAX_TABLES && info->tables[i].n_entries; i++) {
		ret = ethnl_bitset32_size(&info->tables[i].tunnel_types, nullptr, UDP_TUNNEL_TYPE_COUNT,
					  udp_tunnel_type_names, compact);
		if (ret < 0)
			return ret;
		// Beside the bit set each table needs its nest header, 4 bytes, and its size attribute, 8
		// bytes. The ports in it are sized by the table operations, when there are any.
		size += ret + nla_total_size(0) + nla_total_size(sizeof(u32));
		if (port_ops)
			size += (int)port_ops->dump_size(req_base->dev, i);
	}
	if (info->flags & UDP_TUNNEL_NIC_INFO_STATIC_IANA_VXLAN) {
		// The fixed port is reported as a table with an empty type set. Apart from that bit set it
		// takes 2 * 4 bytes of nest headers, 2 * 8 for the two u32 values and 8 for the padded
		// u16, 32 in all.
		const u32 none = 0;

		ret = ethnl_bitset32_size(&none, nullptr, UDP_TUNNEL_TYPE_COUNT, udp_tunnel_type_names, compact);
		if (ret < 0)
			return ret;
		// The table nest and its size, the entry nest with its port and its type.
		size += ret + 2 * nla_total_size(0) + 2 * nla_total_size(sizeof(u32)) + nla_total_size(sizeof(u16));
	}
	return size;
}

// Fills the nest completely or drops it again. Once the nest has been opened, any failure,
// including one from the table operations, is reported as -EMSGSIZE.
static int ethnl_tunnel_info_fill_reply(const struct ethnl_req_info *req_base, struct sk_buff *skb)
{
	bool compact = req_base->flags & ETHTOOL_FLAG_COMPACT_BITSETS;
	const struct udp_tunnel_nic_info *info = req_base->dev->udp_tunnel_info;
	const struct udp_tunnel_nic_ops *port_ops = udp_tunnel_port_table_ops;
	struct nlattr *ports, *table, *entry;

	if (!info)
		return -EOPNOTSUPP;
	ports = nla_open_nest(skb, ETHTOOL_A_TUNNEL_INFO_UDP_PORTS);
	if (!ports)
		return -EMSGSIZE;
	for (unsigned int i = 0; i < UDP_TUNNEL_NIC_MAX_TABLES && info->tables[i].n_entries; i++) {
		table = nla_open_nest(skb, ETHTOOL_A_TUNNEL_UDP_TABLE);
		if (!table)
			goto err_cancel_ports;
		if (nla_put_u32(skb, ETHTOOL_A_TUNNEL_UDP_TABLE_SIZE, info->tables[i].n_entries) ||
		    ethnl_put_bitset32(skb, ETHTOOL_A_TUNNEL_UDP_TABLE_TYPES, &info->tables[i].tunnel_types, nullptr,
				       UDP_TUNNEL_TYPE_COUNT, udp_tunnel_type_names, compact) ||
		    (port_ops && port_ops->dump_write(req_base->dev, i, skb)))
			goto err_cancel_table;
		nla_close_nest(skb, table);
	}
	if (info->flags & UDP_TUNNEL_NIC_INFO_STATIC_IANA_VXLAN) {
		const u32 none = 0;

		table = nla_open_nest(skb, ETHTOOL_A_TUNNEL_UDP_TABLE);
		if (!table)
			goto err_cancel_ports;
		// This table has exactly one entry, the fixed port, so its size is the constant 1.
		if (nla_put_u32(skb, ETHTOOL_A_TUNNEL_UDP_TABLE_SIZE, 1) ||
		    ethnl_put_bitset32(skb, ETHTOOL_A_TUNNEL_UDP_TABLE_TYPES, &none, nullptr, UDP_TUNNEL_TYPE_COUNT,
				       udp_tunnel_type_names, compact))
			goto err_cancel_table;
		entry = nla_open_nest(skb, ETHTOOL_A_TUNNEL_UDP_TABLE_ENTRY);
		if (!entry)
			goto err_cancel_table;
		// The port goes out in network byte order, while the size and type are plain u32 values in
		// host order.
		if (nla_put_u16(skb, ETHTOOL_A_TUNNEL_UDP_ENTRY_PORT, (u16)htons(IANA_VXLAN_UDP_PORT)) ||
		    nla_put_u32(skb, ETHTOOL_A_TUNNEL_UDP_ENTRY_TYPE, UDP_TUNNEL_TYPE_VXLAN)) {
			nla_drop_nest(skb, entry);
			goto err_cancel_table;
		}
		nla_close_nest(skb, entry);
		nla_close_nest(skb, table);
	}
	nla_close_nest(skb, ports);
	return 0;

// Falls through on purpose: the table nest is dropped first, then the ports nest around it.
err_cancel_table:
	nla_drop_nest(skb, table);
err_cancel_ports:
	nla_drop_nest(skb, ports);
	return -EMSGSIZE;
}

int ethnl_tunnel_info_doit(struct sk_buff *skb, struct genl_info *info)
{
	struct ethnl_req_info req_info = {};
	struct nlattr **tb = info->attrs;
	struct sk_buff *rskb;
	void *reply_payload;
	int reply_len;
	int ret;

	(void)skb;
	// The last argument asks for a device, so the code below uses req_info.dev without a test. The
	// reference that comes with it is dropped on both the success and the error path.
	ret = ethnl_parse_header(&req_info, tb ? tb[ETHTOOL_A_TUNNEL_INFO_HEADER] : nullptr, info->net,
				 info->extack, true);
	if (ret < 0)
		return ret;

	// Taken before sizing and kept through filling, so that the tables cannot change between the
	// measurement and the write.
	rtnl_lock();
	ret = ethnl_tunnel_info_reply_size(&req_info, info->extack);
	if (ret < 0)
		goto err_unlock_rtnl;
	// The computed size covers the ports nest; the common reply header with the device is added
	// here.
	reply_len = ret + ethnl_reply_header_size();
	rskb = ethnl_reply_init((size_t)reply_len, req_info.dev, ETHNL_KMSG_TUNNEL_INFO_REPLY,
				ETHTOOL_A_TUNNEL_INFO_HEADER, info, &reply_payload);
	if (!rskb) {
		ret = -ENOMEM;
		goto err_unlock_rtnl;
	}
	ret = ethnl_tunnel_info_fill_reply(&req_info, rskb);
	if (ret)
		goto err_free_msg;
	rtnl_unlock();
	// Filling was the last use of the device, so the lock and the reference can go before the
	// message is sent.
	netdev_ref_put(req_info.dev);
	genlmsg_end(rskb, reply_payload);
	return nlmsg_unicast(info->net->genetlink_sock, rskb, info->portid);

// The labels undo in reverse order: the message if one was allocated, then the lock, then the
// device reference.
err_free_msg:
	nlmsg_free(rskb);
err_unlock_rtnl:
	rtnl_unlock();
	netdev_ref_put(req_info.dev);
	return ret;
}

/* The dump's state in the callback's argument area. */
struct ethnl_tunnel_info_dump_ctx {
	struct ethnl_req_info req_info;
	// The index at which the next call resumes its search. It starts at zero and is advanced past
	// a device once that device is finished or skipped.
	unsigned long ifindex;
};

static struct ethnl_tunnel_info_dump_ctx *ethnl_tunnel_info_dump_context(struct netlink_callback *cb)
{
	// The state lives inside the callback's fixed area, so it must not outgrow it and needs no
	// release of its own.
	static_assert(sizeof(struct ethnl_tunnel_info_dump_ctx) <= sizeof(cb->ctx));
	return (struct ethnl_tunnel_info_dump_ctx *)cb->ctx;
}

// Keeps the flags from the request header for the whole dump. A device named there is released at
// once, even when parsing failed after finding it.
int ethnl_tunnel_info_start(struct netlink_callback *cb)
{
	const struct genl_info *info = genl_dump_request(cb);
	struct ethnl_tunnel_info_dump_ctx *ctx = ethnl_tunnel_info_dump_context(cb);
	struct nlattr **tb = info->attrs;
	int ret;

	memset(ctx, 0, sizeof(*ctx));
	ret = ethnl_parse_header(&ctx->req_info, tb ? tb[ETHTOOL_A_TUNNEL_INFO_HEADER] : nullptr,
				 info->net, info->extack, false);
	// Only validated: a dump covers every device.
	if (ctx->req_info.dev) {
		netdev_ref_put(ctx->req_info.dev);
		ctx->req_info.dev = nullptr;
	}
	return ret;
}

int ethnl_tunnel_info_dumpit(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct ethnl_tunnel_info_dump_ctx *ctx = ethnl_tunnel_info_dump_context(cb);
	struct net_namespace *net = sock_net(skb->sk);
	struct net_device *dev;
	int ret = 0;
	void *ehdr;

	rtnl_lock();
	// The search moves ctx->ifindex to the entry it finds, at or above the old value. Each path
	// that goes on must add one, or the same device would be found again.
	while ((dev = (struct net_device *)xa_find(&net->dev_by_ifindex, &ctx->ifindex, ULONG_MAX, XA_PRESENT))) {
		ehdr = ethnl_dump_put(skb, cb, ETHNL_KMSG_TUNNEL_INFO_REPLY);
		if (!ehdr) {
			ret = -EMSGSIZE;
			break;
		}
		ret = ethnl_fill_reply_header(skb, dev, ETHTOOL_A_TUNNEL_INFO_HEADER);
		if (ret < 0) {
			genlmsg_cancel(skb, ehdr);
			break;
		}
		// The device is borrowed for this call under RTNL without a reference, so the pointer is
		// cleared right afterwards and does not survive into the next call.
		ctx->req_info.dev = dev;
		ret = ethnl_tunnel_info_fill_reply(&ctx->req_info, skb);
		ctx->req_info.dev = nullptr;
		if (ret < 0) {
			genlmsg_cancel(skb, ehdr);
			// A device without a record is no error in a dump: its started message is cancelled
			// and the walk goes on.
			if (ret == -EOPNOTSUPP) {
				ret = 0;
				ctx->ifindex++;
				continue;
			}
			// The index is not advanced here, so a device that did not fit is tried again with the
			// next buffer.
			break;
		}
		genlmsg_end(skb, ehdr);
		ctx->ifindex++;
	}
	rtnl_unlock();

	// A full buffer that already holds messages counts as progress, and its length is returned.
	// With nothing in it the error is passed on, since that device does not fit even alone.
	if (ret == -EMSGSIZE && skb->len)
		return (int)skb->len;
	return ret;
}
