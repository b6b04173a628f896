// IPv4 options: the compiler that checks them byte by byte for received
// packets and for what users set, and the rewrites of forwarding, output,
// fragmentation and replies.
//
// Positions in compiled options are offsets of an option's type byte from
// the start of a 20-byte header, whether the bytes sit in a packet's
// header or in a record of their own (data[position - 20]); every pointer
// into option bytes below is formed from such a base. An error names the
// faulty byte by the same offset, in the top byte of a parameter-problem
// pointer.
#define pr_fmt(fmt) "IPv4: " fmt

#include <net/ip.h>
#include <net/icmp.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/net_namespace.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/inet.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// Option byte offsets: type, length, pointer; slots are 4 bytes.
#define OPT_TYPE 0
#define OPT_LEN 1
#define OPT_PTR 2
#define OPT_SLOT 4

static inline bool opt_has(const struct ip_options *opt, u8 flag) { return opt->flags & flag; }
static inline void opt_set(struct ip_options *opt, u8 flag) { opt->flags |= flag; }

// The offset, within a CIPSO option of optlen bytes, of its first faulty
// byte, or -1 when its form is sound.
static int cipso_form_error(const u8 *opt, int optlen)
{
	if (optlen < 8)
		return OPT_LEN;
	if (!(opt[2] | opt[3] | opt[4] | opt[5]))
		return 2;
	for (int tag = 6; tag < optlen;) {
		if (tag == optlen - 1)
			return tag;
		int tag_len = opt[tag + 1];
		if (tag_len == 0 || tag_len > optlen - tag)
			return tag + 1;
		tag += tag_len;
	}
	return -1;
}

// The first fault of an option that fills 4-byte slots from its pointer:
// a repeat of its kind, a length or pointer below the least, or a pointer
// inside the option with no whole slot after it. Null when sound.
static const u8 *slot_option_fault(const u8 *optptr, int optlen, bool seen, int min_len, int min_ptr)
{
	if (seen)
		return optptr;
	if (optlen < min_len)
		return optptr + OPT_LEN;
	if (optptr[OPT_PTR] < min_ptr)
		return optptr + OPT_PTR;
	if (optptr[OPT_PTR] <= optlen && optptr[OPT_PTR] + 3 > optlen)
		return optptr + OPT_PTR;
	return nullptr;
}

static bool user_may_set(struct net_namespace *net, struct sk_buff *skb)
{
	return skb || ns_capable(net->owner_user_ns, CAP_NET_RAW);
}

