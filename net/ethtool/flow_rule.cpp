/*
 * A receive classification rule of the ethtool ioctl in the generic
 * flow-rule form, so that drivers which take flow rules from traffic
 * control take these with the same code.
 */
#include <zelvo/ethtool.h>
#include <zelvo/byteorder.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <net/flow_offload.h>

/* The keys a rule can match, as one record for the key values and one for the masks. */
struct ethtool_rx_flow_key {
	struct flow_dissector_key_basic basic;
	// A rule is for IPv4 or IPv6 and never both, so the addresses can share storage. The used key
	// in the dissector tells which member is valid.
	union {
		struct flow_dissector_key_ipv4_addrs ipv4;
		struct flow_dissector_key_ipv6_addrs ipv6;
	};
	struct flow_dissector_key_ports tp;
	struct flow_dissector_key_ip ip;
	struct flow_dissector_key_vlan vlan;
	struct flow_dissector_key_eth_addrs eth_addrs;
} __attribute__((aligned(sizeof(long))));

// Lives in the private area behind the ethtool_rx_flow_rule. The generic rule points into it, so
// it must exist as long as that rule does.
struct ethtool_rx_flow_match {
	struct flow_dissector dissector;
	struct ethtool_rx_flow_key key;
	struct ethtool_rx_flow_key mask;
};

// The queue target is stored in the parameter space of a generic action, so it must not outgrow
// that space.
static_assert(sizeof(struct ethtool_flow_action_queue) <= sizeof(((struct flow_action_entry *)nullptr)->params));

struct ethtool_flow_action_queue *ethtool_flow_action_queue(struct flow_action_entry *act)
{
	return (struct ethtool_flow_action_queue *)act->params.raw;
}

// Declares a key as part of the match. One offset serves both records because value and mask have
// the same type, and a field that is filled in without this call is not announced to the driver.
static void ethtool_match_use(struct ethtool_rx_flow_match *match, enum flow_dissector_key_id id, size_t offset)
{
	match->dissector.used_keys |= 1ULL << id;
	match->dissector.offset[id] = (u16)offset;
}

// Used on address masks, where all zero bytes mean that the rule does not care about the field.
static bool is_zero(const void *p, size_t len)
{
	const u8 *b = (const u8 *)p;

	for (size_t i = 0; i < len; i++)
		if (b[i])
			return false;
	return true;
}

// Builds the match from the rule's values and masks, then its single action. Fields with a zero
// mask are skipped, and a key is announced only if one of its fields is used. Failure is returned
// as an error pointer and never as null; a successful result is released with
// ethtool_rx_flow_rule_destroy.
struct ethtool_rx_flow_rule *ethtool_rx_flow_rule_create(const struct ethtool_rx_flow_spec_input *input)
{
	const struct ethtool_rx_flow_spec *fs = input->fs;
	struct ethtool_rx_flow_match *match;
	struct ethtool_rx_flow_rule *flow;
	struct flow_action_entry *act;

	// One zeroed allocation holds the rule and its match, so a single kfree releases both and
	// every field not written below stays out of the match.
	flow = (struct ethtool_rx_flow_rule *)kzalloc(sizeof(*flow) + sizeof(*match), GFP_KERNEL);
	if (!flow)
		return (struct ethtool_rx_flow_rule *)ERR_PTR(-ENOMEM);
	// Only one action per rule is supported.
	flow->rule = flow_rule_alloc(1);
	if (!flow->rule) {
		kfree(flow);
		return (struct ethtool_rx_flow_rule *)ERR_PTR(-ENOMEM);
	}
	match = (struct ethtool_rx_flow_match *)flow->priv;
	flow->rule->match.dissector = &match->dissector;
	flow->rule->match.mask = &match->mask;
	flow->rule->match.key = &match->key;
	// The protocol is compared in full unless an Ethernet rule supplies a mask of its own. All
	// ones reads the same in either byte order, so no conversion is needed.
	match->mask.basic.n_proto = 0xffff;

