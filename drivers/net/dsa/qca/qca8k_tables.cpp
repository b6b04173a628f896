// What the bridge offloads to the QCA8K: the address table (unicast and
// multicast entries), VLAN membership, the forwarding masks of bridged and
// isolated ports, STP states with learning, ageing, port mirroring and link
// aggregation groups. Each table command (key, command, busy wait, read
// back) runs under reg_mutex.
#include "qca8k.h"

#include <net/switchdev.h>
#include <uapi/if_bridge.h>
#include <zelvo/br_private.h>
#include <zelvo/errno.h>
#include <zelvo/etherdevice.h>
#include <zelvo/ethtool.h>
#include <zelvo/netdevice.h>
#include <zelvo/netlink.h>
#include <zelvo/printk.h>
#include <zelvo/regmap.h>

// The address and VLAN tables are reached through a few shared registers: a caller fills the data
// registers, starts a command, waits for the busy bit to clear and reads the result from the same
// registers. The bridge-facing functions turn a port into a bit mask and VLAN 0 into 1 for
// addresses, then call the add, delete or search helpers, which hold reg_mutex over the whole
// sequence. Forwarding, isolation, STP state and mirroring instead change fields of per-port
// registers, backed by the isolation and mirror maps in qca8k_priv. Aggregation checks the group,
// then the shared hash, and only then edits the group's members.
#define QCA8K_REG_ATU_DATA0 0x600
#define QCA8K_REG_ATU_FUNC 0x60c
#define QCA8K_ATU_FUNC_BUSY (1u << 31)
#define QCA8K_ATU_FUNC_PORT_EN (1u << 14)
#define QCA8K_ATU_FUNC_FULL (1u << 12)
#define QCA8K_ATU_FUNC_PORT_SHIFT 8
#define QCA8K_REG_VTU_FUNC0 0x610
#define QCA8K_VTU_FUNC0_VALID (1u << 20)
#define QCA8K_VTU_FUNC0_IVL_EN (1u << 19)
#define QCA8K_REG_VTU_FUNC1 0x614
#define QCA8K_VTU_FUNC1_BUSY (1u << 31)
#define QCA8K_VTU_FUNC1_FULL (1u << 4)
#define QCA8K_REG_ATU_CTRL 0x618
// The mask and the secure mode have the same value because secure mode sets both bits of the
// field; writing 0 turns it off.
#define QCA8K_PORT_LOOKUP_VLAN_MODE (3u << 8)
#define QCA8K_PORT_LOOKUP_VLAN_SECURE (3u << 8)
#define QCA8K_PORT_LOOKUP_STATE_SHIFT 16
#define QCA8K_PORT_LOOKUP_STATE_MASK (7u << 16)
#define QCA8K_PORT_LOOKUP_ING_MIRROR (1u << 25)
#define QCA8K_PORT_HOL_CTRL1_EG_MIRROR (1u << 16)
#define QCA8K_GLOBAL_FW_CTRL0_MIRROR_SHIFT 4
#define QCA8K_GLOBAL_FW_CTRL0_MIRROR_MASK (0xfu << 4)
#define QCA8K_MIRROR_NONE 15u
#define QCA8K_REG_EEE_CTRL 0x100
#define QCA8K_REG_TRUNK_HASH 0x270
#define QCA8K_REG_TRUNK_CTRL 0x700
// Two groups share a member register, so groups 0 and 1 use 0x704 and groups 2 and 3 use 0x708.
#define QCA8K_REG_TRUNK_MEMBER(g) (0x704 + 4 * ((g) / 2))
#define QCA8K_NUM_LAGS 4
#define QCA8K_NUM_PORTS_FOR_LAG 4
#define QCA8K_ATU_STATUS_STATIC 15
#define QCA8K_FDB_DUMP_MAX 2048

// Address table commands, placed in the low bits of the function register. FLUSH_PORT and NEXT are
// the ones issued here with a port number.
enum {
	QCA8K_FDB_FLUSH = 1,
	QCA8K_FDB_LOAD = 2,
	QCA8K_FDB_PURGE = 3,
	QCA8K_FDB_FLUSH_PORT = 5,
	QCA8K_FDB_NEXT = 6,
	QCA8K_FDB_SEARCH = 7,
};
// VLAN table commands, a separate set for the other function register. LOAD and PURGE happen to
// share their numbers with the address table's.
enum {
	QCA8K_VLAN_LOAD = 2,
	QCA8K_VLAN_PURGE = 3,
	QCA8K_VLAN_READ = 6,
};

static struct qca8k_priv *qca8k_ds_priv(struct dsa_switch *ds) { return (struct qca8k_priv *)ds->priv; }

