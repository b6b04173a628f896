// Offload records for drivers: flow rules and their match accessors,
// action cookies, block callbacks, and the indirect offload that lets a
// driver serve blocks of devices it does not own.
#include <net/flow_offload.h>
#include <net/act_api.h>
#include <zelvo/slab.h>
#include <zelvo/mutex.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

/* ---- Rules and actions ---- */

// Header plus n entries, or 0 when that does not fit a size.
static size_t flow_actions_size(size_t header, unsigned int n)
{
	// An unsigned int n can overflow the product only where size_t is 32 bits wide: 4294967295
	// entries of even 2 bytes no longer fit there. With n = 0 the result is the bare header size,
	// which is never 0, so callers can take 0 to mean failure alone.
	size_t bytes;
	if (__builtin_mul_overflow((size_t)n, sizeof(struct flow_action_entry), &bytes) ||
	    __builtin_add_overflow(bytes, header, &bytes))
		return 0;
	return bytes;
}

// Works on the action embedded in either record type. The entries array must already have room for
// n elements, which both allocators ensure by sizing the block from the same count.
static void flow_action_init(struct flow_action *action, unsigned int n)
{
	action->num_entries = n;
	// Until traffic control says otherwise, a driver may count any way it can.
	for (unsigned int i = 0; i < n; i++)
		action->entries[i].hw_stats = FLOW_ACTION_HW_STATS_DONT_CARE;
}

struct flow_rule *flow_rule_alloc(unsigned int num_actions)
{
	size_t size = flow_actions_size(sizeof(struct flow_rule), num_actions);
	if (!size)
		return nullptr;
	// Zeroed memory leaves the match pointers null and every entry field blank; the hw_stats of
	// each entry is the one value that then needs setting explicitly.
	struct flow_rule *rule = (struct flow_rule *)kzalloc(size, GFP_KERNEL);
	if (!rule)
		return nullptr;
	flow_action_init(&rule->action, num_actions);
	return rule;
}

struct flow_offload_action *offload_action_alloc(unsigned int num_actions)
{
	size_t size = flow_actions_size(sizeof(struct flow_offload_action), num_actions);
	if (!size)
		return nullptr;
	struct flow_offload_action *fl_action = (struct flow_offload_action *)kzalloc(size, GFP_KERNEL);
	if (!fl_action)
		return nullptr;
	flow_action_init(&fl_action->action, num_actions);
	return fl_action;
}

/* ---- Match accessors ---- */

template <typename Match>
static void flow_rule_match_key(const struct flow_rule *rule, enum flow_dissector_key_id key, Match *out)
{
	// Key and mask are located through the same dissector and key id, so both pointers land on the
	// same record at the same offset in their two containers. Nothing is copied: out stays valid
	// only as long as the buffers behind the rule's match. Whether the dissector holds this key is
	// not checked here, so the caller must know that it does.
	const struct flow_match *m = &rule->match;
	out->key = (decltype(out->key))skb_flow_dissector_target(m->dissector, key, m->key);
	out->mask = (decltype(out->mask))skb_flow_dissector_target(m->dissector, key, m->mask);
}

