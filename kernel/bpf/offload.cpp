// Programs bound to one device and maps held on one. Everything hangs off a
// registry of network devices keyed by the device pointer; a driver that
// offloads registers an offload device, then its network devices, and the
// programs and maps bound to one of those move to a sibling when it goes.
// Lock order: RTNL, then bpf_devs_lock.
#include <zelvo/bpf_offload.h>
#include <zelvo/bpf.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/rwsem.h>
#include <zelvo/rhashtable.h>
#include <zelvo/capability.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <zelvo/proc_ns.h>
#include <zelvo/path.h>
#include <zelvo/dcache.h>
#include <zelvo/fs.h>
#include <zelvo/kdev_t.h>
#include <zelvo/uaccess.h>
#include <zelvo/slab.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <net/net_namespace.h>
#include <net/xdp.h>
#include <uapi/bpf.h>

/* A registry entry: one network device, its offload device if a driver registered it. */
struct bpf_offload_netdev {
	struct rhash_head l;
	struct net_device *netdev;
	// Null marks an entry made on demand for bound-only programs, which goes away with its last
	// program.
	struct bpf_offload_dev *offdev;
	// Offload records of the programs bound to this device, chained through their offloads member.
	struct list_head progs;
	struct list_head maps;
	// Place in offdev->netdevs, where a leaving entry finds a sibling; stays unlinked when offdev
	// is null.
	struct list_head offdev_netdevs;
};

#define BPF_PROG_TYPE_SCHED_CLS 3

// Guards the registry, the lists in its entries, and the offload and netdev pointers of programs
// and maps. Driver callbacks run with it held, so they must not register or unregister devices
// themselves.
static DECLARE_RWSEM(bpf_devs_lock);
static struct rhashtable offdevs;

static const struct rhashtable_params offdevs_params = {
	.nelem_hint = 4,
	.key_len = sizeof(struct net_device *),
	.key_offset = offsetof(struct bpf_offload_netdev, netdev),
	.head_offset = offsetof(struct bpf_offload_netdev, l),
	.max_size = 0,
	.min_size = 0,
	.automatic_shrinking = true,
	.hashfn = nullptr,
	.obj_hashfn = nullptr,
	.obj_cmpfn = nullptr,
};

// The key is the pointer's value, not the device behind it, hence &netdev below. Callers hold
// bpf_devs_lock, which keeps the entry valid after the lookup.
static struct bpf_offload_netdev *bpf_offload_find_netdev(struct net_device *netdev)
{
	// Before the core level the registry is empty.
	if (!READ_ONCE(offdevs.tbl))
		return nullptr;
	return (struct bpf_offload_netdev *)rhashtable_lookup_fast(&offdevs, &netdev, offdevs_params);
}

/* ---- The registry ---- */

static int __bpf_offload_dev_netdev_register(struct bpf_offload_dev *offdev, struct net_device *netdev)
{
	struct bpf_offload_netdev *ondev = (struct bpf_offload_netdev *)kzalloc(sizeof(*ondev), GFP_KERNEL);

	if (!ondev)
		return -ENOMEM;
	ondev->netdev = netdev;
	ondev->offdev = offdev;
	INIT_LIST_HEAD(&ondev->progs);
	INIT_LIST_HEAD(&ondev->maps);
	INIT_LIST_HEAD(&ondev->offdev_netdevs);
	// Fails if the device already has an entry, including one made on demand for bound-only
	// programs.
	int err = rhashtable_lookup_insert_fast(&offdevs, &ondev->l, offdevs_params);
	if (err) {
		netdev_warn(netdev, "failed to register for BPF offload\n");
		kfree(ondev);
		return err;
	}
	// Joins the sibling list only after the insert succeeded, so the error path has nothing to
	// unlink.
	if (offdev)
		list_add(&ondev->offdev_netdevs, &offdev->netdevs);
	return 0;
}

