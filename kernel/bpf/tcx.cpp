// Programs and links on a device's ingress and egress hooks. Every change
// runs under RTNL: publish the new entry, wait for readers, count the
// enable keys, then commit the bundle.
#include <net/tcx.h>
#include <zelvo/bpf.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/netdevice.h>
#include <zelvo/nsproxy.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <net/net_namespace.h>
#include <uapi/bpf.h>

// Puts programs and links on one direction of a device, each direction being a record reached
// through a pointer in the device. A change fetches the current entry under RTNL, asks the
// bpf_mprog calls which entry should be live next, and passes both entries to a finish helper that
// publishes and commits. The attach paths may create the record and free it again if the attach
// fails, while removal drops it once it is idle. A link remembers its device, and clearing that
// pointer is how detach and uninstall tell later link operations that nothing is left to undo.
struct tcx_link {
	struct bpf_link link;
	/* Null once detached. */
	struct net_device *dev;
	u32 location;
};

static inline struct tcx_link *tcx_link(const struct bpf_link *link)
{
	return container_of(link, struct tcx_link, link);
}

static struct bpf_mprog_entry *tcx_entry_fetch(struct net_device *dev, bool ingress)
{
	ASSERT_RTNL();
	// The constant 1 turns off the macro's own lock check, so the RTNL assertion above is what
	// guards this read. Null means the hook has no record.
	return rcu_dereference_protected(ingress ? dev->tc_ingress_entry : dev->tc_egress_entry, 1);
}

static void tcx_entry_update(struct net_device *dev, struct bpf_mprog_entry *entry, bool ingress)
{
	ASSERT_RTNL();
	if (ingress)
		rcu_assign_pointer(dev->tc_ingress_entry, entry);
	else
		rcu_assign_pointer(dev->tc_egress_entry, entry);
}

static struct bpf_mprog_entry *tcx_entry_create(void)
{
	// Zeroed memory makes the new record start with no programs and miniq_active clear.
	struct tcx_entry *tcx = (struct tcx_entry *)kzalloc(sizeof(*tcx), GFP_KERNEL);
	if (!tcx)
		return nullptr;
	bpf_mprog_bundle_init(&tcx->bundle);
	// Callers work with entries, not records. A new record starts on entry a, and tcx_entry()
	// leads from an entry back to its record.
	return &tcx->bundle.a;
}

// Frees the whole record, both entries included, after a grace period, so either entry may be
// passed.
static void tcx_entry_free(struct bpf_mprog_entry *entry) { kfree_rcu(tcx_entry(entry), rcu); }

// A record made here is not yet visible to readers. The caller must publish it or, if created is
// set, free it.
static struct bpf_mprog_entry *tcx_entry_fetch_or_create(struct net_device *dev, bool ingress, bool *created)
{
	struct bpf_mprog_entry *entry = tcx_entry_fetch(dev, ingress);

	*created = false;
	if (!entry) {
		entry = tcx_entry_create();
		if (!entry)
			return nullptr;
		*created = true;
	}
	return entry;
}

// Programs or the classifier keep the record published.
static bool tcx_entry_is_active(struct bpf_mprog_entry *entry)
{
	ASSERT_RTNL();
	return bpf_mprog_total(entry) || tcx_entry(entry)->miniq_active;
}

// Counts one per attached program and direction: three programs on ingress hold three counts.
// tcx_skeys_dec() must undo each one, on detach as well as on uninstall.
static void tcx_skeys_inc(bool ingress)
{
	tcx_inc();
	if (ingress)
		net_inc_ingress_queue();
	else
		net_inc_egress_queue();
}

static void tcx_skeys_dec(bool ingress)
{
	tcx_dec();
	if (ingress)
		net_dec_ingress_queue();
	else
		net_dec_egress_queue();
}

// Interface indexes are looked up in the calling task's network namespace, so the same number can
// mean another device for another caller.
static struct net_namespace *tcx_current_net(void) { return current->nsproxy->net_ns; }