int __ip_options_compile(struct net_namespace *net, struct ip_options *opt, struct sk_buff *skb, __be32 *info)
{
	struct ipv4_route *rt = nullptr;
	__be32 spec_dst = 0;
	bool spec_dst_known = false;
	const u8 *faulty = nullptr;
	u8 *optptr;

	if (skb) {
		rt = skb_ipv4_route(skb);
		optptr = skb_network_header(skb) + sizeof(struct ipv4_header);
	} else {
		optptr = opt->data;
	}
	const u8 *iph = optptr - sizeof(struct ipv4_header);

	// The address written for us into record route and timestamps: one FIB question per packet.
	auto receiving_address = [&]() {
		if (!spec_dst_known) {
			spec_dst = fib_compute_spec_dst(skb);
			spec_dst_known = true;
		}
		return spec_dst;
	};

	for (int l = opt->optlen; l > 0;) {
		if (optptr[OPT_TYPE] == IP_OPT_END) {
			for (optptr++, l--; l > 0; optptr++, l--) {
				if (*optptr != IP_OPT_END) {
					*optptr = IP_OPT_END;
					opt_set(opt, IP_OPTS_CHANGED);
				}
			}
			break;
		}
		if (optptr[OPT_TYPE] == IP_OPT_NOOP) {
			l--;
			optptr++;
			continue;
		}
		if (l < 2) {
			faulty = optptr;
			break;
		}
		int optlen = optptr[OPT_LEN];
		if (optlen < 2 || optlen > l) {
			faulty = optptr;
			break;
		}

		switch (optptr[OPT_TYPE]) {
		case IP_OPT_LOOSE_ROUTE:
		case IP_OPT_STRICT_ROUTE:
			if (optlen < 3) {
				faulty = optptr + OPT_LEN;
				break;
			}
			if (optptr[OPT_PTR] < 4) {
				faulty = optptr + OPT_PTR;
				break;
			}
			// A second source route is never accepted.
			if (opt->srr) {
				faulty = optptr;
				break;
			}
			if (!skb) {
				// A user's route starts unused and holds whole addresses.
				if (optptr[OPT_PTR] != 4 || optlen < 7 || ((optlen - 3) & 3)) {
					faulty = optptr + OPT_LEN;
					break;
				}
				memcpy(&opt->first_hop, &optptr[3], 4);
				if (optlen > 7)
					memmove(&optptr[3], &optptr[7], optlen - 7);
			}
			if (optptr[OPT_TYPE] == IP_OPT_STRICT_ROUTE)
				opt_set(opt, IP_OPTS_STRICT_ROUTE);
			opt->srr = (u8)(optptr - iph);
			break;

		case IP_OPT_RECORD_ROUTE:
			faulty = slot_option_fault(optptr, optlen, opt->rr, 3, 4);
			if (faulty)
				break;
			// A full route (pointer past the end) is carried on as it is.
			if (optptr[OPT_PTR] <= optlen) {
				if (rt) {
					__be32 addr = receiving_address();
					memcpy(&optptr[optptr[OPT_PTR] - 1], &addr, 4);
					opt_set(opt, IP_OPTS_CHANGED);
				}
				optptr[OPT_PTR] += OPT_SLOT;
				opt_set(opt, IP_OPTS_RR_NEEDS_ADDR);
			}
			opt->rr = (u8)(optptr - iph);
			break;

		case IP_OPT_TIMESTAMP:
			faulty = slot_option_fault(optptr, optlen, opt->ts, 4, 5);
			if (faulty)
				break;
			if (optptr[OPT_PTR] <= optlen) {
				u8 *timeptr = nullptr;

				switch (optptr[3] & 0xF) {
				case IP_OPT_TS_TIMES:
					if (skb)
						timeptr = &optptr[optptr[OPT_PTR] - 1];
					opt_set(opt, IP_OPTS_TS_NEEDS_TIME);
					optptr[OPT_PTR] += OPT_SLOT;
					break;
				case IP_OPT_TS_ADDR_TIME:
					if (optptr[OPT_PTR] + 7 > optlen) {
						faulty = optptr + OPT_PTR;
						break;
					}
					if (rt) {
						__be32 addr = receiving_address();
						memcpy(&optptr[optptr[OPT_PTR] - 1], &addr, 4);
						timeptr = &optptr[optptr[OPT_PTR] + 3];
					}
					opt_set(opt, IP_OPTS_TS_NEEDS_ADDR | IP_OPTS_TS_NEEDS_TIME);
					optptr[OPT_PTR] += 2 * OPT_SLOT;
					break;
				case IP_OPT_TS_PRESPEC: {
					if (optptr[OPT_PTR] + 7 > optlen) {
						faulty = optptr + OPT_PTR;
						break;
					}
					__be32 addr;
					memcpy(&addr, &optptr[optptr[OPT_PTR] - 1], 4);
					// A slot naming another host is that host's to fill.
					if (inet_addr_type(net, addr) == RTN_UNICAST)
						break;
					if (skb)
						timeptr = &optptr[optptr[OPT_PTR] + 3];
					opt_set(opt, IP_OPTS_TS_NEEDS_TIME);
					optptr[OPT_PTR] += 2 * OPT_SLOT;
					break;
				}
				default:
					if (!user_may_set(net, skb))
						faulty = optptr + 3;
					break;
				}
				if (faulty)
					break;
				if (timeptr) {
					__be32 midtime = inet_current_timestamp();
					memcpy(timeptr, &midtime, 4);
					opt_set(opt, IP_OPTS_CHANGED);
				}
			} else if ((optptr[3] & 0xF) != IP_OPT_TS_PRESPEC) {
				// Full: count the hop in the overflow nibble, which must not wrap.
				unsigned int overflow = optptr[3] >> 4;
				if (overflow == 15) {
					faulty = optptr + 3;
					break;
				}
				if (skb) {
					optptr[3] = (u8)((optptr[3] & 0xF) | ((overflow + 1) << 4));
					opt_set(opt, IP_OPTS_CHANGED);
				}
			}
			opt->ts = (u8)(optptr - iph);
			break;

		case IP_OPT_ROUTER_ALERT:
			if (optlen < 4) {
				faulty = optptr + OPT_LEN;
				break;
			}
			if (optptr[2] == 0 && optptr[3] == 0)
				opt->router_alert = (u8)(optptr - iph);
			break;

		case IP_OPT_CIPSO: {
			if (!user_may_set(net, skb) || opt->cipso) {
				faulty = optptr;
				break;
			}
			opt->cipso = (u8)(optptr - iph);
			int bad = cipso_form_error(optptr, optlen);
			if (bad >= 0)
				faulty = optptr + bad;
			break;
		}

		default:
			// Kinds this host does not process: passed on from the wire, a user's need privilege.
			if (!user_may_set(net, skb))
				faulty = optptr;
			break;
		}
		if (faulty)
			break;
		l -= optlen;
		optptr += optlen;
	}

	if (!faulty)
		return 0;
	if (info)
		*info = htonl((u32)(faulty - iph) << 24);
	return -EINVAL;
}

