// Device maps: XDP redirect targets by slot (device array) or by key
// (device hash). Frames for one device gather in a per-processor bulk
// queue that goes to the driver in one call, 16 at a time or at the end
// of the receive poll; an entry's own program runs on them just before.
#include <net/xdp_maps.h>
#include <net/filter_xdp.h>
#include <net/xdp.h>
#include <zelvo/bpf.h>
#include <zelvo/filter.h>
#include <zelvo/netdevice.h>
#include <zelvo/notifier.h>
#include <zelvo/skbuff.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <zelvo/percpu.h>
#include <zelvo/rcupdate.h>
#include <zelvo/spinlock.h>
#include <zelvo/log2.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/init.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <uapi/bpf.h>
#include <uapi/if.h>

// One redirect target. dev_map_alloc_node fills it while it is still private, an update publishes
// it in a slot or bucket, and dev_map_entry_put drops its references once no reader can hold it.
struct bpf_dtab_netdev {
	struct net_device *dev;
	// Links the entry into its bucket; only a device hash uses it.
	struct hlist_node index_hlist;
	// Null when the entry has no program; otherwise the entry owns a reference to it.
	struct bpf_prog *xdp_prog;
	struct callback_head rcu;
	// The slot or key the entry was stored under; hash lookups compare it because several keys can
	// share a bucket.
	unsigned int idx;
	// The part that lookups expose. It carries the program's id, not the descriptor that was
	// passed in.
	struct bpf_devmap_val val;
};

// One layout for both kinds of map. A device array uses netdev_map and swaps slots atomically; a
// device hash uses dev_index_head, n_buckets and index_lock instead.
struct bpf_dtab {
	struct bpf_map map;
	struct bpf_dtab_netdev **netdev_map;
	// Membership in dev_map_list, through which the unregister notification finds the map.
	struct list_head list;
	struct hlist_head *dev_index_head;
	// Serializes changes to the hash chains; program lookups walk them under RCU without it.
	spinlock_t index_lock;
	// Entries in the map now. The hash checks it against max_entries, and both kinds report memory
	// use from it.
	unsigned int items;
	u32 n_buckets;
};

#define DEV_CREATE_FLAG_MASK (BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY)
/* Redirect flags a device map accepts beside the miss verdict. */
#define DEV_MAP_REDIRECT_FLAGS (BPF_F_BROADCAST | BPF_F_EXCLUDE_INGRESS)
/* Upper devices a broadcast that excludes the ingress device leaves out. */
#define DEV_MAP_MAX_UPPERS 8
/* Room a device keeps for a VLAN tag beyond its MTU. */
#define DEV_MAP_TAG_LEN 4u

// Bulk queues that took frames since the last dev_map_flush; bq_enqueue adds them and the flush
// empties the list.
struct list_head dev_flush_list = LIST_HEAD_INIT(dev_flush_list);
static LIST_HEAD(dev_map_list);
// Guards adding and removing maps on dev_map_list; the unregister walk relies on RCU instead.
static DEFINE_SPINLOCK(dev_map_lock);

static struct bpf_dtab *to_dtab(struct bpf_map *map) { return container_of(map, struct bpf_dtab, map); }

static struct hlist_head *dev_map_index_hash(struct bpf_dtab *dtab, u32 idx)
{
	// The mask works as a remainder because n_buckets is a power of two: with 8 buckets, key 13
	// lands in 13 & 7 = 5.
	return &dtab->dev_index_head[idx & (dtab->n_buckets - 1)];
}

/* ---- Maps ---- */

static struct bpf_map *dev_map_alloc(union bpf_attr *attr)
{
	u32 max_entries = attr->max_entries;

	// A 4-byte value holds just the interface index; an 8-byte one adds the program descriptor.
	if (!max_entries || attr->key_size != 4 || (attr->value_size != 4 && attr->value_size != 8) ||
	    (attr->map_flags & ~DEV_CREATE_FLAG_MASK))
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	bool hash = attr->map_type == BPF_MAP_TYPE_DEVMAP_HASH;
	// Rounding anything larger up to a power of two gives 2^32, which would become 0 in the 32-bit
	// n_buckets.
	if (hash && max_entries > (1U << 31))
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	// Programs may read entries, never write them.
	attr->map_flags = (u32)attr->map_flags | BPF_F_RDONLY_PROG;