// The three data registers.
static int qca8k_fdb_read(struct qca8k_priv *priv, struct qca8k_fdb *fdb)
{
	u32 reg[3];
	int ret = regmap_bulk_read(priv->regmap, QCA8K_REG_ATU_DATA0, reg, 3);

	if (ret)
		return ret;
	// Unpacks the layout that qca8k_fdb_write packs. The status in the low four bits doubles as
	// the "entry exists" test for callers: 0 means none.
	fdb->vid = (u16)((reg[2] >> 8) & 0xfff);
	fdb->aging = (u8)(reg[2] & 0xf);
	fdb->port_mask = (u8)((reg[1] >> 16) & 0x7f);
	fdb->mac[0] = (u8)(reg[1] >> 8);
	fdb->mac[1] = (u8)reg[1];
	fdb->mac[2] = (u8)(reg[0] >> 24);
	fdb->mac[3] = (u8)(reg[0] >> 16);
	fdb->mac[4] = (u8)(reg[0] >> 8);
	fdb->mac[5] = (u8)reg[0];
	return 0;
}

// Fills the data registers only; nothing reaches the table until a command follows. The caller
// must hold reg_mutex until that command is done, or another caller could overwrite the data in
// between.
static int qca8k_fdb_write(struct qca8k_priv *priv, u16 vid, u8 port_mask, const u8 *mac, u8 aging)
{
	u32 reg[3];

	// For example, VLAN 5, ports 0x04, address 00:11:22:33:44:55 and status 15 give reg[2] =
	// 0x50f, reg[1] = 0x00040011 and reg[0] = 0x22334455.
	reg[2] = ((u32)(vid & 0xfff) << 8) | (aging & 0xf);
	reg[1] = ((u32)(port_mask & 0x7f) << 16) | ((u32)mac[0] << 8) | mac[1];
	reg[0] = ((u32)mac[2] << 24) | ((u32)mac[3] << 16) | ((u32)mac[4] << 8) | mac[5];
	return regmap_bulk_write(priv->regmap, QCA8K_REG_ATU_DATA0, reg, 3);
}

// One command; after a load, -1 when the table is full.
int qca8k_fdb_access(struct qca8k_priv *priv, int cmd, int port)
{
	// The caller holds reg_mutex. The busy bit goes out with the command and is then polled:
	// flushing port 3 writes 0x80004305, while a load without a port writes 0x80000002.
	u32 reg = QCA8K_ATU_FUNC_BUSY | (u32)cmd;
	int ret;

	// A negative port means the command is not limited to a port. Port 0 is a real port, so the
	// test must include it.
	if (port >= 0)
		reg |= QCA8K_ATU_FUNC_PORT_EN | ((u32)port << QCA8K_ATU_FUNC_PORT_SHIFT);
	ret = qca8k_write(priv, QCA8K_REG_ATU_FUNC, reg);
	if (ret)
		return ret;
	ret = qca8k_busy_wait(priv, QCA8K_REG_ATU_FUNC, QCA8K_ATU_FUNC_BUSY);
	if (ret)
		return ret;
	// The full bit is looked at only after a load. The register is read again because reg still
	// holds the command word that was written.
	if (cmd == QCA8K_FDB_LOAD) {
		ret = qca8k_read(priv, QCA8K_REG_ATU_FUNC, &reg);
		if (ret)
			return ret;
		if (reg & QCA8K_ATU_FUNC_FULL)
			return -1;
	}
	return 0;
}

// Empties the address table for all ports. The result of the command is dropped, so a caller does
// not learn of a failed flush.
void qca8k_fdb_flush(struct qca8k_priv *priv)
{
	mutex_lock(&priv->reg_mutex);
	qca8k_fdb_access(priv, QCA8K_FDB_FLUSH, -1);
	mutex_unlock(&priv->reg_mutex);
}

// Writes the entry with exactly the given port mask, without looking up an existing one;
// qca8k_fdb_search_and_insert is the variant that merges ports. A full table comes back as -1, not
// as an errno name.
static int qca8k_fdb_add(struct qca8k_priv *priv, const u8 *mac, u16 port_mask, u16 vid, u8 aging)
{
	mutex_lock(&priv->reg_mutex);
	int ret = qca8k_fdb_write(priv, vid, (u8)port_mask, mac, aging);
	if (!ret)
		ret = qca8k_fdb_access(priv, QCA8K_FDB_LOAD, -1);
	mutex_unlock(&priv->reg_mutex);
	return ret;
}

// Purges by address and VLAN with status 0. It does not look at which other ports the entry names;
// qca8k_fdb_search_and_del does that.
static int qca8k_fdb_del(struct qca8k_priv *priv, const u8 *mac, u16 port_mask, u16 vid)
{
	mutex_lock(&priv->reg_mutex);
	int ret = qca8k_fdb_write(priv, vid, (u8)port_mask, mac, 0);
	if (!ret)
		ret = qca8k_fdb_access(priv, QCA8K_FDB_PURGE, -1);
	mutex_unlock(&priv->reg_mutex);
	return ret;
}

// Looks (mac, vid) up: the entry read back, status 0 when there is none.
static int qca8k_fdb_search(struct qca8k_priv *priv, struct qca8k_fdb *fdb, const u8 *mac, u16 vid)
{
	// The caller holds reg_mutex and keeps it afterwards, since a following purge relies on what
	// the search left in the data registers.
	int ret = qca8k_fdb_write(priv, vid, 0, mac, 0);

	if (!ret)
		ret = qca8k_fdb_access(priv, QCA8K_FDB_SEARCH, -1);
	if (!ret)
		ret = qca8k_fdb_read(priv, fdb);
	return ret;
}