// The record type is a separate parameter because several keys share one layout: cvlan fills a
// flow_match_vlan from the CVLAN key, and enc_ports fills a flow_match_ports from ENC_PORTS.
#define FLOW_RULE_MATCH(name, record, KEY)                                                        \
	void flow_rule_match_##name(const struct flow_rule *rule, struct flow_match_##record *out) \
	{                                                                                          \
		flow_rule_match_key(rule, FLOW_DISSECTOR_KEY_##KEY, out);                          \
	}

FLOW_RULE_MATCH(meta, meta, META)
FLOW_RULE_MATCH(basic, basic, BASIC)
FLOW_RULE_MATCH(control, control, CONTROL)
FLOW_RULE_MATCH(eth_addrs, eth_addrs, ETH_ADDRS)
FLOW_RULE_MATCH(vlan, vlan, VLAN)
FLOW_RULE_MATCH(cvlan, vlan, CVLAN)
FLOW_RULE_MATCH(arp, arp, ARP)
FLOW_RULE_MATCH(ipv4_addrs, ipv4_addrs, IPV4_ADDRS)
FLOW_RULE_MATCH(ipv6_addrs, ipv6_addrs, IPV6_ADDRS)
FLOW_RULE_MATCH(ip, ip, IP)
FLOW_RULE_MATCH(ports, ports, PORTS)
FLOW_RULE_MATCH(ports_range, ports_range, PORTS_RANGE)
FLOW_RULE_MATCH(tcp, tcp, TCP)
FLOW_RULE_MATCH(ipsec, ipsec, IPSEC)
FLOW_RULE_MATCH(icmp, icmp, ICMP)
FLOW_RULE_MATCH(mpls, mpls, MPLS)
FLOW_RULE_MATCH(enc_control, control, ENC_CONTROL)
FLOW_RULE_MATCH(enc_ipv4_addrs, ipv4_addrs, ENC_IPV4_ADDRS)
FLOW_RULE_MATCH(enc_ipv6_addrs, ipv6_addrs, ENC_IPV6_ADDRS)
FLOW_RULE_MATCH(enc_ip, ip, ENC_IP)
FLOW_RULE_MATCH(enc_ports, ports, ENC_PORTS)
FLOW_RULE_MATCH(enc_keyid, enc_keyid, ENC_KEYID)
FLOW_RULE_MATCH(enc_opts, enc_opts, ENC_OPTS)
FLOW_RULE_MATCH(ct, ct, CT)
FLOW_RULE_MATCH(pppoe, pppoe, PPPOE)
FLOW_RULE_MATCH(l2tpv3, l2tpv3, L2TPV3)
#undef FLOW_RULE_MATCH

/* ---- Action cookies ---- */

struct flow_action_cookie *flow_action_cookie_create(void *data, unsigned int len, gfp_t gfp)
{
	// The cookie bytes follow the header in one allocation, so a single kfree releases both. The
	// caller keeps ownership of data, which is copied.
	size_t size;
	if (__builtin_add_overflow((size_t)len, sizeof(struct flow_action_cookie), &size))
		return nullptr;
	struct flow_action_cookie *cookie = (struct flow_action_cookie *)kmalloc(size, gfp);
	if (!cookie)
		return nullptr;
	// The memory comes from kmalloc and is not zeroed, so the length must be stored here. A length
	// of 0 gives a valid empty cookie, and data may then be null.
	cookie->cookie_len = len;
	if (len)
		memcpy(cookie->cookie, data, len);
	return cookie;
}

void flow_action_cookie_destroy(struct flow_action_cookie *cookie) { kfree(cookie); }

/* ---- Block callbacks ---- */

struct flow_block_cb *flow_block_cb_alloc(flow_setup_cb_t *cb, void *cb_ident, void *cb_priv,
					  void (*release)(void *cb_priv))
{
	// Failure is reported as an error pointer, not null, so callers must test with IS_ERR. Zeroing
	// starts refcnt at 0: the creator holds no count until it calls flow_block_cb_incref.
	struct flow_block_cb *block_cb = (struct flow_block_cb *)kzalloc(sizeof(*block_cb), GFP_KERNEL);
	if (!block_cb)
		return (struct flow_block_cb *)ERR_PTR(-ENOMEM);
	block_cb->cb = cb;
	block_cb->cb_ident = cb_ident;
	block_cb->cb_priv = cb_priv;
	block_cb->release = release;
	return block_cb;
}

void flow_block_cb_free(struct flow_block_cb *block_cb)
{
	// The owner's private data is released first, while block_cb can still supply the pointer.
	// Nothing is unlinked here, so the callback must be off every list before it is freed.
	if (block_cb->release)
		block_cb->release(block_cb->cb_priv);
	kfree(block_cb);
}

struct flow_block_cb *flow_block_cb_lookup(struct flow_block *block, flow_setup_cb_t *cb, void *cb_ident)
{
	// A callback is identified by the function and cb_ident together, since one driver function
	// may serve many devices. This walks the block's own list through the list member.
	struct flow_block_cb *block_cb;
	list_for_each_entry(block_cb, &block->cb_list, list)
		if (block_cb->cb == cb && block_cb->cb_ident == cb_ident)
			return block_cb;
	return nullptr;
}

void *flow_block_cb_priv(struct flow_block_cb *block_cb) { return block_cb->cb_priv; }

void flow_block_cb_incref(struct flow_block_cb *block_cb) { block_cb->refcnt++; }

// Returns the count after the decrement, so 0 tells the caller that the last user is gone. It
// frees nothing itself, and the plain integer relies on the caller for serialisation.
unsigned int flow_block_cb_decref(struct flow_block_cb *block_cb) { return --block_cb->refcnt; }

bool flow_block_cb_is_busy(flow_setup_cb_t *cb, void *cb_ident, struct list_head *driver_block_list)
{
	// Same identity test as flow_block_cb_lookup, but over the driver's list and its driver_list
	// links, so it finds a callback whichever block it is bound to.
	struct flow_block_cb *block_cb;
	list_for_each_entry(block_cb, driver_block_list, driver_list)
		if (block_cb->cb == cb && block_cb->cb_ident == cb_ident)
			return true;
	return false;
}

int flow_block_cb_setup_simple(struct flow_block_offload *f, struct list_head *driver_list, flow_setup_cb_t *cb,
			       void *cb_ident, void *cb_priv, bool ingress_only)
{
	struct flow_block_cb *block_cb;

	if (ingress_only && f->binder_type != FLOW_BLOCK_BINDER_TYPE_CLSACT_INGRESS)
		return -EOPNOTSUPP;
	f->driver_block_list = driver_list;

	switch (f->command) {
	case FLOW_BLOCK_BIND:
		// Checked before allocating, so a refusal leaves nothing to undo. A second bind with the
		// same cb and cb_ident gets -EBUSY even when it comes from a different block.
		if (flow_block_cb_is_busy(cb, cb_ident, driver_list))
			return -EBUSY;
		block_cb = flow_block_cb_alloc(cb, cb_ident, cb_priv, nullptr);
		if (IS_ERR(block_cb))
			return (int)PTR_ERR(block_cb);
		flow_block_cb_add(block_cb, f);
		list_add_tail(&block_cb->driver_list, driver_list);
		return 0;
	case FLOW_BLOCK_UNBIND:
		block_cb = flow_block_cb_lookup(f->block, cb, cb_ident);
		if (!block_cb)
			return -ENOENT;
		// The request's owner frees it once the block has let go.
		flow_block_cb_remove(block_cb, f);
		// Without this the driver's list would keep an entry that is about to be freed, and the
		// next bind of the same pair would be refused as busy.
		list_del(&block_cb->driver_list);
		return 0;
	default:
		return -EOPNOTSUPP;
	}
}

/* ---- Indirect offload ---- */

// Guards the three lists below and every walk of them; drivers' bind
// callbacks run under it.
DEFINE_MUTEX(flow_indr_block_lock);
// Holds block callbacks made by flow_indr_block_cb_alloc, linked through indr.list, so that an
// unregistering driver's callbacks can be found.
static LIST_HEAD(flow_block_indr_list);
static LIST_HEAD(flow_block_indr_dev_list);
static LIST_HEAD(flow_indir_dev_list);

// One registered driver, identified by cb and cb_priv together. refcnt counts registrations of
// that same pair.
struct flow_indr_dev {
	struct list_head list;
	flow_indr_block_bind_cb_t *cb;
	void *cb_priv;
	refcount_t refcnt;
};

// A block bound while no driver (or not every driver) was there to take it.
struct flow_indir_dev_info {
	// Serves as the key: at most one record exists per data pointer, and unbind finds it by this
	// alone.
	void *data;
	struct net_device *dev;
	struct Qdisc *sch;
	enum tc_setup_type type;
	void (*cleanup)(struct flow_block_cb *block_cb);
	struct list_head list;
	enum flow_block_command command;
	enum flow_block_binder_type binder_type;
	// Borrowed from the bind request: the list head must outlive this record, since drivers
	// registering later have their callbacks spliced onto it.
	struct list_head *cb_list;
};

// Offers every remembered block to a driver that has just come.
static void flow_indr_replay_blocks(struct flow_indr_dev *indr_dev)
{
	struct flow_indir_dev_info *cur;

	list_for_each_entry(cur, &flow_indir_dev_list, list) {
		// A fresh request for each block keeps one block's callbacks from reaching another's list.
		// The driver's return value is not looked at; if it refuses and adds nothing, the splice
		// has no effect.
		struct flow_block_offload bo = {};
		bo.command = cur->command;
		bo.binder_type = cur->binder_type;
		INIT_LIST_HEAD(&bo.cb_list);
		indr_dev->cb(cur->dev, cur->sch, indr_dev->cb_priv, cur->type, &bo, cur->data, cur->cleanup);
		// A block bound without a destination list has nowhere to keep them.
		if (cur->cb_list)
			list_splice(&bo.cb_list, cur->cb_list);
	}
}

int flow_indr_dev_register(flow_indr_block_bind_cb_t *cb, void *cb_priv)
{
	struct flow_indr_dev *indr_dev;

	mutex_lock(&flow_indr_block_lock);
	list_for_each_entry(indr_dev, &flow_block_indr_dev_list, list) {
		// Registering the same pair twice leaves one entry with refcnt 2 and replays nothing, as
		// the driver was offered the blocks the first time.
		if (indr_dev->cb == cb && indr_dev->cb_priv == cb_priv) {
			refcount_inc(&indr_dev->refcnt);
			mutex_unlock(&flow_indr_block_lock);
			return 0;
		}
	}
	indr_dev = (struct flow_indr_dev *)kmalloc(sizeof(*indr_dev), GFP_KERNEL);
	if (!indr_dev) {
		mutex_unlock(&flow_indr_block_lock);
		return -ENOMEM;
	}
	indr_dev->cb = cb;
	indr_dev->cb_priv = cb_priv;
	refcount_set(&indr_dev->refcnt, 1);
	list_add(&indr_dev->list, &flow_block_indr_dev_list);
	// Still under the lock, so no block can be bound between joining the driver list and the
	// replay, which would offer it twice.
	flow_indr_replay_blocks(indr_dev);
	mutex_unlock(&flow_indr_block_lock);

	tcf_action_reoffload_cb(cb, cb_priv, true);
	return 0;
}

static void flow_indr_block_take(void (*release)(void *cb_priv), void *cb_priv, struct list_head *cleanup_list)
{
	struct flow_block_cb *this_cb, *next;

	list_for_each_entry_safe(this_cb, next, &flow_block_indr_list, indr.list) {
		// The comparison uses indr.cb_priv, the driver's registration value, not the callback's
		// own cb_priv. Moving an entry relinks it, hence the safe walk.
		if (this_cb->release == release && this_cb->indr.cb_priv == cb_priv)
			list_move(&this_cb->indr.list, cleanup_list);
	}
}

static void flow_indr_block_cleanup(struct list_head *cleanup_list)
{
	struct flow_block_cb *this_cb, *next;

	list_for_each_entry_safe(this_cb, next, cleanup_list, indr.list) {
		// Unlinked first, because the cleanup handler may free this_cb; next has been read
		// already.
		list_del(&this_cb->indr.list);
		this_cb->indr.cleanup(this_cb);
	}
}

void flow_indr_dev_unregister(flow_indr_block_bind_cb_t *cb, void *cb_priv, void (*release)(void *cb_priv))
{
	struct flow_indr_dev *this_dev, *next_dev, *indr_dev = nullptr;
	LIST_HEAD(cleanup_list);

	mutex_lock(&flow_indr_block_lock);
	list_for_each_entry_safe(this_dev, next_dev, &flow_block_indr_dev_list, list) {
		// The count drops only for the matching pair. After two registrations the first call goes
		// from 2 to 1, leaves indr_dev null and returns with the driver still active; the second
		// reaches 0 and tears it down.
		if (this_dev->cb == cb && this_dev->cb_priv == cb_priv && refcount_dec_and_test(&this_dev->refcnt)) {
			indr_dev = this_dev;
			list_del(&indr_dev->list);
			break;
		}
	}
	if (!indr_dev) {
		mutex_unlock(&flow_indr_block_lock);
		return;
	}
	// Matching callbacks move to a list on this stack, so their cleanup handlers can run after the
	// mutex is released. The release argument must be the same function the driver gave to
	// flow_indr_block_cb_alloc, or its callbacks stay behind.
	flow_indr_block_take(release, cb_priv, &cleanup_list);
	mutex_unlock(&flow_indr_block_lock);

	tcf_action_reoffload_cb(cb, cb_priv, false);
	flow_indr_block_cleanup(&cleanup_list);
	kfree(indr_dev);
}

struct flow_block_cb *flow_indr_block_cb_alloc(flow_setup_cb_t *cb, void *cb_ident, void *cb_priv,
					       void (*release)(void *cb_priv), struct flow_block_offload *bo,
					       struct net_device *dev, struct Qdisc *sch, void *data,
					       void *indr_cb_priv, void (*cleanup)(struct flow_block_cb *block_cb))
{
	struct flow_block_cb *block_cb = flow_block_cb_alloc(cb, cb_ident, cb_priv, release);
	if (IS_ERR(block_cb))
		return block_cb;
	block_cb->indr.binder_type = bo->binder_type;
	block_cb->indr.data = data;
	block_cb->indr.cb_priv = indr_cb_priv;
	block_cb->indr.dev = dev;
	block_cb->indr.sch = sch;
	block_cb->indr.cleanup = cleanup;
	// Takes no lock itself: it is meant to be called from a driver's bind callback, where
	// flow_indr_block_lock is already held.
	list_add(&block_cb->indr.list, &flow_block_indr_list);
	return block_cb;
}

static struct flow_indir_dev_info *find_indir_dev(void *data)
{
	struct flow_indir_dev_info *cur;
	list_for_each_entry(cur, &flow_indir_dev_list, list)
		if (cur->data == data)
			return cur;
	return nullptr;
}

// Remembering is best effort: a driver that comes later misses a block it could not be told of.
static void indir_dev_add(void *data, struct net_device *dev, struct Qdisc *sch, enum tc_setup_type type,
			  void (*cleanup)(struct flow_block_cb *block_cb), struct flow_block_offload *bo)
{
	// A repeated bind with the same data keeps the first record unchanged.
	if (find_indir_dev(data))
		return;
	struct flow_indir_dev_info *info = (struct flow_indir_dev_info *)kzalloc(sizeof(*info), GFP_KERNEL);
	if (!info)
		return;
	info->data = data;
	info->dev = dev;
	info->sch = sch;
	info->type = type;
	info->cleanup = cleanup;
	info->command = bo->command;
	info->binder_type = bo->binder_type;
	info->cb_list = bo->cb_list_head;
	list_add(&info->list, &flow_indir_dev_list);
}

static void indir_dev_remove(void *data)
{
	struct flow_indir_dev_info *info = find_indir_dev(data);
	if (!info)
		return;
	list_del(&info->list);
	kfree(info);
}

int flow_indr_dev_setup_offload(struct net_device *dev, struct Qdisc *sch, enum tc_setup_type type, void *data,
				struct flow_block_offload *bo, void (*cleanup)(struct flow_block_cb *block_cb))
{
	struct flow_indr_dev *this_dev;
	int count = 0;

	// Recording the block and offering it to drivers happen under one hold of the lock, so a
	// driver meets a bound block either in this loop or in its replay on registering, not both.
	mutex_lock(&flow_indr_block_lock);
	if (bo) {
		if (bo->command == FLOW_BLOCK_BIND)
			indir_dev_add(data, dev, sch, type, cleanup, bo);
		else if (bo->command == FLOW_BLOCK_UNBIND)
			indir_dev_remove(data);
	}
	list_for_each_entry(this_dev, &flow_block_indr_dev_list, list) {
		if (!this_dev->cb(dev, sch, this_dev->cb_priv, type, bo, data, cleanup))
			count++;
	}
	mutex_unlock(&flow_indr_block_lock);

	// With a request, success is judged by the callbacks left on bo->cb_list: if it is empty the
	// result is -EOPNOTSUPP, even when drivers returned 0. Without one, the result is how many
	// drivers accepted, so 3 drivers with one refusal give 2, and 0 means none did.
	return bo && list_empty(&bo->cb_list) ? -EOPNOTSUPP : count;
}

// Reads the list head without the mutex, so the answer is a momentary hint that may change as
// drivers come and go.
bool flow_indr_dev_exists(void) { return !list_empty(&flow_block_indr_dev_list); }