	struct bpf_dtab *dtab = (struct bpf_dtab *)bpf_map_area_alloc(sizeof(*dtab), NUMA_NO_NODE);
	if (!dtab)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	bpf_map_init_from_attr(&dtab->map, attr);
	if (hash) {
		// 5 entries get 8 buckets, and 8 entries get 8 as well.
		dtab->n_buckets = (u32)roundup_pow_of_two(max_entries);
		dtab->dev_index_head = (struct hlist_head *)bpf_map_area_alloc(
			(u64)dtab->n_buckets * sizeof(struct hlist_head), dtab->map.numa_node);
		if (!dtab->dev_index_head)
			goto nomem;
		for (u32 i = 0; i < dtab->n_buckets; i++)
			INIT_HLIST_HEAD(&dtab->dev_index_head[i]);
		spin_lock_init(&dtab->index_lock);
	} else {
		dtab->netdev_map = (struct bpf_dtab_netdev **)bpf_map_area_alloc(
			(u64)max_entries * sizeof(struct bpf_dtab_netdev *), dtab->map.numa_node);
		if (!dtab->netdev_map)
			goto nomem;
	}
	// The map joins the list last, so the unregister walk meets only maps whose table is already
	// in place.
	spin_lock(&dev_map_lock);
	list_add_tail_rcu(&dtab->list, &dev_map_list);
	spin_unlock(&dev_map_lock);
	return &dtab->map;
nomem:
	// Nothing else can reach the map yet, so it is freed without a grace period.
	bpf_map_area_free(dtab);
	return (struct bpf_map *)ERR_PTR(-ENOMEM);
}

// Gives back what dev_map_alloc_node took. Call it only when no reader can still hold the entry:
// from an RCU callback, or from dev_map_free after its waits.
static void dev_map_entry_put(struct bpf_dtab_netdev *dev)
{
	if (dev->xdp_prog)
		bpf_prog_put(dev->xdp_prog);
	netdev_ref_put(dev->dev);
	kfree(dev);
}

static void __dev_map_entry_free(struct callback_head *rcu)
{
	dev_map_entry_put(container_of(rcu, struct bpf_dtab_netdev, rcu));
}

static void dev_map_free(struct bpf_map *map)
{
	struct bpf_dtab *dtab = to_dtab(map);

	// Unlinking comes before the waits: an unregister that starts later cannot find this map, and
	// one already walking it is waited for, together with the releases it queued.
	spin_lock(&dev_map_lock);
	list_del_rcu(&dtab->list);
	spin_unlock(&dev_map_lock);
	bpf_clear_redirect_map(map);
	// No poll may still hold an entry, and every earlier release has run.
	synchronize_rcu();
	rcu_barrier();

	if (dtab->map.map_type == BPF_MAP_TYPE_DEVMAP_HASH) {
		for (u32 i = 0; i < dtab->n_buckets; i++) {
			struct bpf_dtab_netdev *dev;
			struct hlist_node *next;

			// The walk keeps the next node aside because the current entry is freed inside the
			// loop.
			hlist_for_each_entry_safe(dev, next, &dtab->dev_index_head[i], index_hlist) {
				hlist_del_rcu(&dev->index_hlist);
				dev_map_entry_put(dev);
			}
		}
		bpf_map_area_free(dtab->dev_index_head);
	} else {
		for (u32 i = 0; i < dtab->map.max_entries; i++)
			if (dtab->netdev_map[i])
				dev_map_entry_put(dtab->netdev_map[i]);
		bpf_map_area_free(dtab->netdev_map);
	}
	bpf_map_area_free(dtab);
}

// A null key becomes U32_MAX and, like any key out of range, starts the walk at slot 0. With 4
// slots, key 1 gives 2, key 3 gives -ENOENT and key 9 gives 0. Empty slots are reported too.
int bpf_slot_map_get_next_key(struct bpf_map *map, void *key, void *next_key)
{
	u32 index = key ? *(u32 *)key : U32_MAX;
	u32 *next = (u32 *)next_key;

	if (index >= map->max_entries) {
		*next = 0;
		return 0;
	}
	if (index == map->max_entries - 1)
		return -ENOENT;
	*next = index + 1;
	return 0;
}

// The entry stays valid only while the caller is in an RCU read section, since an update may
// replace it at any moment.
static void *__dev_map_lookup_elem(struct bpf_map *map, u32 key)
{
	struct bpf_dtab *dtab = to_dtab(map);

	if (key >= map->max_entries)
		return nullptr;
	return READ_ONCE(dtab->netdev_map[key]);
}

// Used both by readers under RCU and by updates and deletes that hold index_lock.
static void *__dev_map_hash_lookup_elem(struct bpf_map *map, u32 key)
{
	struct bpf_dtab *dtab = to_dtab(map);
	struct bpf_dtab_netdev *dev;

	hlist_for_each_entry_rcu(dev, dev_map_index_hash(dtab, key), index_hlist)
		if (dev->idx == key)
			return dev;
	return nullptr;
}

static void *dev_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_dtab_netdev *obj = (struct bpf_dtab_netdev *)__dev_map_lookup_elem(map, *(u32 *)key);

	// Callers get the address of val inside the entry, so the device and program pointers stay out
	// of the interface.
	return obj ? &obj->val : nullptr;
}

static void *dev_map_hash_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_dtab_netdev *obj = (struct bpf_dtab_netdev *)__dev_map_hash_lookup_elem(map, *(u32 *)key);

	return obj ? &obj->val : nullptr;
}