// The entry for (mac, vid) gets port as well, keeping its status if it had one.
static int qca8k_fdb_search_and_insert(struct qca8k_priv *priv, u8 port_mask, const u8 *mac, u16 vid)
{
	struct qca8k_fdb fdb = {};
	int ret;

	mutex_lock(&priv->reg_mutex);
	ret = qca8k_fdb_search(priv, &fdb, mac, vid);
	if (ret)
		goto out;
	// An existing entry is purged before the merged one is loaded. The purge needs no new write,
	// because the data registers still hold the search result. A new entry has no status yet and
	// becomes static.
	if (fdb.aging) {
		ret = qca8k_fdb_access(priv, QCA8K_FDB_PURGE, -1);
		if (ret)
			goto out;
	} else {
		fdb.aging = QCA8K_ATU_STATUS_STATIC;
	}
	// Adding port 3 (0x08) to an entry for port 2 (0x04) loads 0x0c. With no entry found, the mask
	// comes from the read-back of a search that was written with mask 0.
	fdb.port_mask |= port_mask;
	ret = qca8k_fdb_write(priv, vid, fdb.port_mask, mac, fdb.aging);
	if (!ret)
		ret = qca8k_fdb_access(priv, QCA8K_FDB_LOAD, -1);
out:
	mutex_unlock(&priv->reg_mutex);
	return ret;
}

// The port leaves the entry for (mac, vid); the others keep it.
static int qca8k_fdb_search_and_del(struct qca8k_priv *priv, u8 port_mask, const u8 *mac, u16 vid)
{
	struct qca8k_fdb fdb = {};
	int ret;

	mutex_lock(&priv->reg_mutex);
	ret = qca8k_fdb_search(priv, &fdb, mac, vid);
	if (ret)
		goto out;
	// Deleting from an entry that does not exist is an error here, unlike in qca8k_fdb_del, which
	// purges without looking.
	if (!fdb.aging) {
		ret = -EINVAL;
		goto out;
	}
	ret = qca8k_fdb_access(priv, QCA8K_FDB_PURGE, -1);
	// If this port was the only member, the purge has finished the job and ret is 0. Otherwise the
	// entry is loaded again without the port: 0x0c minus port 2 leaves 0x08.
	if (ret || fdb.port_mask == port_mask)
		goto out;
	ret = qca8k_fdb_write(priv, vid, fdb.port_mask & ~port_mask, mac, fdb.aging);
	if (!ret)
		ret = qca8k_fdb_access(priv, QCA8K_FDB_LOAD, -1);
out:
	mutex_unlock(&priv->reg_mutex);
	return ret;
}

// The hardware has no VLAN 0 for addresses.
static u16 qca8k_fdb_vid(u16 vid) { return vid ? vid : 1; }

int qca8k_port_fdb_add(struct dsa_switch *ds, int port, const unsigned char *addr, u16 vid, struct dsa_db)
{
	return qca8k_fdb_add(qca8k_ds_priv(ds), addr, (u16)(1u << port), qca8k_fdb_vid(vid), QCA8K_ATU_STATUS_STATIC);
}

int qca8k_port_fdb_del(struct dsa_switch *ds, int port, const unsigned char *addr, u16 vid, struct dsa_db)
{
	return qca8k_fdb_del(qca8k_ds_priv(ds), addr, (u16)(1u << port), qca8k_fdb_vid(vid));
}

int qca8k_port_fdb_dump(struct dsa_switch *ds, int port, dsa_fdb_dump_cb_t *cb, void *data)
{
	struct qca8k_priv *priv = qca8k_ds_priv(ds);
	struct qca8k_fdb fdb = {};

	// The lock is held over the whole walk, callbacks included, because the data registers carry
	// the position. The callback must therefore not call functions that take reg_mutex.
	mutex_lock(&priv->reg_mutex);
	for (int n = 0; n < QCA8K_FDB_DUMP_MAX; n++) {
		// Each round writes the last entry back as the starting point for NEXT; the first round
		// starts from all zeroes. A failed step or status 0 ends the walk, and the loop bound
		// stops it if no end is ever reported.
		if (qca8k_fdb_write(priv, fdb.vid, fdb.port_mask, fdb.mac, fdb.aging) ||
		    qca8k_fdb_access(priv, QCA8K_FDB_NEXT, port) || qca8k_fdb_read(priv, &fdb) || !fdb.aging)
			break;
		if (cb(fdb.mac, fdb.vid, fdb.aging == QCA8K_ATU_STATUS_STATIC, data))
			break;
	}
	mutex_unlock(&priv->reg_mutex);
	return 0;
}

int qca8k_port_mdb_add(struct dsa_switch *ds, int port, const struct switchdev_obj_port_mdb *mdb,
			      struct dsa_db)
{
	return qca8k_fdb_search_and_insert(qca8k_ds_priv(ds), (u8)(1u << port), mdb->addr, qca8k_fdb_vid(mdb->vid));
}

