/*
 * The generic netlink family "devlink": its commands with their rights,
 * policies and handlers, the step around every request that finds and
 * locks the instance (and the port) it names, the walk that turns a dump
 * into one step per instance, and what every handler shares: the handle,
 * notifications on group "config" and replies that span messages.
 */
#include "core.h"

#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <uapi/rtnetlink.h>

// Command and attribute numbers are the interface to user programs. These anchors stop the build
// if an entry inserted in the middle of an enum shifts the ones after it; new commands belong
// after 83, with the count here raised to match.
static_assert(DL_CMD_RELOAD == 37 && DL_CMD_PARAM_NEW == 40 && DL_CMD_SELFTESTS_RUN == 83 && DL_CMD_COUNT == 84);
static_assert(DL_A_PAD == 61 && DL_A_RELOAD_FAILED == 136 && DL_A_TRAP_POLICER_ID == 142 &&
	      DL_A_RELOAD_ACTION == 153 && DL_A_RELOAD_ACTION_STATS == 163 && DL_A_MAX == 179);

/* ---- Messages ---- */

struct sk_buff *devlink_nl_msg_alloc(void) { return alloc_skb(DEVLINK_MSG_SIZE, GFP_KERNEL); }

// Bus name and device name together form the handle that devlink_lookup_locked matches, so a
// program can send back what it received. A partial handle is left in the message for the caller
// to cancel or free.
int devlink_nl_handle_put(struct sk_buff *msg, struct devlink *devlink)
{
	struct device *dev = devlink->dev;

	if (nla_put_string(msg, DL_A_BUS_NAME, dev->bus->name) || nla_put_string(msg, DL_A_DEV_NAME, dev_name(dev)))
		return -EMSGSIZE;
	return 0;
}

void devlink_nl_multicast(struct devlink *devlink, struct sk_buff *msg)
{
	// The message reaches listeners in the instance's own network namespace only. It is handed
	// over here, so callers must not touch it afterwards.
	genl_multicast_netns(&devlink_family, devlink_net(devlink), msg, 0, DEVLINK_MCGRP_CONFIG, GFP_KERNEL);
}

// Here the header and the handle are written for the caller, and fill adds only what follows; a
// null fill sends the handle alone. With devlink_nl_notify_obj, by contrast, the fill builds the
// whole message.
void devlink_nl_obj_notify(struct devlink *devlink, u8 cmd, devlink_nl_obj_fill_t fill, const void *obj)
{
	struct sk_buff *msg;
	void *hdr;

	// An instance that is not registered is invisible to user programs, so nothing about it is
	// announced.
	if (!devlink_test_registered(devlink))
		return;
	msg = devlink_nl_msg_alloc();
	if (!msg)
		return;
	hdr = genlmsg_put(msg, 0, 0, &devlink_family, 0, cmd);
	// A notification that cannot be built is dropped without an error, since the change it reports
	// has already happened.
	if (!hdr || devlink_nl_handle_put(msg, devlink) || (fill && fill(msg, obj))) {
		nlmsg_free(msg);
		return;
	}
	genlmsg_end(msg, hdr);
	devlink_nl_multicast(devlink, msg);
}

void devlink_nl_list_notify(struct devlink *devlink, struct list_head *head, size_t link_offset, u8 cmd, bool reverse,
			    devlink_nl_obj_fill_t fill)
{
	// The walk handles links, not objects: with a link at offset 16 of its object, a link at
	// 0x1010 means the object at 0x1000. Reverse order lets removals be announced last object
	// first.
	for (struct list_head *pos = reverse ? head->prev : head->next; pos != head; pos = reverse ? pos->prev : pos->next)
		devlink_nl_obj_notify(devlink, cmd, fill, (const char *)pos - link_offset);
}

int devlink_nl_reply_obj(struct genl_info *info, devlink_nl_msg_fill_t fill, void *obj, u8 cmd,
			 struct netlink_ext_ack *extack)
{
	// The answer is one message of fixed size, so an object that does not fit fails the request
	// instead of being split.
	struct sk_buff *msg = devlink_nl_msg_alloc();
	int err;

	if (!msg)
		return -ENOMEM;
	// The requester's port and sequence number go into the header, which lets it pair the answer
	// with its question.
	err = fill(msg, obj, cmd, info->portid, info->seq, 0, extack);
	if (err) {
		nlmsg_free(msg);
		return err;
	}
	// Sending gives the message away whether or not it succeeds, so only the failed fill above
	// frees it.
	return nlmsg_unicast(info->net->genetlink_sock, msg, info->portid);
}

void devlink_nl_notify_obj(struct devlink *devlink, devlink_nl_msg_fill_t fill, void *obj, u8 cmd)
{
	struct sk_buff *msg;

	if (!devlink_test_registered(devlink))
		return;
	msg = devlink_nl_msg_alloc();
	if (!msg)
		return;
	// Port and sequence 0 mark a message that answers no request. The fill gets no extack because
	// there is nobody to report an error to.
	if (fill(msg, obj, cmd, 0, 0, 0, nullptr)) {
		nlmsg_free(msg);
		return;
	}
	devlink_nl_multicast(devlink, msg);
}