// Walks keys in bucket order, not numeric order. A null key, or one that has since been deleted,
// restarts at bucket 0, so a walk mixed with deletes can meet the same key twice.
static int dev_map_hash_get_next_key(struct bpf_map *map, void *key, void *next_key)
{
	struct bpf_dtab *dtab = to_dtab(map);
	u32 *next = (u32 *)next_key;
	u32 i = 0;

	if (key) {
		u32 idx = *(u32 *)key;
		struct bpf_dtab_netdev *dev = (struct bpf_dtab_netdev *)__dev_map_hash_lookup_elem(map, idx);

		if (dev) {
			struct hlist_node *n = READ_ONCE(dev->index_hlist.next);

			if (n) {
				*next = hlist_entry(n, struct bpf_dtab_netdev, index_hlist)->idx;
				return 0;
			}
			// The key was the last in its bucket, so the search goes on with the next: with 8
			// buckets, key 13 sits in bucket 5 and the scan resumes at 6.
			i = (idx & (dtab->n_buckets - 1)) + 1;
		}
	}
	for (; i < dtab->n_buckets; i++) {
		struct hlist_node *n = READ_ONCE(dtab->dev_index_head[i].first);

		if (n) {
			*next = hlist_entry(n, struct bpf_dtab_netdev, index_hlist)->idx;
			return 0;
		}
	}
	return -ENOENT;
}

// Builds an entry that owns a reference to the device and, if a descriptor was given, to the
// program. Failures come back as error pointers, never null: -ENOMEM for the allocation and
// -EINVAL for a bad device or program.
static struct bpf_dtab_netdev *dev_map_alloc_node(struct net_namespace *net, struct bpf_dtab *dtab,
						  const struct bpf_devmap_val *val, unsigned int idx)
{
	struct bpf_prog *prog = nullptr;
	// The hash update calls this with index_lock held and interrupts off, so the allocation must
	// not sleep.
	struct bpf_dtab_netdev *dev = (struct bpf_dtab_netdev *)bpf_map_kmalloc_node(
		&dtab->map, sizeof(*dev), GFP_NOWAIT | __GFP_NOWARN, dtab->map.numa_node);

	if (!dev)
		return (struct bpf_dtab_netdev *)ERR_PTR(-ENOMEM);
	dev->dev = dev_get_by_index(net, (int)val->ifindex);
	if (!dev->dev)
		goto err_out;
	// A descriptor of 0 or below means no program; dev_map_value supplies -1 when the value has no
	// such field.
	if (val->bpf_prog.fd > 0) {
		prog = bpf_prog_get_type_dev((u32)val->bpf_prog.fd, BPF_PROG_TYPE_XDP, false);
		if (IS_ERR(prog))
			goto err_put_dev;
		// The program must have been loaded for use in device maps and must fit this map;
		// otherwise its reference is dropped here, and the device's at err_put_dev.
		if (prog->expected_attach_type != BPF_XDP_DEVMAP || !bpf_prog_map_compatible(&dtab->map, prog)) {
			bpf_prog_put(prog);
			goto err_put_dev;
		}
	}
	dev->idx = idx;
	dev->xdp_prog = prog;
	dev->val.ifindex = val->ifindex;
	// A descriptor means something only in the process that passed it, so the id is kept for
	// readers, with 0 for no program.
	dev->val.bpf_prog.id = prog ? prog->aux->id : 0;
	return dev;
err_put_dev:
	netdev_ref_put(dev->dev);
err_out:
	kfree(dev);
	return (struct bpf_dtab_netdev *)ERR_PTR(-EINVAL);
}

static struct bpf_devmap_val dev_map_value(const struct bpf_map *map, const void *value)
{
	struct bpf_devmap_val val = {.ifindex = 0, .bpf_prog = {.fd = -1}};

	// Copies 4 or 8 bytes, the sizes dev_map_alloc accepts. With 4, only the index is overwritten
	// and the descriptor stays -1.
	memcpy(&val, value, map->value_size);
	return val;
}

static long dev_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct bpf_dtab *dtab = to_dtab(map);
	struct bpf_devmap_val val = dev_map_value(map, value);
	u32 i = *(u32 *)key;
	struct bpf_dtab_netdev *dev = nullptr;

	if (map_flags > BPF_EXIST)
		return -EINVAL;
	if (i >= map->max_entries)
		return -E2BIG;
	// Every slot exists: "only if new" never holds.
	if (map_flags == BPF_NOEXIST)
		return -EEXIST;
	// Interface index 0 empties the slot: dev stays null and is swapped in below. A program
	// without a device is refused.
	if (!val.ifindex) {
		if (val.bpf_prog.fd > 0)
			return -EINVAL;
	} else {
		dev = dev_map_alloc_node(current->nsproxy->net_ns, dtab, &val, i);
		if (IS_ERR(dev))
			return PTR_ERR(dev);
	}
	// The exchange hands each old entry to exactly one writer, so none is released twice, and its
	// release ordering lets readers see the new entry fully filled.
	struct bpf_dtab_netdev *old = __atomic_exchange_n(&dtab->netdev_map[i], dev, __ATOMIC_ACQ_REL);
	if (old)
		call_rcu(&old->rcu, __dev_map_entry_free);
	// The count moves only when a slot turns from filled to empty or back; replacing one entry
	// with another leaves it alone.
	if (old && !dev)
		dtab->items--;
	else if (!old && dev)
		dtab->items++;
	return 0;
}