// Publishes what an attach produced; a replace changed the active entry in place.
static void tcx_attach_finish(struct net_device *dev, struct bpf_mprog_entry *entry,
			      struct bpf_mprog_entry *entry_new, bool ingress)
{
	if (entry != entry_new) {
		tcx_entry_update(dev, entry_new, ingress);
		// The old entry becomes the work area of a later change, so readers still walking it have
		// to finish first.
		synchronize_rcu();
		tcx_skeys_inc(ingress);
	}
	// Both entries share one parent bundle, so the old entry still identifies what to commit.
	bpf_mprog_commit(entry);
}

// Publishes what a removal produced: the record goes when nothing uses it.
static void tcx_detach_finish(struct net_device *dev, struct bpf_mprog_entry *entry,
			      struct bpf_mprog_entry *entry_new, bool ingress)
{
	if (!tcx_entry_is_active(entry_new))
		entry_new = nullptr;
	tcx_entry_update(dev, entry_new, ingress);
	synchronize_rcu();
	tcx_skeys_dec(ingress);
	bpf_mprog_commit(entry);
	// This comes after the commit because the bundle being committed lies inside the record.
	if (!entry_new)
		tcx_entry_free(entry);
}

int tcx_prog_attach(const union bpf_attr *attr, struct bpf_prog *prog)
{
	bool created, ingress = attr->attach_type == BPF_TCX_INGRESS;
	struct bpf_mprog_entry *entry, *entry_new;
	struct bpf_prog *replace_prog = nullptr;
	struct net_device *dev;
	int ret;

	rtnl_lock();
	// The target_fd field carries an interface index here, not a file descriptor.
	dev = __dev_get_by_index(tcx_current_net(), (int)(u32)attr->target_fd);
	if (!dev) {
		ret = -ENODEV;
		goto out;
	}
	if (attr->attach_flags & BPF_F_REPLACE) {
		// This reference lasts for the call and identifies the program to replace. It is dropped
		// at out on success and failure alike.
		replace_prog = bpf_prog_get_type_dev(attr->replace_bpf_fd, (int)prog->type, false);
		if (IS_ERR(replace_prog)) {
			ret = (int)PTR_ERR(replace_prog);
			// An error pointer must not reach the put at out.
			replace_prog = nullptr;
			goto out;
		}
	}
	entry = tcx_entry_fetch_or_create(dev, ingress, &created);
	if (!entry) {
		ret = -ENOMEM;
		goto out;
	}
	ret = bpf_mprog_attach(entry, &entry_new, prog, nullptr, replace_prog, attr->attach_flags,
			       attr->relative_fd, attr->expected_revision);
	// A failed attach frees the record if this call created it, since no reader has seen it. A
	// record that was already published stays.
	if (!ret)
		tcx_attach_finish(dev, entry, entry_new, ingress);
	else if (created)
		tcx_entry_free(entry);
out:
	if (replace_prog)
		bpf_prog_put(replace_prog);
	rtnl_unlock();
	return ret;
}

int tcx_prog_detach(const union bpf_attr *attr, struct bpf_prog *prog)
{
	bool ingress = attr->attach_type == BPF_TCX_INGRESS;
	struct bpf_mprog_entry *entry, *entry_new;
	struct net_device *dev;
	int ret;

	rtnl_lock();
	dev = __dev_get_by_index(tcx_current_net(), (int)(u32)attr->target_fd);
	if (!dev) {
		ret = -ENODEV;
		goto out;
	}
	entry = tcx_entry_fetch(dev, ingress);
	// No record means nothing was attached, so there is nothing to detach.
	if (!entry) {
		ret = -ENOENT;
		goto out;
	}
	ret = bpf_mprog_detach(entry, &entry_new, prog, nullptr, attr->attach_flags, attr->relative_fd,
			       attr->expected_revision);
	if (!ret)
		tcx_detach_finish(dev, entry, entry_new, ingress);
out:
	rtnl_unlock();
	return ret;
}

int tcx_prog_query(const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	bool ingress = attr->query.attach_type == BPF_TCX_INGRESS;
	struct net_device *dev;
	int ret;

	rtnl_lock();
	dev = __dev_get_by_index(tcx_current_net(), (int)(u32)attr->query.target_fd);
	// A missing record is not an error at this level: the null entry goes to bpf_mprog_query() as
	// it is.
	if (!dev)
		ret = -ENODEV;
	else
		ret = bpf_mprog_query(attr, uattr, tcx_entry_fetch(dev, ingress));
	rtnl_unlock();
	return ret;
}