// Unbinds a program that itself lives on. Needs bpf_devs_lock for writing. Afterwards aux->offload
// is null, which makes the verification and translation steps answer -ENODEV.
static void __bpf_prog_offload_destroy(struct bpf_prog *prog)
{
	struct bpf_prog_offload *offload = prog->aux->offload;

	// Set only when the driver's prepare() succeeded, so destroy() is not called for a program the
	// driver turned down.
	if (offload->dev_state)
		offload->offdev->ops->destroy(prog);
	list_del_init(&offload->offloads);
	kfree(offload);
	prog->aux->offload = nullptr;
}

// The driver is told first, while netdev still names the device to send the command to. Clearing
// netdev at the end makes later element calls return -ENODEV; the map's memory stays until
// map_free.
static void __bpf_map_offload_destroy(struct bpf_offloaded_map *offmap)
{
	struct bpf_map *map = &offmap->map;

	WARN_ON(bpf_map_offload_ndo(offmap, BPF_OFFLOAD_MAP_FREE));
	// Id iteration must not find a map whose device is gone.
	bpf_map_free_id(map);
	list_del_init(&offmap->offloads);
	offmap->netdev = nullptr;
}

// Removes a device's entry and settles its programs and maps: a sibling takes them over, or they
// are torn down. Needs bpf_devs_lock for writing, and RTNL because freeing maps goes through
// bpf_map_offload_ndo(). offdev is null for entries made on demand.
static void __bpf_offload_dev_netdev_unregister(struct bpf_offload_dev *offdev, struct net_device *netdev)
{
	struct bpf_offload_netdev *ondev, *altdev = nullptr;

	ASSERT_RTNL();
	ondev = bpf_offload_find_netdev(netdev);
	if (WARN_ON(!ondev))
		return;
	WARN_ON(rhashtable_remove_fast(&offdevs, &ondev->l, offdevs_params));
	if (offdev) {
		// Has to come before the heir is picked, or the leaving entry could be chosen itself.
		list_del(&ondev->offdev_netdevs);
		// The heir: any other device of the same offload device.
		if (!list_empty(&offdev->netdevs))
			altdev = list_first_entry(&offdev->netdevs, struct bpf_offload_netdev, offdev_netdevs);
	}
	if (altdev) {
		struct bpf_prog_offload *offload;

		// Only netdev changes; offload->offdev stays right because the heir belongs to the same
		// offload device.
		list_for_each_entry(offload, &ondev->progs, offloads)
			offload->netdev = altdev->netdev;
		list_splice_init(&ondev->progs, &altdev->progs);
		// By node: maps are aligned more strictly than the list head.
		for (struct list_head *pos = ondev->maps.next; pos != &ondev->maps; pos = pos->next)
			container_of(pos, struct bpf_offloaded_map, offloads)->netdev = altdev->netdev;
		list_splice_init(&ondev->maps, &altdev->maps);
	} else {
		struct bpf_prog_offload *offload, *ptmp;

		// Each round frees the current record, so the next one is remembered beforehand.
		list_for_each_entry_safe(offload, ptmp, &ondev->progs, offloads)
			__bpf_prog_offload_destroy(offload->prog);
		// Ends because each call takes the first map off the list.
		while (!list_empty(&ondev->maps))
			__bpf_map_offload_destroy(container_of(ondev->maps.next, struct bpf_offloaded_map, offloads));
	}
	WARN_ON(!list_empty(&ondev->progs));
	WARN_ON(!list_empty(&ondev->maps));
	kfree(ondev);
}

// The object belongs to the driver, which unregisters its network devices before calling
// bpf_offload_dev_destroy(). Failure is an ERR_PTR, not null.
struct bpf_offload_dev *bpf_offload_dev_create(const struct bpf_prog_offload_ops *ops, void *priv)
{
	struct bpf_offload_dev *offdev = (struct bpf_offload_dev *)kzalloc(sizeof(*offdev), GFP_KERNEL);

	if (!offdev)
		return (struct bpf_offload_dev *)ERR_PTR(-ENOMEM);
	offdev->ops = ops;
	offdev->priv = priv;
	INIT_LIST_HEAD(&offdev->netdevs);
	return offdev;
}

