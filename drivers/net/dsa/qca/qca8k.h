/*
 * The QCA8327/8328/8334/8337 managed switch: the driver's record, its
 * register layout and the calls its files share. Registers are reached
 * through a map served over Ethernet management frames while the CPU
 * port's conduit is up, and by paged MDIO otherwise.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/completion.h>
#include <zelvo/mutex.h>
#include <zelvo/phylink.h>
#include <zelvo/refcount.h>
#include <zelvo/spinlock.h>
#include <zelvo/leds.h>
#include <net/dsa.h>

/* Defines the data layouts and constants behind the driver. Per-port registers are macros that
   turn a port number into an address, with field masks and values beside them. The packed frame
   structures fix the byte layout of management frames, and static assertions stop the build if it
   shifts. One qca8k_priv per switch holds the register map, the cached page, the locks and the
   state of frame exchanges, while its embedded PCS and LED records point back to it. */
struct gpio_desc;
struct mii_bus;
struct regmap;
struct sk_buff;

/* Ports are numbered 0 to 6, so a set of ports fits in seven bits: the forwarding mask 0x7f and
   the u8 port maps depend on that. */
#define QCA8K_NUM_PORTS 7
#define QCA8K_CPU_PORT0 0
#define QCA8K_CPU_PORT6 6
/* Sizes the per-CPU-port delay arrays, where index 0 stands for port 0 and index 1 for port 6. */
#define QCA8K_NUM_CPU_PORTS 2
#define QCA8K_MAX_MTU 9000
/* Header and check sequence around a frame's payload. */
#define QCA8K_FRAME_OVERHEAD 18

/* Ids as read from bits 8 to 15 of the mask control register. The 8328 reports the 8327's value
   and the 8334 the 8337's. */
#define QCA8K_ID_QCA8327 0x12
#define QCA8K_ID_QCA8337 0x13

/* Registers. */
#define QCA8K_REG_MASK_CTRL 0x000
#define QCA8K_REG_PORT0_PAD_CTRL 0x004
#define QCA8K_REG_PORT5_PAD_CTRL 0x008
#define QCA8K_REG_PORT6_PAD_CTRL 0x00c
#define QCA8K_PORT_PAD_MAC06_EXCHANGE_EN (1u << 31)
#define QCA8K_PORT_PAD_RGMII_EN (1u << 26)
#define QCA8K_PORT_PAD_RGMII_TX_DELAY_EN (1u << 25)
#define QCA8K_PORT_PAD_RGMII_RX_DELAY_EN (1u << 24)
/* Covers bits 20 to 25: the two 2-bit delay values and both enable bits above them, so one
   read-modify-write replaces the complete delay setting. */
#define QCA8K_PORT_PAD_DELAY_MASK 0x03f00000u
#define QCA8K_PORT_PAD_SGMII_RXCLK_FALLING_EDGE (1u << 19)
#define QCA8K_PORT_PAD_SGMII_TXCLK_FALLING_EDGE (1u << 18)
#define QCA8K_PORT_PAD_SGMII_EN (1u << 7)
/* Shared by the strap options written in setup and the SerDes negotiation bit written in
   qca8k_pcs_config. Writers must change just their own bits, which is why both use qca8k_rmw. */
#define QCA8K_REG_PWS 0x010
#define QCA8K_PWS_POWER_ON_SEL (1u << 31)
#define QCA8327_PWS_PACKAGE148_EN (1u << 30)
#define QCA8K_PWS_LED_OPEN_EN_CSR (1u << 24)
#define QCA8K_PWS_SERDES_AEN_DIS (1u << 7)
#define QCA8K_REG_MODULE_EN 0x030
#define QCA8K_MODULE_EN_MIB 1u
#define QCA8K_REG_MIB 0x034
/* Three bits wide, so the function codes below are values of one field and not flags to combine:
   QCA8K_MIB_CAST, 3, includes the bit of QCA8K_MIB_FLUSH, 1. */
