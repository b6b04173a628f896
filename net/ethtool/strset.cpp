/*
 * The string-set message of the ethtool family: numbered sets of names,
 * the built-in ones (features, link modes, message classes, ...) with or
 * without a device, and a device's own (self-tests, statistics, private
 * flags, PHY statistics) from its driver or from the PHY library.
 */
#include "netlink.h"
#include "common.h"

#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/netdev_features.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// Answers a request for name tables by gathering them into one array indexed by set id and then
// encoding that array. strset_parse_request turns the wanted ids into a bit mask,
// strset_prepare_data copies info_template and loads device sets into it, strset_reply_size
// measures the result and strset_fill_reply writes it. Preparing, sizing and filling share
// strset_include, so they agree on which sets take part. Names allocated while preparing belong to
// the reply data until strset_cleanup_data frees them, so cleanup has to come after filling.
struct strset_info {
	bool per_dev;
	/* The names were allocated for this request. */
	bool free_strings;
	// Zero leaves a device's set out of the reply without an error.
	unsigned int count;
	// Rows of fixed width. Null for a device's set until its names are loaded, and still null
	// afterwards when only counts were asked for.
	const char (*strings)[ETH_GSTRING_LEN];
};

struct strset_req_info {
	struct ethnl_req_info base;
	/* Bit n: set n; none: all that apply. */
	u32 req_ids;
	// Makes strset_prepare_set skip the allocation, so with this set the size and fill code must
	// not touch the names of a device's set.
	bool counts_only;
};

struct strset_reply_data {
	struct ethnl_reply_data base;
	struct strset_info sets[ETH_SS_COUNT];
};

// The feature names are read through the same row pointer as every other table, so both row widths
// must match.
static_assert(NETDEV_FEATURE_NAME_LEN == ETH_GSTRING_LEN && NETDEV_FEAT_COUNT == 64);

/* Each set as a reply starts: the device's empty, the built-in ones with their tables. */
static constexpr struct strset_info strset_global(unsigned int count, const char (*strings)[ETH_GSTRING_LEN])
{
	return { false, false, count, strings };
}
// Count and names stay empty until strset_prepare_set fills the reply's own copy.
static constexpr struct strset_info strset_per_dev = { true, false, 0, nullptr };

// The position in this table is the set id: strset_include and the loops below index by it. A row
// added or dropped in the middle would give every later id the wrong names, so the order must
// follow the ETH_SS_ numbers.
static const struct strset_info info_template[ETH_SS_COUNT] = {
	strset_per_dev, /* ETH_SS_TEST */
	strset_per_dev, /* ETH_SS_STATS */
	strset_per_dev, /* ETH_SS_PRIV_FLAGS */
	strset_global(0, nullptr), /* ETH_SS_NTUPLE_FILTERS */
	strset_global(NETDEV_FEAT_COUNT, netdev_feature_names),
	strset_global(ARRAY_SIZE(rss_hash_func_names), rss_hash_func_names),
	strset_global(ARRAY_SIZE(tunable_names), tunable_names),
	strset_per_dev, /* ETH_SS_PHY_STATS */
	strset_global(ARRAY_SIZE(phy_tunable_names), phy_tunable_names),
	strset_global(ETH_LINK_MODE_COUNT, link_mode_names),
	strset_global(ARRAY_SIZE(msg_class_names), msg_class_names),
	strset_global(ARRAY_SIZE(wol_mode_names), wol_mode_names),
	strset_global(ARRAY_SIZE(sof_timestamping_names), sof_timestamping_names),
	strset_global(ARRAY_SIZE(ts_tx_type_names), ts_tx_type_names),
	strset_global(ARRAY_SIZE(ts_rx_filter_names), ts_rx_filter_names),
	strset_global(ARRAY_SIZE(udp_tunnel_type_names), udp_tunnel_type_names),
	strset_global(ARRAY_SIZE(stats_std_names), stats_std_names),
	strset_global(ARRAY_SIZE(stats_eth_phy_names), stats_eth_phy_names),
	strset_global(ARRAY_SIZE(stats_eth_mac_names), stats_eth_mac_names),
	strset_global(ARRAY_SIZE(stats_eth_ctrl_names), stats_eth_ctrl_names),
	strset_global(ARRAY_SIZE(stats_rmon_names), stats_rmon_names),
};

// The table ends at the id, so under strict validation a request that also carries a count or
// strings inside a set is refused.
static const struct nla_policy strset_stringset_policy[ETHTOOL_A_STRINGSET_ID + 1] = {
	{},
	nla_pol(NLA_U32),
};

static const struct nla_policy strset_stringsets_policy[ETHTOOL_A_STRINGSETS_MAX + 1] = {
	{},
	{ .type = NLA_NESTED, .validation_type = 0, .len = ETHTOOL_A_STRINGSET_ID, .nested_policy = strset_stringset_policy },
};