int ip_options_compile(struct net_namespace *net, struct ip_options *opt, struct sk_buff *skb)
{
	__be32 info;
	int ret = __ip_options_compile(net, opt, skb, &info);

	if (ret && skb)
		__icmp_send(skb, ICMP_TYPE_PARAM_PROBLEM, 0, info, opt);
	return ret;
}

int ip_options_get(struct net_namespace *net, struct ip_options_record **optp, struct ukptr data, int optlen)
{
	// A header has room for 40 bytes of options; a longer buffer would overrun it when built.
	if (optlen < 0 || optlen > IP_OPTIONS_MAX_LEN)
		return -EINVAL;

	auto *rec = (struct ip_options_record *)kzalloc(sizeof(struct ip_options_record) + ((optlen + 3) & ~3), GFP_KERNEL);
	if (!rec)
		return -ENOMEM;
	struct ip_options *opt = &rec->opt;
	if (optlen && copy_from_ukptr(opt->data, data, optlen)) {
		kfree(rec);
		return -EFAULT;
	}
	while (optlen & 3)
		opt->data[optlen++] = IP_OPT_END;
	opt->optlen = (u8)optlen;
	if (optlen && ip_options_compile(net, opt, nullptr)) {
		kfree(rec);
		return -EINVAL;
	}
	kfree(*optp);
	*optp = rec;
	return 0;
}

void ip_options_build(struct sk_buff *skb, struct ip_options *opt, __be32 daddr, struct ipv4_route *rt)
{
	u8 *iph = skb_network_header(skb);

	memcpy(&ip_cb(skb)->opt, opt, sizeof(struct ip_options));
	memcpy(iph + sizeof(struct ipv4_header), opt->data, opt->optlen);
	opt = &ip_cb(skb)->opt;

	// The final destination takes the route's last slot.
	if (opt->srr)
		memcpy(iph + opt->srr + iph[opt->srr + OPT_LEN] - 4, &daddr, 4);
	if (opt_has(opt, IP_OPTS_RR_NEEDS_ADDR))
		ip_rt_get_source(iph + opt->rr + iph[opt->rr + OPT_PTR] - 5, skb, rt);
	if (opt_has(opt, IP_OPTS_TS_NEEDS_ADDR))
		ip_rt_get_source(iph + opt->ts + iph[opt->ts + OPT_PTR] - 9, skb, rt);
	if (opt_has(opt, IP_OPTS_TS_NEEDS_TIME)) {
		__be32 midtime = inet_current_timestamp();
		memcpy(iph + opt->ts + iph[opt->ts + OPT_PTR] - 5, &midtime, 4);
	}
}