int qca8k_port_mdb_del(struct dsa_switch *ds, int port, const struct switchdev_obj_port_mdb *mdb,
			      struct dsa_db)
{
	return qca8k_fdb_search_and_del(qca8k_ds_priv(ds), (u8)(1u << port), mdb->addr, qca8k_fdb_vid(mdb->vid));
}

// Every port of the tree on this switch in the aggregation.
static u16 qca8k_lag_port_mask(struct dsa_switch *ds, const struct dsa_lag &lag)
{
	struct dsa_port *dp;
	u16 mask = 0;

	// Ports outside any aggregation have a null lag, hence the test before the device is compared.
	// Members on ports 1 and 2 give 0x06.
	dsa_switch_for_each_port(dp, ds)
		if (dp->lag && dp->lag->dev == lag.dev)
			mask |= (u16)(1u << dp->index);
	return mask;
}

int qca8k_lag_fdb_add(struct dsa_switch *ds, struct dsa_lag lag, const unsigned char *addr, u16 vid,
			     struct dsa_db)
{
	return qca8k_fdb_add(qca8k_ds_priv(ds), addr, qca8k_lag_port_mask(ds, lag), qca8k_fdb_vid(vid),
			     QCA8K_ATU_STATUS_STATIC);
}

int qca8k_lag_fdb_del(struct dsa_switch *ds, struct dsa_lag lag, const unsigned char *addr, u16 vid,
			     struct dsa_db)
{
	return qca8k_fdb_del(qca8k_ds_priv(ds), addr, qca8k_lag_port_mask(ds, lag), qca8k_fdb_vid(vid));
}

// Drops the addresses of this one port through the per-port flush; entries of other ports are not
// the target. Failure is not reported.
void qca8k_port_fast_age(struct dsa_switch *ds, int port)
{
	struct qca8k_priv *priv = qca8k_ds_priv(ds);

	mutex_lock(&priv->reg_mutex);
	qca8k_fdb_access(priv, QCA8K_FDB_FLUSH_PORT, port);
	mutex_unlock(&priv->reg_mutex);
}

int qca8k_set_ageing_time(struct dsa_switch *ds, unsigned int msecs)
{
	// In units of 7 s, at least one.
	u32 val = msecs / 7000;
	if (!val)
		val = 1;
	// The division rounds down: 300000 ms becomes 42 units, which is 294 s. Without the minimum,
	// anything below 7000 ms would write 0.
	return qca8k_rmw(qca8k_ds_priv(ds), QCA8K_REG_ATU_CTRL, 0xffffu, val);
}

// Sets the STP state and the learning bit in one register update, so the port never has the new
// state with the old learning setting. Learning is possible only in the learning and forwarding
// states, and then only if dp->learning allows it.
void qca8k_port_stp_state_set(struct dsa_switch *ds, int port, u8 state)
{
	struct dsa_port *dp = dsa_to_port(ds, port);
	bool learning = false;
	u32 stp;

	switch (state) {
	case BR_STATE_DISABLED:
		stp = 0;
		break;
	case BR_STATE_BLOCKING:
		stp = 1;
		break;
	case BR_STATE_LISTENING:
		stp = 2;
		break;
	case BR_STATE_LEARNING:
		stp = 3;
		learning = dp->learning;
		break;
	// Forwarding shares state 4 with the default case but takes its learning setting first; an
	// unknown state forwards with learning off.
	case BR_STATE_FORWARDING:
		learning = dp->learning;
		fallthrough;
	default:
		stp = 4;
		break;
	}
	qca8k_rmw(qca8k_ds_priv(ds), QCA8K_PORT_LOOKUP_CTRL(port), QCA8K_PORT_LOOKUP_STATE_MASK | QCA8K_PORT_LOOKUP_LEARN,
		  (stp << QCA8K_PORT_LOOKUP_STATE_SHIFT) | (learning ? QCA8K_PORT_LOOKUP_LEARN : 0));
}