// The string sets entry has no inner policy here; strset_parse_request validates the contents of
// that nest itself.
const struct nla_policy ethnl_strset_get_policy[ETHTOOL_A_STRSET_MAX + 1] = {
	{},
	ETHNL_HEADER_NEST(ethnl_header_policy),
	nla_pol(NLA_NESTED),
	nla_pol(NLA_FLAG),
};

/* Whether the reply carries set id: the ones asked for, else every set of the device, else every built-in one. */
static bool strset_include(const struct strset_req_info *info, const struct strset_reply_data *data, u32 id)
{
	bool per_dev = data->sets[id].per_dev;

	// An explicit request wins over the defaults, so a built-in set can also be asked for together
	// with a device. With ids 1 and 4 requested the mask is 0x12, and id 4 gives 0x12 & 0x10,
	// which is true.
	if (info->req_ids)
		return info->req_ids & (1u << id);
	if (data->base.dev)
		return per_dev;
	// Checking for names keeps the nameless built-in set out of the default answer, where
	// strset_fill_set would otherwise fail the whole reply.
	return !per_dev && data->sets[id].strings;
}

static int strset_get_id(const struct nlattr *nest, u32 *val, struct netlink_ext_ack *extack)
{
	struct nlattr *tb[ETHTOOL_A_STRINGSET_ID + 1];
	int ret;

	// The parse below is handed only the payload, so the flag on the enclosing attribute has to be
	// checked separately.
	if (!(nest->nla_type & NLA_F_NESTED)) {
		nl_set_err_msg_attr(extack, nest, nullptr, "NLA_F_NESTED is missing");
		return -EINVAL;
	}
	ret = __nla_parse(tb, ETHTOOL_A_STRINGSET_ID, (const struct nlattr *)nla_data(nest), nla_len(nest),
			  strset_stringset_policy, NL_VALIDATE_STRICT, extack);
	if (ret < 0)
		return ret;
	// The policy checks the type of an id that is present, not that there is one.
	if (!tb[ETHTOOL_A_STRINGSET_ID]) {
		ethnl_set_missing(extack, nest, ETHTOOL_A_STRINGSET_ID);
		return -EINVAL;
	}
	*val = nla_get_u32(tb[ETHTOOL_A_STRINGSET_ID]);
	return 0;
}

// Leaves req_ids at zero when the nest is absent or empty, which strset_include reads as a request
// for the default sets.
static int strset_parse_request(struct ethnl_req_info *req_base, struct nlattr **tb, struct netlink_ext_ack *extack)
{
	struct strset_req_info *req_info = container_of(req_base, struct strset_req_info, base);
	const struct nlattr *nest = tb[ETHTOOL_A_STRSET_STRINGSETS];
	const struct nlattr *attr;
	int rem, ret;

	// A flag attribute carries no value: its presence alone makes the pointer non-null and the
	// field true.
	req_info->counts_only = tb[ETHTOOL_A_STRSET_COUNTS_ONLY];
	if (!nest)
		return 0;
	ret = __nla_validate((const struct nlattr *)nla_data(nest), nla_len(nest), ETHTOOL_A_STRINGSETS_MAX,
			     strset_stringsets_policy, NL_VALIDATE_STRICT, extack);
	if (ret < 0)
		return ret;
	nla_for_each_nested(attr, nest, rem) {
		u32 id;

		// After the validation above a single attribute type is expected here; another one warns
		// once and ends the request.
		if (WARN_ONCE(nla_type(attr) != ETHTOOL_A_STRINGSETS_STRINGSET,
			      "unexpected attrtype %u in ETHTOOL_A_STRSET_STRINGSETS\n", nla_type(attr)))
			return -EINVAL;
		ret = strset_get_id(attr, &id, extack);
		if (ret < 0)
			return ret;
		// This must come before the shift below, which is undefined for an id of 32 or more.
		if (id >= ETH_SS_COUNT) {
			nl_set_err_msg_attr(extack, attr, nullptr, "unknown string set id");
			return -EOPNOTSUPP;
		}
		// Setting a bit twice changes nothing, so a repeated id yields one set in the reply. Ids 0
		// and 3 give 0x9.
		req_info->req_ids |= 1u << id;
	}
	return 0;
}

static void strset_cleanup_data(struct ethnl_reply_data *reply_base)
{
	struct strset_reply_data *data = container_of(reply_base, struct strset_reply_data, base);

	for (unsigned int i = 0; i < ETH_SS_COUNT; i++) {
		// Built-in tables are static and must not reach kfree; the flag marks the allocated ones.
		// Clearing it with the pointer makes a second cleanup harmless.
		if (data->sets[i].free_strings) {
			kfree(data->sets[i].strings);
			data->sets[i].strings = nullptr;
			data->sets[i].free_strings = false;
		}
	}
}