	switch (ETHTOOL_FLOW_KIND(fs->flow_type)) {
	case TCP_V4_FLOW:
	case UDP_V4_FLOW: {
		// UDP rules are read through the TCP member too, and the transport protocol is told apart
		// only in the second switch. Addresses and ports are copied without conversion, staying in
		// the order the request has them.
		const struct ethtool_tcpip4_spec *v4_spec = &fs->h_u.tcp_ip4_spec, *v4_m_spec = &fs->m_u.tcp_ip4_spec;

		match->key.basic.n_proto = htons(0x0800);
		if (v4_m_spec->ip4src) {
			match->key.ipv4.src = v4_spec->ip4src;
			match->mask.ipv4.src = v4_m_spec->ip4src;
		}
		if (v4_m_spec->ip4dst) {
			match->key.ipv4.dst = v4_spec->ip4dst;
			match->mask.ipv4.dst = v4_m_spec->ip4dst;
		}
		if (v4_m_spec->ip4src || v4_m_spec->ip4dst)
			ethtool_match_use(match, FLOW_DISSECTOR_KEY_IPV4_ADDRS, offsetof(struct ethtool_rx_flow_key, ipv4));
		if (v4_m_spec->psrc) {
			match->key.tp.src = v4_spec->psrc;
			match->mask.tp.src = v4_m_spec->psrc;
		}
		if (v4_m_spec->pdst) {
			match->key.tp.dst = v4_spec->pdst;
			match->mask.tp.dst = v4_m_spec->pdst;
		}
		if (v4_m_spec->psrc || v4_m_spec->pdst)
			ethtool_match_use(match, FLOW_DISSECTOR_KEY_PORTS, offsetof(struct ethtool_rx_flow_key, tp));
		if (v4_m_spec->tos) {
			match->key.ip.tos = v4_spec->tos;
			match->mask.ip.tos = v4_m_spec->tos;
			ethtool_match_use(match, FLOW_DISSECTOR_KEY_IP, offsetof(struct ethtool_rx_flow_key, ip));
		}
		break;
	}
	case TCP_V6_FLOW:
	case UDP_V6_FLOW: {
		const struct ethtool_tcpip6_spec *v6_spec = &fs->h_u.tcp_ip6_spec, *v6_m_spec = &fs->m_u.tcp_ip6_spec;
		// The 16-byte masks cannot be tested as one number, so the result of the byte scan is kept
		// for both the copying and the key below.
		bool src = !is_zero(v6_m_spec->ip6src, 16), dst = !is_zero(v6_m_spec->ip6dst, 16);

		match->key.basic.n_proto = htons(0x86DD);
		if (src) {
			memcpy(&match->key.ipv6.src, v6_spec->ip6src, 16);
			memcpy(&match->mask.ipv6.src, v6_m_spec->ip6src, 16);
		}
		if (dst) {
			memcpy(&match->key.ipv6.dst, v6_spec->ip6dst, 16);
			memcpy(&match->mask.ipv6.dst, v6_m_spec->ip6dst, 16);
		}
		if (src || dst)
			ethtool_match_use(match, FLOW_DISSECTOR_KEY_IPV6_ADDRS, offsetof(struct ethtool_rx_flow_key, ipv6));
		if (v6_m_spec->psrc) {
			match->key.tp.src = v6_spec->psrc;
			match->mask.tp.src = v6_m_spec->psrc;
		}
		if (v6_m_spec->pdst) {
			match->key.tp.dst = v6_spec->pdst;
			match->mask.tp.dst = v6_m_spec->pdst;
		}
		if (v6_m_spec->psrc || v6_m_spec->pdst)
			ethtool_match_use(match, FLOW_DISSECTOR_KEY_PORTS, offsetof(struct ethtool_rx_flow_key, tp));
		// The IPv6 traffic class goes into the same field as the IPv4 type of service, so drivers
		// handle one key for both.
		if (v6_m_spec->tclass) {
			match->key.ip.tos = v6_spec->tclass;
			match->mask.ip.tos = v6_m_spec->tclass;
			ethtool_match_use(match, FLOW_DISSECTOR_KEY_IP, offsetof(struct ethtool_rx_flow_key, ip));
		}
		break;
	}
	case ETHER_FLOW: {
		const struct ethtool_ether_spec *ether_spec = &fs->h_u.ether_spec, *ether_m_spec = &fs->m_u.ether_spec;
		bool src = !is_zero(ether_m_spec->h_source, 6), dst = !is_zero(ether_m_spec->h_dest, 6);

		if (src) {
			memcpy(match->key.eth_addrs.src, ether_spec->h_source, 6);
			memcpy(match->mask.eth_addrs.src, ether_m_spec->h_source, 6);
		}
		if (dst) {
			memcpy(match->key.eth_addrs.dst, ether_spec->h_dest, 6);
			memcpy(match->mask.eth_addrs.dst, ether_m_spec->h_dest, 6);
		}
		if (src || dst)
			ethtool_match_use(match, FLOW_DISSECTOR_KEY_ETH_ADDRS,
					  offsetof(struct ethtool_rx_flow_key, eth_addrs));
		if (ether_m_spec->h_proto) {
			match->key.basic.n_proto = ether_spec->h_proto;
			match->mask.basic.n_proto = ether_m_spec->h_proto;
		}
		break;
	}
	default:
		// By now the generic rule exists as well, so a plain kfree of flow would leak it.
		ethtool_rx_flow_rule_destroy(flow);
		return (struct ethtool_rx_flow_rule *)ERR_PTR(-EINVAL);
	}