static long dev_map_hash_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct bpf_dtab *dtab = to_dtab(map);
	struct bpf_devmap_val val = dev_map_value(map, value);
	u32 idx = *(u32 *)key;
	unsigned long flags;
	long err = -EEXIST;

	// Index 0 is an error here, unlike in the device array: a key leaves the hash through delete.
	if (map_flags > BPF_EXIST || !val.ifindex)
		return -EINVAL;
	// Lookup, capacity check and linking share one lock hold, so two updates of the same new key
	// cannot both insert it.
	spin_lock_irqsave(&dtab->index_lock, flags);
	struct bpf_dtab_netdev *old = (struct bpf_dtab_netdev *)__dev_map_hash_lookup_elem(map, idx);
	if (old && map_flags == BPF_NOEXIST)
		goto out;
	{
		struct bpf_dtab_netdev *dev = dev_map_alloc_node(current->nsproxy->net_ns, dtab, &val, idx);

		if (IS_ERR(dev)) {
			err = PTR_ERR(dev);
			goto out;
		}
		if (old) {
			hlist_del_rcu(&old->index_hlist);
		} else {
			// Only a new key is checked against the limit, so a full map still accepts
			// replacements. The rejected entry was never linked, but it owns references that its
			// callback must drop.
			if (dtab->items >= map->max_entries) {
				spin_unlock_irqrestore(&dtab->index_lock, flags);
				call_rcu(&dev->rcu, __dev_map_entry_free);
				return -E2BIG;
			}
			dtab->items++;
		}
		hlist_add_head_rcu(&dev->index_hlist, dev_map_index_hash(dtab, idx));
	}
	spin_unlock_irqrestore(&dtab->index_lock, flags);
	// Lookups that found the old entry may still be using it, so its release waits for a grace
	// period.
	if (old)
		call_rcu(&old->rcu, __dev_map_entry_free);
	return 0;
out:
	spin_unlock_irqrestore(&dtab->index_lock, flags);
	return err;
}

static long dev_map_delete_elem(struct bpf_map *map, void *key)
{
	struct bpf_dtab *dtab = to_dtab(map);
	u32 k = *(u32 *)key;

	if (k >= map->max_entries)
		return -EINVAL;
	struct bpf_dtab_netdev *old = __atomic_exchange_n(&dtab->netdev_map[k], (struct bpf_dtab_netdev *)nullptr,
							  __ATOMIC_ACQ_REL);
	// Deleting an empty slot succeeds without changing the count, whereas the hash reports a
	// missing key as -ENOENT.
	if (old) {
		call_rcu(&old->rcu, __dev_map_entry_free);
		dtab->items--;
	}
	return 0;
}

static long dev_map_hash_delete_elem(struct bpf_map *map, void *key)
{
	struct bpf_dtab *dtab = to_dtab(map);
	unsigned long flags;
	long ret = -ENOENT;

	spin_lock_irqsave(&dtab->index_lock, flags);
	struct bpf_dtab_netdev *old = (struct bpf_dtab_netdev *)__dev_map_hash_lookup_elem(map, *(u32 *)key);
	if (old) {
		// The count, the unlinking and the queued release go together under the lock, so an entry
		// cannot be removed twice.
		dtab->items--;
		hlist_del_rcu(&old->index_hlist);
		call_rcu(&old->rcu, __dev_map_entry_free);
		ret = 0;
	}
	spin_unlock_irqrestore(&dtab->index_lock, flags);
	return ret;
}

static long dev_map_redirect(struct bpf_map *map, u64 ifindex, u64 flags)
{
	// The lookup is passed in, which is the only difference between the two redirect operations.
	return __bpf_xdp_redirect_map(map, ifindex, flags, DEV_MAP_REDIRECT_FLAGS, __dev_map_lookup_elem);
}

static long dev_hash_map_redirect(struct bpf_map *map, u64 ifindex, u64 flags)
{
	return __bpf_xdp_redirect_map(map, ifindex, flags, DEV_MAP_REDIRECT_FLAGS, __dev_map_hash_lookup_elem);
}

static u64 dev_map_mem_usage(const struct bpf_map *map)
{
	const struct bpf_dtab *dtab = container_of(map, struct bpf_dtab, map);
	u64 usage = sizeof(struct bpf_dtab);

	if (map->map_type == BPF_MAP_TYPE_DEVMAP_HASH)
		usage += (u64)dtab->n_buckets * sizeof(struct hlist_head);
	else
		usage += (u64)map->max_entries * sizeof(struct bpf_dtab_netdev *);
	// The table is counted at full size however empty it is; entries are counted by the number
	// present.
	return usage + (u64)dtab->items * sizeof(struct bpf_dtab_netdev);
}