/* A list's objects from the saved index on, counted from *idx, which moves past the list. */
static int devlink_nl_list_dump_from(struct sk_buff *msg, struct netlink_callback *cb, struct list_head *head,
				     size_t link_offset, devlink_nl_msg_fill_t fill, u8 cmd, int flags, int *idx)
{
	struct devlink_nl_dump_state *state = devlink_dump_state(cb);
	const struct genl_info *info = genl_dump_request(cb);

	// Objects are counted, not remembered by pointer, because the list may change between two
	// calls of a dump. With a saved index of 3, objects 0 to 2 are only counted and filling starts
	// at object 3.
	for (struct list_head *pos = head->next; pos != head; pos = pos->next, (*idx)++) {
		if (*idx < state->idx)
			continue;
		int err = fill(msg, (char *)pos - link_offset, cmd, info->portid, info->seq, flags, nullptr);
		// The failing object's number is saved, so the next call tries that same object again. If
		// object 5 does not fit, 5 is saved and objects 3 and 4 are not sent twice.
		if (err) {
			state->idx = *idx;
			return err;
		}
	}
	return 0;
}

int devlink_nl_list_dump_one(struct sk_buff *msg, struct netlink_callback *cb, struct list_head *head,
			     size_t link_offset, devlink_nl_msg_fill_t fill, u8 cmd, int flags)
{
	// The count starts at 0 on each call; the saved index in the dump state does the skipping.
	int idx = 0;

	return devlink_nl_list_dump_from(msg, cb, head, link_offset, fill, cmd, flags, &idx);
}

int devlink_nl_lists_dump_one(struct sk_buff *msg, struct netlink_callback *cb, struct devlink *devlink,
			      size_t devlink_head, size_t port_head, size_t link_offset, devlink_nl_msg_fill_t fill,
			      u8 cmd, int flags)
{
	unsigned long index;
	void *port;
	int idx = 0;
	// One count runs through the instance's list and then each port's list. With 4 objects on the
	// instance, the first port's first object is number 4, so a single saved index can resume in
	// any of the lists.
	int err = devlink_nl_list_dump_from(msg, cb, (struct list_head *)((char *)devlink + devlink_head), link_offset,
					    fill, cmd, flags, &idx);

	xa_for_each(&devlink->ports, index, port) {
		// Once an object has failed, no later port may be walked, or its fill could overwrite the
		// saved index and lose objects.
		if (err)
			break;
		err = devlink_nl_list_dump_from(msg, cb, (struct list_head *)((char *)port + port_head), link_offset,
						fill, cmd, flags, &idx);
	}
	return err;
}

int devlink_nl_reply_continue(struct sk_buff **msg, struct genl_info *info)
{
	// The first call, with no message yet, only allocates. Later calls send the full message and
	// open an empty one, so a caller can keep filling through the same pointer.
	if (*msg) {
		int err = nlmsg_unicast(info->net->genetlink_sock, *msg, info->portid);

		*msg = nullptr;
		// The pointer is cleared before this test because the message is gone even if sending
		// failed; the caller must not free it.
		if (err < 0)
			return err;
	}
	*msg = devlink_nl_msg_alloc();
	return *msg ? 0 : -ENOMEM;
}

/* The end of a multi-part answer, with the zero status every dump's end carries. */
static bool devlink_nl_done_put(struct sk_buff *msg, struct genl_info *info)
{
	// The multi flag and a DONE type tell the reader that no more parts follow.
	struct nlmsghdr *nlh = nlmsg_put(msg, info->portid, info->seq, NLMSG_TYPE_DONE, sizeof(int), NLM_F_MULTI_MSG);

	if (!nlh)
		return false;
	memset(nlmsg_data(nlh), 0, sizeof(int));
	return true;
}

int devlink_nl_reply_done(struct sk_buff **msg, struct genl_info *info)
{
	int err;

	// The end marker goes into the last data message if it fits there. If not, that message is
	// sent and the marker travels in a new one. On return *msg is null on every path, so the
	// caller has nothing left to free.
	if (!*msg || !devlink_nl_done_put(*msg, info)) {
		err = devlink_nl_reply_continue(msg, info);
		if (err)
			return err;
		// The marker did not fit even in an empty message, so there is nothing to send.
		if (!devlink_nl_done_put(*msg, info)) {
			nlmsg_free(*msg);
			*msg = nullptr;
			return -EMSGSIZE;
		}
	}
	err = nlmsg_unicast(info->net->genetlink_sock, *msg, info->portid);
	*msg = nullptr;
	return err;
}

/* ---- Finding what a request names ---- */

struct devlink *devlink_lookup_locked(struct net_namespace *net, struct nlattr **attrs)
{
	const char *bus_name, *dev_name_attr;
	struct devlink *devlink;
	unsigned long index = 0;

	// Both names are needed, since a device name is unique only within its bus. Success returns
	// the instance locked and referenced; the caller must undo both, unlocking first.
	if (!attrs || !attrs[DL_A_BUS_NAME] || !attrs[DL_A_DEV_NAME])
		return (struct devlink *)ERR_PTR(-EINVAL);
	bus_name = (const char *)nla_data(attrs[DL_A_BUS_NAME]);
	dev_name_attr = (const char *)nla_data(attrs[DL_A_DEV_NAME]);
	// The walk takes a reference to each candidate, and index moves past it afterwards, or the
	// same instance would be found again.
	for (; (devlink = devlinks_find_get(net, &index)); index++) {
		devl_lock(devlink);
		// The mark again, under the lock: the instance may have gone since the walk saw it.
		if (devlink_test_registered(devlink) && !strcmp(devlink->dev->bus->name, bus_name) &&
		    !strcmp(dev_name(devlink->dev), dev_name_attr))
			return devlink;
		devl_unlock(devlink);
		devlink_put(devlink);
	}
	return (struct devlink *)ERR_PTR(-ENODEV);
}