static void tcx_link_release(struct bpf_link *link)
{
	struct tcx_link *tcx = tcx_link(link);
	bool ingress = tcx->location == BPF_TCX_INGRESS;
	struct bpf_mprog_entry *entry, *entry_new;
	int ret = 0;

	rtnl_lock();
	// Already detached, or the hook was uninstalled. Leaving with ret at zero keeps the warning
	// below quiet, so releasing after a detach does no harm.
	if (!tcx->dev)
		goto out;
	entry = tcx_entry_fetch(tcx->dev, ingress);
	if (!entry) {
		ret = -ENOENT;
		goto out;
	}
	// Zero flags, relative object and revision ask for the plain removal of this link, with no
	// demand on position or revision.
	ret = bpf_mprog_detach(entry, &entry_new, link->prog, link, 0, 0, 0);
	if (!ret) {
		tcx_detach_finish(tcx->dev, entry, entry_new, ingress);
		tcx->dev = nullptr;
	}
out:
	// The release operation returns nothing, so a failure can be reported by a warning alone.
	WARN_ON_ONCE(ret);
	rtnl_unlock();
}

static int tcx_link_detach(struct bpf_link *link)
{
	// An explicit detach is the same work as a release. The link's memory stays until
	// tcx_link_dealloc().
	tcx_link_release(link);
	return 0;
}

static void tcx_link_dealloc(struct bpf_link *link) { kfree(tcx_link(link)); }

static int tcx_link_update(struct bpf_link *link, struct bpf_prog *nprog, struct bpf_prog *oprog)
{
	struct tcx_link *tcx = tcx_link(link);
	bool ingress = tcx->location == BPF_TCX_INGRESS;
	struct bpf_mprog_entry *entry, *entry_new;
	int ret = 0;

	rtnl_lock();
	if (!tcx->dev) {
		ret = -ENOLINK;
		goto out;
	}
	// A caller that names the program it expects to replace gets -EPERM when the link holds
	// another one.
	if (oprog && link->prog != oprog) {
		ret = -EPERM;
		goto out;
	}
	oprog = link->prog;
	if (oprog == nprog) {
		// The link already holds a reference of its own.
		bpf_prog_put(nprog);
		goto out;
	}
	entry = tcx_entry_fetch(tcx->dev, ingress);
	if (!entry) {
		ret = -ENOENT;
		goto out;
	}
	// BPF_F_ID makes the relative argument a program id, here that of the old program, so the new
	// one takes over its exact place.
	ret = bpf_mprog_attach(entry, &entry_new, nprog, link, oprog, BPF_F_REPLACE | BPF_F_ID, oprog->aux->id, 0);
	if (!ret) {
		// An in-place replace must hand back the same entry, which is why no publishing, waiting
		// or key counting follows.
		WARN_ON_ONCE(entry != entry_new);
		// The link takes over the caller's reference to nprog, and the old program is put after
		// the link has stopped pointing at it.
		oprog = xchg(&link->prog, nprog);
		bpf_prog_put(oprog);
		bpf_mprog_commit(entry);
	}
out:
	rtnl_unlock();
	return ret;
}

static u32 tcx_link_ifindex(const struct tcx_link *tcx)
{
	u32 ifindex;

	rtnl_lock();
	// RTNL keeps dev from being cleared between the test and the read. Zero stands for a detached
	// link.
	ifindex = tcx->dev ? (u32)tcx->dev->ifindex : 0;
	rtnl_unlock();
	return ifindex;
}

static void tcx_link_fdinfo(const struct bpf_link *link, struct seq_file *seq)
{
	const struct tcx_link *tcx = tcx_link(link);

	seq_printf(seq, "ifindex:\t%u\n", tcx_link_ifindex(tcx));
	seq_printf(seq, "attach_type:\t%u (%s)\n", tcx->location,
		   tcx->location == BPF_TCX_INGRESS ? "ingress" : "egress");
}

