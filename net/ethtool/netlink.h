/*
 * The ethtool netlink family's framework (net/ethtool/netlink.cpp): the
 * records every message builds on, the steps a message supplies through
 * its ethnl_request_ops, the helpers its steps call, bit sets
 * (net/ethtool/bitset.cpp), the string-set message
 * (net/ethtool/strset.cpp) and the messages.
 *
 * A message plugs in by filling one ethnl_request_ops record and naming it
 * in the framework's tables under its request command (a set command
 * shares its get's record) and, when it notifies, its notification
 * command; its attribute policy replaces the header-only one in the
 * operation table.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/ethtool.h>
#include <zelvo/netdevice.h>
#include <net/genetlink.h>
#include <net/netlink.h>
#include <uapi/ethtool_netlink.h>

struct ethnl_req_info {
	/* Referenced by header parsing, dropped by the path that parsed it; null without a device. */
	struct net_device *dev;
	u32 flags;
};

struct ethnl_reply_data {
	/* The device the reply describes (no reference of its own). */
	struct net_device *dev;
};

struct ethnl_request_ops {
	u8 request_cmd;
	u8 reply_cmd;
	u16 hdr_attr;
	u32 req_info_size;
	u32 reply_data_size;
	bool allow_nodev_do;
	u8 set_ntf_cmd;

	/* Optional: the message's own attributes into the request record; a positive result is success. */
	int (*parse_request)(struct ethnl_req_info *req_info, struct nlattr **tb, struct netlink_ext_ack *extack);
	/* Gathers what the reply needs, under RTNL; the device is reply_data->dev. */
	int (*prepare_data)(const struct ethnl_req_info *req_info, struct ethnl_reply_data *reply_data,
			    const struct genl_info *info);
	/* An upper bound of the bytes fill_reply writes, or a negative error. */
	int (*reply_size)(const struct ethnl_req_info *req_info, const struct ethnl_reply_data *reply_data);
	int (*fill_reply)(struct sk_buff *skb, const struct ethnl_req_info *req_info,
			  const struct ethnl_reply_data *reply_data);
	/* Optional: frees what prepare_data allocated. */
	void (*cleanup_data)(struct ethnl_reply_data *reply_data);
	/* Optional: a negative error, 0 for nothing to do, positive to go on. */
	int (*set_validate)(struct ethnl_req_info *req_info, struct genl_info *info);
	/* A negative error, 0 for nothing changed, positive when a notification is due. */
	int (*set)(struct ethnl_req_info *req_info, struct genl_info *info);
};

/* Indexed by request command (0 to ETHNL_REQ_MAX) and by notification command (0 to ETHNL_KMSG_MAX). */
#define ETHNL_TABLE_SIZE 44
static_assert(ETHNL_REQ_COUNT == ETHNL_TABLE_SIZE && ETHNL_KMSG_COUNT == ETHNL_TABLE_SIZE);
extern const struct ethnl_request_ops *ethnl_default_requests[ETHNL_TABLE_SIZE];
extern const struct ethnl_request_ops *ethnl_default_notify_ops[ETHNL_TABLE_SIZE];

/* The state of a dump, in the netlink callback's argument area. */
struct ethnl_dump_ctx {
	const struct ethnl_request_ops *ops;
	struct ethnl_req_info *req_info;
	struct ethnl_reply_data *reply_data;
	/* The next interface index to visit. */
	unsigned long pos_ifindex;
};

extern struct genl_family ethtool_genl_family;
/* True once the family is registered: notifications go out from then on. */
extern bool ethnl_ok;
/* The sequence number of the last multicast message. */
extern u32 ethnl_bcast_seq;

/* The header policies: flags 0x1 and 0x2, or also 0x4 (statistics). */
extern const struct nla_policy ethnl_header_policy[ETHTOOL_A_HEADER_MAX + 1];
extern const struct nla_policy ethnl_header_policy_stats[ETHTOOL_A_HEADER_MAX + 1];

/* A command policy's entry for the header nest. */
#define ETHNL_HEADER_NEST(policy) \
	{ .type = NLA_NESTED, .validation_type = 0, .len = ETHTOOL_A_HEADER_MAX, .nested_policy = (policy) }

/* A command policy's entry for a bit-set nest. */
#define ETHNL_BITSET_NEST { .type = NLA_NESTED, .validation_type = 0, .len = ETHTOOL_A_BITSET_MAX, .nested_policy = bitset_policy }

/* Room for the reply header: nest, index and a name of up to 15 characters. */
static inline int ethnl_reply_header_size(void)
{
	return nla_total_size(0) + nla_total_size(sizeof(u32)) + nla_total_size(IFNAMSIZ);
}