struct devlink_port *devlink_port_lookup(struct devlink *devlink, u32 port_index)
{
	// Returns null for an unknown index, which devlink_port_from_attrs turns into -ENODEV.
	return (struct devlink_port *)xa_load(&devlink->ports, port_index);
}

static struct devlink_port *devlink_port_from_attrs(struct devlink *devlink, struct nlattr **attrs)
{
	struct devlink_port *port;

	// A missing port index gives -EINVAL, one that no port has gives -ENODEV.
	if (!attrs[DL_A_PORT_INDEX])
		return (struct devlink_port *)ERR_PTR(-EINVAL);
	port = devlink_port_lookup(devlink, nla_get_u32(attrs[DL_A_PORT_INDEX]));
	return port ? port : (struct devlink_port *)ERR_PTR(-ENODEV);
}

/* ---- The step around a request ---- */

static int devlink_nl_pre_step_flags(struct genl_info *info, u8 flags)
{
	struct devlink *devlink = devlink_lookup_locked(info->net, info->attrs);
	struct devlink_port *port;

	if (IS_ERR(devlink))
		return (int)PTR_ERR(devlink);
	// From here the handler finds its instance in user[0] and a port, or null, in user[1]. The
	// instance stays locked until devlink_nl_post_step.
	info->user[0] = devlink;
	info->user[1] = nullptr;
	if (flags & DEVLINK_NL_FLAG_NEED_PORT) {
		port = devlink_port_from_attrs(devlink, info->attrs);
		if (IS_ERR(port)) {
			// A failing pre-step has no post-step to clean up after it, so lock and reference are
			// given back here.
			devl_unlock(devlink);
			devlink_put(devlink);
			return (int)PTR_ERR(port);
		}
		info->user[1] = port;
	} else if (flags & DEVLINK_NL_FLAG_NEED_DEVLINK_OR_PORT) {
		// A port that is not there leaves the request at instance level.
		port = devlink_port_from_attrs(devlink, info->attrs);
		// Both a missing and an unknown port index end here with user[1] null, so the handler
		// decides what the request means without a port.
		if (!IS_ERR(port))
			info->user[1] = port;
	}
	return 0;
}

static int devlink_nl_pre_step(const struct genl_split_ops *ops, struct sk_buff *skb, struct genl_info *info)
{
	(void)skb;
	// Compact operations say in internal_flags whether they need a port, so one pre-step serves
	// them all.
	return devlink_nl_pre_step_flags(info, ops->internal_flags);
}

static int devlink_nl_pre_step_port(const struct genl_split_ops *ops, struct sk_buff *skb, struct genl_info *info)
{
	(void)ops, (void)skb;
	// The request forms built by dl_get leave internal_flags at 0, so the need for a port is
	// expressed by choosing this pre-step.
	return devlink_nl_pre_step_flags(info, DEVLINK_NL_FLAG_NEED_PORT);
}

static int devlink_nl_pre_step_port_optional(const struct genl_split_ops *ops, struct sk_buff *skb,
					     struct genl_info *info)
{
	(void)ops, (void)skb;
	return devlink_nl_pre_step_flags(info, DEVLINK_NL_FLAG_NEED_DEVLINK_OR_PORT);
}

static void devlink_nl_post_step(const struct genl_split_ops *ops, struct sk_buff *skb, struct genl_info *info)
{
	struct devlink *devlink = (struct devlink *)info->user[0];

	(void)ops, (void)skb;
	// The lock lives in the instance, and dropping the reference may free it, so unlocking comes
	// first.
	devl_unlock(devlink);
	devlink_put(devlink);
}

/* ---- Dumps ---- */

int devlink_nl_dump_walk(struct sk_buff *msg, struct netlink_callback *cb, devlink_nl_dump_one_t dump_one)
{
	struct devlink_nl_dump_state *state = devlink_dump_state(cb);
	const struct genl_info *info = genl_dump_request(cb);
	struct nlattr **attrs = info->attrs;
	struct devlink *devlink;
	int err = 0;

	// Either name alone selects the filtered dump, and the lookup then refuses it with -EINVAL if
	// the other is missing.
	if (attrs && (attrs[DL_A_BUS_NAME] || attrs[DL_A_DEV_NAME])) {
		devlink = devlink_lookup_locked(info->net, attrs);
		if (IS_ERR(devlink))
			return (int)PTR_ERR(devlink);
		// The flag tells the reader that the answer covers one instance by request. The place in
		// its list is kept in state->idx between calls; state->instance is not used here.
		err = dump_one(msg, devlink, cb, NLM_F_MULTI_MSG | NLM_F_DUMP_FILTERED);
		devl_unlock(devlink);
		devlink_put(devlink);
	} else {
		// The search starts at the saved instance number and updates it to the one found, so an
		// interrupted dump comes back to the same instance.
		while ((devlink = devlinks_find_get(info->net, &state->instance))) {
			devl_lock(devlink);
			// One that went since the walk found it is passed over like one done.
			err = devlink_test_registered(devlink) ? dump_one(msg, devlink, cb, NLM_F_MULTI_MSG) : 0;
			devl_unlock(devlink);
			devlink_put(devlink);
			// Leaving before the increment keeps both the instance and the object index for the
			// next call.
			if (err)
				break;
			state->instance++;
			// The next instance's objects are counted from 0 again; a leftover index would skip
			// its first ones.
			state->idx = 0;
		}
	}
	// A full buffer goes out; the next call resumes at the instance and object that did not fit.
	if (err == -EMSGSIZE)
		return (int)msg->len;
	return err;
}