#define QCA8K_MIB_FUNC_MASK 0x07000000u
#define QCA8K_MIB_FLUSH (1u << 24)
#define QCA8K_MIB_CAST (3u << 24)
#define QCA8K_MIB_CPU_KEEP (1u << 20)
#define QCA8K_MIB_BUSY (1u << 17)
#define QCA8K_MDIO_MASTER_CTRL 0x03c
#define QCA8K_MDIO_MASTER_BUSY (1u << 31)
#define QCA8K_MDIO_MASTER_EN (1u << 30)
#define QCA8K_MDIO_MASTER_READ (1u << 27)
#define QCA8K_MDIO_MASTER_MAX_REG 32
#define QCA8K_MAX_FRAME_SIZE 0x078
/* One register per port, four bytes apart: port 0 at 0x07c, port 6 at 0x094. */
#define QCA8K_REG_PORT_STATUS(p) (0x07c + 4 * (p))
/* The speed is a 2-bit number and not a set of flags. 10 Mbit/s is zero, so it must be compared
   under QCA8K_PORT_STATUS_SPEED_MASK; testing for its bit would not work. */
#define QCA8K_PORT_STATUS_SPEED_10 0u
#define QCA8K_PORT_STATUS_SPEED_100 1u
#define QCA8K_PORT_STATUS_SPEED_1000 2u
#define QCA8K_PORT_STATUS_SPEED_MASK 3u
#define QCA8K_PORT_STATUS_TXMAC (1u << 2)
#define QCA8K_PORT_STATUS_RXMAC (1u << 3)
#define QCA8K_PORT_STATUS_TXFLOW (1u << 4)
#define QCA8K_PORT_STATUS_RXFLOW (1u << 5)
#define QCA8K_PORT_STATUS_DUPLEX (1u << 6)
#define QCA8K_PORT_STATUS_LINK_UP (1u << 8)
#define QCA8K_PORT_STATUS_LINK_AUTO (1u << 9)
#define QCA8K_REG_PORT_HDR_CTRL(p) (0x09c + 4 * (p))
#define QCA8K_PORT_HDR_CTRL_ALL 10u
#define QCA8K_REG_SGMII_CTRL 0x0e0
#define QCA8K_SGMII_EN_PLL (1u << 1)
#define QCA8K_SGMII_EN_RX (1u << 2)
#define QCA8K_SGMII_EN_TX (1u << 3)
#define QCA8K_SGMII_EN_SD (1u << 4)
/* The mode is a 2-bit field in which BASEX is zero. The old mode has to be cleared with this mask
   before a new one is ORed in, as qca8k_pcs_config does. */
#define QCA8K_SGMII_MODE_CTRL_MASK (3u << 22)
#define QCA8K_SGMII_MODE_CTRL_BASEX (0u << 22)
#define QCA8K_SGMII_MODE_CTRL_PHY (1u << 22)
#define QCA8K_SGMII_MODE_CTRL_MAC (2u << 22)
#define QCA8K_REG_MAC_PWR_SEL 0x0e4
#define QCA8K_MAC_PWR_RGMII0_1_8V (1u << 19)
#define QCA8K_MAC_PWR_RGMII1_1_8V (1u << 18)
/* Integer division makes two neighbouring ports share a register: ports 2 and 3 both give 0xc74,
   and port 6 has 0xc7c to itself. The caller picks the half with a shift of 0 or 16. */
#define QCA8K_EGRESS_VLAN(p) (0x0c70 + 4 * ((p) / 2))
#define QCA8K_REG_PORT_VLAN_CTRL0(p) (0x420 + 8 * (p))
#define QCA8K_REG_GLOBAL_FW_CTRL0 0x620
#define QCA8K_GLOBAL_FW_CTRL0_CPU_PORT_EN (1u << 10)
#define QCA8K_REG_GLOBAL_FW_CTRL1 0x624
/* Twelve bytes apart, so port 6 is at 0x6a8. The low seven bits name the ports this port may
   forward to; a working path between two ports needs the bit set on both sides. */
#define QCA8K_PORT_LOOKUP_CTRL(p) (0x660 + 12 * (p))
#define QCA8K_PORT_LOOKUP_MEMBER 0x7fu
#define QCA8K_PORT_LOOKUP_LEARN (1u << 20)
#define QCA8K_REG_GLOBAL_FC_THRESH 0x800
/* The two queue registers of a port alternate, hence the step of 8: port 1 has them at 0x978 and
   0x97c. */
#define QCA8K_REG_PORT_HOL_CTRL0(p) (0x970 + 8 * (p))
#define QCA8K_REG_PORT_HOL_CTRL1(p) (0x974 + 8 * (p))
#define QCA8K_PORT_HOL_CTRL1_MASK 0x1cfu
/* Each port's counters take a block of 0x100 bytes. Port 6 starts at 0x1600, so the highest
   register below, 0x16ac, lies in its block. */