/* The room a name of a fixed 32-byte field takes as an attribute (its NUL included). */
static inline int ethnl_strz_size(const char *s) { return nla_total_size((int)strnlen(s, ETH_GSTRING_LEN) + 1); }
/* Puts such a name: at most 31 characters and a NUL. */
int ethnl_put_strz(struct sk_buff *skb, u16 attrtype, const char *s);

/* Records that a required attribute is missing, inside nest (null: at the top level). */
static inline void ethnl_set_missing(struct netlink_ext_ack *extack, const struct nlattr *nest, u16 type)
{
	if (extack) {
		extack->miss_type = type;
		extack->miss_nest = nest;
	}
}

/* A set applies a present attribute, and counts as a change only where the value differs. */
static inline void ethnl_update_u8(u8 *dst, const struct nlattr *attr, bool *mod)
{
	if (!attr || *dst == nla_get_u8(attr))
		return;
	*dst = nla_get_u8(attr);
	*mod = true;
}
static inline void ethnl_update_u32(u32 *dst, const struct nlattr *attr, bool *mod)
{
	if (!attr || *dst == nla_get_u32(attr))
		return;
	*dst = nla_get_u32(attr);
	*mod = true;
}

/* A u8 truth value into a 32-bit one, counted as a change only where the truth differs. */
static inline void ethnl_update_bool32(u32 *dst, const struct nlattr *attr, bool *mod)
{
	if (!attr || !!*dst == !!nla_get_u8(attr))
		return;
	*dst = !!nla_get_u8(attr);
	*mod = true;
}

/* A policy entry whose value must be at least min. */
static constexpr struct nla_policy ethnl_pol_min(u8 type, s16 min)
{
	struct nla_policy p = nla_pol(type);
	p.validation_type = NLA_VALIDATE_MIN;
	p.min = min;
	p.max = 0;
	return p;
}

/* Fills the request's device (referenced) and flags from its header; 0 or a negative error. */
int ethnl_parse_header(struct ethnl_req_info *req_info, const struct nlattr *header, struct net_namespace *net,
		       struct netlink_ext_ack *extack, bool require_dev);
int ethnl_fill_reply_header(struct sk_buff *skb, struct net_device *dev, u16 attrtype);
struct sk_buff *ethnl_reply_init(size_t payload, struct net_device *dev, u8 cmd, u16 hdr_attrtype,
				 struct genl_info *info, void **ehdrp);
void *ethnl_dump_put(struct sk_buff *skb, struct netlink_callback *cb, u8 cmd);
void *ethnl_bcastmsg_put(struct sk_buff *skb, u8 cmd);
int ethnl_multicast(struct sk_buff *skb, struct net_device *dev);
int ethnl_ops_begin(struct net_device *dev);
void ethnl_ops_complete(struct net_device *dev);

static inline void ethnl_init_reply_data(struct ethnl_reply_data *reply_data, u32 size, struct net_device *dev)
{
	memset(reply_data, 0, size);
	reply_data->dev = dev;
}

/* The family's handlers. */
int ethnl_default_doit(struct sk_buff *skb, struct genl_info *info);
int ethnl_default_start(struct netlink_callback *cb);
int ethnl_default_dumpit(struct sk_buff *skb, struct netlink_callback *cb);
int ethnl_default_done(struct netlink_callback *cb);
int ethnl_default_set_doit(struct sk_buff *skb, struct genl_info *info);
/* The sender of every notification that has a record. */
void ethnl_default_notify(struct net_device *dev, unsigned int cmd, const void *data);
int ethnl_netdev_event(struct notifier_block *nb, unsigned long event, void *ptr);
/* Registers the family and its device notifier (a subsystem-level start-up call). */
int ethnl_init(void);

/* ---- Bit sets (net/ethtool/bitset.cpp) ---- */

/* A name table: entry n names bit n. */
typedef const char (*ethnl_names_t)[ETH_GSTRING_LEN];

extern const struct nla_policy bitset_policy[ETHTOOL_A_BITSET_MAX + 1];

int ethnl_bitset32_size(const u32 *val, const u32 *mask, unsigned int nbits, ethnl_names_t names, bool compact);
int ethnl_put_bitset32(struct sk_buff *skb, int attrtype, const u32 *val, const u32 *mask, unsigned int nbits,
		       ethnl_names_t names, bool compact);
int ethnl_bitset_is_compact(const struct nlattr *bitset, bool *compact);
int ethnl_update_bitset32(u32 *bitmap, unsigned int nbits, const struct nlattr *attr, ethnl_names_t names,
			  struct netlink_ext_ack *extack, bool *mod);