/* One of the device's sets: its count and, unless only counts are wanted, its names. */
static int strset_prepare_set(struct strset_info *info, struct net_device *dev, unsigned int id, bool counts_only)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	const struct ethtool_phy_ops *phy_ops = ethtool_phylib_ops;
	bool from_phy;
	int count;

	// PHY statistics come from the PHY library unless the driver keeps them itself.
	from_phy = id == ETH_SS_PHY_STATS && dev->phydev && !(ops && ops->get_ethtool_phy_stats) && phy_ops &&
		   phy_ops->get_sset_count;
	// The driver path wants both callbacks, even for a count alone, so that a count is not
	// reported for names that could not be fetched.
	if (from_phy)
		count = phy_ops->get_sset_count(dev->phydev);
	else if (ops && ops->get_sset_count && ops->get_strings)
		count = ops->get_sset_count(dev, (int)id);
	else
		count = 0;
	// A negative result from the callback is treated like an empty set: the set is left out and
	// the request goes on.
	if (count <= 0) {
		info->count = 0;
		return 0;
	}
	info->count = (unsigned int)count;
	if (!counts_only) {
		// The memory is zeroed, so a row that the callback leaves untouched reads as an empty
		// name. That is also the result when the PHY library has no get_strings.
		auto *strings = (char (*)[ETH_GSTRING_LEN])kcalloc((size_t)count, ETH_GSTRING_LEN, GFP_KERNEL);

		if (!strings)
			return -ENOMEM;
		if (from_phy) {
			if (phy_ops->get_strings)
				phy_ops->get_strings(dev->phydev, (u8 *)strings);
		} else {
			ops->get_strings(dev, id, (u8 *)strings);
		}
		// Ownership passes to the reply data here; strset_cleanup_data frees the block through
		// free_strings.
		info->strings = strings;
		info->free_strings = true;
	}
	return 0;
}

static int strset_prepare_data(const struct ethnl_req_info *req_base, struct ethnl_reply_data *reply_base,
			       const struct genl_info *info)
{
	const struct strset_req_info *req_info = container_of(req_base, struct strset_req_info, base);
	struct strset_reply_data *data = container_of(reply_base, struct strset_reply_data, base);
	struct net_device *dev = reply_base->dev;
	int ret;

	static_assert(sizeof(data->sets) == sizeof(info_template));
	// Copying the whole template also resets free_strings in every set, so a cleanup after an
	// early return frees nothing.
	memcpy(data->sets, info_template, sizeof(data->sets));

	if (!dev) {
		for (unsigned int i = 0; i < ETH_SS_COUNT; i++) {
			// Without a device an explicitly requested device set is an error. With no ids given
			// the mask is zero, this test does not fire and the built-in sets are sent.
			if ((req_info->req_ids & (1u << i)) && data->sets[i].per_dev) {
				nl_set_err_msg(info ? info->extack : nullptr, "requested per device strings without dev");
				return -EINVAL;
			}
		}
		return 0;
	}

	// The driver and PHY callbacks run between this call and ethnl_ops_complete, so each exit
	// after a successful begin has to complete.
	ret = ethnl_ops_begin(dev);
	if (ret < 0)
		return ret;
	for (unsigned int i = 0; i < ETH_SS_COUNT; i++) {
		// Built-in sets already got their count and table from the template, so nothing has to be
		// loaded for them.
		if (!strset_include(req_info, data, i) || !data->sets[i].per_dev)
			continue;
		ret = strset_prepare_set(&data->sets[i], dev, i, req_info->counts_only);
		if (ret < 0) {
			// No cleanup step follows a failed preparation: free what was gathered here.
			ethnl_ops_complete(dev);
			strset_cleanup_data(reply_base);
			return ret;
		}
	}
	ethnl_ops_complete(dev);
	return 0;
}

/* The size of one set's attributes in the reply (a nest header, then id, count and the strings nest). */
static s64 strset_set_size(const struct strset_info *info, bool counts_only)
{
	// Wide enough that a very large count from a driver cannot wrap the sum before
	// strset_reply_size compares it with the limit.
	s64 len = 0;

	if (!info->count)
		return 0;
	// Each u32 attribute takes 8 bytes (4 of header, 4 of value), so a set costs 4 + 2 * 8 = 20
	// bytes.
	if (counts_only)
		return nla_total_size(2 * nla_total_size(sizeof(u32)));
	// Each name is a nest of its own that holds its index and its text.
	for (unsigned int i = 0; i < info->count; i++)
		len += nla_total_size(nla_total_size(sizeof(u32)) + ethnl_strz_size(info->strings[i]));
	return NLA_HDRLEN + 2 * nla_total_size(sizeof(u32)) + NLA_HDRLEN + len;
}