// The port's member mask from its bridge: the CPU port and every bridged
// port, but no two isolated ports for each other.
static int qca8k_update_port_member(struct qca8k_priv *priv, int port, const struct net_device *bridge_dev,
				    bool join)
{
	struct dsa_switch *ds = priv->ds;
	struct dsa_port *dp = dsa_to_port(ds, port);
	// Isolation is read from the map, so a caller changing it must update the map before calling.
	// The mask starts with the CPU port, which stays reachable whatever the bridge does.
	bool isolated = priv->port_isolated_map & (1u << port);
	u32 port_mask = 1u << dp->cpu_dp->index;
	int ret;

	for (int i = 0; i < QCA8K_NUM_PORTS; i++) {
		struct dsa_port *other = dsa_to_port(ds, i);
		if (i == port || !other || dsa_is_cpu_port(ds, i))
			continue;
		if (dsa_port_bridge_dev_get(other) != bridge_dev)
			continue;
		bool other_isolated = priv->port_isolated_map & (1u << i);
		// Membership is kept symmetric: each pair is either set in both ports' masks or in
		// neither. With CPU port 0, bridged ports 1 to 3 and ports 1 and 2 isolated, refreshing
		// port 1 gives it 0x09, sets its bit in port 3 and clears it in port 2.
		if (join && !(isolated && other_isolated)) {
			port_mask |= 1u << i;
			ret = qca8k_rmw(priv, QCA8K_PORT_LOOKUP_CTRL(i), 1u << port, 1u << port);
		} else {
			ret = qca8k_rmw(priv, QCA8K_PORT_LOOKUP_CTRL(i), 1u << port, 0);
		}
		if (ret)
			return ret;
	}
	// On leave no bridged port was collected, so this writes the CPU port alone.
	return qca8k_rmw(priv, QCA8K_PORT_LOOKUP_CTRL(port), QCA8K_PORT_LOOKUP_MEMBER, port_mask);
}

int qca8k_port_pre_bridge_flags(struct dsa_switch *, int, struct switchdev_brport_flags flags,
				       struct netlink_ext_ack *)
{
	// Refuses a change to any flag other than the two that qca8k_port_bridge_flags applies; mask
	// holds the flags being changed, not their values.
	if (flags.mask & ~(u32)(BR_LEARNING | BR_ISOLATED))
		return -EINVAL;
	return 0;
}

int qca8k_port_bridge_flags(struct dsa_switch *ds, int port, struct switchdev_brport_flags flags,
				   struct netlink_ext_ack *)
{
	struct qca8k_priv *priv = qca8k_ds_priv(ds);
	int ret;

	// Only flags named in mask are touched; the others keep their present setting whatever val
	// says.
	if (flags.mask & BR_LEARNING) {
		ret = qca8k_rmw(priv, QCA8K_PORT_LOOKUP_CTRL(port), QCA8K_PORT_LOOKUP_LEARN,
				flags.val & BR_LEARNING ? QCA8K_PORT_LOOKUP_LEARN : 0);
		if (ret)
			return ret;
	}
	if (flags.mask & BR_ISOLATED) {
		struct net_device *bridge = dsa_port_bridge_dev_get(dsa_to_port(ds, port));
		if (flags.val & BR_ISOLATED)
			priv->port_isolated_map |= (u8)(1u << port);
		else
			priv->port_isolated_map &= (u8) ~(1u << port);
		// A standalone port has no bridge to refresh: it keeps its CPU port alone, and
		// the other standalone ports must not become its members.
		if (bridge) {
			ret = qca8k_update_port_member(priv, port, bridge, true);
			if (ret)
				return ret;
		}
	}
	return 0;
}

int qca8k_port_bridge_join(struct dsa_switch *ds, int port, struct dsa_bridge bridge, bool *,
				  struct netlink_ext_ack *)
{
	return qca8k_update_port_member(qca8k_ds_priv(ds), port, bridge.dev, true);
}

void qca8k_port_bridge_leave(struct dsa_switch *ds, int port, struct dsa_bridge bridge)
{
	struct qca8k_priv *priv = qca8k_ds_priv(ds);
	int ret = qca8k_update_port_member(priv, port, bridge.dev, false);

	if (ret)
		dev_err(priv->dev, "Failed to update switch config for bridge leave: %d\n", ret);
}

int qca8k_port_vlan_filtering(struct dsa_switch *ds, int port, bool vlan_filtering, struct netlink_ext_ack *)
{
	return qca8k_rmw(qca8k_ds_priv(ds), QCA8K_PORT_LOOKUP_CTRL(port), QCA8K_PORT_LOOKUP_VLAN_MODE,
			 vlan_filtering ? QCA8K_PORT_LOOKUP_VLAN_SECURE : 0);
}

// One command; after a load, -ENOMEM when the table is full.
int qca8k_vlan_access(struct qca8k_priv *priv, int cmd, u16 vid)
{
	// The caller holds reg_mutex. The VLAN ID sits in the upper half: reading VLAN 100 writes
	// 0x80640006.
	u32 reg = QCA8K_VTU_FUNC1_BUSY | (u32)cmd | ((u32)vid << 16);
	int ret = qca8k_write(priv, QCA8K_REG_VTU_FUNC1, reg);

	if (ret)
		return ret;
	ret = qca8k_busy_wait(priv, QCA8K_REG_VTU_FUNC1, QCA8K_VTU_FUNC1_BUSY);
	if (ret)
		return ret;
	if (cmd == QCA8K_VLAN_LOAD) {
		ret = qca8k_read(priv, QCA8K_REG_VTU_FUNC1, &reg);
		if (ret)
			return ret;
		if (reg & QCA8K_VTU_FUNC1_FULL)
			return -ENOMEM;
	}
	return 0;
}

// Each port has a 2-bit egress mode in the VLAN word, from bit 4 up: port 0 uses bits 4 and 5,
// port 6 bits 16 and 17.
#define QCA8K_VTU_MEMBER_SHIFT(p) (4 + 2 * (p))
#define QCA8K_VTU_UNTAGGED 1u
#define QCA8K_VTU_TAGGED 2u
#define QCA8K_VTU_NOT_MEMBER 3u

