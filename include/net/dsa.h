/*
 * Switch trees (net/dsa/): a managed switch reached through a conduit
 * device whose frames carry a switch tag. So far only what the packet
 * parsers ask of a conduit: whether a device is one, and its tagger.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/phy.h>

struct sk_buff;
struct net_device;
struct dsa_switch;

/* The pseudo protocol of frames received on a conduit, tag still in front. */
#define ETH_P_SWITCH_TAG 0x00f8

/* A tagging protocol: adds the tag on transmit, removes it on receive. */
struct dsa_device_ops {
	struct sk_buff *(*xmit)(struct sk_buff *skb, struct net_device *dev);
	struct sk_buff *(*rcv)(struct sk_buff *skb, struct net_device *dev);
	/* Optional: the protocol behind the tag and the tag's length. */
	void (*flow_dissect)(const struct sk_buff *skb, __be16 *proto, int *offset);
	int (*connect)(struct dsa_switch *ds);
	void (*disconnect)(struct dsa_switch *ds);
	u32 needed_headroom;
	u32 needed_tailroom;
	const char *name;
	u32 proto;
	bool promisc_on_master;
};

/* Whether dev is the conduit of a switch tree whose tagger receives frames. */
bool dev_is_switch_conduit(const struct net_device *dev);
/* The tagger of a conduit, or null for any other device. */
const struct dsa_device_ops *dev_switch_tagger(const struct net_device *dev);

/*
 * Switches and their ports. A least form: one switch per tree, its ports
 * sorted from the device tree's "ports" node when the switch registers,
 * and the driver's set-up called at once (a one-switch tree is complete).
 */
struct device_node;
struct mii_bus;
struct phylink_pcs_handle;
struct phylink_state;
struct netlink_ext_ack;

/* Tagging protocols. */
#define DSA_TAG_PROTO_QCA 10

#define DSA_MAX_PORTS 12

enum dsa_port_type {
	DSA_PORT_TYPE_UNUSED = 0,
	DSA_PORT_TYPE_CPU = 1,
	DSA_PORT_TYPE_DSA = 2,
	DSA_PORT_TYPE_USER = 3,
};

struct dsa_switch_tree {
	int index;
};

struct dsa_port {
	struct dsa_switch *ds;
	int index;
	enum dsa_port_type type;
	struct device_node *dn;
	/* A user port's CPU port. */
	struct dsa_port *cpu_dp;
	/* The conduit of a CPU port, or a user port's own device. */
	struct net_device *master;
	struct net_device *user;
	void *bridge;
	void *lag;
	bool learning;
	bool cpu_port_in_lag;
};

/* What the "qca" tagger calls for management frames from the switch. */
struct qca_tag_handlers {
	void (*rw_reg_ack_handler)(struct dsa_switch *ds, struct sk_buff *skb);
	void (*mib_autocast_handler)(struct dsa_switch *ds, struct sk_buff *skb);
};

struct dsa_switch_ops;

struct dsa_switch {
	struct device *dev;
	struct dsa_switch_tree *dst;
	unsigned int index;
	const struct dsa_switch_ops *ops;
	void *priv;
	unsigned int num_ports;
	void *tagger_data;
	struct mii_bus *user_mii_bus;
	u32 phys_mii_mask;
	unsigned int ageing_time_min;
	unsigned int ageing_time_max;
	unsigned int num_lag_ids;
	bool assisted_learning_on_cpu_port;
	/* The tree's ports, index order; filled at registration. */
	struct dsa_port ports[DSA_MAX_PORTS];
	struct dsa_switch_tree tree;
	/* The tagger's data of this switch (tagger_data points here). */
	struct qca_tag_handlers tag_handlers;
	bool setup;
};

/* The driver's operations; slots a driver leaves empty are null. */
struct dsa_switch_ops {
	int (*get_tag_protocol)(struct dsa_switch *ds, int port, int mprot);
	int (*connect_tag_protocol)(struct dsa_switch *ds, int proto);
	int (*port_change_master)(struct dsa_switch *ds, int port, struct net_device *master,
				  struct netlink_ext_ack *extack);
	int (*setup)(struct dsa_switch *ds);
	u32 (*get_phy_flags)(struct dsa_switch *ds, int port);
	void (*phylink_get_caps)(struct dsa_switch *ds, int port, unsigned long *interfaces, unsigned long *mac_caps);
	struct phylink_pcs_handle *(*phylink_mac_select_pcs)(struct dsa_switch *ds, int port,
							     enum phy_interface_t interface);
	void (*phylink_mac_config)(struct dsa_switch *ds, int port, unsigned int mode,
				   const struct phylink_state *state);
	void (*phylink_mac_link_down)(struct dsa_switch *ds, int port, unsigned int mode,
				      enum phy_interface_t interface);
	void (*phylink_mac_link_up)(struct dsa_switch *ds, int port, unsigned int mode, enum phy_interface_t interface,
				    struct phy_device *phydev, int speed, int duplex, bool tx_pause, bool rx_pause);
	void (*get_strings)(struct dsa_switch *ds, int port, u32 stringset, u8 *data);
	void (*get_ethtool_stats)(struct dsa_switch *ds, int port, u64 *data);
	int (*get_sset_count)(struct dsa_switch *ds, int port, int sset);
	int (*port_enable)(struct dsa_switch *ds, int port, struct phy_device *phy);
	void (*port_disable)(struct dsa_switch *ds, int port);
	int (*port_change_mtu)(struct dsa_switch *ds, int port, int new_mtu);
	int (*port_max_mtu)(struct dsa_switch *ds, int port);
	void (*master_state_change)(struct dsa_switch *ds, const struct net_device *master, bool operational);
};

static inline struct dsa_port *dsa_to_port(struct dsa_switch *ds, int p) { return &ds->ports[p]; }
static inline bool dsa_is_cpu_port(struct dsa_switch *ds, int p) { return ds->ports[p].type == DSA_PORT_TYPE_CPU; }
static inline bool dsa_is_user_port(struct dsa_switch *ds, int p) { return ds->ports[p].type == DSA_PORT_TYPE_USER; }
static inline bool dsa_is_unused_port(struct dsa_switch *ds, int p)
{
	return ds->ports[p].type == DSA_PORT_TYPE_UNUSED;
}
/* Bit p set for each CPU port, respectively each user port. */
u32 dsa_cpu_ports(struct dsa_switch *ds);
u32 dsa_user_ports(struct dsa_switch *ds);

/* Sorts the ports from the device tree and, the tree complete, sets the switch up: 0 or an error. */
int dsa_register_switch(struct dsa_switch *ds);
void dsa_unregister_switch(struct dsa_switch *ds);
/* Unlinks the user ports from their conduits at shutdown. */
void dsa_switch_shutdown(struct dsa_switch *ds);