void bpf_offload_dev_destroy(struct bpf_offload_dev *offdev)
{
	// Entries still listed would keep pointing to the freed object.
	WARN_ON(!list_empty(&offdev->netdevs));
	kfree(offdev);
}

void *bpf_offload_dev_priv(struct bpf_offload_dev *offdev) { return offdev->priv; }

int bpf_offload_dev_netdev_register(struct bpf_offload_dev *offdev, struct net_device *netdev)
{
	down_write(&bpf_devs_lock);
	int err = __bpf_offload_dev_netdev_register(offdev, netdev);
	up_write(&bpf_devs_lock);
	return err;
}

// The caller must already hold RTNL: the helper asserts it, and the lock order forbids taking it
// after bpf_devs_lock.
void bpf_offload_dev_netdev_unregister(struct bpf_offload_dev *offdev, struct net_device *netdev)
{
	down_write(&bpf_devs_lock);
	__bpf_offload_dev_netdev_unregister(offdev, netdev);
	up_write(&bpf_devs_lock);
}

// Unbinds the programs still bound to a departing device when its entry was made on demand.
void bpf_dev_bound_netdev_unregister(struct net_device *dev)
{
	ASSERT_RTNL();
	down_write(&bpf_devs_lock);
	struct bpf_offload_netdev *ondev = bpf_offload_find_netdev(dev);
	// Entries of offload devices are their drivers' to unregister.
	if (ondev && !ondev->offdev)
		__bpf_offload_dev_netdev_unregister(nullptr, dev);
	up_write(&bpf_devs_lock);
}

/* ---- Programs ---- */

static int __bpf_prog_dev_bound_init(struct bpf_prog *prog, struct net_device *netdev)
{
	struct bpf_prog_offload *offload = (struct bpf_prog_offload *)kzalloc(sizeof(*offload), GFP_USER);

	if (!offload)
		return -ENOMEM;
	offload->prog = prog;
	offload->netdev = netdev;
	INIT_LIST_HEAD(&offload->offloads);
	struct bpf_offload_netdev *ondev = bpf_offload_find_netdev(netdev);
	int err;
	// An offloaded program needs a driver that translates programs.
	if (prog->aux->offload_requested && (!ondev || !ondev->offdev)) {
		err = -EINVAL;
		goto err_free;
	}
	if (!ondev) {
		// Bound only: the entry exists for as long as its programs do.
		err = __bpf_offload_dev_netdev_register(nullptr, netdev);
		if (err)
			goto err_free;
		ondev = bpf_offload_find_netdev(netdev);
	}
	// Null when the entry was made on demand, so code that follows offdev must know that the
	// program has an offload device.
	offload->offdev = ondev->offdev;
	prog->aux->offload = offload;
	list_add_tail(&offload->offloads, &ondev->progs);
	return 0;
err_free:
	kfree(offload);
	return err;
}

// Binds a program to the device with index prog_ifindex in the caller's namespace. Classifier
// programs are accepted only without flags and so count as offloaded; XDP programs may ask for
// binding alone.
int bpf_prog_dev_bound_init(struct bpf_prog *prog, union bpf_attr *attr)
{
	u32 type = attr->prog_type, flags = attr->prog_flags;

	if (!(type == BPF_PROG_TYPE_SCHED_CLS && !flags) &&
	    !(type == BPF_PROG_TYPE_XDP && !(flags & ~BPF_F_XDP_DEV_BOUND_ONLY)))
		return -EINVAL;
	struct net_device *netdev = dev_get_by_index(current->nsproxy->net_ns, (int)(u32)attr->prog_ifindex);
	if (!netdev)
		return -EINVAL;
	int err = -EOPNOTSUPP;
	if (netdev->device_ops && netdev->device_ops->ndo_bpf) {
		// Set before the call below, which reads it to decide whether a driver's entry is
		// required.
		prog->aux->offload_requested = !(flags & BPF_F_XDP_DEV_BOUND_ONLY);
		down_write(&bpf_devs_lock);
		err = __bpf_prog_dev_bound_init(prog, netdev);
		up_write(&bpf_devs_lock);
	}
	// The program keeps a bare pointer, not this reference. Unregistering the entry either
	// redirects that pointer to a sibling or frees the record holding it.
	netdev_ref_put(netdev);
	return err;
}