static int qca8k_vlan_add(struct qca8k_priv *priv, int port, u16 vid, bool untagged)
{
	u32 reg;
	int ret;

	// Reading the entry, changing one port's field and loading it must be one locked step, or two
	// ports joining the same VLAN could lose one of the changes.
	mutex_lock(&priv->reg_mutex);
	ret = qca8k_vlan_access(priv, QCA8K_VLAN_READ, vid);
	if (ret)
		goto out;
	ret = qca8k_read(priv, QCA8K_REG_VTU_FUNC0, &reg);
	if (ret)
		goto out;
	reg |= QCA8K_VTU_FUNC0_VALID | QCA8K_VTU_FUNC0_IVL_EN;
	// The old mode must be cleared first, since or-ing tagged (2) onto untagged (1) would give 3,
	// not a member. Port 2 tagged clears 0x300 and sets 0x200.
	reg &= ~(3u << QCA8K_VTU_MEMBER_SHIFT(port));
	reg |= (untagged ? QCA8K_VTU_UNTAGGED : QCA8K_VTU_TAGGED) << QCA8K_VTU_MEMBER_SHIFT(port);
	ret = qca8k_write(priv, QCA8K_REG_VTU_FUNC0, reg);
	if (ret)
		goto out;
	ret = qca8k_vlan_access(priv, QCA8K_VLAN_LOAD, vid);
out:
	mutex_unlock(&priv->reg_mutex);
	return ret;
}

static int qca8k_vlan_del(struct qca8k_priv *priv, int port, u16 vid)
{
	bool del = true;
	u32 reg;
	int ret;

	mutex_lock(&priv->reg_mutex);
	ret = qca8k_vlan_access(priv, QCA8K_VLAN_READ, vid);
	if (ret)
		goto out;
	ret = qca8k_read(priv, QCA8K_REG_VTU_FUNC0, &reg);
	if (ret)
		goto out;
	reg &= ~(3u << QCA8K_VTU_MEMBER_SHIFT(port));
	reg |= QCA8K_VTU_NOT_MEMBER << QCA8K_VTU_MEMBER_SHIFT(port);
	// The last member gone: the VLAN goes.
	for (int i = 0; i < QCA8K_NUM_PORTS; i++)
		if (((reg >> QCA8K_VTU_MEMBER_SHIFT(i)) & 3) != QCA8K_VTU_NOT_MEMBER)
			del = false;
	// A purge needs only the VLAN ID from the command, so the changed word is written back only
	// when other members remain.
	if (del) {
		ret = qca8k_vlan_access(priv, QCA8K_VLAN_PURGE, vid);
	} else {
		ret = qca8k_write(priv, QCA8K_REG_VTU_FUNC0, reg);
		if (!ret)
			ret = qca8k_vlan_access(priv, QCA8K_VLAN_LOAD, vid);
	}
out:
	mutex_unlock(&priv->reg_mutex);
	return ret;
}

int qca8k_port_vlan_add(struct dsa_switch *ds, int port, const struct switchdev_obj_port_vlan *vlan,
			       struct netlink_ext_ack *)
{
	struct qca8k_priv *priv = qca8k_ds_priv(ds);
	int ret;

	// VLAN 0 gets no table entry, but it can still become the port's default VLAN below.
	if (vlan->vid) {
		ret = qca8k_vlan_add(priv, port, vlan->vid, vlan->flags & VLINFO_UNTAGGED);
		if (ret) {
			dev_err(priv->dev, "Failed to add VLAN to port %d (%d)", port, ret);
			return ret;
		}
	}
	// Two ports share an egress register, with odd ports in the upper half. The second register
	// holds the ID in both halves: VLAN 100 writes 0x00640064.
	if (vlan->flags & VLINFO_PVID) {
		u32 shift = 16 * (port % 2);
		ret = qca8k_rmw(priv, QCA8K_EGRESS_VLAN(port), 0xfffu << shift, (u32)vlan->vid << shift);
		if (ret)
			return ret;
		ret = qca8k_write(priv, QCA8K_REG_PORT_VLAN_CTRL0(port), (u32)(vlan->vid & 0xfff) * 0x10001u);
		if (ret)
			return ret;
	}
	return 0;
}

int qca8k_port_vlan_del(struct dsa_switch *ds, int port, const struct switchdev_obj_port_vlan *vlan)
{
	struct qca8k_priv *priv = qca8k_ds_priv(ds);
	int ret = qca8k_vlan_del(priv, port, vlan->vid);

	if (ret)
		dev_err(priv->dev, "Failed to delete VLAN from port %d (%d)", port, ret);
	return ret;
}

