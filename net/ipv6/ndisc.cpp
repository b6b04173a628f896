// Neighbour discovery: the parser of message options and the neighbour
// update that every address-teaching message ends in.
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <zelvo/netdevice.h>
#include <zelvo/string.h>
#include <zelvo/module.h>

int ndisc_opt_addr_space(const struct net_device *dev)
{
	int pad = dev->type == ARPHRD_INFINIBAND ? 2 : 0;

	return (dev->addr_len + pad + 2 + 7) & ~7;
}

const u8 *ndisc_opt_addr_data(const struct nd_opt_hdr *p, const struct net_device *dev)
{
	int pad = dev->type == ARPHRD_INFINIBAND ? 2 : 0;

	if (!p || p->nd_opt_len * 8 != ndisc_opt_addr_space(dev))
		return nullptr;
	return (const u8 *)(p + 1) + pad;
}

static bool ndisc_is_useropt(const struct net_device *dev, u8 type)
{
	if (type == ND_OPT_PREFIX_INFO || type == ND_OPT_RDNSS || type == ND_OPT_DNSSL ||
	    type == ND_OPT_CAPTIVE_PORTAL || type == ND_OPT_PREF64)
		return true;
	return dev->nd_ops && dev->nd_ops->is_useropt && dev->nd_ops->is_useropt(dev, type);
}

struct ndisc_options *ndisc_parse_options(const struct net_device *dev, u8 *opt, int opt_len,
					  struct ndisc_options *ndopts)
{
	auto *nd_opt = (struct nd_opt_hdr *)opt;

	if (!nd_opt || opt_len < 0 || !ndopts)
		return nullptr;
	memset(ndopts, 0, sizeof(*ndopts));
	while (opt_len) {
		int l;

		if (opt_len < (int)sizeof(struct nd_opt_hdr))
			return nullptr;
		l = nd_opt->nd_opt_len << 3;
		if (opt_len < l || l == 0)
			return nullptr;
		if (dev->nd_ops && dev->nd_ops->parse_options && dev->nd_ops->parse_options(dev, nd_opt, ndopts))
			goto next;
		switch (nd_opt->nd_opt_type) {
		case ND_OPT_SOURCE_LL_ADDR:
		case ND_OPT_TARGET_LL_ADDR:
		case ND_OPT_MTU:
		case ND_OPT_NONCE:
		case ND_OPT_REDIRECT_HDR:
			// A repeated option is ignored: the first one counts.
			if (!ndopts->nd_opt_array[nd_opt->nd_opt_type])
				ndopts->nd_opt_array[nd_opt->nd_opt_type] = nd_opt;
			break;
		case ND_OPT_PREFIX_INFO:
			ndopts->nd_opts_pi_end = nd_opt;
			if (!ndopts->nd_opt_array[nd_opt->nd_opt_type])
				ndopts->nd_opt_array[nd_opt->nd_opt_type] = nd_opt;
			break;
		default:
			break;
		}
		if (ndisc_is_useropt(dev, nd_opt->nd_opt_type)) {
			ndopts->nd_useropts_end = nd_opt;
			if (!ndopts->nd_useropts)
				ndopts->nd_useropts = nd_opt;
		}
	next:
		opt_len -= l;
		nd_opt = (struct nd_opt_hdr *)((u8 *)nd_opt + l);
	}
	return ndopts;
}
EXPORT_SYMBOL(ndisc_parse_options);

void ndisc_update(const struct net_device *dev, struct neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags,
		  u8 icmp6_type, struct ndisc_options *ndopts)
{
	neigh_update(neigh, lladdr, new_state, flags, 0);
	if (dev->nd_ops && dev->nd_ops->update)
		dev->nd_ops->update(dev, neigh, flags, icmp6_type, ndopts);
}