/* ---- Policies ---- */

static constexpr struct nla_policy dl_pol_bitfield(u32 valid)
{
	// Only the bits in valid may be used by a request; 0x3, for instance, admits bits 0 and 1.
	struct nla_policy p = nla_pol(NLA_BITFIELD32);
	p.bitfield32_valid = valid;
	return p;
}

/* What the compact operations accept; attribute numbers from 142 on are always checked strictly. */
static constexpr auto devlink_nl_policy = [] {
	// The array sits in a struct because a function cannot return a bare array. The table is built
	// at compile time, so an attribute number beyond DL_A_MAX fails the build.
	struct {
		struct nla_policy p[DL_A_MAX + 1];
	} t = {};
	t.p[DL_A_UNSPEC].strict_start_type = DL_A_TRAP_POLICER_ID;
	// Attributes that appear in none of the lists and assignments below keep a zeroed entry, so a
	// handler that starts reading a new attribute needs it added here first.
	const int strings[] = { DL_A_BUS_NAME, DL_A_DEV_NAME, DL_A_DPIPE_TABLE_NAME, DL_A_PARAM_NAME, DL_A_REGION_NAME,
		       DL_A_HEALTH_REPORTER_NAME, DL_A_FLASH_FILE_NAME, DL_A_FLASH_COMPONENT, DL_A_TRAP_NAME,
		       DL_A_TRAP_GROUP_NAME, DL_A_RATE_NODE_NAME, DL_A_RATE_PARENT_NAME, DL_A_LINECARD_TYPE };
	for (int a : strings)
		t.p[a] = nla_pol(NLA_NUL_STRING);
	const int u32s[] = { DL_A_PORT_INDEX, DL_A_PORT_SPLIT_COUNT, DL_A_SB_INDEX, DL_A_SB_POOL_SIZE, DL_A_SB_THRESHOLD,
		       DL_A_REGION_SNAPSHOT_ID, DL_A_NETNS_FD, DL_A_NETNS_PID, DL_A_NETNS_ID, DL_A_TRAP_POLICER_ID,
		       DL_A_PORT_CONTROLLER, DL_A_PORT_PCI_SF, DL_A_LINECARD_INDEX, DL_A_RATE_TX_PRIORITY,
		       DL_A_RATE_TX_WEIGHT };
	for (int a : u32s)
		t.p[a] = nla_pol(NLA_U32);
	const int u16s[] = { DL_A_SB_POOL_INDEX, DL_A_SB_TC_INDEX, DL_A_PORT_FLAVOUR, DL_A_PORT_PCI_PF, DL_A_RATE_TYPE };
	for (int a : u16s)
		t.p[a] = nla_pol(NLA_U16);
	const int u8s[] = { DL_A_SB_POOL_TYPE, DL_A_SB_THRESHOLD_TYPE, DL_A_ESWITCH_INLINE_MODE, DL_A_DPIPE_COUNTERS_ON,
		       DL_A_ESWITCH_ENCAP_MODE, DL_A_PARAM_TYPE, DL_A_PARAM_VALUE_MODE, DL_A_HEALTH_REPORTER_AUTO_RECOVER,
		       DL_A_TRAP_ACTION, DL_A_HEALTH_REPORTER_AUTO_DUMP };
	for (int a : u8s)
		t.p[a] = nla_pol(NLA_U8);
	const int u64s[] = { DL_A_RESOURCE_ID, DL_A_RESOURCE_SIZE, DL_A_REGION_CHUNK_ADDR, DL_A_REGION_CHUNK_LEN,
		       DL_A_HEALTH_REPORTER_GRACE, DL_A_TRAP_POLICER_RATE, DL_A_TRAP_POLICER_BURST, DL_A_RATE_TX_SHARE,
		       DL_A_RATE_TX_MAX };
	for (int a : u64s)
		t.p[a] = nla_pol(NLA_U64);
	// Both ends of a range are included: port type takes 1, 2 and 3, eswitch mode takes 0 and 1.
	t.p[DL_A_PORT_TYPE] = nla_pol_range(NLA_U16, 1, 3);
	t.p[DL_A_ESWITCH_MODE] = nla_pol_range(NLA_U16, 0, 1);
	t.p[DL_A_RELOAD_ACTION] = nla_pol_range(NLA_U8, DL_RELOAD_ACTION_DRIVER_REINIT, DL_RELOAD_ACTION_MAX);
	t.p[DL_A_FLASH_OVERWRITE_MASK] = dl_pol_bitfield(0x3);
	t.p[DL_A_RELOAD_LIMITS] = dl_pol_bitfield(DL_RELOAD_LIMITS_VALID_MASK);
	// These two entries check only that the attribute is a nest; what is inside has to be checked
	// by whoever parses it.
	t.p[DL_A_PORT_FUNCTION] = nla_pol(NLA_NESTED);
	t.p[DL_A_SELFTESTS] = nla_pol(NLA_NESTED);
	t.p[DL_A_REGION_DIRECT] = nla_pol(NLA_FLAG);
	return t;
}();