	switch (ETHTOOL_FLOW_KIND(fs->flow_type)) {
	case TCP_V4_FLOW:
	case TCP_V6_FLOW:
		// 6 and 17 are the IP protocol numbers of TCP and UDP. Ethernet rules match neither case
		// and leave value and mask at 0, which ignores the protocol.
		match->key.basic.ip_proto = 6;
		match->mask.basic.ip_proto = 0xff;
		break;
	case UDP_V4_FLOW:
	case UDP_V6_FLOW:
		match->key.basic.ip_proto = 17;
		match->mask.basic.ip_proto = 0xff;
		break;
	}
	ethtool_match_use(match, FLOW_DISSECTOR_KEY_BASIC, offsetof(struct ethtool_rx_flow_key, basic));

	if (fs->flow_type & FLOW_EXT) {
		const struct ethtool_flow_ext *ext_h = &fs->h_ext, *ext_m = &fs->m_ext;

		if (ext_m->vlan_etype) {
			match->key.vlan.vlan_tpid = ext_h->vlan_etype;
			match->mask.vlan.vlan_tpid = ext_m->vlan_etype;
		}
		if (ext_m->vlan_tci) {
			// The tag is converted to host order before it is split. The value 0xB064 gives VLAN
			// 100 from the low 12 bits, 1 from bit 12 and priority 5 from the top three bits.
			u16 tci = ntohs(ext_h->vlan_tci), tci_m = ntohs(ext_m->vlan_tci);

			flow_vlan_set_id(&match->key.vlan, tci & 0x0fff);
			flow_vlan_set_id(&match->mask.vlan, tci_m & 0x0fff);
			// Bit 12 of the tag is moved to bit 3 of vlan_bits, with the mask treated the same way
			// so that both line up.
			match->key.vlan.vlan_bits |= (u16)(((tci >> 12) & 1) << 3);
			match->mask.vlan.vlan_bits |= (u16)(((tci_m >> 12) & 1) << 3);
			flow_vlan_set_priority(&match->key.vlan, (u8)(tci >> 13));
			flow_vlan_set_priority(&match->mask.vlan, (u8)(tci_m >> 13));
		}
		if (ext_m->vlan_etype || ext_m->vlan_tci)
			ethtool_match_use(match, FLOW_DISSECTOR_KEY_VLAN, offsetof(struct ethtool_rx_flow_key, vlan));
	}
	// Adds a destination address to a rule of any kind. On an Ethernet rule it replaces the
	// destination copied earlier, while the source stays as it was.
	if (fs->flow_type & FLOW_MAC_EXT) {
		memcpy(match->key.eth_addrs.dst, fs->h_ext.h_dest, 6);
		memcpy(match->mask.eth_addrs.dst, fs->m_ext.h_dest, 6);
		ethtool_match_use(match, FLOW_DISSECTOR_KEY_ETH_ADDRS, offsetof(struct ethtool_rx_flow_key, eth_addrs));
	}

	act = &flow->rule->action.entries[0];
	// Two reserved cookie values mean drop and wake-up, and any other value encodes a receive
	// queue together with a virtual function.
	switch (fs->ring_cookie) {
	case RX_CLS_FLOW_DISC:
		act->id = ETHTOOL_FLOW_ACTION_DROP;
		break;
	case RX_CLS_FLOW_WAKE:
		act->id = ETHTOOL_FLOW_ACTION_WAKE;
		break;
	default: {
		struct ethtool_flow_action_queue *queue = ethtool_flow_action_queue(act);

		act->id = ETHTOOL_FLOW_ACTION_RX_QUEUE;
		// The RSS context comes from the input and not from the rule, and is stored only when the
		// flag says that it applies.
		if (fs->flow_type & FLOW_RSS)
			queue->ctx = input->rss_ctx;
		queue->vf = (u8)ethtool_get_flow_spec_ring_vf(fs->ring_cookie);
		queue->index = (u32)ethtool_get_flow_spec_ring(fs->ring_cookie);
		break;
	}
	}
	return flow;
}

// Needs a flow whose rule was allocated. The rule goes first because its pointer is read from
// flow, which also contains the match data the rule refers to.
void ethtool_rx_flow_rule_destroy(struct ethtool_rx_flow_rule *flow)
{
	kfree(flow->rule);
	kfree(flow);
}