static int dev_map_check_btf(const struct bpf_map *, const struct btf *, const struct btf_type *,
			     const struct btf_type *)
{
	return -ENOTSUPP;
}

const struct bpf_map_ops dev_map_ops = {
	.map_alloc = dev_map_alloc,
	.map_free = dev_map_free,
	.map_get_next_key = bpf_slot_map_get_next_key,
	.map_lookup_elem = dev_map_lookup_elem,
	.map_update_elem = dev_map_update_elem,
	.map_delete_elem = dev_map_delete_elem,
	.map_check_btf = dev_map_check_btf,
	.map_redirect = dev_map_redirect,
	.map_meta_equal = bpf_map_meta_equal,
	.map_mem_usage = dev_map_mem_usage,
};

// Allocation, freeing and memory use are shared with the array table, because those functions
// branch on the map type themselves.
const struct bpf_map_ops dev_map_hash_ops = {
	.map_alloc = dev_map_alloc,
	.map_free = dev_map_free,
	.map_get_next_key = dev_map_hash_get_next_key,
	.map_lookup_elem = dev_map_hash_lookup_elem,
	.map_update_elem = dev_map_hash_update_elem,
	.map_delete_elem = dev_map_hash_delete_elem,
	.map_check_btf = dev_map_check_btf,
	.map_redirect = dev_hash_map_redirect,
	.map_meta_equal = bpf_map_meta_equal,
	.map_mem_usage = dev_map_mem_usage,
};

/* ---- Bulk queues ---- */

static u32 xdp_frame_len(const struct xdp_frame *xdpf)
{
	// length leaves the fragments out, so their total is added for frames that have any.
	u32 len = xdpf->length;

	if (xdpf->flags & XDP_FLAGS_HAS_FRAGS)
		len += xdp_frame_shinfo(xdpf)->xdp_frags_size;
	return len;
}

static int xdp_ok_fwd_dev(const struct net_device *dev, u32 len)
{
	if (!(dev->flags & IFFLAG_UP))
		return -ENETDOWN;
	// With an MTU of 1500 and a 14-byte link header the limit is 1500 + 14 + 4 = 1518: a frame of
	// 1518 bytes passes and one of 1519 gets -EMSGSIZE.
	if (len > dev->mtu + dev->link_header_len + DEV_MAP_TAG_LEN)
		return -EMSGSIZE;
	return 0;
}

static int xdp_frame_fwd_check(const struct net_device *dev, const struct xdp_frame *xdpf)
{
	// A device without queues has no XDP transmit operation to hand frames to.
	if (!(dev->xdp_feature_bits & XDP_FEAT_REDIRECT_TARGET) || !dev->xdp_bulk_queues)
		return -EOPNOTSUPP;
	// Frames in several fragments need a second feature bit, because a device may take redirected
	// frames only in one piece.
	if ((xdpf->flags & XDP_FLAGS_HAS_FRAGS) && !(dev->xdp_feature_bits & XDP_FEAT_REDIRECT_TARGET_SG))
		return -EOPNOTSUPP;
	return xdp_ok_fwd_dev(dev, xdp_frame_len(xdpf));
}

/* The frames the entry's program passed, compacted to the front; the rest go back. */
static int dev_map_bpf_prog_run(struct bpf_prog *prog, struct xdp_frame **frames, int n, struct net_device *tx_dev,
				struct net_device *rx_dev)
{
	struct xdp_txq_info txq = {.dev = tx_dev};
	struct xdp_rxq_info rxq = {};
	struct xdp_buff xdp = {};
	int nframes = 0;

	rxq.device = rx_dev;
	xdp.rx_queue = &rxq;
	xdp.tx_queue = &txq;
	// nframes never runs ahead of i, so storing a kept frame overwrites only pointers already
	// dealt with. If the second of four frames is dropped, slots 0 to 2 end up with frames 0, 2
	// and 3, and 3 is returned.
	for (int i = 0; i < n; i++) {
		struct xdp_frame *xdpf = frames[i];

		xdp_convert_frame_to_buff(xdpf, &xdp);
		// Fragments the program frees go back where the frame's came from.
		rxq.memory = xdpf->memory;
		u32 act = bpf_prog_run_xdp(prog, &xdp);
		switch (act) {
		case XDP_VERDICT_PASS:
			// The program may have moved the start or end of the data, so the frame is brought up
			// to date from the buffer; if that fails, it is given back instead of sent.
			if (xdp_update_frame_from_buff(&xdp, xdpf) < 0)
				xdp_return_frame_rx_napi(xdpf);
			else
				frames[nframes++] = xdpf;
			break;
		default:
			// Any other verdict, including a transmit or redirect one, is warned about and then
			// handled as a drop.
			bpf_warn_invalid_xdp_action(nullptr, prog, act);
			fallthrough;
		case XDP_VERDICT_ABORTED:
		case XDP_VERDICT_DROP:
			xdp_return_frame_rx_napi(xdpf);
			break;
		}
	}
	return nframes;
}