int ethnl_parse_bitset(unsigned long *val, unsigned long *mask, unsigned int nbits, const struct nlattr *attr,
		       ethnl_names_t names, struct netlink_ext_ack *extack);

/* Bitmaps of unsigned longs are bitmaps of 32-bit words on this system. */
static_assert(sizeof(unsigned long) == sizeof(u32));
static inline int ethnl_bitset_size(const unsigned long *val, const unsigned long *mask, unsigned int nbits,
				    ethnl_names_t names, bool compact)
{
	return ethnl_bitset32_size((const u32 *)val, (const u32 *)mask, nbits, names, compact);
}
static inline int ethnl_put_bitset(struct sk_buff *skb, int attrtype, const unsigned long *val,
				   const unsigned long *mask, unsigned int nbits, ethnl_names_t names, bool compact)
{
	return ethnl_put_bitset32(skb, attrtype, (const u32 *)val, (const u32 *)mask, nbits, names, compact);
}
static inline int ethnl_update_bitset(unsigned long *bitmap, unsigned int nbits, const struct nlattr *attr,
				      ethnl_names_t names, struct netlink_ext_ack *extack, bool *mod)
{
	return ethnl_update_bitset32((u32 *)bitmap, nbits, attr, names, extack, mod);
}

/* ---- The string-set message (net/ethtool/strset.cpp) ---- */

extern const struct ethnl_request_ops ethnl_strset_request_ops;
extern const struct nla_policy ethnl_strset_get_policy[ETHTOOL_A_STRSET_MAX + 1];

/* ---- Link information, link modes and link state (linkinfo.cpp, linkmodes.cpp, linkstate.cpp) ---- */

/* The driver's link settings between begin and complete; a failure says so in the acknowledgement. */
int ethnl_get_link_ksettings(struct net_device *dev, struct ethtool_link_ksettings *ksettings,
			     struct netlink_ext_ack *extack);
/* A link-settings set needs both of the driver's link-settings operations: 1, or -EOPNOTSUPP. */
int ethnl_link_ksettings_set_validate(struct ethnl_req_info *req_info, struct genl_info *info);
/* Hands changed settings to the driver: 1 (notify), or its error with a message. */
int ethnl_set_link_ksettings(struct net_device *dev, const struct ethtool_link_ksettings *ksettings,
			     struct genl_info *info);

extern const struct ethnl_request_ops ethnl_linkinfo_request_ops;
extern const struct nla_policy ethnl_linkinfo_set_policy[ETHTOOL_A_LINKINFO_TP_MDIX_CTRL + 1];
extern const struct ethnl_request_ops ethnl_linkmodes_request_ops;
extern const struct nla_policy ethnl_linkmodes_set_policy[ETHTOOL_A_LINKMODES_LANES + 1];
extern const struct ethnl_request_ops ethnl_linkstate_request_ops;

/* ---- Debug, wake-on-LAN, features and private flags (debug.cpp, wol.cpp, features.cpp, privflags.cpp) ---- */

extern const struct ethnl_request_ops ethnl_debug_request_ops;
extern const struct nla_policy ethnl_debug_set_policy[ETHTOOL_A_DEBUG_MSGMASK + 1];
extern const struct ethnl_request_ops ethnl_wol_request_ops;
extern const struct nla_policy ethnl_wol_set_policy[ETHTOOL_A_WOL_SOPASS + 1];
extern const struct ethnl_request_ops ethnl_features_request_ops;
extern const struct nla_policy ethnl_features_set_policy[ETHTOOL_A_FEATURES_WANTED + 1];
/* The features set request's own handler: it answers with its own reply. */
int ethnl_set_features(struct sk_buff *skb, struct genl_info *info);
extern const struct ethnl_request_ops ethnl_privflags_request_ops;
extern const struct nla_policy ethnl_privflags_set_policy[ETHTOOL_A_PRIVFLAGS_FLAGS + 1];

/* ---- Timestamping information and RSS (tsinfo.cpp, rss.cpp) ---- */

extern const struct ethnl_request_ops ethnl_tsinfo_request_ops;
extern const struct ethnl_request_ops ethnl_rss_request_ops;
extern const struct nla_policy ethnl_rss_get_policy[ETHTOOL_A_RSS_CONTEXT + 1];

/* ---- Rings, channels, coalescing, pause and EEE (rings.cpp, channels.cpp, coalesce.cpp, pause.cpp, eee.cpp) ---- */