/* A request form's own policy: the handle and the attributes listed, up to the highest. */
template <int Max> struct dl_split_policy {
	// Entries are indexed by attribute number and number 0 counts too, hence one more than Max.
	struct nla_policy p[Max + 1];
};
// Max must be the highest attribute the form lists. A higher one assigned afterwards falls outside
// the array, and the compiler rejects it in a constant expression.
template <int Max> static constexpr dl_split_policy<Max> dl_handle_policy()
{
	dl_split_policy<Max> t = {};
	t.p[DL_A_BUS_NAME] = nla_pol(NLA_NUL_STRING);
	t.p[DL_A_DEV_NAME] = nla_pol(NLA_NUL_STRING);
	return t;
}

// Serves the requests that name just an instance, and also the dumps that can be narrowed to one.
static constexpr auto dl_pol_handle = dl_handle_policy<DL_A_DEV_NAME>();
static constexpr auto dl_pol_port = [] {
	auto t = dl_handle_policy<DL_A_PORT_INDEX>();
	t.p[DL_A_PORT_INDEX] = nla_pol(NLA_U32);
	return t;
}();
static constexpr auto dl_pol_sb = [] {
	auto t = dl_handle_policy<DL_A_SB_INDEX>();
	t.p[DL_A_SB_INDEX] = nla_pol(NLA_U32);
	return t;
}();
static constexpr auto dl_pol_sb_pool = [] {
	auto t = dl_handle_policy<DL_A_SB_POOL_INDEX>();
	t.p[DL_A_SB_INDEX] = nla_pol(NLA_U32);
	t.p[DL_A_SB_POOL_INDEX] = nla_pol(NLA_U16);
	return t;
}();
// Same size as the pool policy, but with the port index, since a pool's settings are asked for per
// port here.
static constexpr auto dl_pol_sb_port_pool = [] {
	auto t = dl_handle_policy<DL_A_SB_POOL_INDEX>();
	t.p[DL_A_PORT_INDEX] = nla_pol(NLA_U32);
	t.p[DL_A_SB_INDEX] = nla_pol(NLA_U32);
	t.p[DL_A_SB_POOL_INDEX] = nla_pol(NLA_U16);
	return t;
}();
static constexpr auto dl_pol_sb_tc_bind = [] {
	auto t = dl_handle_policy<DL_A_SB_TC_INDEX>();
	t.p[DL_A_PORT_INDEX] = nla_pol(NLA_U32);
	t.p[DL_A_SB_INDEX] = nla_pol(NLA_U32);
	// The pool type is limited to 0 and 1 already in the policy, so the handler never sees another
	// value.
	t.p[DL_A_SB_POOL_TYPE] = nla_pol_max(NLA_U8, 1);
	t.p[DL_A_SB_TC_INDEX] = nla_pol(NLA_U16);
	return t;
}();
static constexpr auto dl_pol_param = [] {
	auto t = dl_handle_policy<DL_A_PARAM_NAME>();
	t.p[DL_A_PARAM_NAME] = nla_pol(NLA_NUL_STRING);
	return t;
}();
// The port index is accepted but not demanded: the pre-step with an optional port treats a request
// without it as one for the instance.
static constexpr auto dl_pol_region = [] {
	auto t = dl_handle_policy<DL_A_REGION_NAME>();
	t.p[DL_A_PORT_INDEX] = nla_pol(NLA_U32);
	t.p[DL_A_REGION_NAME] = nla_pol(NLA_NUL_STRING);
	return t;
}();
static constexpr auto dl_pol_health = [] {
	auto t = dl_handle_policy<DL_A_HEALTH_REPORTER_NAME>();
	t.p[DL_A_PORT_INDEX] = nla_pol(NLA_U32);
	t.p[DL_A_HEALTH_REPORTER_NAME] = nla_pol(NLA_NUL_STRING);
	return t;
}();
// Unlike the other filtered dumps, which take the handle alone, this one also lets a port index
// through.
static constexpr auto dl_pol_health_dump = [] {
	auto t = dl_handle_policy<DL_A_PORT_INDEX>();
	t.p[DL_A_PORT_INDEX] = nla_pol(NLA_U32);
	return t;
}();
static constexpr auto dl_pol_trap = [] {
	auto t = dl_handle_policy<DL_A_TRAP_NAME>();
	t.p[DL_A_TRAP_NAME] = nla_pol(NLA_NUL_STRING);
	return t;
}();
static constexpr auto dl_pol_trap_group = [] {
	auto t = dl_handle_policy<DL_A_TRAP_GROUP_NAME>();
	t.p[DL_A_TRAP_GROUP_NAME] = nla_pol(NLA_NUL_STRING);
	return t;
}();
// The highest attribute is 142, so the array has 143 entries although only three are filled.
static constexpr auto dl_pol_trap_policer = [] {
	auto t = dl_handle_policy<DL_A_TRAP_POLICER_ID>();
	t.p[DL_A_TRAP_POLICER_ID] = nla_pol(NLA_U32);
	return t;
}();
// Both a port index and a node name are accepted. The rate get uses the plain pre-step, which
// leaves user[1] null, so its handler must find the port itself.
static constexpr auto dl_pol_rate = [] {
	auto t = dl_handle_policy<DL_A_RATE_NODE_NAME>();
	t.p[DL_A_PORT_INDEX] = nla_pol(NLA_U32);
	t.p[DL_A_RATE_NODE_NAME] = nla_pol(NLA_NUL_STRING);
	return t;
}();
static constexpr auto dl_pol_linecard = [] {
	auto t = dl_handle_policy<DL_A_LINECARD_INDEX>();
	t.p[DL_A_LINECARD_INDEX] = nla_pol(NLA_U32);
	return t;
}();