// Empties the queue: each frame is either taken by the driver or returned, so count can go back to
// 0 whatever the driver answers.
static void bq_xmit_all(struct xdp_dev_bulk_queue *bq, u32 flags)
{
	struct net_device *dev = bq->dev;
	int cnt = (int)bq->count, to_send = cnt;

	if (!cnt)
		return;
	if (bq->xdp_prog) {
		to_send = dev_map_bpf_prog_run(bq->xdp_prog, bq->q, cnt, dev, bq->dev_rx);
		if (!to_send)
			goto out;
	}
	{
		// The driver reports how many frames it took from the front, and the rest still belong
		// here: if it takes 3 of 5, frames 3 and 4 are returned. A negative result counts as none
		// taken.
		int sent = dev->device_ops->ndo_xdp_xmit(dev, to_send, bq->q, flags);

		if (sent < 0)
			sent = 0;
		for (int i = sent; i < to_send; i++)
			xdp_return_frame_rx_napi(bq->q[i]);
	}
out:
	bq->count = 0;
}

// Passed with the batches sent by dev_map_flush; batches sent early because a queue is full pass
// 0.
#define XDP_XMIT_FLUSH 1u

// Must run before the receive poll leaves its RCU protection, because a queue borrows the entry's
// program without taking a reference.
void dev_map_flush(void)
{
	struct xdp_dev_bulk_queue *bq, *tmp;

	list_for_each_entry_safe(bq, tmp, &dev_flush_list, flush_node) {
		bq_xmit_all(bq, XDP_XMIT_FLUSH);
		// A null dev_rx tells the next bq_enqueue to record its device and program afresh and to
		// put the queue back on the flush list.
		bq->dev_rx = nullptr;
		bq->xdp_prog = nullptr;
		list_del_init(&bq->flush_node);
	}
}

// Takes over the frame and cannot fail. The queue has no lock of its own, so callers must stay on
// this processor within the receive poll.
static void bq_enqueue(struct net_device *dev, struct xdp_frame *xdpf, struct net_device *dev_rx,
		       struct bpf_prog *xdp_prog)
{
	struct xdp_dev_bulk_queue *bq = this_cpu_ptr(dev->xdp_bulk_queues);

	// Room is made before storing: with a queue of 16, the 17th frame first sends the 16 waiting
	// ones and then goes into slot 0.
	if (bq->count == DEV_MAP_BULK_SIZE)
		bq_xmit_all(bq, 0);
	// On the flush list exactly while it names the receiving device.
	if (!bq->dev_rx) {
		bq->dev_rx = dev_rx;
		bq->xdp_prog = xdp_prog;
		list_add(&bq->flush_node, &dev_flush_list);
	}
	bq->q[bq->count++] = xdpf;
}

// The frame changes hands only when this returns 0; on an error it still belongs to the caller.
static int __xdp_enqueue(struct net_device *dev, struct xdp_frame *xdpf, struct net_device *dev_rx,
			 struct bpf_prog *xdp_prog)
{
	int err = xdp_frame_fwd_check(dev, xdpf);

	if (err)
		return err;
	bq_enqueue(dev, xdpf, dev_rx, xdp_prog);
	return 0;
}

int dev_xdp_enqueue(struct net_device *dev, struct xdp_frame *xdpf, struct net_device *dev_rx)
{
	// The target is a plain device, not a map entry, so there is no program to run.
	return __xdp_enqueue(dev, xdpf, dev_rx, nullptr);
}

int dev_map_enqueue(struct bpf_dtab_netdev *dst, struct xdp_frame *xdpf, struct net_device *dev_rx)
{
	return __xdp_enqueue(dst->dev, xdpf, dev_rx, dst->xdp_prog);
}

/* ---- Broadcast ---- */

struct dev_map_exclusion {
	// Room for the upper devices plus the ingress device itself.
	int ifindex[DEV_MAP_MAX_UPPERS + 1];
	int n;
};

// Collects the interface indexes a broadcast must skip; n stays 0 when the ingress device is not
// excluded. The upper devices are read under RCU.
static void dev_map_exclude(struct dev_map_exclusion *ex, struct net_device *dev_rx, bool exclude_ingress)
{
	ex->n = 0;
	if (!exclude_ingress)
		return;
	struct list_head *iter = &dev_rx->upper_adjacent;
	struct net_device *upper;
	while (ex->n < DEV_MAP_MAX_UPPERS && (upper = netdev_upper_get_next_dev_rcu(dev_rx, &iter)))
		ex->ifindex[ex->n++] = upper->ifindex;
	// The loop stops at 8 upper devices, so the ingress device always has a slot, at worst the
	// ninth.
	ex->ifindex[ex->n++] = dev_rx->ifindex;
}