// One mirror destination serves the whole switch.
int qca8k_port_mirror_add(struct dsa_switch *ds, int port, struct dsa_mall_mirror_tc_entry *mirror,
				 bool ingress, struct netlink_ext_ack *)
{
	struct qca8k_priv *priv = qca8k_ds_priv(ds);
	u8 *map = ingress ? &priv->mirror_rx : &priv->mirror_tx;
	u32 val;
	int ret;

	// Each direction has its own map, so a port may be mirrored both ways but not twice in the
	// same one.
	if (*map & (1u << port))
		return -EEXIST;
	ret = qca8k_read(priv, QCA8K_REG_GLOBAL_FW_CTRL0, &val);
	if (ret)
		return ret;
	u32 dest = (val & QCA8K_GLOBAL_FW_CTRL0_MIRROR_MASK) >> QCA8K_GLOBAL_FW_CTRL0_MIRROR_SHIFT;
	// The value 15 means no destination is set. A destination already in use is accepted only if
	// it is the same port, since changing it would redirect the existing mirrors.
	if (dest != QCA8K_MIRROR_NONE && dest != mirror->to_local_port)
		return -EEXIST;
	ret = qca8k_rmw(priv, QCA8K_REG_GLOBAL_FW_CTRL0, QCA8K_GLOBAL_FW_CTRL0_MIRROR_MASK,
			(u32)mirror->to_local_port << QCA8K_GLOBAL_FW_CTRL0_MIRROR_SHIFT);
	if (ret)
		return ret;
	if (ingress)
		ret = qca8k_rmw(priv, QCA8K_PORT_LOOKUP_CTRL(port), QCA8K_PORT_LOOKUP_ING_MIRROR,
				QCA8K_PORT_LOOKUP_ING_MIRROR);
	else
		ret = qca8k_rmw(priv, QCA8K_REG_PORT_HOL_CTRL1(port), QCA8K_PORT_HOL_CTRL1_EG_MIRROR,
				QCA8K_PORT_HOL_CTRL1_EG_MIRROR);
	// The map is updated only after the hardware accepted the change, so a failed call can be
	// repeated without running into -EEXIST.
	if (ret)
		return ret;
	*map |= (u8)(1u << port);
	return 0;
}

void qca8k_port_mirror_del(struct dsa_switch *ds, int port, struct dsa_mall_mirror_tc_entry *mirror)
{
	struct qca8k_priv *priv = qca8k_ds_priv(ds);
	u8 *map = mirror->ingress ? &priv->mirror_rx : &priv->mirror_tx;
	int ret;

	if (mirror->ingress)
		ret = qca8k_rmw(priv, QCA8K_PORT_LOOKUP_CTRL(port), QCA8K_PORT_LOOKUP_ING_MIRROR, 0);
	else
		ret = qca8k_rmw(priv, QCA8K_REG_PORT_HOL_CTRL1(port), QCA8K_PORT_HOL_CTRL1_EG_MIRROR, 0);
	if (ret)
		goto err;
	*map &= (u8) ~(1u << port);
	// The destination is shared by both directions and all ports, so it is released only when the
	// last mirror is gone. Until then a new mirror to a different port is refused.
	if (!priv->mirror_rx && !priv->mirror_tx) {
		ret = qca8k_rmw(priv, QCA8K_REG_GLOBAL_FW_CTRL0, QCA8K_GLOBAL_FW_CTRL0_MIRROR_MASK,
				QCA8K_MIRROR_NONE << QCA8K_GLOBAL_FW_CTRL0_MIRROR_SHIFT);
		if (ret)
			goto err;
	}
	return;
err:
	dev_err(priv->dev, "Failed to del mirror port from %d", port);
}

int qca8k_set_mac_eee(struct dsa_switch *ds, int port, struct ethtool_eee *eee)
{
	struct qca8k_priv *priv = qca8k_ds_priv(ds);
	u32 lpi_en = 2u * (u32)(port + 1), reg;
	int ret;

	// All ports share this register, so the lock covers both the read and the write back.
	mutex_lock(&priv->reg_mutex);
	ret = qca8k_read(priv, QCA8K_REG_EEE_CTRL, &reg);
	if (!ret) {
		if (eee->eee_enabled)
			reg |= lpi_en;
		else
			reg &= ~lpi_en;
		ret = qca8k_write(priv, QCA8K_REG_EEE_CTRL, reg);
	}
	mutex_unlock(&priv->reg_mutex);
	return ret;
}

// The switch keeps no EEE state to report.
int qca8k_get_mac_eee(struct dsa_switch *, int, struct ethtool_eee *)
{
	return 0;
}

// Link aggregation: four groups of up to four ports, one hash for all.

static bool qca8k_lag_can_offload(struct dsa_switch *ds, struct dsa_lag lag, struct netdev_lag_upper_info *info,
				  struct netlink_ext_ack *extack)
{
	struct dsa_port *dp;
	int members = 0;