/* ---- Operations ---- */

/* A compact operation on the family's policy; flags 1 asks for the system-wide administrator. */
static constexpr struct genl_small_op dl_op(u8 cmd, genl_doit_t doit, u8 flags, u8 validate, u8 internal_flags = 0,
					    genl_dumpit_t dumpit = nullptr)
{
	// The initialiser follows the struct's field order, not the parameter order. The last four are
	// plain small integers, so a swapped pair would compile without complaint.
	return { doit, dumpit, cmd, internal_flags, flags, validate };
}

#define DL_ADMIN GENL_OP_ADMIN
// Attributes of a request are checked leniently and those of a dump not at all. Operations that
// pass 0 instead get the strict checks.
#define DL_LENIENT (GENL_NO_STRICT_DO | GENL_NO_VALIDATE_DUMP)
// For commands that exist only as dumps but still take attributes: these must be parsed, so
// validation is relaxed instead of skipped.
#define DL_LENIENT_ALL (GENL_NO_STRICT_DO | GENL_NO_STRICT_DUMP)
#define DL_PORT DEVLINK_NL_FLAG_NEED_PORT
#define DL_PORT_OPT DEVLINK_NL_FLAG_NEED_DEVLINK_OR_PORT

// An entry without a port flag gets only the instance from the pre-step. Region read and health
// dump get have no request handler, only a dump handler, because their answers can span many
// messages. Reading the eswitch settings needs administrator rights although it changes nothing.
static const struct genl_small_op devlink_nl_small_ops[] = {
	dl_op(DL_CMD_PORT_SET, devlink_nl_port_set, DL_ADMIN, DL_LENIENT, DL_PORT),
	dl_op(DL_CMD_PORT_NEW, devlink_nl_port_new, DL_ADMIN, 0),
	dl_op(DL_CMD_PORT_DEL, devlink_nl_port_del, DL_ADMIN, 0, DL_PORT),
	dl_op(DL_CMD_PORT_SPLIT, devlink_nl_port_split, DL_ADMIN, DL_LENIENT, DL_PORT),
	dl_op(DL_CMD_PORT_UNSPLIT, devlink_nl_port_unsplit, DL_ADMIN, DL_LENIENT, DL_PORT),
	dl_op(DL_CMD_SB_POOL_SET, devlink_nl_sb_pool_set, DL_ADMIN, DL_LENIENT),
	dl_op(DL_CMD_SB_PORT_POOL_SET, devlink_nl_sb_port_pool_set, DL_ADMIN, DL_LENIENT, DL_PORT),
	dl_op(DL_CMD_SB_TC_BIND_SET, devlink_nl_sb_tc_bind_set, DL_ADMIN, DL_LENIENT, DL_PORT),
	dl_op(DL_CMD_SB_OCC_SNAPSHOT, devlink_nl_sb_occ_snapshot, DL_ADMIN, DL_LENIENT),
	dl_op(DL_CMD_SB_OCC_MAX_CLEAR, devlink_nl_sb_occ_max_clear, DL_ADMIN, DL_LENIENT),
	dl_op(DL_CMD_ESWITCH_GET, devlink_nl_eswitch_get, DL_ADMIN, DL_LENIENT),
	dl_op(DL_CMD_ESWITCH_SET, devlink_nl_eswitch_set, DL_ADMIN, DL_LENIENT),
	dl_op(DL_CMD_DPIPE_TABLES_GET, devlink_nl_dpipe_tables_get, 0, DL_LENIENT),
	dl_op(DL_CMD_DPIPE_ENTRIES_GET, devlink_nl_dpipe_entries_get, 0, DL_LENIENT),
	dl_op(DL_CMD_DPIPE_HEADERS_GET, devlink_nl_dpipe_headers_get, 0, DL_LENIENT),
	dl_op(DL_CMD_DPIPE_COUNTERS_SET, devlink_nl_dpipe_table_counters_set, DL_ADMIN, DL_LENIENT),
	dl_op(DL_CMD_RESOURCE_SET, devlink_nl_resource_set, DL_ADMIN, DL_LENIENT),
	dl_op(DL_CMD_RESOURCE_DUMP, devlink_nl_resource_dump, 0, DL_LENIENT),
	dl_op(DL_CMD_RELOAD, devlink_nl_reload, DL_ADMIN, DL_LENIENT),
	dl_op(DL_CMD_PARAM_SET, devlink_nl_param_set, DL_ADMIN, DL_LENIENT),
	dl_op(DL_CMD_REGION_NEW, devlink_nl_region_new, DL_ADMIN, DL_LENIENT),
	dl_op(DL_CMD_REGION_DEL, devlink_nl_region_del, DL_ADMIN, DL_LENIENT),
	dl_op(DL_CMD_REGION_READ, nullptr, DL_ADMIN, DL_LENIENT_ALL, 0, devlink_nl_region_read),
	dl_op(DL_CMD_PORT_PARAM_GET, devlink_nl_port_param_refuse, 0, DL_LENIENT, DL_PORT, devlink_nl_port_param_dump),
	dl_op(DL_CMD_PORT_PARAM_SET, devlink_nl_port_param_refuse, DL_ADMIN, DL_LENIENT, DL_PORT),
	dl_op(DL_CMD_HEALTH_SET, devlink_nl_health_set, DL_ADMIN, DL_LENIENT, DL_PORT_OPT),
	dl_op(DL_CMD_HEALTH_RECOVER, devlink_nl_health_recover, DL_ADMIN, DL_LENIENT, DL_PORT_OPT),
	dl_op(DL_CMD_HEALTH_DIAGNOSE, devlink_nl_health_diagnose, DL_ADMIN, DL_LENIENT, DL_PORT_OPT),
	dl_op(DL_CMD_HEALTH_DUMP_GET, nullptr, DL_ADMIN, DL_LENIENT_ALL, 0, devlink_nl_health_dump_get),
	dl_op(DL_CMD_HEALTH_DUMP_CLEAR, devlink_nl_health_dump_clear, DL_ADMIN, DL_LENIENT, DL_PORT_OPT),
	dl_op(DL_CMD_FLASH, devlink_nl_flash_update, DL_ADMIN, DL_LENIENT),
	dl_op(DL_CMD_TRAP_SET, devlink_nl_trap_set, DL_ADMIN, 0),
	dl_op(DL_CMD_TRAP_GROUP_SET, devlink_nl_trap_group_set, DL_ADMIN, 0),
	dl_op(DL_CMD_TRAP_POLICER_SET, devlink_nl_trap_policer_set, DL_ADMIN, 0),
	dl_op(DL_CMD_HEALTH_TEST, devlink_nl_health_test, DL_ADMIN, DL_LENIENT, DL_PORT_OPT),
	dl_op(DL_CMD_RATE_SET, devlink_nl_rate_set, DL_ADMIN, 0),
	dl_op(DL_CMD_RATE_NEW, devlink_nl_rate_new, DL_ADMIN, 0),
	dl_op(DL_CMD_RATE_DEL, devlink_nl_rate_del, DL_ADMIN, 0),
	dl_op(DL_CMD_LINECARD_SET, devlink_nl_linecard_set, DL_ADMIN, 0),
	dl_op(DL_CMD_SELFTESTS_RUN, devlink_nl_selftests_run, DL_ADMIN, 0),
};
// Catches an entry lost or added by accident; adding a command means raising this number too.
static_assert(sizeof(devlink_nl_small_ops) / sizeof(devlink_nl_small_ops[0]) == 40);

