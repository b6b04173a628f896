// The set requests of the ethtool family for queues and MAC parameters:
// rings (16), channels (18), coalescing (20), pause (22) and EEE (24),
// from a user socket with the administration right. The first input byte
// picks the command and the acknowledgement options; the rest is the
// request's attributes after a header the target puts first, naming the
// one device. The device keeps what it is given; a rule steers to queue 2
// and its user-set indirection table uses queue 3.
//
// Invariants: each acknowledgement's error is in range; no reply but the
// acknowledgement; the rings the driver keeps never exceed their maxima,
// its channel counts their maxima, and it always keeps a receive and a
// transmit queue and more queues than the highest in use; coalescing only
// changes the parameters the driver declares; every notification fits its
// estimate; nothing is leaked.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "genl_env.h"
#include "support/klog.h"
#include <zelvo/ethtool.h>
#include "../../net/ethtool/netlink.h"

namespace {

struct socket *user;
struct net_device *dev;

struct ethtool_ringparam fuzz_ring;
struct kernel_ethtool_ringparam fuzz_kring;
struct ethtool_channels fuzz_ch;
struct ethtool_coalesce fuzz_coal;
struct ethtool_pauseparam fuzz_pause;
struct ethtool_eee fuzz_eee;

/* Receive delay, receive frames, adaptive receive and the CQE modes. */
constexpr u32 FUZZ_COALESCE_PARAMS = (1u << 0) | (1u << 1) | (1u << 9) | (1u << 22) | (1u << 23);

void fuzz_get_ring(struct net_device *, struct ethtool_ringparam *r, struct kernel_ethtool_ringparam *k,
		   struct netlink_ext_ack *)
{
	*r = fuzz_ring;
	*k = fuzz_kring;
}
int fuzz_set_ring(struct net_device *, struct ethtool_ringparam *r, struct kernel_ethtool_ringparam *k,
		  struct netlink_ext_ack *)
{
	fuzz_ring = *r;
	fuzz_kring = *k;
	return 0;
}
void fuzz_get_channels(struct net_device *, struct ethtool_channels *c) { *c = fuzz_ch; }
int fuzz_set_channels(struct net_device *, struct ethtool_channels *c)
{
	fuzz_ch = *c;
	return 0;
}
int fuzz_get_rxnfc(struct net_device *, struct ethtool_rxnfc *info, u32 *locs)
{
	switch (info->cmd) {
	case ETHTOOL_GET_RX_RULE_COUNT:
		info->rule_cnt = 1;
		return 0;
	case ETHTOOL_GET_RX_RULES:
		if (info->rule_cnt)
			locs[0] = 7;
		return 0;
	case ETHTOOL_GET_RX_RULE:
		info->fs.ring_cookie = 2;
		return 0;
	}
	return -EOPNOTSUPP;
}
u32 fuzz_indir_size(struct net_device *) { return 4; }
int fuzz_get_rxfh(struct net_device *, u32 *indir, u8 *, u8 *)
{
	for (u32 i = 0; indir && i < 4; i++)
		indir[i] = i;
	return 0;
}
int fuzz_get_coal(struct net_device *, struct ethtool_coalesce *c, struct kernel_ethtool_coalesce *,
		  struct netlink_ext_ack *)
{
	*c = fuzz_coal;
	return 0;
}
int fuzz_set_coal(struct net_device *, struct ethtool_coalesce *c, struct kernel_ethtool_coalesce *,
		  struct netlink_ext_ack *)
{
	fuzz_coal = *c;
	return 0;
}
void fuzz_get_pause(struct net_device *, struct ethtool_pauseparam *p) { *p = fuzz_pause; }
int fuzz_set_pause(struct net_device *, struct ethtool_pauseparam *p)
{
	fuzz_pause = *p;
	return 0;
}
int fuzz_get_eee(struct net_device *, struct ethtool_eee *e)
{
	*e = fuzz_eee;
	return 0;
}
int fuzz_set_eee(struct net_device *, struct ethtool_eee *e)
{
	fuzz_eee = *e;
	return 0;
}

const struct ethtool_ops fuzz_ethtool = [] {
	struct ethtool_ops ops = {};
	ops.supported_coalesce_params = FUZZ_COALESCE_PARAMS;
	ops.supported_ring_params = 0x1f;
	ops.get_ringparam = fuzz_get_ring;
	ops.set_ringparam = fuzz_set_ring;
	ops.get_channels = fuzz_get_channels;
	ops.set_channels = fuzz_set_channels;
	ops.get_rxnfc = fuzz_get_rxnfc;
	ops.get_rxfh_indir_size = fuzz_indir_size;
	ops.get_rxfh = fuzz_get_rxfh;
	ops.get_coalesce = fuzz_get_coal;
	ops.set_coalesce = fuzz_set_coal;
	ops.get_pauseparam = fuzz_get_pause;
	ops.set_pauseparam = fuzz_set_pause;
	ops.get_eee = fuzz_get_eee;
	ops.set_eee = fuzz_set_eee;
	return ops;
}();
const struct net_device_ops fuzz_ops = {};

void fuzz_setup(struct net_device *d)
{
	d->device_ops = &fuzz_ops;
	d->ethtool_handlers = &fuzz_ethtool;
	d->mtu = 1500;
	d->addr_len = 6;
}

const u8 fuzz_cmds[] = { ETHNL_REQ_RINGS_SET, ETHNL_REQ_CHANNELS_SET, ETHNL_REQ_COALESCE_SET, ETHNL_REQ_PAUSE_SET,
			 ETHNL_REQ_EEE_SET };

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	kgenl_boot();
	host_user_reset();
	if (ethnl_init())
		abort();
	dev = alloc_netdev(0, "fz0", NAME_USER, fuzz_setup);
	if (!dev || register_netdev(dev))
		abort();
	dev->priv_flags |= PRIV_RXFH_CONFIGURED;
	user = nl_open(NETLINK_GENERIC);
	if (!user || nl_bind(user, 0, 0))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 choice = in.u8();
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	u8 cmd = fuzz_cmds[(choice & 0x7) % 5];