	// Only the switch's four groups can be offloaded.
	if (!lag.id || lag.id > QCA8K_NUM_LAGS)
		return false;
	// Counts members across the whole switch tree, not just on this switch as qca8k_lag_port_mask
	// does.
	dsa_tree_for_each_port (dp, ds->dst)
		if (dp->lag && dp->lag->dev == lag.dev)
			members++;
	if (members > QCA8K_NUM_PORTS_FOR_LAG) {
		nl_set_err_msg(extack, "qca8k: Cannot offload more than 4 LAG ports");
		return false;
	}
	if (info->tx_type != NETDEV_LAG_TX_TYPE_HASH) {
		nl_set_err_msg(extack, "qca8k: Can only offload LAG using hash TX type");
		return false;
	}
	if (info->hash_type != NETDEV_LAG_HASH_L2 && info->hash_type != NETDEV_LAG_HASH_L23) {
		nl_set_err_msg(extack, "qca8k: Can only offload L2 or L2+L3 TX hash");
		return false;
	}
	return true;
}

static int qca8k_lag_setup_hash(struct dsa_switch *ds, struct dsa_lag lag, struct netdev_lag_upper_info *info)
{
	struct qca8k_priv *priv = qca8k_ds_priv(ds);
	// L2 sets the two low bits of the hash field, L2+L3 all four.
	u32 hash = info->hash_type == NETDEV_LAG_HASH_L2 ? 3u : 15u;
	bool unique_lag = true;
	struct dsa_port *dp;

	dsa_tree_for_each_port (dp, ds->dst)
		if (dp->lag && dp->lag->dev != lag.dev)
			unique_lag = false;
	// The hash applies to all groups at once. While another aggregation exists in the tree, only
	// the mode already in use is accepted; a sole group may choose freely.
	if (!unique_lag) {
		if (priv->lag_hash_mode != hash) {
			netdev_err(lag.dev, "Error: Mismatched Hash Mode across different lag is not supported\n");
			return -EOPNOTSUPP;
		}
	} else {
		priv->lag_hash_mode = (u8)hash;
	}
	return qca8k_rmw(priv, QCA8K_REG_TRUNK_HASH, 0xfu, hash);
}

int qca8k_lag_refresh_portmap(struct qca8k_priv *priv, int port, unsigned int id, bool del)
{
	// Group IDs count from 1, the registers from 0. ID 3 gives g = 2: its port mask starts at bit
	// 16 of the control register and its slots at bit 0 of 0x708.
	unsigned int g = id - 1, shift = 8 * g, slot_base = 16 * (g % 2);
	u32 val;
	int ret = qca8k_read(priv, QCA8K_REG_TRUNK_CTRL, &val);

	if (ret)
		return ret;
	u32 mask = (val >> shift) & 0x7f;
	if (del)
		mask &= ~(1u << port);
	else
		mask |= 1u << port;
	// Bit 7 enables the group and follows the mask, so removing the last port also disables it.
	// Port 2 alone in group ID 3 gives 0x84, written as 0x00840000.
	u32 field = mask | (mask ? 0x80u : 0);
	ret = qca8k_rmw(priv, QCA8K_REG_TRUNK_CTRL, 0xffu << shift, field << shift);
	if (ret)
		return ret;
	ret = qca8k_read(priv, QCA8K_REG_TRUNK_MEMBER(g), &val);
	if (ret)
		return ret;
	// A slot is a port number with bit 3 marking it used. Adding takes the first free slot (port 2
	// stores 0xa); deleting finds the used slot with this port and clears the mark. Deleting a
	// port that holds no slot changes nothing here and returns 0.
	for (unsigned int s = 0; s < 4; s++) {
		unsigned int at = slot_base + 4 * s;
		u32 slot = (val >> at) & 0xf;
		bool in_use = slot & 0x8;
		if (del ? (in_use && (slot & 7) == (u32)port) : !in_use)
			return qca8k_rmw(priv, QCA8K_REG_TRUNK_MEMBER(g), 0xfu << at,
					 ((u32)port | (del ? 0 : 0x8u)) << at);
	}
	return 0;
}

int qca8k_port_lag_join(struct dsa_switch *ds, int port, struct dsa_lag lag,
			       struct netdev_lag_upper_info *info, struct netlink_ext_ack *extack)
{
	int ret;

	// The checks and the shared hash come before the port map, so a refused group leaves the
	// member registers untouched.
	if (!qca8k_lag_can_offload(ds, lag, info, extack))
		return -EOPNOTSUPP;
	ret = qca8k_lag_setup_hash(ds, lag, info);
	if (ret)
		return ret;
	ret = qca8k_lag_refresh_portmap(qca8k_ds_priv(ds), port, lag.id, false);
	if (ret)
		return ret;
	return qca8k_lag_refresh_master(ds, lag.dev);
}

int qca8k_port_lag_leave(struct dsa_switch *ds, int port, struct dsa_lag lag)
{
	// A group the switch never offloaded holds no member registers.
	if (!lag.id || lag.id > QCA8K_NUM_LAGS)
		return 0;
	// The member registers are updated before qca8k_lag_refresh_master runs, in the same order as
	// on join.
	int ret = qca8k_lag_refresh_portmap(qca8k_ds_priv(ds), port, lag.id, true);
	if (ret)
		return ret;
	return qca8k_lag_refresh_master(ds, lag.dev);
}