/* A get's request form: its pre-step (plain, port required or port optional) and its own policy. */
static constexpr struct genl_split_ops dl_get(u8 cmd, genl_pre_doit_t pre, genl_doit_t doit,
					      const struct nla_policy *policy, u32 maxattr)
{
	// Fields not set below stay zero, internal_flags among them, which is why the choice of
	// pre-step carries the port requirement. The post-step is the same for each form, as every
	// pre-step leaves the instance locked.
	struct genl_split_ops op = {};
	op.pre_do = pre;
	op.doit = doit;
	op.post_do = devlink_nl_post_step;
	op.policy = policy;
	op.maxattr = maxattr;
	op.cmd = cmd;
	op.flags = GENL_OP_DO;
	op.validate = GENL_NO_STRICT_DO;
	return op;
}
/* A get's dump form: strict on its policy, or, without one, with no attribute looked at. */
static constexpr struct genl_split_ops dl_dump(u8 cmd, genl_dumpit_t dumpit, const struct nla_policy *policy,
					       u32 maxattr)
{
	// There is no pre-step or post-step here: the dump walk locks and releases each instance
	// itself.
	struct genl_split_ops op = {};
	op.dumpit = dumpit;
	op.policy = policy;
	op.maxattr = maxattr;
	op.cmd = cmd;
	op.flags = GENL_OP_DUMP;
	// With a policy, validate is 0 and the strict checks apply; without one there is nothing to
	// check against, so validation is switched off.
	op.validate = policy ? 0 : GENL_NO_VALIDATE_DUMP;
	return op;
}

// Expands to two neighbouring table entries for one command. The request form's highest attribute
// is computed from the policy array, so it cannot drift from it: 143 entries give 142. The dump's
// highest attribute is passed by hand and must match the policy given with it.
#define DL_GET_PAIR(cmd, pre, doit, pol, dumpit, dump_pol, dump_max)          \
	dl_get(cmd, pre, doit, (pol).p, sizeof((pol).p) / sizeof((pol).p[0]) - 1), \
		dl_dump(cmd, dumpit, dump_pol, dump_max)