int ip_options_echo(struct net_namespace *net, struct ip_options *dopt, struct sk_buff *skb,
		    const struct ip_options *sopt)
{
	memset(dopt, 0, sizeof(struct ip_options));
	if (sopt->optlen == 0)
		return 0;

	const u8 *sptr = skb_network_header(skb);
	u8 *dptr = dopt->data;
	int optlen, soffset;

	if (sopt->rr) {
		optlen = sptr[sopt->rr + OPT_LEN];
		soffset = sptr[sopt->rr + OPT_PTR];
		dopt->rr = (u8)(dopt->optlen + sizeof(struct ipv4_header));
		memcpy(dptr, sptr + sopt->rr, optlen);
		if (opt_has(sopt, IP_OPTS_RR_NEEDS_ADDR) && soffset <= optlen) {
			if (soffset + 3 > optlen)
				return -EINVAL;
			dptr[OPT_PTR] = (u8)(soffset + OPT_SLOT);
			opt_set(dopt, IP_OPTS_RR_NEEDS_ADDR);
		}
		dptr += optlen;
		dopt->optlen = (u8)(dopt->optlen + optlen);
	}
	if (sopt->ts) {
		optlen = sptr[sopt->ts + OPT_LEN];
		soffset = sptr[sopt->ts + OPT_PTR];
		dopt->ts = (u8)(dopt->optlen + sizeof(struct ipv4_header));
		memcpy(dptr, sptr + sopt->ts, optlen);
		if (soffset <= optlen) {
			if (opt_has(sopt, IP_OPTS_TS_NEEDS_ADDR)) {
				if (soffset + 3 > optlen)
					return -EINVAL;
				opt_set(dopt, IP_OPTS_TS_NEEDS_ADDR);
				soffset += OPT_SLOT;
			}
			if (opt_has(sopt, IP_OPTS_TS_NEEDS_TIME)) {
				if (soffset + 3 > optlen)
					return -EINVAL;
				if ((dptr[3] & 0xF) != IP_OPT_TS_PRESPEC) {
					opt_set(dopt, IP_OPTS_TS_NEEDS_TIME);
					soffset += OPT_SLOT;
				} else if (soffset + 7 <= optlen) {
					__be32 addr;
					memcpy(&addr, dptr + soffset - 1, 4);
					if (inet_addr_type(net, addr) != RTN_UNICAST) {
						opt_set(dopt, IP_OPTS_TS_NEEDS_TIME);
						soffset += 2 * OPT_SLOT;
					}
				}
			}
			dptr[OPT_PTR] = (u8)soffset;
		}
		dptr += optlen;
		dopt->optlen = (u8)(dopt->optlen + optlen);
	}
	if (sopt->srr) {
		const u8 *start = sptr + sopt->srr;
		__be32 first_hop = 0;
		int doffset = 0;

		// The reply goes back along the hops passed so far, the last of them first.
		optlen = start[OPT_LEN];
		soffset = start[OPT_PTR];
		if (soffset > optlen)
			soffset = optlen + 1;
		soffset -= 4;
		if (soffset > 3) {
			memcpy(&first_hop, &start[soffset - 1], 4);
			for (soffset -= 4, doffset = 4; soffset > 3; soffset -= 4, doffset += 4)
				memcpy(&dptr[doffset - 1], &start[soffset - 1], 4);
			// A route that names the sender as its first hop would send the reply past it twice.
			if (memcmp(&ipv4_hdr(skb)->saddr, &start[soffset + 3], 4) == 0)
				doffset -= 4;
		}
		if (doffset > 3) {
			dopt->first_hop = first_hop;
			dptr[OPT_TYPE] = start[OPT_TYPE];
			dptr[OPT_LEN] = (u8)(doffset + 3);
			dptr[OPT_PTR] = 4;
			dptr += doffset + 3;
			dopt->srr = (u8)(dopt->optlen + sizeof(struct ipv4_header));
			dopt->optlen = (u8)(dopt->optlen + doffset + 3);
			if (opt_has(sopt, IP_OPTS_STRICT_ROUTE))
				opt_set(dopt, IP_OPTS_STRICT_ROUTE);
		}
	}
	if (sopt->cipso) {
		optlen = sptr[sopt->cipso + OPT_LEN];
		dopt->cipso = (u8)(dopt->optlen + sizeof(struct ipv4_header));
		memcpy(dptr, sptr + sopt->cipso, optlen);
		dptr += optlen;
		dopt->optlen = (u8)(dopt->optlen + optlen);
	}
	while (dopt->optlen & 3) {
		*dptr++ = IP_OPT_END;
		dopt->optlen++;
	}
	return 0;
}