static int tcx_link_fill_info(const struct bpf_link *link, struct bpf_link_info *info)
{
	const struct tcx_link *tcx = tcx_link(link);

	info->tcx.ifindex = tcx_link_ifindex(tcx);
	info->tcx.attach_type = tcx->location;
	return 0;
}

static const struct bpf_link_ops tcx_link_lops = {
	.release = tcx_link_release,
	.dealloc = tcx_link_dealloc,
	.dealloc_deferred = nullptr,
	.detach = tcx_link_detach,
	.update_prog = tcx_link_update,
	.show_fdinfo = tcx_link_fdinfo,
	.fill_link_info = tcx_link_fill_info,
	.update_map = nullptr,
};

// Primes the link before attaching and settles it last, so a failed attach can still be undone
// before the user gets a descriptor.
int tcx_link_attach(const union bpf_attr *attr, struct bpf_prog *prog)
{
	u32 location = attr->link_create.attach_type;
	bool created, ingress = location == BPF_TCX_INGRESS;
	struct bpf_mprog_entry *entry, *entry_new;
	struct bpf_link_primer primer;
	struct net_device *dev;
	struct tcx_link *link;
	int ret;

	rtnl_lock();
	dev = __dev_get_by_index(tcx_current_net(), (int)(u32)attr->link_create.target_ifindex);
	if (!dev) {
		ret = -ENODEV;
		goto out;
	}
	link = (struct tcx_link *)kzalloc(sizeof(*link), GFP_USER);
	if (!link) {
		ret = -ENOMEM;
		goto out;
	}
	bpf_link_init(&link->link, BPF_LINK_TYPE_TCX, &tcx_link_lops, prog);
	link->dev = dev;
	link->location = location;
	ret = bpf_link_prime(&link->link, &primer);
	if (ret) {
		// Until priming succeeds the link is plain memory and kfree() is enough. After that
		// bpf_link_cleanup() has to dispose of it.
		kfree(link);
		goto out;
	}
	entry = tcx_entry_fetch_or_create(dev, ingress, &created);
	if (!entry) {
		ret = -ENOMEM;
	} else {
		ret = bpf_mprog_attach(entry, &entry_new, prog, &link->link, nullptr, attr->link_create.flags,
				       attr->link_create.tcx.relative_fd, attr->link_create.tcx.expected_revision);
		if (!ret)
			tcx_attach_finish(dev, entry, entry_new, ingress);
		else if (created)
			tcx_entry_free(entry);
	}
	if (ret) {
		// Cleared before the cleanup so that a release of this link finds nothing attached.
		link->dev = nullptr;
		bpf_link_cleanup(&primer);
		goto out;
	}
	rtnl_unlock();
	return bpf_link_settle(&primer);
out:
	rtnl_unlock();
	return ret;
}

// Empties a hook in one go. The caller must hold RTNL, which tcx_entry_fetch() asserts. Links
// survive with a null device, while programs attached directly lose the reference the hook held.
void tcx_uninstall(struct net_device *dev, bool ingress)
{
	struct bpf_mprog_entry *entry = tcx_entry_fetch(dev, ingress);
	struct bpf_mprog_entry *peer = nullptr;
	struct bpf_mprog_bundle *bundle;
	bool active;

	if (!entry)
		return;
	bundle = entry->parent;
	active = tcx_entry(entry)->miniq_active;
	if (active) {
		// The classifier still runs from the record: publish it empty.
		peer = bpf_mprog_peer(entry);
		__builtin_memset(peer->progs, 0, sizeof(peer->progs));
	}
	tcx_entry_update(dev, peer, ingress);
	synchronize_rcu();
	// Walks the old entry, which readers have left by now. Slot i of the links belongs to slot i
	// of the programs, and the first null program ends the list.
	for (int i = 0; i < MAX_BPF_MPROG - 1 && entry->progs[i]; i++) {
		struct bpf_link *link = bundle->links[i];

		if (link)
			tcx_link(link)->dev = nullptr;
		else
			bpf_prog_put(entry->progs[i]);
		bundle->links[i] = nullptr;
		// One decrement per program balances the increment made when it was attached.
		tcx_skeys_dec(ingress);
	}
	bundle->count = 0;
	if (!active)
		tcx_entry_free(entry);
}