#define QCA8K_MIB_BLOCK(p) (0x1000 + 0x100 * (p))
#define QCA8K_MAX_REGISTER 0x16ac

/* The MDIO address of the page register and of the register halves. */
#define QCA8K_MDIO_PAGE_ADDR 0x18
/* Lies outside the values a freshly zeroed record could hold, so it can mark the cached page as
   unknown. */
#define QCA8K_MDIO_PAGE_NONE 0xffff

/* Management frames. */
#define QCA_HDR_MGMT_FRAME_LEN 60
#define QCA_HDR_MGMT_HEADER_LEN 14
#define QCA_HDR_MGMT_DATA_LEN 32
#define QCA_HDR_MGMT_CHECK_CODE 5u
#define QCA_HDR_MGMT_CMD_READ 1u
#define QCA_HDR_MGMT_CMD_WRITE 0u
#define QCA8K_PRIO_REG 7
#define QCA8K_PRIO_PHY 6

/* The command, sequence and first word, then the switch header; data words after. */
struct qca_mgmt_ethhdr {
	/* The three little-endian words take the 12 bytes where an Ethernet frame has its two
	   addresses, and the big-endian hdr takes the place of the type field. That gives the 14 bytes
	   asserted below, and packing keeps the compiler from adding padding at the end. */
	__le32 command;
	__le32 seq;
	__le32 mdio_data;
	__be16 hdr;
} __attribute__((packed));
static_assert(sizeof(struct qca_mgmt_ethhdr) == QCA_HDR_MGMT_HEADER_LEN);
static_assert(__builtin_offsetof(struct qca_mgmt_ethhdr, seq) == 4);
static_assert(__builtin_offsetof(struct qca_mgmt_ethhdr, mdio_data) == 8);
static_assert(__builtin_offsetof(struct qca_mgmt_ethhdr, hdr) == 12);

struct qca_mgmt_frame {
	struct qca_mgmt_ethhdr hdr;
	/* The first data word travels in hdr.mdio_data, so seven more here make eight words, the 32
	   bytes of QCA_HDR_MGMT_DATA_LEN. */
	__le32 data[7];
	/* Fills the frame up to 60 bytes, the smallest Ethernet frame without its check sequence: 14 +
	   28 + 18. */
	u8 pad[18];
} __attribute__((packed));
static_assert(sizeof(struct qca_mgmt_frame) == QCA_HDR_MGMT_FRAME_LEN);
static_assert(__builtin_offsetof(struct qca_mgmt_frame, data) == 14);
static_assert(__builtin_offsetof(struct qca_mgmt_frame, pad) == 42);

/* Command word fields. */
#define QCA_CMD_ADDR_MASK 0x7ffffu
/* The length field holds a code from qca8k_len_code and not a byte count. A 4-byte read of
   register 0x07c has check code 5, command 1 and length code 2, which together make 0xb020007c. */
#define QCA_CMD_LEN_SHIFT 20
#define QCA_CMD_LEN_MASK 0xfu
#define QCA_CMD_CMD_SHIFT 28
#define QCA_CMD_CHECK_SHIFT 29

/* Switch header: version 2, type 1 (register access), from the CPU, port 0. */
#define QCA_HDR_MGMT_BASE 0x8181u
/* The base value has bits 11 to 13 clear, so a priority can be ORed in: QCA8K_PRIO_REG, 7, adds
   0x3800 and gives 0xb981. */
#define QCA_HDR_PRIO_SHIFT 11
#define QCA_HDR_SOURCE_PORT_MASK 7u

/* A length code for a byte count, and the byte count a code stands for. */
static inline u32 qca8k_len_code(u32 bytes)
{
	/* Counts 2-byte units and rounds up to an even number, so lengths become whole 32-bit words: 4
	   bytes give 2, and 6 bytes give 3 and then 4. */
	u32 code = (bytes + 1) / 2;
	if (code % 2)
		code++;
	/* 32 bytes would need code 16, which does not fit the 4-bit field, so 15 stands in for it.
	   Rounding leaves the other codes even, so 15 is free for this. Larger lengths must not be
	   passed in. */
	return code == 16 ? 15 : code;
}
static inline u32 qca8k_len_bytes(u32 code)
{
	/* Reverses the mapping for whole words: code 2 gives 4 bytes and code 15 gives 32. A length
	   that was rounded up comes back rounded, so 6 bytes return as 8. */
	return (code == 15 ? 16 : code) * 2;
}