void ip_options_undo(struct ip_options *opt)
{
	if (opt->srr) {
		u8 *optptr = opt->data + opt->srr - sizeof(struct ipv4_header);

		memmove(optptr + 7, optptr + 3, optptr[OPT_LEN] - 7);
		memcpy(optptr + 3, &opt->first_hop, 4);
	}
	if (opt_has(opt, IP_OPTS_RR_NEEDS_ADDR)) {
		u8 *optptr = opt->data + opt->rr - sizeof(struct ipv4_header);

		optptr[OPT_PTR] -= OPT_SLOT;
		memset(&optptr[optptr[OPT_PTR] - 1], 0, 4);
	}
	if (opt->ts) {
		u8 *optptr = opt->data + opt->ts - sizeof(struct ipv4_header);

		if (opt_has(opt, IP_OPTS_TS_NEEDS_TIME)) {
			optptr[OPT_PTR] -= OPT_SLOT;
			memset(&optptr[optptr[OPT_PTR] - 1], 0, 4);
			if ((optptr[3] & 0xF) == IP_OPT_TS_PRESPEC)
				optptr[OPT_PTR] -= OPT_SLOT;
		}
		if (opt_has(opt, IP_OPTS_TS_NEEDS_ADDR)) {
			optptr[OPT_PTR] -= OPT_SLOT;
			memset(&optptr[optptr[OPT_PTR] - 1], 0, 4);
		}
	}
}

void ip_options_fragment(struct sk_buff *skb)
{
	u8 *optptr = skb_network_header(skb) + sizeof(struct ipv4_header);
	struct ip_options *opt = &ip_cb(skb)->opt;

	for (int l = opt->optlen; l > 0;) {
		if (*optptr == IP_OPT_END)
			break;
		if (*optptr == IP_OPT_NOOP) {
			l--;
			optptr++;
			continue;
		}
		int optlen = l < 2 ? 0 : optptr[OPT_LEN];
		if (optlen < 2 || optlen > l)
			break;
		if (!(*optptr & IP_OPT_COPIED))
			memset(optptr, IP_OPT_NOOP, optlen);
		l -= optlen;
		optptr += optlen;
	}
	// Record route and timestamp were not copied: later fragments carry neither.
	opt->ts = 0;
	opt->rr = 0;
	opt->flags &= (u8)~(IP_OPTS_RR_NEEDS_ADDR | IP_OPTS_TS_NEEDS_ADDR | IP_OPTS_TS_NEEDS_TIME);
}

