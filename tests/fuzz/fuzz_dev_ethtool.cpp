// Ethtool ioctl records from the input through dev_ethtool, over a device
// whose driver fills every slot of its table. The first byte chooses the
// caller (administrator or not), whether the device is present and
// running, where the record lies (at the start of the simulated user
// range, or against its end so that a longer copy faults); the second
// what the driver answers (its failures, its link); the next 100 bytes are
// the link settings its get_link_ksettings reports; the rest is the
// record itself, command word first.
//
// Invariants: the result is 0 or an error number (setting features may
// report its bits 1 and 2 as a positive result); every begin that
// succeeded has its complete; RTNL is free afterwards; an unprivileged
// caller never reaches a driver operation that changes something; a
// link-settings read hands out no bit past the 102nd, and its handshake
// nothing but the command and the negated length; EEPROM driver calls
// stay within 4096 bytes and the EEPROM, a register or firmware dump
// within the driver's length; the device keeps its references; nothing is
// leaked.
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/kcred.h"
#include "support/kgenl.h"
#include "support/ktask.h"
#include <zelvo/ethtool.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/uaccess.h>
#include <net/net_namespace.h>
#include <uapi/if.h>
#include "../../net/ethtool/netlink.h"

namespace {

struct net_device *dev;
struct cred *admin, *nobody;

/* What the driver answers for this input, and what it was asked. */
struct {
	u8 results;
	struct ethtool_link_ksettings ks;
	int begins, completes, changes;
} drv;

enum {
	FAIL_GET_KS = 1 << 0,
	FAIL_SET_KS = 1 << 1,
	FAIL_BEGIN = 1 << 2,
	FAIL_RESET = 1 << 3,
	FAIL_FLASH = 1 << 4,
	LINK_UP = 1 << 5,
	NO_EXT_STATE = 1 << 6,
	TIMED_ID = 1 << 7,
};

int fuzz_begin(struct net_device *)
{
	if (drv.results & FAIL_BEGIN)
		return -EBUSY;
	drv.begins++;
	return 0;
}
void fuzz_complete(struct net_device *) { drv.completes++; }
int fuzz_get_ks(struct net_device *, struct ethtool_link_ksettings *ks)
{
	if (drv.results & FAIL_GET_KS)
		return -EIO;
	*ks = drv.ks;
	return 0;
}
int fuzz_set_ks(struct net_device *, const struct ethtool_link_ksettings *)
{
	drv.changes++;
	return (drv.results & FAIL_SET_KS) ? -EINVAL : 0;
}
void fuzz_drvinfo(struct net_device *, struct ethtool_drvinfo *info) { strscpy(info->driver, "fz", sizeof(info->driver)); }
int fuzz_len(struct net_device *) { return 64; }
int fuzz_nway(struct net_device *)
{
	drv.changes++;
	return 0;
}
u32 fuzz_link(struct net_device *) { return (drv.results & LINK_UP) ? 1 : 0; }
int fuzz_ext_state(struct net_device *, struct ethtool_link_ext_state_report *r)
{
	r->state = 3;
	r->substate = 1;
	return (drv.results & NO_EXT_STATE) ? -ENODATA : 0;
}
void fuzz_ext_stats(struct net_device *, struct ethtool_link_ext_counters *c) { c->link_down_events = 9; }
int fuzz_sset_count(struct net_device *, int sset)
{
	return sset == ETH_SS_TEST ? 2 : sset == ETH_SS_STATS ? 3 : sset == ETH_SS_PHY_STATS ? 1 : -EOPNOTSUPP;
}
void fuzz_strings(struct net_device *, u32, u8 *) {}
void fuzz_self_test(struct net_device *, struct ethtool_test *, u64 *data) { data[0] = data[1] = 0; }
void fuzz_stats(struct net_device *, struct ethtool_stats *, u64 *) {}
void fuzz_ringparam(struct net_device *, struct ethtool_ringparam *, struct kernel_ethtool_ringparam *,
		    struct netlink_ext_ack *)
{
}
// Never a blinking that waits here: the start is refused, or the driver's timing is at once cut short.
int fuzz_phys_id(struct net_device *, enum ethtool_phys_id_state state)
{
	if (state == ETHTOOL_ID_ACTIVE)
		return (drv.results & TIMED_ID) ? 2 : -EIO;
	drv.changes++;
	return state == ETHTOOL_ID_INACTIVE ? 0 : -EIO;
}
int fuzz_flash(struct net_device *, struct ethtool_flash *efl)
{
	drv.changes++;
	fuzz_check(strnlen(efl->data, sizeof(efl->data)) < sizeof(efl->data), "an unterminated file name");
	return (drv.results & FAIL_FLASH) ? -EIO : 0;
}
int fuzz_reset(struct net_device *, u32 *flags)
{
	drv.changes++;
	*flags &= 0xffff0000u;
	return (drv.results & FAIL_RESET) ? -EBUSY : 0;
}
int fuzz_ts_info(struct net_device *, struct ethtool_ts_info *info)
{
	info->phc_index = 0;
	return 0;
}
// Slots with types of their own are called through them: each gets its own stub.
void fuzz_get_wol(struct net_device *, struct ethtool_wolinfo *wol) { wol->supported = WAKE_MAGIC; }
int fuzz_set_wol(struct net_device *, struct ethtool_wolinfo *)
{
	drv.changes++;
	return 0;
}
u32 fuzz_get_u32(struct net_device *) { return 0; }
void fuzz_set_msglevel(struct net_device *, u32) { drv.changes++; }
int fuzz_set_priv_flags(struct net_device *, u32)
{
	drv.changes++;
	return 0;
}
int fuzz_get_rxfh(struct net_device *, u32 *, u8 *, u8 *) { return 0; }
int fuzz_get_rxfh_context(struct net_device *, u32 *, u8 *, u8 *, u32) { return -EOPNOTSUPP; }
// The slots of groups that take no typed record here yet.
int fuzz_any(struct net_device *, void *) { return 0; }

/* The queue and parameter slots: gets answer fixed values, sets count as changes. */
int fuzz_coal(struct net_device *, struct ethtool_coalesce *c, struct kernel_ethtool_coalesce *,
	      struct netlink_ext_ack *)
{
	c->rx_coalesce_usecs = 3;
	return 0;
}
int fuzz_set_coal(struct net_device *, struct ethtool_coalesce *, struct kernel_ethtool_coalesce *,
		  struct netlink_ext_ack *)
{
	drv.changes++;
	return 0;
}
int fuzz_set_ring(struct net_device *, struct ethtool_ringparam *, struct kernel_ethtool_ringparam *,
		  struct netlink_ext_ack *)
{
	drv.changes++;
	return 0;
}
void fuzz_get_pause(struct net_device *, struct ethtool_pauseparam *p) { p->rx_pause = 1; }
int fuzz_set_pause(struct net_device *, struct ethtool_pauseparam *)
{
	drv.changes++;
	return 0;
}
int fuzz_get_eee(struct net_device *, struct ethtool_eee *e)
{
	e->supported = 0x3;
	return 0;
}
int fuzz_set_eee(struct net_device *, struct ethtool_eee *)
{
	drv.changes++;
	return 0;
}
int fuzz_get_fec(struct net_device *, struct ethtool_fecparam *f)
{
	f->fec = 4;
	return 0;
}
int fuzz_set_fec(struct net_device *, struct ethtool_fecparam *f)
{
	fuzz_check(f->fec && !(f->fec & ETHTOOL_FEC_NONE) && !f->reserved, "an invalid FEC request reached the driver");
	drv.changes++;
	return 0;
}
/* Tunables: the value is exactly the length the table allows. */
int fuzz_get_tunable(struct net_device *, const struct ethtool_tunable *t, void *data)
{
	fuzz_check(t->len == 1 || t->len == 2 || t->len == 4, "tunable length %u", t->len);
	memset(data, 0x5a, t->len);
	return 0;
}
int fuzz_set_tunable(struct net_device *, const struct ethtool_tunable *t, const void *)
{
	fuzz_check(t->len == 1 || t->len == 2 || t->len == 4, "tunable length %u", t->len);
	drv.changes++;
	return 0;
}
int fuzz_get_queue(struct net_device *, u32 queue, struct ethtool_coalesce *c)
{
	fuzz_check(queue < MAX_NUM_QUEUE, "queue %u", queue);
	c->rx_coalesce_usecs = queue;
	return 0;
}
int fuzz_set_queue(struct net_device *, u32 queue, struct ethtool_coalesce *)
{
	drv.changes++;
	return (drv.results & FAIL_SET_KS) && queue == 3 ? -EIO : 0;
}
/* Two rules, on queues 1 and 2; the ring count is 4. */
int fuzz_get_rxnfc(struct net_device *, struct ethtool_rxnfc *info, u32 *locs)
{
	switch (info->cmd) {
	case ETHTOOL_GET_RX_RINGS:
		info->data = 4;
		return 0;
	case ETHTOOL_GET_RX_RULE_COUNT:
		info->rule_cnt = 2;
		return 0;
	case ETHTOOL_GET_RX_RULES:
		fuzz_check(!info->rule_cnt == !locs, "a location buffer for %u rules", info->rule_cnt);
		for (u32 i = 0; i < info->rule_cnt && i < 2; i++)
			locs[i] = i + 1;
		return 0;
	case ETHTOOL_GET_RX_RULE:
		info->fs.ring_cookie = info->fs.location;
		return 0;
	}
	return 0;
}
int fuzz_set_rxnfc(struct net_device *, struct ethtool_rxnfc *)
{
	drv.changes++;
	return 0;
}
int fuzz_set_rxfh(struct net_device *, const u32 *indir, const u8 *, u8)
{
	for (u32 i = 0; indir && i < 16; i++)
		fuzz_check(indir[i] < 4, "table entry %u is %u", i, indir[i]);
	drv.changes++;
	return 0;
}
int fuzz_set_rxfh_context(struct net_device *, const u32 *, const u8 *, u8, u32 *ctx, bool)
{
	drv.changes++;
	*ctx = 5;
	return 0;
}
u32 fuzz_indir_size(struct net_device *) { return 16; }
void fuzz_get_channels(struct net_device *, struct ethtool_channels *c)
{
	c->max_combined = 8;
	c->combined_count = 4;
}
int fuzz_set_channels(struct net_device *, struct ethtool_channels *)
{
	drv.changes++;
	return 0;
}

/* The blob slots: EEPROMs of 64 (device) and 256 (module) bytes, a 300-byte firmware dump. */
void fuzz_regs(struct net_device *, struct ethtool_regs *regs, void *data)
{
	fuzz_check(regs->len <= 64, "a register dump of %u bytes asked of a 64-byte driver", regs->len);
	memset(data, 0x11, regs->len);
}
int fuzz_eeprom_chunk(const struct ethtool_eeprom *ee, u32 total)
{
	fuzz_check(ee->len && ee->len <= ETHTOOL_EEPROM_CHUNK && ee->offset + ee->len >= ee->offset &&
			   ee->offset + ee->len <= total,
		   "an EEPROM call of %u bytes at %u of %u", ee->len, ee->offset, total);
	return (drv.results & FAIL_RESET) ? -EIO : 0;
}
int fuzz_get_eeprom(struct net_device *, struct ethtool_eeprom *ee, u8 *data)
{
	int ret = fuzz_eeprom_chunk(ee, 64);

	memset(data, 0x22, ee->len);
	// A failing driver may also deliver nothing.
	if (drv.results & FAIL_FLASH)
		ee->len = 0;
	return ret;
}
int fuzz_set_eeprom(struct net_device *, struct ethtool_eeprom *ee, u8 *)
{
	drv.changes++;
	return fuzz_eeprom_chunk(ee, 64);
}
int fuzz_module_info(struct net_device *, struct ethtool_modinfo *m)
{
	m->type = ETH_MODULE_SFF_8472;
	m->eeprom_len = 256;
	return 0;
}
int fuzz_module_eeprom(struct net_device *, struct ethtool_eeprom *ee, u8 *data)
{
	memset(data, 0x33, ee->len);
	return fuzz_eeprom_chunk(ee, 256);
}
int fuzz_dump_flag(struct net_device *, struct ethtool_dump *dump)
{
	dump->len = 300;
	return 0;
}
int fuzz_dump_data(struct net_device *, struct ethtool_dump *dump, void *data)
{
	fuzz_check(dump->len && dump->len <= 300, "a dump of %u bytes asked", dump->len);
	memset(data, 0x44, 300);
	return 0;
}
int fuzz_set_dump(struct net_device *, struct ethtool_dump *)
{
	drv.changes++;
	return 0;
}
void fuzz_phy_stats(struct net_device *, struct ethtool_stats *, u64 *) {}
void fuzz_fec_stats(struct net_device *, struct ethtool_fec_stats *) {}
int fuzz_by_page(struct net_device *, const struct ethtool_module_eeprom *, struct netlink_ext_ack *)
{
	return -EOPNOTSUPP;
}
int fuzz_get_power(struct net_device *, struct ethtool_module_power_mode_params *, struct netlink_ext_ack *)
{
	return 0;
}
int fuzz_set_power(struct net_device *, const struct ethtool_module_power_mode_params *, struct netlink_ext_ack *)
{
	drv.changes++;
	return 0;
}

const struct ethtool_ops fuzz_ethtool = [] {
	struct ethtool_ops ops = {};
	ethtool_op_t any = fuzz_any;
	// Past the three capability words every slot is a pointer of the same size.
	for (size_t off = 3 * sizeof(u32); off < sizeof(ops); off += sizeof(any))
		memcpy((char *)&ops + off, &any, sizeof(any));
	ops.cap_link_lanes_supported = ETHTOOL_CAP_LINK_LANES;
	ops.supported_coalesce_params = ~0u;
	ops.supported_ring_params = ~0u;
	ops.get_drvinfo = fuzz_drvinfo;
	ops.get_regs_len = fuzz_len;
	ops.nway_reset = fuzz_nway;
	ops.get_link = fuzz_link;
	ops.get_link_ext_state = fuzz_ext_state;
	ops.get_link_ext_stats = fuzz_ext_stats;
	ops.get_eeprom_len = fuzz_len;
	ops.get_ringparam = fuzz_ringparam;
	ops.self_test = fuzz_self_test;
	ops.get_strings = fuzz_strings;
	ops.set_phys_id = fuzz_phys_id;
	ops.get_ethtool_stats = fuzz_stats;
	ops.begin = fuzz_begin;
	ops.complete = fuzz_complete;
	ops.get_sset_count = fuzz_sset_count;
	ops.flash_device = fuzz_flash;
	ops.reset = fuzz_reset;
	ops.get_ts_info = fuzz_ts_info;
	ops.get_link_ksettings = fuzz_get_ks;
	ops.set_link_ksettings = fuzz_set_ks;
	ops.get_wol = fuzz_get_wol;
	ops.set_wol = fuzz_set_wol;
	ops.get_msglevel = fuzz_get_u32;
	ops.set_msglevel = fuzz_set_msglevel;
	ops.get_priv_flags = fuzz_get_u32;
	ops.set_priv_flags = fuzz_set_priv_flags;
	ops.get_rxfh_key_size = fuzz_get_u32;
	ops.get_rxfh = fuzz_get_rxfh;
	ops.get_rxfh_context = fuzz_get_rxfh_context;
	ops.get_rxfh_indir_size = fuzz_indir_size;
	ops.get_coalesce = fuzz_coal;
	ops.set_coalesce = fuzz_set_coal;
	ops.set_ringparam = fuzz_set_ring;
	ops.get_pauseparam = fuzz_get_pause;
	ops.set_pauseparam = fuzz_set_pause;
	ops.get_eee = fuzz_get_eee;
	ops.set_eee = fuzz_set_eee;
	ops.get_fecparam = fuzz_get_fec;
	ops.set_fecparam = fuzz_set_fec;
	ops.get_tunable = fuzz_get_tunable;
	ops.set_tunable = fuzz_set_tunable;
	ops.get_phy_tunable = fuzz_get_tunable;
	ops.set_phy_tunable = fuzz_set_tunable;
	ops.get_per_queue_coalesce = fuzz_get_queue;
	ops.set_per_queue_coalesce = fuzz_set_queue;
	ops.get_rxnfc = fuzz_get_rxnfc;
	ops.set_rxnfc = fuzz_set_rxnfc;
	ops.set_rxfh = fuzz_set_rxfh;
	ops.set_rxfh_context = fuzz_set_rxfh_context;
	ops.get_channels = fuzz_get_channels;
	ops.set_channels = fuzz_set_channels;
	ops.get_regs = fuzz_regs;
	ops.get_eeprom = fuzz_get_eeprom;
	ops.set_eeprom = fuzz_set_eeprom;
	ops.get_module_info = fuzz_module_info;
	ops.get_module_eeprom = fuzz_module_eeprom;
	ops.get_dump_flag = fuzz_dump_flag;
	ops.get_dump_data = fuzz_dump_data;
	ops.set_dump = fuzz_set_dump;
	ops.get_ethtool_phy_stats = fuzz_phy_stats;
	ops.get_fec_stats = fuzz_fec_stats;
	ops.get_module_eeprom_by_page = fuzz_by_page;
	ops.get_module_power_mode = fuzz_get_power;
	ops.set_module_power_mode = fuzz_set_power;
	return ops;
}();

void fuzz_setup(struct net_device *d)
{
	d->type = 1;
	d->addr_len = 6;
	d->mtu = 1500;
	d->ethtool_handlers = &fuzz_ethtool;
}

/* The user form of a link-settings read: no bit past the last mode. */
void check_link_usettings(const u8 *rec)
{
	struct ethtool_link_usettings u;
	memcpy(&u, rec, sizeof(u));
	if (u.base.link_mode_masks_nwords == -ETHTOOL_LINK_MODE_WORDS) {
		struct ethtool_link_settings want = {};
		want.cmd = ETHTOOL_GET_LINK_SETTINGS;
		want.link_mode_masks_nwords = -ETHTOOL_LINK_MODE_WORDS;
		fuzz_check(!memcmp(&u.base, &want, sizeof(want)), "a handshake told more than the length");
		return;
	}
	fuzz_check(u.base.link_mode_masks_nwords == ETHTOOL_LINK_MODE_WORDS, "length %d",
		   u.base.link_mode_masks_nwords);
	fuzz_check(!u.base.master_slave_cfg && !u.base.master_slave_state && !u.base.rate_matching,
		   "master/slave or rate matching through the ioctl");
	for (const u32 *map : {u.link_modes.supported, u.link_modes.advertising, u.link_modes.lp_advertising})
		fuzz_check(!(map[3] >> (ETH_LINK_MODE_COUNT - 96)), "a bit past mode 101: %#x", map[3]);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	kgenl_boot();
	ktest_sched_boot();
	host_user_reset();
	if (ethnl_init())
		abort();
	admin = prepare_creds();
	nobody = prepare_creds();
	admin->cap_effective = cap(CAP_NET_ADMIN);
	nobody->cap_effective = 0;
	dev = alloc_netdev(0, "fz0", NAME_USER, fuzz_setup);
	if (!dev || register_netdev(dev))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 opts = in.u8();
	drv.results = in.u8();
	for (size_t i = 0; i < sizeof(drv.ks); i++)
		((u8 *)&drv.ks)[i] = in.u8();
	size_t len;
	const u8 *rec = in.remaining(&len);
	// Room for a per-queue request with a few queue records.
	if (len < 4 || len > 1536)
		return 0;
	u32 cmd;
	memcpy(&cmd, rec, 4);

	// The record at the range's start, or ending where the range ends.
	unsigned long at = (opts & 4) ? HOST_USER_START + HOST_USER_SIZE - len : HOST_USER_START;
	allow_user_access();
	memset((void *)HOST_USER_START, 0, 2048);
	memset((void *)(HOST_USER_START + HOST_USER_SIZE - 2048), 0, 2048);
	memcpy((void *)at, rec, len);
	prevent_user_access();

	if (opts & 2)
		clear_bit(STATE_PRESENT, &dev->state_bits);
	rtnl_lock();
	if (opts & 8)
		dev_open(dev, nullptr);
	rtnl_unlock();

	struct ifreq ifr = {};
	strscpy_pad(ifr.ifr_name, (opts & 16) ? "fz1" : "fz0", IFNAMSIZ);
	int refs = netdev_refcnt_read(dev);
	drv.begins = drv.completes = drv.changes = 0;
	int ret;
	// What earlier inputs left to a grace period is freed first, so that the count below is this call's.
	rcu_test_end_grace_period();
	{
		fuzz::NoLeaks no_leaks;
		const struct cred *old = override_creds((opts & 1) ? nobody : admin);
		ret = dev_ethtool(&init_net, &ifr, (void __user *)at);
		revert_creds(old);
		// What notifications queued for the group is freed with them.
		rcu_test_end_grace_period();
	}
	// Setting features reports the bits that did not take as a positive result.
	int most = cmd == ETHTOOL_SET_FEATURES ? (ETHTOOL_F_UNSUPPORTED | ETHTOOL_F_WISH) : 0;
	fuzz_check(ret <= most && ret >= -4095, "command %#x gave %d", cmd, ret);
	fuzz_check(!rtnl_is_locked(), "RTNL held after command %#x", cmd);
	fuzz_check(drv.begins == drv.completes, "command %#x: %d begins, %d completes", cmd, drv.begins,
		   drv.completes);
	// A self-test's link-state events hold the device until link watch has run them.
	linkwatch_flush_dev(dev);
	fuzz_check(!test_bit(STATE_TESTING, &dev->state_bits), "command %#x left the device testing", cmd);
	fuzz_check(netdev_refcnt_read(dev) == refs, "command %#x: references %d -> %d", cmd, refs,
		   netdev_refcnt_read(dev));
	if (opts & 1)
		fuzz_check(!drv.changes, "an unprivileged command %#x reached the driver", cmd);
	if (cmd == ETHTOOL_GET_LINK_SETTINGS && ret == 0 && !(opts & 4)) {
		allow_user_access();
		u8 out[sizeof(struct ethtool_link_usettings)];
		memcpy(out, (const void *)at, sizeof(out));
		prevent_user_access();
		check_link_usettings(out);
	}

	rtnl_lock();
	dev_close(dev);
	rtnl_unlock();
	set_bit(STATE_PRESENT, &dev->state_bits);
	return 0;
}