// Sixteen commands, each with a request form followed by a dump form. Instance, info and selftests
// dumps have no policy, so they cannot be narrowed to one instance; devlink_nl_dump_walk allows
// for missing attributes.
static const struct genl_split_ops devlink_nl_split_ops[] = {
	DL_GET_PAIR(DL_CMD_GET, devlink_nl_pre_step, devlink_nl_instance_get, dl_pol_handle, devlink_nl_instance_dump,
		    nullptr, 0),
	DL_GET_PAIR(DL_CMD_PORT_GET, devlink_nl_pre_step_port, devlink_nl_port_get, dl_pol_port,
		    devlink_nl_port_dump, dl_pol_handle.p, DL_A_DEV_NAME),
	DL_GET_PAIR(DL_CMD_SB_GET, devlink_nl_pre_step, devlink_nl_sb_get, dl_pol_sb, devlink_nl_sb_dump,
		    dl_pol_handle.p, DL_A_DEV_NAME),
	DL_GET_PAIR(DL_CMD_SB_POOL_GET, devlink_nl_pre_step, devlink_nl_sb_pool_get, dl_pol_sb_pool,
		    devlink_nl_sb_pool_dump, dl_pol_handle.p, DL_A_DEV_NAME),
	DL_GET_PAIR(DL_CMD_SB_PORT_POOL_GET, devlink_nl_pre_step_port, devlink_nl_sb_port_pool_get,
		    dl_pol_sb_port_pool, devlink_nl_sb_port_pool_dump, dl_pol_handle.p, DL_A_DEV_NAME),
	DL_GET_PAIR(DL_CMD_SB_TC_BIND_GET, devlink_nl_pre_step_port, devlink_nl_sb_tc_bind_get,
		    dl_pol_sb_tc_bind, devlink_nl_sb_tc_bind_dump, dl_pol_handle.p, DL_A_DEV_NAME),
	DL_GET_PAIR(DL_CMD_PARAM_GET, devlink_nl_pre_step, devlink_nl_param_get, dl_pol_param, devlink_nl_param_dump,
		    dl_pol_handle.p, DL_A_DEV_NAME),
	DL_GET_PAIR(DL_CMD_REGION_GET, devlink_nl_pre_step_port_optional, devlink_nl_region_get, dl_pol_region,
		    devlink_nl_region_dump, dl_pol_handle.p, DL_A_DEV_NAME),
	DL_GET_PAIR(DL_CMD_INFO_GET, devlink_nl_pre_step, devlink_nl_info_get, dl_pol_handle, devlink_nl_info_dump,
		    nullptr, 0),
	DL_GET_PAIR(DL_CMD_HEALTH_GET, devlink_nl_pre_step_port_optional, devlink_nl_health_get, dl_pol_health,
		    devlink_nl_health_dump, dl_pol_health_dump.p, DL_A_PORT_INDEX),
	DL_GET_PAIR(DL_CMD_TRAP_GET, devlink_nl_pre_step, devlink_nl_trap_get, dl_pol_trap,
		    devlink_nl_trap_dump, dl_pol_handle.p, DL_A_DEV_NAME),
	DL_GET_PAIR(DL_CMD_TRAP_GROUP_GET, devlink_nl_pre_step, devlink_nl_trap_group_get, dl_pol_trap_group,
		    devlink_nl_trap_group_dump, dl_pol_handle.p, DL_A_DEV_NAME),
	DL_GET_PAIR(DL_CMD_TRAP_POLICER_GET, devlink_nl_pre_step, devlink_nl_trap_policer_get,
		    dl_pol_trap_policer, devlink_nl_trap_policer_dump, dl_pol_handle.p, DL_A_DEV_NAME),
	DL_GET_PAIR(DL_CMD_RATE_GET, devlink_nl_pre_step, devlink_nl_rate_get, dl_pol_rate,
		    devlink_nl_rate_dump, dl_pol_handle.p, DL_A_DEV_NAME),
	DL_GET_PAIR(DL_CMD_LINECARD_GET, devlink_nl_pre_step, devlink_nl_linecard_get, dl_pol_linecard,
		    devlink_nl_linecard_dump, dl_pol_handle.p, DL_A_DEV_NAME),
	DL_GET_PAIR(DL_CMD_SELFTESTS_GET, devlink_nl_pre_step, devlink_nl_selftests_get, dl_pol_handle,
		    devlink_nl_selftests_dump, nullptr, 0),
};
// Sixteen pairs make 32 entries.
static_assert(sizeof(devlink_nl_split_ops) / sizeof(devlink_nl_split_ops[0]) == 32);

// A group is addressed by its position in this table, so a new one must be added at the end.
static const struct genl_mcast_group devlink_nl_groups[] = {
	{ DL_MCGRP_CONFIG_NAME, 0, 0 },
};

// Commands are split between two tables: those with a compact entry use the shared policy and the
// pre-step and post-step named here, while the get commands in the split table bring their own.
// Handlers may run in parallel, so it is the instance lock taken by the pre-step that keeps two
// requests to one instance apart. The strict start command is 84, one above the last command, so
// no present command reaches it. The id and first group are 0 until registration assigns them.
struct genl_family devlink_family = {
	.header_size = 0,
	.name = DL_GENL_NAME,
	.version = DL_GENL_VERSION,
	.maxattr = DL_A_MAX,
	.ns_aware = 1,
	.parallel = 1,
	.full_op_count = 0,
	.small_op_count = sizeof(devlink_nl_small_ops) / sizeof(devlink_nl_small_ops[0]),
	.split_op_count = sizeof(devlink_nl_split_ops) / sizeof(devlink_nl_split_ops[0]),
	.group_count = 1,
	.strict_start_cmd = DL_CMD_COUNT,
	.policy = devlink_nl_policy.p,
	.pre_do = devlink_nl_pre_step,
	.post_do = devlink_nl_post_step,
	.full_ops = nullptr,
	.small_op_array = devlink_nl_small_ops,
	.split_op_array = devlink_nl_split_ops,
	.group_array = devlink_nl_groups,
	.module = nullptr,
	.id = 0,
	.first_group = 0,
};