static bool dev_map_excluded(const struct dev_map_exclusion *ex, const struct bpf_dtab_netdev *obj)
{
	for (int i = 0; i < ex->n; i++)
		if (ex->ifindex[i] == obj->dev->ifindex)
			return true;
	return false;
}

/* Calls fn on every eligible entry but the last, which it returns; an error of fn ends the walk. */
template <typename Eligible, typename Fn>
static struct bpf_dtab_netdev *dev_map_walk(struct bpf_dtab *dtab, Eligible eligible, Fn fn, int *err)
{
	// Runs one entry behind the walk: with eligible entries A, B and C, fn gets A when B is found
	// and B when C is found, and C is returned. The caller can thus give the original to the last
	// target and copies to the others.
	struct bpf_dtab_netdev *last = nullptr;
	auto visit = [&](struct bpf_dtab_netdev *obj) {
		// Returning true goes on to the next entry; empty and ineligible slots are passed over
		// without touching last.
		if (!obj || !eligible(obj))
			return true;
		if (last) {
			*err = fn(last);
			if (*err)
				return false;
		}
		last = obj;
		return true;
	};

	*err = 0;
	if (dtab->map.map_type == BPF_MAP_TYPE_DEVMAP) {
		for (u32 i = 0; i < dtab->map.max_entries; i++)
			if (!visit(READ_ONCE(dtab->netdev_map[i])))
				return nullptr;
	} else {
		for (u32 i = 0; i < dtab->n_buckets; i++) {
			struct bpf_dtab_netdev *obj;

			hlist_for_each_entry_rcu(obj, &dtab->dev_index_head[i], index_hlist)
				if (!visit(obj))
					return nullptr;
		}
	}
	// Null with *err at 0 means no entry was eligible; null with an error means fn stopped the
	// walk.
	return last;
}

// Devices that cannot take the frame are skipped rather than failing the broadcast. On an error
// the caller still owns xdpf, though some targets may already have their copies queued.
int dev_map_enqueue_multi(struct xdp_frame *xdpf, struct net_device *dev_rx, struct bpf_map *map, bool exclude_ingress)
{
	struct dev_map_exclusion ex;
	int err;

	dev_map_exclude(&ex, dev_rx, exclude_ingress);
	struct bpf_dtab_netdev *last = dev_map_walk(
		to_dtab(map),
		[&](struct bpf_dtab_netdev *obj) { return !xdp_frame_fwd_check(obj->dev, xdpf) && !dev_map_excluded(&ex, obj); },
		[&](struct bpf_dtab_netdev *obj) {
			// Each queue owns and later releases its frame, so targets cannot share one.
			struct xdp_frame *copy = xdp_frame_clone(xdpf);

			if (!copy)
				return -ENOMEM;
			bq_enqueue(obj->dev, copy, dev_rx, obj->xdp_prog);
			return 0;
		},
		&err);
	if (err)
		return err;
	// The last target takes the frame itself: n targets, n - 1 copies.
	if (last)
		bq_enqueue(last->dev, xdpf, dev_rx, last->xdp_prog);
	else
		xdp_return_frame_rx_napi(xdpf);
	return 0;
}

/* ---- Socket buffers ---- */

int dev_map_generic_redirect(struct bpf_dtab_netdev *dst, struct sk_buff *skb, struct bpf_prog *xdp_prog)
{
	// On an error the buffer stays with the caller; a return of 0 means it was consumed, even if
	// the entry's program dropped it.
	int err = xdp_ok_fwd_dev(dst->dev, skb->len);

	if (err)
		return err;
	if (dst->xdp_prog) {
		struct xdp_txq_info txq = {.dev = dst->dev};
		struct xdp_buff xdp = {};

		// The program runs with the link header pulled off the front; the pass case pushes it back
		// before the buffer is transmitted.
		skb_pull(skb, skb->mac_len);
		xdp.tx_queue = &txq;
		u32 act = bpf_prog_run_generic_xdp(skb, &xdp, dst->xdp_prog);
		switch (act) {
		case XDP_VERDICT_PASS:
			skb_push(skb, skb->mac_len);
			break;
		default:
			bpf_warn_invalid_xdp_action(nullptr, dst->xdp_prog, act);
			fallthrough;
		case XDP_VERDICT_ABORTED:
		case XDP_VERDICT_DROP:
			// The redirect itself succeeded, so a drop by the program reports 0 and the caller
			// must not touch the buffer again.
			kfree_skb(skb);
			return 0;
		}
	}
	skb->dev = dst->dev;
	generic_xdp_tx(skb, xdp_prog);
	return 0;
}

int dev_map_redirect_multi(struct net_device *dev, struct sk_buff *skb, struct bpf_prog *xdp_prog,
			   struct bpf_map *map, bool exclude_ingress)
{
	struct dev_map_exclusion ex;
	int err;