// Counts the outer nest's header and the sets that strset_fill_reply will write, so the two must
// change together.
static int strset_reply_size(const struct ethnl_req_info *req_base, const struct ethnl_reply_data *reply_base)
{
	const struct strset_req_info *req_info = container_of(req_base, struct strset_req_info, base);
	const struct strset_reply_data *data = container_of(reply_base, struct strset_reply_data, base);
	s64 len = nla_total_size(0);

	for (unsigned int i = 0; i < ETH_SS_COUNT; i++) {
		if (strset_include(req_info, data, i))
			len += strset_set_size(&data->sets[i], req_info->counts_only);
	}
	// An attribute's length is 16 bits: more names than that holds cannot be sent.
	if (len > U16_MAX)
		return -EMSGSIZE;
	return (int)len;
}

/* One set: -EMSGSIZE with nothing of it left behind. */
static int strset_fill_string(struct sk_buff *skb, const struct strset_info *info, u32 idx)
{
	struct nlattr *string = nla_open_nest(skb, ETHTOOL_A_STRINGS_STRING);

	if (!string)
		return -EMSGSIZE;
	if (nla_put_u32(skb, ETHTOOL_A_STRING_INDEX, idx) ||
	    ethnl_put_strz(skb, ETHTOOL_A_STRING_VALUE, info->strings[idx])) {
		// Dropping the nest takes the index with it when the text did not fit.
		nla_drop_nest(skb, string);
		return -EMSGSIZE;
	}
	nla_close_nest(skb, string);
	return 0;
}

static int strset_fill_set(struct sk_buff *skb, const struct strset_info *set_info, u32 id, bool counts_only)
{
	struct nlattr *stringset, *strings;

	// Only the obsolete set is built in without names; asking for it is refused here.
	if (!set_info->per_dev && !set_info->strings)
		return -EOPNOTSUPP;
	// Matches the zero that strset_set_size returns for an empty set.
	if (!set_info->count)
		return 0;
	stringset = nla_open_nest(skb, ETHTOOL_A_STRINGSETS_STRINGSET);
	if (!stringset)
		return -EMSGSIZE;
	if (nla_put_u32(skb, ETHTOOL_A_STRINGSET_ID, id) || nla_put_u32(skb, ETHTOOL_A_STRINGSET_COUNT, set_info->count))
		goto nla_put_failure;
	if (!counts_only) {
		strings = nla_open_nest(skb, ETHTOOL_A_STRINGSET_STRINGS);
		if (!strings)
			goto nla_put_failure;
		for (u32 i = 0; i < set_info->count; i++) {
			if (strset_fill_string(skb, set_info, i))
				goto nla_put_failure;
		}
		nla_close_nest(skb, strings);
	}
	nla_close_nest(skb, stringset);
	return 0;

nla_put_failure:
	// The set's nest encloses the id, the count and any open strings nest, so dropping it removes
	// them too.
	nla_drop_nest(skb, stringset);
	return -EMSGSIZE;
}

static int strset_fill_reply(struct sk_buff *skb, const struct ethnl_req_info *req_base,
			     const struct ethnl_reply_data *reply_base)
{
	const struct strset_req_info *req_info = container_of(req_base, struct strset_req_info, base);
	const struct strset_reply_data *data = container_of(reply_base, struct strset_reply_data, base);
	struct nlattr *nest = nla_open_nest(skb, ETHTOOL_A_STRSET_STRINGSETS);

	if (!nest)
		return -EMSGSIZE;
	for (u32 i = 0; i < ETH_SS_COUNT; i++) {
		int ret;

		if (!strset_include(req_info, data, i))
			continue;
		ret = strset_fill_set(skb, &data->sets[i], i, req_info->counts_only);
		if (ret < 0) {
			// One failing set discards those already written: the reply carries every included set
			// or none.
			nla_drop_nest(skb, nest);
			return ret;
		}
	}
	nla_close_nest(skb, nest);
	return 0;
}

// allow_nodev_do goes with the branch in strset_prepare_data that handles a missing device, and
// cleanup_data is needed because that function can allocate names.
const struct ethnl_request_ops ethnl_strset_request_ops = {
	.request_cmd = ETHNL_REQ_STRSET_GET,
	.reply_cmd = ETHNL_KMSG_STRSET_REPLY,
	.hdr_attr = ETHTOOL_A_STRSET_HEADER,
	.req_info_size = sizeof(struct strset_req_info),
	.reply_data_size = sizeof(struct strset_reply_data),
	.allow_nodev_do = true,
	.set_ntf_cmd = 0,
	.parse_request = strset_parse_request,
	.prepare_data = strset_prepare_data,
	.reply_size = strset_reply_size,
	.fill_reply = strset_fill_reply,
	.cleanup_data = strset_cleanup_data,
	.set_validate = nullptr,
	.set = nullptr,
};