/* State of a register exchange by management frame. There is one reply buffer, so the mutex has to
   be held for the whole exchange. qca8k_master_change takes the same mutex before it swaps the
   conduit. */
struct qca8k_mgmt_eth_data {
	struct completion rw_done;
	struct mutex mutex;
	bool ack;
	u32 seq;
	/* Eight words, the most a single management frame carries. */
	u32 data[QCA_HDR_MGMT_DATA_LEN / 4];
};

/* State of a counter collection by frames, with its own mutex, so it is independent of register
   exchanges. qca8k_master_change takes this mutex as well, after the management one. */
struct qca8k_mib_eth_data {
	struct completion rw_done;
	struct mutex mutex;
	refcount_t port_parsed;
	u8 req_port;
	u64 *data;
	/* Guards req_port and data against a frame arriving as a collection ends. */
	spinlock_t lock;
};

/* Settings from the device tree, filled once by qca8k_parse_port_config and read when pads and
   SerDes are configured. Delays are in nanoseconds from 0 to 3, where 0 means no delay. The SGMII
   flags apply to the switch as a whole. */
struct qca8k_ports_config {
	bool sgmii_rx_clk_falling_edge;
	bool sgmii_tx_clk_falling_edge;
	bool sgmii_enable_pll;
	u8 rgmii_rx_delay[QCA8K_NUM_CPU_PORTS];
	u8 rgmii_tx_delay[QCA8K_NUM_CPU_PORTS];
};

struct qca8k_priv;

/* Ties a phylink PCS handle to its switch and port. The handle is embedded so that a callback
   given just the handle can recover this record with container_of. */
struct qca8k_pcs {
	struct phylink_pcs_handle pcs;
	struct qca8k_priv *priv;
	int port;
};

struct qca8k_info_ops {
	int (*autocast_mib)(struct dsa_switch *ds, int port, u64 *data);
};

/* What the driver knows about a chip from its compatible string: the id the hardware must report,
   whether setup sets the package bit, and how many counters the chip has. */
struct qca8k_match_data {
	u8 id;
	bool reduced_package;
	u8 mib_count;
	const struct qca8k_info_ops *ops;
};

/* One LED of a PHY port; its driver is not part of this system yet. */
struct qca8k_priv;

/* One LED of a PHY port (ports 1 to 5 are port_num 0 to 4), at 3 * port_num + led_num. */
struct qca8k_led {
	u8 port_num;
	u8 led_num;
	struct qca8k_priv *priv;
	struct led_classdev cdev;
};

/* Three LEDs on each of the five PHY ports; the last index is 3 * 4 + 2 = 14. */
#define QCA8K_LED_COUNT 15

struct qca8k_priv {
	/* Read from the chip in probe. Later code chooses chip-specific steps by this id, which does
	   not separate the 8327 from the 8328. */
	u8 switch_id;
	u8 switch_revision;
	u8 mirror_rx;
	u8 mirror_tx;
	u8 lag_hash_mode;
	/* One bit per port, set by qca8k_port_enable and cleared by qca8k_port_disable. An MTU change
	   restarts just the CPU ports whose bit is set. */
	u8 port_enabled_map;
	u8 port_isolated_map;
	struct qca8k_ports_config ports_config;
	struct regmap *regmap;
	struct mii_bus *bus;
	struct dsa_switch *ds;
	/* Held across groups of register writes that belong together, such as the forwarding masks in
	   qca8k_port_change_master. */
	struct mutex reg_mutex;
	struct device *dev;
	struct gpio_desc *reset_gpio;
	/* The conduit for management frames, or null while it is down. It is changed with the mutexes
	   of both frame exchanges held, so hold one of them while using it. */
	struct net_device *mgmt_master;
	struct qca8k_mgmt_eth_data mgmt_eth_data;
	struct qca8k_mib_eth_data mib_eth_data;
	/* The page register's last value, or QCA8K_MDIO_PAGE_NONE. */
	u16 mdio_cache_page;
	struct qca8k_pcs pcs_port_0;
	struct qca8k_pcs pcs_port_6;
	const struct qca8k_match_data *info;
	struct qca8k_led ports_led[QCA8K_LED_COUNT];
};