// Binds new_prog to the device of old_prog. An unbound old_prog needs nothing and gives 0; an
// offloaded one is refused.
int bpf_prog_dev_bound_inherit(struct bpf_prog *new_prog, struct bpf_prog *old_prog)
{
	if (!bpf_prog_is_dev_bound(old_prog->aux))
		return 0;
	if (old_prog->aux->offload_requested)
		return -EINVAL;
	new_prog->aux->dev_bound = old_prog->aux->dev_bound;
	new_prog->aux->offload_requested = old_prog->aux->offload_requested;
	down_write(&bpf_devs_lock);
	int err = -EINVAL;
	// The record can be missing although dev_bound is set, once the device has gone; -EINVAL then
	// stands.
	if (old_prog->aux->offload)
		err = __bpf_prog_dev_bound_init(new_prog, old_prog->aux->offload->netdev);
	up_write(&bpf_devs_lock);
	return err;
}

// RTNL is taken up front because dropping the last program may remove the registry entry, and that
// step asserts it.
void bpf_prog_dev_bound_destroy(struct bpf_prog *prog)
{
	rtnl_lock();
	down_write(&bpf_devs_lock);
	if (prog->aux->offload) {
		// Saved here because the next call frees the record that holds it.
		struct net_device *netdev = prog->aux->offload->netdev;

		__bpf_prog_offload_destroy(prog);
		struct bpf_offload_netdev *ondev = bpf_offload_find_netdev(netdev);
		// An entry made on demand goes with its last program, while a driver's entry stays.
		if (ondev && !ondev->offdev && list_empty(&ondev->progs))
			__bpf_offload_dev_netdev_unregister(nullptr, netdev);
	}
	up_write(&bpf_devs_lock);
	rtnl_unlock();
}

// With devices A and B registered under one offload device, a program bound to A matches B as
// well. Call with bpf_devs_lock held.
static bool __bpf_offload_dev_match(struct bpf_prog *prog, struct net_device *netdev)
{
	if (!bpf_prog_is_dev_bound(prog->aux) || !prog->aux->offload)
		return false;
	struct bpf_prog_offload *offload = prog->aux->offload;
	if (offload->netdev == netdev)
		return true;
	struct bpf_offload_netdev *ondev1 = bpf_offload_find_netdev(offload->netdev);
	struct bpf_offload_netdev *ondev2 = bpf_offload_find_netdev(netdev);
	// Entries made only for bound programs name no offload device: no sibling shares it.
	return ondev1 && ondev2 && ondev1->offdev && ondev1->offdev == ondev2->offdev;
}

bool bpf_offload_dev_match(struct bpf_prog *prog, struct net_device *netdev)
{
	down_read(&bpf_devs_lock);
	bool ret = __bpf_offload_dev_match(prog, netdev);
	up_read(&bpf_devs_lock);
	return ret;
}

// Stricter than bpf_offload_dev_match(): both programs must be bound to the very same device, and
// a sibling does not count. Programs that have lost their device match nothing.
bool bpf_prog_dev_bound_match(const struct bpf_prog *lhs, const struct bpf_prog *rhs)
{
	if (lhs->aux->offload_requested != rhs->aux->offload_requested)
		return false;
	down_read(&bpf_devs_lock);
	bool ret = lhs->aux->offload && rhs->aux->offload && lhs->aux->offload->netdev &&
		   lhs->aux->offload->netdev == rhs->aux->offload->netdev;
	up_read(&bpf_devs_lock);
	return ret;
}

