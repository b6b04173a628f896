// Route metrics: the metrics attribute of a route request turned into a
// metrics block, and the protocol attribute of a route get request.
#include <net/ip_fib.h>
#include <net/dst.h>
#include <net/netlink.h>
#include <net/tcp_cong.h>
#include <zelvo/netlink.h>
#include <zelvo/refcount.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/module.h>
#include <uapi/socket_numbers.h>

// Turns a list of metric attributes into an array indexed by type minus one, which
// ip_fib_metrics_init wraps in a reference-counted block and ip_fib_metrics_put gives back. A
// request without metrics shares dst_default_metrics instead of getting a block of its own. On a
// bad attribute the block is freed and the error comes back as a pointer. The remaining function
// checks the protocol byte of a route lookup against the address family.
static int ip_metrics_convert(struct nlattr *fc_mx, int fc_mx_len, u32 *metrics, struct netlink_ext_ack *extack)
{
	bool ecn_ca = false;
	struct nlattr *nla;
	int remaining;

	// A malformed attribute ends the walk; what follows it is ignored.
	nla_for_each_attr(nla, fc_mx, fc_mx_len, remaining) {
		int type = nla_type(nla);
		u32 val;

		if (!type)
			continue;
		if (type > RTAX_MAX) {
			nl_set_err_msg_attr(extack, nla, nullptr, "Invalid metric type");
			return -EINVAL;
		}

		if (type == RTAX_CC_ALGO) {
			char tmp[TCP_CA_NAME_MAX];

			nla_strscpy(tmp, nla, sizeof(tmp));
			val = tcp_ca_get_key_by_name(tmp, &ecn_ca);
			if (val == 0) {
				nl_set_err_msg_attr(extack, nla, nullptr, "Unknown tcp congestion algorithm");
				return -EINVAL;
			}
		} else {
			if (nla_len(nla) != sizeof(u32)) {
				nl_set_err_msg_attr(extack, nla, nullptr, "Invalid attribute in metrics");
				return -EINVAL;
			}
			val = nla_get_u32(nla);
		}
		// Values above a limit are cut and not refused: an ADVMSS of 65535 is stored as 65495, an
		// MTU of 65535 as 65520 and a hop limit of 300 as 255.
		if (type == RTAX_ADVMSS && val > 65535 - 40)
			val = 65535 - 40;
		if (type == RTAX_MTU && val > 65535 - 15)
			val = 65535 - 15;
		if (type == RTAX_HOPLIMIT && val > 255)
			val = 255;
		if (type == RTAX_FEATURES && (val & ~RTAX_FEATURE_MASK)) {
			nl_set_err_msg(extack, "Unknown flag set in feature mask in metrics attribute");
			return -EINVAL;
		}
		metrics[type - 1] = val;
	}

	// Done after the walk, so that a features attribute standing later in the list cannot
	// overwrite the bit.
	if (ecn_ca)
		metrics[RTAX_FEATURES - 1] |= DST_FEATURE_ECN_CA;
	return 0;
}

struct dst_metric_block *ip_fib_metrics_init(struct nlattr *fc_mx, int fc_mx_len, struct netlink_ext_ack *extack)
{
	struct dst_metric_block *fib_metrics;
	int err;

	if (!fc_mx)
		return (struct dst_metric_block *)&dst_default_metrics;

	fib_metrics = (struct dst_metric_block *)kzalloc(sizeof(*fib_metrics), GFP_KERNEL);
	if (!fib_metrics)
		return (struct dst_metric_block *)ERR_PTR(-ENOMEM);

	err = ip_metrics_convert(fc_mx, fc_mx_len, fib_metrics->metrics, extack);
	if (!err) {
		// This one reference belongs to the caller, who returns it through ip_fib_metrics_put.
		refcount_set(&fib_metrics->refcnt, 1);
	} else {
		kfree(fib_metrics);
		fib_metrics = (struct dst_metric_block *)ERR_PTR(err);
	}
	return fib_metrics;
}
EXPORT_SYMBOL_GPL(ip_fib_metrics_init);

void ip_fib_metrics_put(struct dst_metric_block *fib_metrics)
{
	// The default block is shared and never freed.
	if (fib_metrics != &dst_default_metrics && refcount_dec_and_test(&fib_metrics->refcnt))
		kfree(fib_metrics);
}

// The byte is stored even when it is then refused. ICMP goes only with AF_INET and ICMPv6 only
// with AF_INET6, so 58 with AF_INET ends in -EOPNOTSUPP.
int rtm_getroute_parse_ip_proto(struct nlattr *attr, u8 *ip_proto, u8 family, struct netlink_ext_ack *extack)
{
	*ip_proto = *(const u8 *)nla_data(attr);

	switch (*ip_proto) {
	case 6:  /* TCP */
	case 17: /* UDP */
		return 0;
	case 1: /* ICMP */
		if (family != AF_INET)
			break;
		return 0;
	case 58: /* ICMPv6 */
		if (family != AF_INET6)
			break;
		return 0;
	}
	nl_set_err_msg(extack, "Unsupported ip proto");
	return -EOPNOTSUPP;
}
EXPORT_SYMBOL_GPL(rtm_getroute_parse_ip_proto);