	dev_map_exclude(&ex, dev, exclude_ingress);
	// Eligibility here covers only the excluded devices. Link state and length are checked by
	// dev_map_generic_redirect, whose error ends the walk.
	struct bpf_dtab_netdev *last = dev_map_walk(
		to_dtab(map), [&](struct bpf_dtab_netdev *obj) { return !dev_map_excluded(&ex, obj); },
		[&](struct bpf_dtab_netdev *obj) {
			// The walk is under RCU and must not sleep, hence the atomic allocation.
			struct sk_buff *copy = skb_clone(skb, GFP_ATOMIC);

			if (!copy)
				return -ENOMEM;
			int e = dev_map_generic_redirect(obj, copy, xdp_prog);
			// A failed redirect leaves the copy here to free, while the original stays with the
			// caller of the broadcast.
			if (e)
				kfree_skb(copy);
			return e;
		},
		&err);
	if (err)
		return err;
	if (last)
		return dev_map_generic_redirect(last, skb, xdp_prog);
	// With no target left the buffer is finished with normally, not counted as a drop.
	consume_skb(skb);
	return 0;
}

/* ---- Devices coming and going ---- */

static void dev_map_hash_remove_netdev(struct bpf_dtab *dtab, struct net_device *netdev)
{
	unsigned long flags;

	// The lock keeps updates and deletes off the chains, so each matching entry is unlinked,
	// counted and queued for release once.
	spin_lock_irqsave(&dtab->index_lock, flags);
	for (u32 i = 0; i < dtab->n_buckets; i++) {
		struct bpf_dtab_netdev *dev;
		struct hlist_node *next;

		hlist_for_each_entry_safe(dev, next, &dtab->dev_index_head[i], index_hlist) {
			if (dev->dev != netdev)
				continue;
			dtab->items--;
			hlist_del_rcu(&dev->index_hlist);
			call_rcu(&dev->rcu, __dev_map_entry_free);
		}
	}
	spin_unlock_irqrestore(&dtab->index_lock, flags);
}

// Gives a registering device its bulk queue, and drops the entries of a departing one from each
// map, since those entries hold references to it.
static int dev_map_notification(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *netdev = ((struct dev_notifier_info *)ptr)->dev;

	switch (event) {
	case NETDEV_REGISTER:
		// A device without an XDP transmit operation gets no queue, which xdp_frame_fwd_check
		// later takes as a refusal. A queue that already exists is kept.
		if (!netdev->device_ops || !netdev->device_ops->ndo_xdp_xmit || netdev->xdp_bulk_queues)
			break;
		netdev->xdp_bulk_queues = alloc_percpu(struct xdp_dev_bulk_queue);
		// NOTIFY_BAD makes the registration fail, so no device with the transmit operation goes on
		// without its queue.
		if (!netdev->xdp_bulk_queues)
			return NOTIFY_BAD;
		{
			// There is one processor, so only the queue of processor 0 is prepared.
			struct xdp_dev_bulk_queue *bq = per_cpu_ptr(netdev->xdp_bulk_queues, 0);

			memset(bq, 0, sizeof(*bq));
			INIT_LIST_HEAD(&bq->flush_node);
			bq->dev = netdev;
		}
		break;
	case NETDEV_UNREGISTER:
		rcu_read_lock();
		// By node: the list head is no map, and maps are aligned more strictly than it.
		for (struct list_head *pos = READ_ONCE(dev_map_list.next); pos != &dev_map_list; pos = READ_ONCE(pos->next)) {
			struct bpf_dtab *dtab = container_of(pos, struct bpf_dtab, list);

			if (dtab->map.map_type == BPF_MAP_TYPE_DEVMAP_HASH) {
				dev_map_hash_remove_netdev(dtab, netdev);
				continue;
			}
			for (u32 i = 0; i < dtab->map.max_entries; i++) {
				struct bpf_dtab_netdev *dev = READ_ONCE(dtab->netdev_map[i]);

				if (!dev || dev->dev != netdev)
					continue;
				struct bpf_dtab_netdev *expected = dev;
				// An update may have replaced the entry since it was read. The slot is cleared
				// only if it still holds that entry, so whoever takes the entry out is the one to
				// release and count it.
				if (__atomic_compare_exchange_n(&dtab->netdev_map[i], &expected,
								(struct bpf_dtab_netdev *)nullptr, false, __ATOMIC_ACQ_REL,
								__ATOMIC_ACQUIRE)) {
					call_rcu(&dev->rcu, __dev_map_entry_free);
					dtab->items--;
				}
			}
		}
		rcu_read_unlock();
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block dev_map_notifier = {.notifier_call = dev_map_notification, .next = nullptr,
						  .priority = 0};

int dev_map_init(void)
{
	INIT_LIST_HEAD(&dev_flush_list);
	// Devices registering from here on pass through dev_map_notification, which gives them the
	// queue that redirects need.
	return register_netdevice_notifier(&dev_map_notifier);
}
subsys_initcall(dev_map_init);