// A map that is not offloaded passes only if it is a perf event array. An offloaded one must be on
// the program's device or a sibling of it, and fails once its own device is gone.
bool bpf_offload_prog_map_match(struct bpf_prog *prog, struct bpf_map *map)
{
	if (!bpf_map_is_offloaded(map))
		return map->map_type == BPF_MAP_TYPE_PERF_EVENT_ARRAY;
	struct bpf_offloaded_map *offmap = container_of(map, struct bpf_offloaded_map, map);
	down_read(&bpf_devs_lock);
	bool ret = offmap->netdev && __bpf_offload_dev_match(prog, offmap->netdev);
	up_read(&bpf_devs_lock);
	return ret;
}

/* ---- Verification and translation ---- */

int bpf_prog_offload_verifier_prep(struct bpf_prog *prog)
{
	// Stays the result if the device has gone in the meantime; the later steps follow the same
	// convention.
	int ret = -ENODEV;

	down_read(&bpf_devs_lock);
	struct bpf_prog_offload *offload = prog->aux->offload;
	if (offload) {
		// offdev is followed without a test, here and in the later steps, so these are for
		// programs that have an offload device.
		ret = offload->offdev->ops->prepare(prog);
		// Records that the driver accepted the program, which later obliges
		// __bpf_prog_offload_destroy() to call destroy().
		offload->dev_state = !ret;
	}
	up_read(&bpf_devs_lock);
	return ret;
}

int bpf_prog_offload_verify_insn(struct bpf_verifier_env *env, int insn_idx, int prev_insn_idx)
{
	int ret = -ENODEV;

	down_read(&bpf_devs_lock);
	struct bpf_prog_offload *offload = env->prog->aux->offload;
	if (offload)
		ret = offload->offdev->ops->insn_hook(env, insn_idx, prev_insn_idx);
	up_read(&bpf_devs_lock);
	return ret;
}

int bpf_prog_offload_finalize(struct bpf_verifier_env *env)
{
	int ret = -ENODEV;

	down_read(&bpf_devs_lock);
	struct bpf_prog_offload *offload = env->prog->aux->offload;
	// finalize is optional, and a driver without it counts as success.
	if (offload)
		ret = offload->offdev->ops->finalize ? offload->offdev->ops->finalize(env) : 0;
	up_read(&bpf_devs_lock);
	return ret;
}

/* A failed or missing rewrite leaves the device's view stale for good. */
template <typename Call>
static void bpf_prog_offload_rewrite(struct bpf_verifier_env *env, bool have_op, Call call)
{
	down_read(&bpf_devs_lock);
	struct bpf_prog_offload *offload = env->prog->aux->offload;
	if (offload) {
		// Also stands when the operation is missing or skipped, so opt_failed, once set, stays
		// set.
		int ret = -EOPNOTSUPP;

		// After one failure the driver's copy differs from the verifier's, and later offsets would
		// hit the wrong instructions there.
		if (!offload->opt_failed && have_op)
			ret = call(offload->offdev->ops);
		offload->opt_failed |= !!ret;
	}
	up_read(&bpf_devs_lock);
}

void bpf_prog_offload_replace_insn(struct bpf_verifier_env *env, u32 off, struct bpf_insn *insn)
{
	struct bpf_prog_offload *offload = env->prog->aux->offload;
	bool have = offload && offload->offdev->ops->replace_insn;

	bpf_prog_offload_rewrite(env, have, [&](const struct bpf_prog_offload_ops *ops) {
		return ops->replace_insn(env, off, insn);
	});
}

void bpf_prog_offload_remove_insns(struct bpf_verifier_env *env, u32 off, u32 cnt)
{
	struct bpf_prog_offload *offload = env->prog->aux->offload;
	bool have = offload && offload->offdev->ops->remove_insns;

	bpf_prog_offload_rewrite(env, have, [&](const struct bpf_prog_offload_ops *ops) {
		return ops->remove_insns(env, off, cnt);
	});
}

unsigned int bpf_prog_warn_on_exec(const void *ctx, const struct bpf_insn *insn)
{
	(void)ctx, (void)insn;
	WARN(1, "attempt to execute device eBPF program on the host!");
	return 0;
}