extern const struct ethnl_request_ops ethnl_rings_request_ops;
extern const struct nla_policy ethnl_rings_set_policy[ETHTOOL_A_RINGS_MAX + 1];
extern const struct ethnl_request_ops ethnl_channels_request_ops;
extern const struct nla_policy ethnl_channels_set_policy[ETHTOOL_A_CHANNELS_COMBINED_COUNT + 1];
extern const struct ethnl_request_ops ethnl_coalesce_request_ops;
extern const struct nla_policy ethnl_coalesce_set_policy[ETHTOOL_A_COALESCE_MAX + 1];
extern const struct ethnl_request_ops ethnl_pause_request_ops;
extern const struct nla_policy ethnl_pause_get_policy[ETHTOOL_A_PAUSE_STATS_SRC + 1];
extern const struct nla_policy ethnl_pause_set_policy[ETHTOOL_A_PAUSE_TX + 1];
extern const struct ethnl_request_ops ethnl_eee_request_ops;
extern const struct nla_policy ethnl_eee_set_policy[ETHTOOL_A_EEE_TX_LPI_TIMER + 1];

/* ---- MAC merge (mm.cpp) ---- */

/* True when the device has a MAC merge layer: its driver answers get_mm on a zeroed state. */
bool __ethtool_dev_mm_supported(struct net_device *dev);
/* A source of one MAC (express or preemptible) needs the layer: 0, or -EOPNOTSUPP with the message why. */
int ethnl_check_stats_src(struct net_device *dev, u32 src, const struct genl_info *info);

/* ---- Cable tests (cabletest.cpp) ---- */

struct phy_tdr_config;
/* The two requests' own handlers. */
int ethnl_act_cable_test(struct sk_buff *skb, struct genl_info *info);
int ethnl_act_cable_test_tdr(struct sk_buff *skb, struct genl_info *info);
extern const struct nla_policy ethnl_cable_test_act_policy[ETHTOOL_A_CABLE_TEST_MAX + 1];
extern const struct nla_policy ethnl_cable_test_tdr_act_policy[ETHTOOL_A_CABLE_TEST_TDR_MAX + 1];
/* A TDR run's configuration from its nest (null: the defaults): 0, or -EINVAL with a message. */
int ethnl_act_cable_test_tdr_cfg(const struct nlattr *nest, struct genl_info *info, struct phy_tdr_config *cfg);

/* ---- Statistics, MAC merge, virtual clocks, PSE and PLCA (stats.cpp, mm.cpp, phc_vclocks.cpp, pse.cpp, plca.cpp) ---- */

extern const struct ethnl_request_ops ethnl_stats_request_ops;
extern const struct nla_policy ethnl_stats_get_policy[ETHTOOL_A_STATS_SRC + 1];
extern const struct ethnl_request_ops ethnl_mm_request_ops;
extern const struct nla_policy ethnl_mm_get_policy[ETHTOOL_A_MM_HEADER + 1];
extern const struct nla_policy ethnl_mm_set_policy[ETHTOOL_A_MM_MAX + 1];
extern const struct ethnl_request_ops ethnl_phc_vclocks_request_ops;
extern const struct ethnl_request_ops ethnl_pse_request_ops;
extern const struct nla_policy ethnl_pse_set_policy[ETHTOOL_A_PSE_MAX + 1];
extern const struct ethnl_request_ops ethnl_plca_cfg_request_ops;
extern const struct nla_policy ethnl_plca_set_cfg_policy[ETHTOOL_A_PLCA_MAX + 1];
extern const struct ethnl_request_ops ethnl_plca_status_request_ops;

/* ---- Tunnel information and FEC (tunnels.cpp, fec.cpp) ---- */

/* The tunnel information request's own handlers. */
int ethnl_tunnel_info_doit(struct sk_buff *skb, struct genl_info *info);
int ethnl_tunnel_info_start(struct netlink_callback *cb);
int ethnl_tunnel_info_dumpit(struct sk_buff *skb, struct netlink_callback *cb);
extern const struct ethnl_request_ops ethnl_fec_request_ops;
extern const struct nla_policy ethnl_fec_set_policy[ETHTOOL_A_FEC_AUTO + 1];

/* ---- Module EEPROM and power mode (eeprom.cpp, module.cpp) ---- */

extern const struct ethnl_request_ops ethnl_module_eeprom_request_ops;
extern const struct nla_policy ethnl_module_eeprom_get_policy[ETHTOOL_A_MODULE_EEPROM_I2C_ADDRESS + 1];
extern const struct ethnl_request_ops ethnl_module_request_ops;
extern const struct nla_policy ethnl_module_set_policy[ETHTOOL_A_MODULE_POWER_MODE_POLICY + 1];