	fuzz_ring = { 0, 4096, 0, 64, 4096, 256, 0, 0, 256 };
	fuzz_kring = {};
	fuzz_kring.tx_push_buf_max_len = 128;
	fuzz_ch = { 0, 2, 2, 0, 8, 0, 0, 0, 4 };
	fuzz_coal = {};
	fuzz_pause = { 0, 1, 1, 1 };
	fuzz_eee = {};
	fuzz_eee.supported = 0xff;

	std::string header = nl_attr(1 | NLA_F_NESTED, nl_attr(ETHTOOL_A_HEADER_DEV_INDEX, nl_u32((u32)dev->ifindex)));
	std::string payload = genl_hdr(cmd) + header + std::string((const char *)rest, len);
	std::string bytes = nl_msg((u16)ethtool_genl_family.id, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 1, payload);
	KlogCapture log;
	{
		fuzz::NoLeaks no_leaks;
		genl_fuzz_send(user, bytes, choice >> 4);
		genl_fuzz_read(user, (u16)ethtool_genl_family.id, 8, [](int err) { return err <= 0 && err > -4096; },
			       [](const std::string &m) { fuzz_check(false, "a reply of command %u", (u8)m[16]); });
	}
	fuzz_check(fuzz_ring.rx_pending <= 4096 && fuzz_ring.tx_pending <= 4096 && !fuzz_ring.rx_mini_pending &&
			   fuzz_ring.rx_jumbo_pending <= 64,
		   "rings %u/%u/%u/%u", fuzz_ring.rx_pending, fuzz_ring.rx_mini_pending, fuzz_ring.rx_jumbo_pending,
		   fuzz_ring.tx_pending);
	fuzz_check(fuzz_kring.tx_push_buf_len <= 128, "a push buffer of %u", fuzz_kring.tx_push_buf_len);
	fuzz_check(fuzz_ch.rx_count <= 2 && fuzz_ch.tx_count <= 2 && !fuzz_ch.other_count && fuzz_ch.combined_count <= 8,
		   "channels above their maxima");
	fuzz_check((fuzz_ch.combined_count || (fuzz_ch.rx_count && fuzz_ch.tx_count)) &&
			   fuzz_ch.combined_count + fuzz_ch.rx_count > 3,
		   "channels %u+%u rx, %u tx", fuzz_ch.combined_count, fuzz_ch.rx_count, fuzz_ch.tx_count);
	struct ethtool_coalesce c = fuzz_coal;
	for (unsigned int i = 0; i < ETHTOOL_COALESCE_PARAM_COUNT; i++)
		fuzz_check(!*ethtool_coalesce_param(&c, i) || (FUZZ_COALESCE_PARAMS & (1u << i)),
			   "undeclared coalescing parameter %u set", i);
	fuzz_check(!log.contains("calculated"), "a size estimate fell short: %s", log.joined().c_str());
	return 0;
}