int bpf_prog_offload_compile(struct bpf_prog *prog)
{
	// Set before translation, so the host entry point is the warning stub even if the driver
	// fails.
	prog->entry = bpf_prog_warn_on_exec;
	int ret = -ENODEV;

	down_read(&bpf_devs_lock);
	if (prog->aux->offload)
		ret = prog->aux->offload->offdev->ops->translate(prog);
	up_read(&bpf_devs_lock);
	return ret;
}

/* ---- Information ---- */

struct ns_get_path_prog_args {
	struct bpf_prog *prog;
	struct bpf_prog_info *info;
};
// The callback gets a single pointer, so object and info travel together; the caller reads the
// ifindex it left in info.
struct ns_get_path_map_args {
	struct bpf_offloaded_map *offmap;
	struct bpf_map_info *info;
};

// Takes a reference on the namespace it returns; gives null without a device.
static struct namespace_common *bpf_netdev_ns(struct net_device *netdev)
{
	return netdev ? &get_net(dev_net(netdev))->ns : nullptr;
}

// RTNL keeps the device from changing namespace while it is read, and bpf_devs_lock keeps the
// program's binding.
static struct namespace_common *bpf_prog_offload_info_fill_ns(void *private_data)
{
	struct ns_get_path_prog_args *args = (struct ns_get_path_prog_args *)private_data;
	struct namespace_common *ns = nullptr;

	rtnl_lock();
	down_read(&bpf_devs_lock);
	struct bpf_prog_offload *offload = args->prog->aux->offload;
	// Real interface indexes start at 1, so 0 tells bpf_prog_offload_info_fill() that the device
	// is gone.
	args->info->ifindex = offload ? (u32)offload->netdev->ifindex : 0u;
	if (offload)
		ns = bpf_netdev_ns(offload->netdev);
	up_read(&bpf_devs_lock);
	rtnl_unlock();
	return ns;
}

/* The name space file's device number, as user space encodes one: minor 0-7, major 8-19, minor's rest from 20. */
static u64 bpf_user_dev(dev_t dev)
{
	u32 major = MAJOR(dev), minor = (u32)dev & MINORMASK;

	// Major 8 with minor 0x101 gives 0x01 | 0x800 | 0x100000 = 0x100801.
	return (u64)((minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12));
}

// Gives up the caller's reference on the path, which must not be used afterwards.
static void bpf_fill_ns(const struct path *ns_path, bpf_be64 *dev, bpf_be64 *ino)
{
	struct inode *inode = d_inode(ns_path->dentry);

	*dev = bpf_user_dev(inode->i_super->s_dev);
	*ino = (u64)inode->i_number;
	path_put(ns_path);
}

// Resolves the namespace before taking bpf_devs_lock, since the callback takes RTNL and that lock
// itself.
int bpf_prog_offload_info_fill(struct bpf_prog_info *info, struct bpf_prog *prog)
{
	struct ns_get_path_prog_args args = {prog, info};
	struct path ns_path;

	int res = ns_get_path_cb(&ns_path, bpf_prog_offload_info_fill_ns, &args);
	if (res) {
		// The callback found no device, so -ENODEV replaces whatever error the path lookup made of
		// it.
		if (!info->ifindex)
			return -ENODEV;
		return res;
	}
	down_read(&bpf_devs_lock);
	// Read again, because the lock was not held since the callback and the device may have gone.
	struct bpf_prog_offload *offload = prog->aux->offload;
	if (!offload) {
		up_read(&bpf_devs_lock);
		path_put(&ns_path);
		return -ENODEV;
	}
	// The field carries the buffer size in and the full length out. A buffer of 100 for an image
	// of 250 gets 100 bytes and the answer 250.
	u32 ulen = info->jited_prog_len;
	info->jited_prog_len = offload->jited_len;
	if (ulen && offload->jited_len) {
		u32 n = ulen < offload->jited_len ? ulen : offload->jited_len;

		if (copy_to_user(u64_to_uptr((u64)info->jited_prog_insns), offload->jited_image, n)) {
			up_read(&bpf_devs_lock);
			path_put(&ns_path);
			return -EFAULT;
		}
	}
	up_read(&bpf_devs_lock);
	bpf_fill_ns(&ns_path, &info->netns_dev, &info->netns_ino);
	return 0;
}