struct qca8k_mib_desc {
	unsigned int size;
	unsigned int offset;
	const char *name;
};

#define QCA8K_MIB_COUNT 41
extern const struct qca8k_mib_desc qca8k_mib_table[QCA8K_MIB_COUNT];
/* The bytes a counter frame holds for a chip with count counters. */
unsigned int qca8k_mib_frame_len(unsigned int count);

/* Register layer (qca8k_common.cpp). */
void qca8k_split_addr(u32 regaddr, u16 *r1, u16 *r2, u16 *page);
int qca8k_set_page(struct qca8k_priv *priv, u16 page);
int qca8k_mii_read_lo(struct mii_bus *bus, int phy_id, u32 regnum, u32 *val);
int qca8k_mii_read_hi(struct mii_bus *bus, int phy_id, u32 regnum, u32 *val);
int qca8k_mii_read32(struct mii_bus *bus, int phy_id, u32 regnum, u32 *val);
int qca8k_mii_write_lo(struct mii_bus *bus, int phy_id, u32 regnum, u32 val);
int qca8k_mii_write_hi(struct mii_bus *bus, int phy_id, u32 regnum, u32 val);
struct sk_buff *qca8k_alloc_mdio_header(int cmd, u32 reg, const u32 *val, int priority, unsigned int len);
int qca8k_read_eth(struct qca8k_priv *priv, u32 reg, u32 *val, int len);
int qca8k_write_eth(struct qca8k_priv *priv, u32 reg, const u32 *val, int len);
/* For this function and the two map callbacks after it, ctx is the qca8k_priv that probe passes
   when it creates the register map. */
int qca8k_bulk_read(void *ctx, const void *reg_buf, size_t reg_len, void *val_buf, size_t val_len);
int qca8k_bulk_write(void *ctx, const void *data, size_t bytes);
int qca8k_regmap_update_bits(void *ctx, unsigned int reg, unsigned int mask, unsigned int write_val);
extern const struct regmap_config qca8k_regmap_config;
int qca8k_read(struct qca8k_priv *priv, u32 reg, u32 *val);
int qca8k_write(struct qca8k_priv *priv, u32 reg, u32 val);
/* Replaces the bits in mask with those of write_val. Passing 0 clears them, which is how setup
   empties the forwarding masks. The result is 0 or an error code. */
int qca8k_rmw(struct qca8k_priv *priv, u32 reg, u32 mask, u32 write_val);
int qca8k_busy_wait(struct qca8k_priv *priv, u32 reg, u32 mask);
int qca8k_phy_eth_command(struct qca8k_priv *priv, bool read, int phy, int regnum, u16 data);
int qca8k_internal_mdio_read(struct mii_bus *user_bus, int phy, int regnum);
int qca8k_internal_mdio_write(struct mii_bus *user_bus, int phy, int regnum, u16 data);
/* Takes a port number where the internal variant takes a PHY address. qca8k_setup_mdio_bus
   installs this pair when the tree has no usable mdio node. */
int qca8k_legacy_mdio_read(struct mii_bus *user_bus, int port, int regnum);
int qca8k_legacy_mdio_write(struct mii_bus *user_bus, int port, int regnum, u16 data);
void qca8k_rw_reg_ack_handler(struct dsa_switch *ds, struct sk_buff *skb);

/* Counters (qca8k_common.cpp). */
int qca8k_mib_init(struct qca8k_priv *priv);
void qca8k_get_strings(struct dsa_switch *ds, int port, u32 stringset, u8 *data);
void qca8k_get_ethtool_stats(struct dsa_switch *ds, int port, u64 *data);
int qca8k_get_sset_count(struct dsa_switch *ds, int port, int sset);
int qca8k_get_ethtool_stats_eth(struct dsa_switch *ds, int port, u64 *data);
void qca8k_mib_autocast_handler(struct dsa_switch *ds, struct sk_buff *skb);

/* Shared with the forwarding-table operations (qca8k.cpp). */
void qca8k_port_set_status(struct qca8k_priv *priv, int port, int enable);
/* The CPU ports of the user ports behind an aggregated conduit, after a LAG change. */
int qca8k_lag_refresh_master(struct dsa_switch *ds, struct net_device *lag_dev);