void ip_forward_options(struct sk_buff *skb)
{
	struct ip_options *opt = &ip_cb(skb)->opt;
	struct ipv4_route *rt = skb_ipv4_route(skb);
	u8 *raw = skb_network_header(skb);
	u8 *optptr;

	if (opt_has(opt, IP_OPTS_RR_NEEDS_ADDR)) {
		optptr = raw + opt->rr;
		ip_rt_get_source(&optptr[optptr[OPT_PTR] - 5], skb, rt);
		opt_set(opt, IP_OPTS_CHANGED);
	}
	if (opt_has(opt, IP_OPTS_SRR_HIT)) {
		int srrptr, srrspace;

		optptr = raw + opt->srr;
		for (srrptr = optptr[OPT_PTR], srrspace = optptr[OPT_LEN]; srrptr <= srrspace; srrptr += 4) {
			if (srrptr + 3 > srrspace)
				break;
			if (memcmp(&opt->next_hop, &optptr[srrptr - 1], 4) == 0)
				break;
		}
		if (srrptr + 3 <= srrspace) {
			opt_set(opt, IP_OPTS_CHANGED);
			ipv4_hdr(skb)->daddr = opt->next_hop;
			ip_rt_get_source(&optptr[srrptr - 1], skb, rt);
			optptr[OPT_PTR] = (u8)(srrptr + 4);
		} else if (net_ratelimit()) {
			pr_crit("%s(): Argh! Destination lost!\n", __func__);
		}
		if (opt_has(opt, IP_OPTS_TS_NEEDS_ADDR)) {
			optptr = raw + opt->ts;
			ip_rt_get_source(&optptr[optptr[OPT_PTR] - 9], skb, rt);
			opt_set(opt, IP_OPTS_CHANGED);
		}
	}
	if (opt_has(opt, IP_OPTS_CHANGED)) {
		opt->flags &= (u8)~IP_OPTS_CHANGED;
		ip_send_check(ipv4_hdr(skb));
	}
}

int ip_options_rcv_srr(struct sk_buff *skb, struct net_device *dev)
{
	struct ip_options *opt = &ip_cb(skb)->opt;
	struct ipv4_header *iph = ipv4_hdr(skb);
	u8 *optptr = skb_network_header(skb) + opt->srr;
	struct ipv4_route *rt = skb_ipv4_route(skb);
	int srrspace, srrptr;
	__be32 nexthop = 0;

	if (!rt)
		return 0;
	if (skb->pkt_type != PKT_TYPE_HOST)
		return -EINVAL;
	if (rt->rt_type == RTN_UNICAST) {
		if (!opt_has(opt, IP_OPTS_STRICT_ROUTE))
			return 0;
		// A strict route that does not name us as this hop: the destination field is at fault.
		icmp_send(skb, ICMP_TYPE_PARAM_PROBLEM, 0, htonl(16 << 24));
		return -EINVAL;
	}
	if (rt->rt_type != RTN_LOCAL)
		return -EINVAL;

	for (srrptr = optptr[OPT_PTR], srrspace = optptr[OPT_LEN]; srrptr <= srrspace; srrptr += 4) {
		if (srrptr + 3 > srrspace) {
			icmp_send(skb, ICMP_TYPE_PARAM_PROBLEM, 0, htonl((u32)(opt->srr + 2) << 24));
			return -EINVAL;
		}
		memcpy(&nexthop, &optptr[srrptr - 1], 4);

		// Route the packet as if it had been sent to this hop.
		unsigned long orefdst = skb->refdst;
		skb->refdst = 0;
		int err = ip_route_input_noref(skb, nexthop, iph->saddr, iph->tos & 0xFC, dev);
		struct ipv4_route *rt2 = skb_ipv4_route(skb);
		if (err || (rt2->rt_type != RTN_UNICAST && rt2->rt_type != RTN_LOCAL)) {
			skb_dst_drop(skb);
			skb->refdst = orefdst;
			return -EINVAL;
		}
		if (!(orefdst & SKB_DST_NOREF))
			dst_release((struct dst_entry *)(orefdst & SKB_DST_PTRMASK));
		if (rt2->rt_type != RTN_LOCAL)
			break;
		// Another of our own addresses: it is passed here and now.
		iph->daddr = nexthop;
		opt_set(opt, IP_OPTS_CHANGED);
	}
	if (srrptr <= srrspace) {
		opt_set(opt, IP_OPTS_SRR_HIT);
		opt->next_hop = nexthop;
		opt_set(opt, IP_OPTS_CHANGED);
	}
	return 0;
}