static struct namespace_common *bpf_map_offload_info_fill_ns(void *private_data)
{
	struct ns_get_path_map_args *args = (struct ns_get_path_map_args *)private_data;
	struct namespace_common *ns = nullptr;

	rtnl_lock();
	down_read(&bpf_devs_lock);
	struct net_device *netdev = args->offmap->netdev;
	args->info->ifindex = netdev ? (u32)netdev->ifindex : 0u;
	ns = bpf_netdev_ns(netdev);
	up_read(&bpf_devs_lock);
	rtnl_unlock();
	return ns;
}

int bpf_map_offload_info_fill(struct bpf_map_info *info, struct bpf_map *map)
{
	struct ns_get_path_map_args args = {container_of(map, struct bpf_offloaded_map, map), info};
	struct path ns_path;

	// Nothing after this touches the device, so unlike for programs no second check follows.
	int res = ns_get_path_cb(&ns_path, bpf_map_offload_info_fill_ns, &args);
	if (res) {
		if (!info->ifindex)
			return -ENODEV;
		return res;
	}
	bpf_fill_ns(&ns_path, &info->netns_dev, &info->netns_ino);
	return 0;
}

/* ---- Maps ---- */

int bpf_map_offload_ndo(struct bpf_offloaded_map *offmap, int cmd)
{
	struct xdp_command data = {};

	ASSERT_RTNL();
	data.command = cmd;
	data.offmap = offmap;
	// netdev must be set and have ndo_bpf; the alloc path checks both before its first command.
	return offmap->netdev->device_ops->ndo_bpf(offmap->netdev, &data);
}

// Creates an array or hash map held on a device. The map joins the entry's list only after the
// driver accepted it, so the error path frees host memory and sends no free command.
static struct bpf_map *bpf_map_offload_map_alloc(union bpf_attr *attr)
{
	if (!capable(CAP_SYS_ADMIN))
		return (struct bpf_map *)ERR_PTR(-EPERM);
	if (attr->map_type != BPF_MAP_TYPE_ARRAY && attr->map_type != BPF_MAP_TYPE_HASH)
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	struct bpf_offloaded_map *offmap =
		(struct bpf_offloaded_map *)bpf_map_area_alloc(sizeof(*offmap), NUMA_NO_NODE);
	if (!offmap)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	bpf_map_init_from_attr(&offmap->map, attr);
	INIT_LIST_HEAD(&offmap->offloads);

	int err;
	rtnl_lock();
	down_write(&bpf_devs_lock);
	// Takes no reference: RTNL holds the device in place during the call, and later the entry's
	// unregistering redirects or clears the pointer.
	offmap->netdev = __dev_get_by_index(current->nsproxy->net_ns, (int)(u32)attr->map_ifindex);
	err = -EINVAL;
	if (!offmap->netdev)
		goto err_unlock;
	err = -EOPNOTSUPP;
	if (!offmap->netdev->device_ops || !offmap->netdev->device_ops->ndo_bpf)
		goto err_unlock;
	{
		struct bpf_offload_netdev *ondev = bpf_offload_find_netdev(offmap->netdev);

		err = -EINVAL;
		// Unlike a bound-only program, a map does not create an entry; the device must already
		// have one.
		if (!ondev)
			goto err_unlock;
		err = bpf_map_offload_ndo(offmap, BPF_OFFLOAD_MAP_ALLOC);
		if (err)
			goto err_unlock;
		list_add_tail(&offmap->offloads, &ondev->maps);
	}
	up_write(&bpf_devs_lock);
	rtnl_unlock();
	return &offmap->map;
err_unlock:
	up_write(&bpf_devs_lock);
	rtnl_unlock();
	bpf_map_area_free(offmap);
	return (struct bpf_map *)ERR_PTR(err);
}