extern const struct phylink_pcs_table qca8k_pcs_table;
extern const struct dsa_switch_ops qca8k_switch_ops;

/* Registers the MDIO driver (a start-up call). */
int qca8k_sw_driver_init(void);
/* The PHY ports' LEDs from the device tree (qca8k_leds.cpp): 0 or -ENOMEM. */
int qca8k_setup_led_ctrl(struct qca8k_priv *priv);

/* An address-table entry as the data registers hold it. */
struct qca8k_fdb {
	u16 vid;
	u8 port_mask;
	u8 aging;
	u8 mac[6];
};

/* Tables, bridging, mirrors and aggregation (qca8k_tables.cpp): the switch operations. */
int qca8k_fdb_access(struct qca8k_priv *priv, int cmd, int port);
void qca8k_fdb_flush(struct qca8k_priv *priv);
int qca8k_vlan_access(struct qca8k_priv *priv, int cmd, u16 vid);
int qca8k_lag_refresh_portmap(struct qca8k_priv *priv, int port, unsigned int id, bool del);
int qca8k_get_mac_eee(struct dsa_switch *, int, struct ethtool_eee *);
int qca8k_set_mac_eee(struct dsa_switch *ds, int port, struct ethtool_eee *eee);
int qca8k_set_ageing_time(struct dsa_switch *ds, unsigned int msecs);
int qca8k_port_bridge_join(struct dsa_switch *ds, int port, struct dsa_bridge bridge, bool *, struct netlink_ext_ack *);
void qca8k_port_bridge_leave(struct dsa_switch *ds, int port, struct dsa_bridge bridge);
void qca8k_port_stp_state_set(struct dsa_switch *ds, int port, u8 state);
void qca8k_port_fast_age(struct dsa_switch *ds, int port);
int qca8k_port_pre_bridge_flags(struct dsa_switch *, int, struct switchdev_brport_flags flags, struct netlink_ext_ack *);
int qca8k_port_bridge_flags(struct dsa_switch *ds, int port, struct switchdev_brport_flags flags, struct netlink_ext_ack *);
int qca8k_port_vlan_filtering(struct dsa_switch *ds, int port, bool vlan_filtering, struct netlink_ext_ack *);
int qca8k_port_vlan_add(struct dsa_switch *ds, int port, const struct switchdev_obj_port_vlan *vlan, struct netlink_ext_ack *);
int qca8k_port_vlan_del(struct dsa_switch *ds, int port, const struct switchdev_obj_port_vlan *vlan);
int qca8k_port_fdb_add(struct dsa_switch *ds, int port, const unsigned char *addr, u16 vid, struct dsa_db);
int qca8k_port_fdb_del(struct dsa_switch *ds, int port, const unsigned char *addr, u16 vid, struct dsa_db);
int qca8k_port_fdb_dump(struct dsa_switch *ds, int port, dsa_fdb_dump_cb_t *cb, void *data);
int qca8k_lag_fdb_add(struct dsa_switch *ds, struct dsa_lag lag, const unsigned char *addr, u16 vid, struct dsa_db);
int qca8k_lag_fdb_del(struct dsa_switch *ds, struct dsa_lag lag, const unsigned char *addr, u16 vid, struct dsa_db);
int qca8k_port_mdb_add(struct dsa_switch *ds, int port, const struct switchdev_obj_port_mdb *mdb, struct dsa_db);
int qca8k_port_mdb_del(struct dsa_switch *ds, int port, const struct switchdev_obj_port_mdb *mdb, struct dsa_db);
int qca8k_port_mirror_add(struct dsa_switch *ds, int port, struct dsa_mall_mirror_tc_entry *mirror, bool ingress, struct netlink_ext_ack *);
void qca8k_port_mirror_del(struct dsa_switch *ds, int port, struct dsa_mall_mirror_tc_entry *mirror);
int qca8k_port_lag_join(struct dsa_switch *ds, int port, struct dsa_lag lag, struct netdev_lag_upper_info *info, struct netlink_ext_ack *extack);
int qca8k_port_lag_leave(struct dsa_switch *ds, int port, struct dsa_lag lag);
/* The LED rule for the netdev trigger's modes, or -EOPNOTSUPP. */
int qca8k_parse_netdev(unsigned long modes);