// If the device went first, netdev is null and the driver has already had its free command, so
// only the memory is left to release.
static void bpf_map_offload_map_free(struct bpf_map *map)
{
	struct bpf_offloaded_map *offmap = container_of(map, struct bpf_offloaded_map, map);

	rtnl_lock();
	down_write(&bpf_devs_lock);
	if (offmap->netdev)
		__bpf_map_offload_destroy(offmap);
	up_write(&bpf_devs_lock);
	rtnl_unlock();
	bpf_map_area_free(offmap);
}

// Counts the host object alone, not what the driver allocates for the elements.
static u64 bpf_map_offload_map_mem_usage(const struct bpf_map *) { return sizeof(struct bpf_offloaded_map); }

// The read lock is held across the driver's call, so the device cannot be unregistered in the
// middle of it. Update, delete and next-key work the same way.
int bpf_map_offload_lookup_elem(struct bpf_map *map, void *key, void *value)
{
	struct bpf_offloaded_map *offmap = container_of(map, struct bpf_offloaded_map, map);
	int ret = -ENODEV;

	down_read(&bpf_devs_lock);
	if (offmap->netdev)
		ret = offmap->dev_ops->map_lookup_elem(offmap, key, value);
	up_read(&bpf_devs_lock);
	return ret;
}

int bpf_map_offload_update_elem(struct bpf_map *map, void *key, void *value, u64 flags)
{
	struct bpf_offloaded_map *offmap = container_of(map, struct bpf_offloaded_map, map);
	int ret = -ENODEV;

	// The device's own update knows no spin-locked values.
	if (flags & BPF_F_LOCK)
		return -EINVAL;
	down_read(&bpf_devs_lock);
	if (offmap->netdev)
		ret = offmap->dev_ops->map_update_elem(offmap, key, value, flags);
	up_read(&bpf_devs_lock);
	return ret;
}

int bpf_map_offload_delete_elem(struct bpf_map *map, void *key)
{
	struct bpf_offloaded_map *offmap = container_of(map, struct bpf_offloaded_map, map);
	int ret = -ENODEV;

	down_read(&bpf_devs_lock);
	if (offmap->netdev)
		ret = offmap->dev_ops->map_delete_elem(offmap, key);
	up_read(&bpf_devs_lock);
	return ret;
}

int bpf_map_offload_get_next_key(struct bpf_map *map, void *key, void *next_key)
{
	struct bpf_offloaded_map *offmap = container_of(map, struct bpf_offloaded_map, map);
	int ret = -ENODEV;

	down_read(&bpf_devs_lock);
	if (offmap->netdev)
		ret = offmap->dev_ops->map_get_next_key(offmap, key, next_key);
	up_read(&bpf_devs_lock);
	return ret;
}

// Refuses type information for keys and values, whatever it describes.
static int bpf_map_offload_check_btf(const struct bpf_map *, const struct btf *, const struct btf_type *,
				     const struct btf_type *)
{
	return -ENOTSUPP;
}

// The ops slot returns long and the public function int, so this adapts one to the other.
static long bpf_map_offload_delete_slot(struct bpf_map *map, void *key) { return bpf_map_offload_delete_elem(map, key); }

const struct bpf_map_ops bpf_map_offload_ops = {
	.map_alloc = bpf_map_offload_map_alloc,
	.map_free = bpf_map_offload_map_free,
	.map_get_next_key = bpf_map_offload_get_next_key,
	.map_delete_elem = bpf_map_offload_delete_slot,
	.map_check_btf = bpf_map_offload_check_btf,
	.map_meta_equal = bpf_map_meta_equal,
	.map_mem_usage = bpf_map_offload_map_mem_usage,
};

/* ---- Start-up ---- */

int bpf_offload_init(void) { return rhashtable_init(&offdevs, &offdevs_params); }
// Core initcalls run ahead of the later levels, so the table exists before drivers started there
// register devices; registration itself does not test for it.
core_initcall(bpf_offload_init);
