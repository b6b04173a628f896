// The kernfs node tree: hierarchies, nodes with their names, hashes and
// sibling order, ids, the ordinary and active references, deactivation and
// draining, removal (also from inside a node's own operation), rename, and
// lookups by name, path and id with the text form of node paths.
#include "kernfs-internal.h"

#include <zelvo/kernel.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/spinlock.h>
#include <zelvo/rcupdate.h>
#include <zelvo/radix-tree.h>
#include <zelvo/sched.h>
#include <zelvo/stat.h>
#include <zelvo/fs.h>
#include <zelvo/timekeeping.h>
#include <zelvo/namei.h>
#include <zelvo/fs_types.h>
#include <zelvo/dcache.h>

// Guards parent, name and tag for readers that cannot take kernfs_rwsem.
static DEFINE_SPINLOCK(kernfs_rename_lock);
// Serialises id allocation and removal; lookup by id uses RCU only.
static DEFINE_SPINLOCK(kernfs_idr_lock);
// The text buffer of path walks and of pr_cont_kernfs_path.
static DEFINE_SPINLOCK(kernfs_pr_cont_lock);
// Path walks and pr_cont_kernfs_path share this one buffer, so they take turns under the lock
// above. It holds 4095 characters and the final NUL; a path to walk that does not fit makes the
// walk return null.
static char kernfs_pr_cont_buf[4096];

// Directories carry the hierarchy pointer in dir.root; for other types the loop climbs to the
// nearest directory. A new directory therefore needs dir.root set before anything asks for its
// hierarchy, the final kernfs_put included.
struct kernfs_root *kernfs_root_of(const struct kernfs_node *kn)
{
	// A node given a file as parent (refused when added) still finds its hierarchy.
	while (kernfs_type(kn) != KERNFS_NODE_DIR && kn->parent)
		kn = kn->parent;
	return kn->dir.root;
}

struct kernfs_node *kernfs_root_to_node(struct kernfs_root *root) { return root->kn; }

// Gives a child its sort key within the parent and its position when the directory is read. The
// tag goes in as the starting value, so the same name under two tags usually hashes differently;
// equal hashes are allowed and sorted out by kernfs_name_compare.
unsigned int kernfs_hash_name(const char *name, const void *ns)
{
	u32 h = (u32)(unsigned long)ns;

	// For "a" (97) without a tag this gives (0 + 1552 + 6) * 11 = 17138, and the multiplication
	// below turns it into 573390110. All of it wraps at 32 bits.
	for (const unsigned char *p = (const unsigned char *)name; *p; p++)
		h = (h + ((u32)*p << 4) + (*p >> 4)) * 11;
	h *= 0x61C88647u;
	// Keeps the value in 31 bits, so that it fits a signed int as a read position. The corrections
	// below then map 0 to 2, 1 to 3 and 0x7fffffff to 0x7ffffffe.
	h &= 0x7fffffff;
	// 0, 1 and 0x7fffffff are the read positions of ".", ".." and the end.
	if (h < 2)
		h += 2;
	if (h >= 0x7fffffff)
		h = 0x7ffffffe;
	return h;
}

// Sibling order: hash, then tag address, then name.
static int kernfs_name_compare(unsigned int hash, const char *name, const void *ns,
			       const struct kernfs_node *kn)
{
	if (hash < kn->hash)
		return -1;
	if (hash > kn->hash)
		return 1;
	if ((unsigned long)ns < (unsigned long)kn->ns)
		return -1;
	if ((unsigned long)ns > (unsigned long)kn->ns)
		return 1;
	return strcmp(name, kn->name);
}

// Sets the change and modification times of a directory whose children changed. A directory
// without an iattr has no stored times to update. Both callers hold kernfs_iattr_rwsem for
// writing.
static void kernfs_touch_parent(struct kernfs_node *parent)
{
	struct kernfs_iattrs *ps = parent->iattr;

	if (!ps)
		return;
	ktime_get_real_ts64(&ps->ia_ctime);
	ps->ia_mtime = ps->ia_ctime;
}

// Sorts the node into its parent's tree by hash, tag and name, which must be final by then. The
// caller holds kernfs_rwsem for writing. On a duplicate it returns -EEXIST before anything is
// changed.
static int kernfs_link_into_parent(struct kernfs_node *kn)
{
	struct kernfs_node *parent = kn->parent;
	struct kernfs_root *root = kernfs_root_of(parent);
	struct rb_node **node = &parent->dir.children.node;
	struct rb_node *up = nullptr;

	while (*node) {
		struct kernfs_node *pos = kernfs_dentry_node_of(*node);
		int result = kernfs_name_compare(kn->hash, kn->name, kn->ns, pos);

		up = *node;
		if (result < 0)
			node = &pos->rb.left;
		else if (result > 0)
			node = &pos->rb.right;
		else
			return -EEXIST;
	}
	rb_link_node(&kn->rb, up, node);
	rb_insert_color(&kn->rb, &parent->dir.children);

	// The child counts and the revision change under the attribute semaphore, taken inside
	// kernfs_rwsem; keep that order. The new revision also makes remembered failed lookups in this
	// directory invalid, see kernfs_dentry_revalidate.
	down_write(&root->kernfs_iattr_rwsem);
	if (kernfs_type(kn) == KERNFS_NODE_DIR)
		parent->dir.subdirs++;
	parent->dir.rev++;
	up_write(&root->kernfs_iattr_rwsem);
	return 0;
}

// True for the one caller that took the node out of its parent.
static bool kernfs_unlink_from_parent(struct kernfs_node *kn)
{
	struct kernfs_node *parent = kn->parent;
	struct kernfs_root *root;

	if (RB_EMPTY_NODE(&kn->rb))
		return false;
	root = kernfs_root_of(parent);
	down_write(&root->kernfs_iattr_rwsem);
	if (kernfs_type(kn) == KERNFS_NODE_DIR)
		parent->dir.subdirs--;
	parent->dir.rev++;
	up_write(&root->kernfs_iattr_rwsem);
	rb_erase(&kn->rb, &parent->dir.children);
	// The cleared link is the mark that the node is out of the tree: a second remover sees it and
	// returns false, so the tree's reference is dropped once. The parent pointer stays, because
	// kernfs_put still needs it to release the parent.
	RB_CLEAR_NODE(&kn->rb);
	return true;
}

void kernfs_get(struct kernfs_node *kn)
{
	if (!kn)
		return;
	WARN_ON(!atomic_read(&kn->count));
	atomic_inc(&kn->count);
}

// Runs after a grace period, because kernfs_get_node_by_id may have found the node just before its
// id was removed and still be looking at its fields.
static void kernfs_free_rcu(struct callback_head *head)
{
	struct kernfs_node *kn = container_of(head, struct kernfs_node, rcu);

	kfree_const(kn->name);
	if (kn->iattr) {
		simple_xattrs_free(&kn->iattr->xattrs, nullptr);
		kmem_cache_free(kernfs_iattrs_cache, kn->iattr);
	}
	kmem_cache_free(kernfs_node_cache, kn);
}

static void kernfs_root_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct kernfs_root, rcu));
}

// Drops a reference and, with the last one, releases the node. Each child holds a reference on its
// parent, so the loop then drops that one too and may go on up to the root. A loop instead of
// recursion keeps the stack use independent of the tree's depth.
void kernfs_put(struct kernfs_node *kn)
{
	struct kernfs_root *root;
	struct kernfs_node *parent;

	if (!kn || !atomic_dec_and_test(&kn->count))
		return;
	root = kernfs_root_of(kn);
	// Parents that lose their last reference go too, iteratively up the tree.
	for (;;) {
		parent = kn->parent;
		WARN_ONCE(atomic_read(&kn->active) != KERNFS_DEACTIVATED_BIAS,
			  "kernfs_put: %s/%s: released with incorrect active_ref %d\n",
			  parent ? parent->name : "", kn->name, atomic_read(&kn->active));
		// A link holds a reference on its target, which may be the last one.
		if (kernfs_type(kn) == KERNFS_NODE_LINK)
			kernfs_put(kn->symlink.target);
		spin_lock(&kernfs_idr_lock);
		// The count is already zero here while the id can still be found; this is why the lookup
		// by id takes its reference with atomic_inc_not_zero.
		idr_remove(&root->node_ids, kernfs_ino(kn));
		spin_unlock(&kernfs_idr_lock);
		call_rcu(&kn->rcu, kernfs_free_rcu);

		kn = parent;
		if (!kn)
			break;
		if (!atomic_dec_and_test(&kn->count))
			return;
	}
	// The root node went: the hierarchy goes with it.
	idr_destroy(&root->node_ids);
	call_rcu(&root->rcu, kernfs_root_free_rcu);
}

// Reads the parent and takes the reference under the rename lock. kernfs_rename_ns swaps the
// parent under the same lock and drops its reference on the old one later, so the parent read here
// cannot go away before it is counted. Returns null for a hierarchy's root.
struct kernfs_node *kernfs_get_parent_ref(struct kernfs_node *kn)
{
	struct kernfs_node *parent;
	unsigned long flags;

	spin_lock_irqsave(&kernfs_rename_lock, flags);
	parent = kn->parent;
	kernfs_get(parent);
	spin_unlock_irqrestore(&kernfs_rename_lock, flags);
	return parent;
}

// Makes a node with one reference that is in no tree and not yet active. The caller sets the
// parent, the tag and, for a directory, dir.root. The name is duplicated, so the caller keeps its
// own string. Returns null on any failure.
static struct kernfs_node *kernfs_alloc_node(struct kernfs_root *root, const char *name,
					     umode_t mode, kuid_t uid, kgid_t gid, unsigned int flags)
{
	struct kernfs_node *kn;
	u32 gen;
	int ret;

	name = kstrdup_const(name, GFP_KERNEL);
	if (!name)
		return nullptr;
	kn = (struct kernfs_node *)kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL);
	if (!kn)
		goto err_name;

	// Memory for the id table is set aside while sleeping is still allowed; under the spinlock the
	// allocation must be atomic.
	idr_preload(GFP_KERNEL);
	spin_lock(&kernfs_idr_lock);
	// Numbers begin at 1 and move on cyclically, so a freed number is not handed out again until
	// the range wraps.
	ret = idr_alloc_cyclic(&root->node_ids, kn, 1, 0, GFP_ATOMIC);
	// A number below the last one means the allocator wrapped: a new generation.
	if (ret >= 0 && (u32)ret < root->last_ino)
		root->generation++;
	gen = root->generation;
	if (ret >= 0)
		root->last_ino = (u32)ret;
	spin_unlock(&kernfs_idr_lock);
	idr_preload_end();
	if (ret < 0)
		goto err_kn;

	// The generation goes in the upper half and the number in the lower: generation 1 and number 5
	// give 0x100000005. A number used again after a wrap thus still makes a different id.
	kn->id = (u64)gen << 32 | (u32)ret;
	atomic_set(&kn->count, 1);
	// A count of exactly the bias means inactive with no users. kernfs_mark_active later takes the
	// bias off, which leaves 0.
	atomic_set(&kn->active, KERNFS_DEACTIVATED_BIAS);
	RB_CLEAR_NODE(&kn->rb);
	kn->name = name;
	kn->mode = mode;
	kn->flags = (u16)flags;

	// Nodes of the global root user and group get no attribute record here, which spares the
	// memory for the common case.
	if (!uid_eq(uid, GLOBAL_ROOT_UID) || !gid_eq(gid, GLOBAL_ROOT_GID)) {
		struct iattr iattr = {};

		iattr.ia_valid = ATTR_UID | ATTR_GID;
		iattr.ia_vfsuid = uid;
		iattr.ia_vfsgid = gid;
		if (__kernfs_setattr(kn, &iattr) < 0)
			goto err_id;
	}
	return kn;

err_id:
	spin_lock(&kernfs_idr_lock);
	idr_remove(&root->node_ids, kernfs_ino(kn));
	spin_unlock(&kernfs_idr_lock);
err_kn:
	kmem_cache_free(kernfs_node_cache, kn);
err_name:
	kfree_const(name);
	return nullptr;
}

// Allocates a node and ties it to its parent with a reference, but does not link it into the tree;
// kernfs_add_node does that. If adding fails, one kernfs_put on the node gives back the parent's
// reference as well.
struct kernfs_node *kernfs_new_child_node(struct kernfs_node *parent, const char *name, umode_t mode,
					  kuid_t uid, kgid_t gid, unsigned int flags)
{
	struct kernfs_node *kn;

	// New nodes of a set-group-id directory take its group, as on disk.
	if (parent->mode & S_ISGID) {
		if (parent->iattr)
			gid = parent->iattr->ia_gid;
		if (flags & KERNFS_NODE_DIR)
			mode |= S_ISGID;
	}
	kn = kernfs_alloc_node(kernfs_root_of(parent), name, mode, uid, gid, flags);
	if (kn) {
		kernfs_get(parent);
		kn->parent = parent;
	}
	return kn;
}

// A directory that separates its children by tag requires a tag, and any other directory must not
// be given one. A mismatch warns and returns true, which makes callers refuse the request.
static bool kernfs_ns_mismatch(struct kernfs_node *parent, const char *name, const void *ns)
{
	bool has_ns = kernfs_ns_enabled(parent);

	return WARN(has_ns != !!ns, "kernfs: ns %s in '%s' for '%s'\n",
		    has_ns ? "required" : "invalid", parent->name, name);
}

// Puts a prepared node into its parent's tree and activates it, unless the hierarchy asked to
// defer that. On an error the node stays unlinked and the caller still owns its reference: -EINVAL
// for a wrong tag or a parent that is no directory, -ENOENT for a parent being removed or kept
// empty, -EEXIST for a duplicate.
int kernfs_add_node(struct kernfs_node *kn)
{
	struct kernfs_node *parent = kn->parent;
	struct kernfs_root *root = kernfs_root_of(parent);
	int ret;

	down_write(&root->kernfs_rwsem);
	ret = -EINVAL;
	if (kernfs_ns_mismatch(parent, kn->name, kn->ns))
		goto out;
	if (kernfs_type(parent) != KERNFS_NODE_DIR)
		goto out;
	ret = -ENOENT;
	// Tested under the semaphore that removal holds while it sets the flag, so no child can slip
	// in below a directory whose removal has begun.
	if (parent->flags & (KERNFS_NODE_REMOVING | KERNFS_NODE_EMPTY_DIR))
		goto out;

	kn->hash = kernfs_hash_name(kn->name, kn->ns);
	ret = kernfs_link_into_parent(kn);
	if (ret)
		goto out;

	down_write(&root->kernfs_iattr_rwsem);
	kernfs_touch_parent(parent);
	up_write(&root->kernfs_iattr_rwsem);
	up_write(&root->kernfs_rwsem);

	// Called after the semaphore is released, because kernfs_activate takes it for writing itself.
	if (!(root->flags & KERNFS_ROOT_DEFER_ACTIVATION))
		kernfs_activate(kn);
	return 0;
out:
	up_write(&root->kernfs_rwsem);
	return ret;
}

struct kernfs_root *kernfs_create_root(const struct kernfs_root_ops *root_ops, unsigned int flags,
				       void *priv)
{
	struct kernfs_root *root;
	struct kernfs_node *kn;

	root = (struct kernfs_root *)kzalloc(sizeof(*root), GFP_KERNEL);
	if (!root)
		return (struct kernfs_root *)ERR_PTR(-ENOMEM);
	idr_init(&root->node_ids);
	// Starts at 1 because kernfs_get_node_by_id treats generation 0 as matching any node.
	root->generation = 1;
	init_rwsem(&root->kernfs_rwsem);
	init_rwsem(&root->kernfs_iattr_rwsem);
	init_rwsem(&root->kernfs_supers_rwsem);
	INIT_LIST_HEAD(&root->supers);

	kn = kernfs_alloc_node(root, "", S_IFDIR | 0555, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
			       KERNFS_NODE_DIR);
	if (!kn) {
		idr_destroy(&root->node_ids);
		kfree(root);
		return (struct kernfs_root *)ERR_PTR(-ENOMEM);
	}
	kn->priv = priv;
	kn->dir.root = root;

	root->root_ops = root_ops;
	root->flags = flags;
	root->kn = kn;
	init_waitqueue_head(&root->deactivate_waitq);

	if (!(flags & KERNFS_ROOT_DEFER_ACTIVATION))
		kernfs_activate(kn);
	return root;
}

// Removal drops the root node's own reference. The extra one taken here keeps the hierarchy alive
// until kernfs_remove has released the semaphore inside it. The last kernfs_put then frees the
// hierarchy, or leaves that to whoever still holds a node.
void kernfs_destroy_root(struct kernfs_root *root)
{
	struct kernfs_node *kn = root->kn;

	kernfs_get(kn);
	kernfs_remove(kn);
	kernfs_put(kn);
}

struct kernfs_node *kernfs_make_dir_ns(struct kernfs_node *parent, const char *name, umode_t mode,
				       kuid_t uid, kgid_t gid, void *priv, const void *ns)
{
	struct kernfs_node *kn;
	int ret;

	kn = kernfs_new_child_node(parent, name, mode | S_IFDIR, uid, gid, KERNFS_NODE_DIR);
	if (!kn)
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);
	// Must come before kernfs_add_node and before the kernfs_put of the error path, since both
	// find the hierarchy through this field.
	kn->dir.root = kernfs_root_of(parent);
	kn->ns = ns;
	kn->priv = priv;
	ret = kernfs_add_node(kn);
	if (!ret)
		return kn;
	kernfs_put(kn);
	return (struct kernfs_node *)ERR_PTR(ret);
}

struct kernfs_node *kernfs_make_empty_dir(struct kernfs_node *parent, const char *name)
{
	struct kernfs_node *kn;
	int ret;

	kn = kernfs_new_child_node(parent, name, S_IFDIR | 0555, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
				   KERNFS_NODE_DIR);
	if (!kn)
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);
	// With this flag set, kernfs_add_node and kernfs_rename_ns refuse to put anything into the
	// directory.
	kn->flags |= KERNFS_NODE_EMPTY_DIR;
	kn->dir.root = kernfs_root_of(parent);
	ret = kernfs_add_node(kn);
	if (!ret)
		return kn;
	kernfs_put(kn);
	return (struct kernfs_node *)ERR_PTR(ret);
}

// Descendant walks, with kernfs_rwsem held for writing.
static struct kernfs_node *kernfs_leftmost_descendant(struct kernfs_node *pos)
{
	for (;;) {
		struct rb_node *rbn;

		if (kernfs_type(pos) != KERNFS_NODE_DIR)
			return pos;
		rbn = rb_first(&pos->dir.children);
		if (!rbn)
			return pos;
		pos = kernfs_dentry_node_of(rbn);
	}
}

// Post-order: children before their parent, the top last.
static struct kernfs_node *kernfs_next_descendant_post(struct kernfs_node *pos,
						       struct kernfs_node *top)
{
	struct rb_node *rbn;

	if (!pos)
		return kernfs_leftmost_descendant(top);
	if (pos == top)
		return nullptr;
	rbn = rb_next(&pos->rb);
	if (rbn)
		return kernfs_leftmost_descendant(kernfs_dentry_node_of(rbn));
	return pos->parent;
}

// Records that activation was asked for, then takes the bias off unless the node is already
// active, hidden or being removed. The flag is set even for a hidden node, so that
// kernfs_set_visible knows to activate it when it is shown.
static void kernfs_mark_active(struct kernfs_node *kn)
{
	kn->flags |= KERNFS_NODE_ACTIVATED;
	if (kernfs_active(kn) || (kn->flags & (KERNFS_NODE_HIDDEN | KERNFS_NODE_REMOVING)))
		return;
	WARN_ON_ONCE(kn->parent && RB_EMPTY_NODE(&kn->rb));
	WARN_ON_ONCE(atomic_read(&kn->active) != KERNFS_DEACTIVATED_BIAS);
	atomic_sub(KERNFS_DEACTIVATED_BIAS, &kn->active);
}

// Activates the node and everything below it in one hold of the semaphore. In a hierarchy with
// deferred activation, a subtree can thus be built in steps and then made available together.
void kernfs_activate(struct kernfs_node *kn)
{
	struct kernfs_root *root = kernfs_root_of(kn);
	struct kernfs_node *pos = nullptr;

	down_write(&root->kernfs_rwsem);
	while ((pos = kernfs_next_descendant_post(pos, kn)))
		kernfs_mark_active(pos);
	up_write(&root->kernfs_rwsem);
}

// To be called while the directory is still empty: children already there would have been hashed
// and sorted without a tag, and lookups from then on demand one.
void kernfs_set_ns_mode(struct kernfs_node *kn)
{
	WARN_ON_ONCE(kernfs_type(kn) != KERNFS_NODE_DIR);
	WARN_ON_ONCE(kernfs_type(kn) == KERNFS_NODE_DIR && !RB_EMPTY_ROOT(&kn->dir.children));
	kn->flags |= KERNFS_NODE_NS;
}

// Takes an active reference, which holds off the completion of a removal or hiding until it is
// put. It does not keep the node's memory; that is the job of kernfs_get. Returns null for a null
// or inactive node.
struct kernfs_node *kernfs_active_get(struct kernfs_node *kn)
{
	int v;

	if (!kn)
		return nullptr;
	v = atomic_read(&kn->active);
	// Once the bias is added the count stays negative: nobody new enters.
	do {
		if (v < 0)
			return nullptr;
	} while (!atomic_try_cmpxchg(&kn->active, &v, v + 1));
	return kn;
}

// The count reaches exactly the bias when the node has been deactivated and the last user leaves.
// With two users it stands at bias + 2 after deactivation; the second put gives the bias and wakes
// the waiters.
void kernfs_active_put(struct kernfs_node *kn)
{
	if (!kn)
		return;
	if (atomic_dec_return(&kn->active) == KERNFS_DEACTIVATED_BIAS)
		wake_up_all(&kernfs_root_of(kn)->deactivate_waitq);
}

// Lets an operation running on the node give up its own active reference, since waiting for the
// node to drain would otherwise wait for itself. Each call needs a matching
// kernfs_unbreak_active_protection before the operation ends.
void kernfs_break_active_protection(struct kernfs_node *kn) { kernfs_active_put(kn); }

// Adds to the count without looking at the bias: the node may have been deactivated meanwhile, and
// the operation's final kernfs_active_put must still find its reference.
void kernfs_unbreak_active_protection(struct kernfs_node *kn) { atomic_inc(&kn->active); }

// Waits until nobody holds an active reference and the open files are dealt
// with; drops kernfs_rwsem (held for writing) meanwhile.
static void kernfs_wait_drained(struct kernfs_node *kn)
{
	struct kernfs_root *root = kernfs_root_of(kn);

	WARN_ON_ONCE(kernfs_active(kn));
	if (atomic_read(&kn->active) == KERNFS_DEACTIVATED_BIAS && !kernfs_open_files_need_drain(kn))
		return;
	// The semaphore is dropped because the remaining users may need it to finish. Callers must
	// therefore expect the tree to have changed when this returns.
	up_write(&root->kernfs_rwsem);
	wait_event(root->deactivate_waitq, atomic_read(&kn->active) == KERNFS_DEACTIVATED_BIAS);
	if (kernfs_open_files_need_drain(kn))
		kernfs_detach_open_files(kn);
	down_write(&root->kernfs_rwsem);
}

// Removes the node and everything below it, with kernfs_rwsem held for writing on entry and on
// return, though perhaps not in between. First the whole subtree is deactivated, then nodes are
// drained and unlinked one by one from the bottom.
static void kernfs_remove_locked(struct kernfs_node *kn)
{
	struct kernfs_node *pos;

	if (!kn)
		return;
	// The parent stays set when a node is unlinked: an empty link means done.
	if (kn->parent && RB_EMPTY_NODE(&kn->rb))
		return;

	pos = nullptr;
	while ((pos = kernfs_next_descendant_post(pos, kn))) {
		// Marks the whole subtree before anything is drained. From here on no new active
		// references, children or activations are possible in it, even while the semaphore is
		// dropped below.
		pos->flags |= KERNFS_NODE_REMOVING;
		if (kernfs_active(pos))
			atomic_add(KERNFS_DEACTIVATED_BIAS, &pos->active);
	}

	do {
		struct kernfs_node *parent;

		// Searched again from the top in each round, because the tree may have changed while the
		// semaphore was dropped. A directory comes up once its children are gone, and the node
		// itself comes last.
		pos = kernfs_leftmost_descendant(kn);
		// Draining may drop the semaphore; another remover may put pos meanwhile.
		kernfs_get(pos);
		kernfs_wait_drained(pos);
		parent = pos->parent;
		// The caller that unlinks the node drops the reference the tree held; a remover that comes
		// second skips this. A hierarchy's root has no parent and nothing to unlink.
		if (!parent || kernfs_unlink_from_parent(pos)) {
			if (parent) {
				struct kernfs_root *root = kernfs_root_of(parent);

				down_write(&root->kernfs_iattr_rwsem);
				kernfs_touch_parent(parent);
				up_write(&root->kernfs_iattr_rwsem);
			}
			kernfs_put(pos);
		}
		kernfs_put(pos);
	} while (pos != kn);
}

void kernfs_remove(struct kernfs_node *kn)
{
	struct kernfs_root *root;

	if (!kn)
		return;
	root = kernfs_root_of(kn);
	down_write(&root->kernfs_rwsem);
	kernfs_remove_locked(kn);
	up_write(&root->kernfs_rwsem);
}

// Removes a node from inside one of its own operations, whose active reference the caller must
// hold. If several operations on the node try at once, the first removes it and gets true; the
// others wait for it to finish and get false.
bool kernfs_self_remove(struct kernfs_node *kn)
{
	struct kernfs_root *root = kernfs_root_of(kn);
	bool ret;

	down_write(&root->kernfs_rwsem);
	// Gives up the caller's own active reference, for the winner and the losers alike; otherwise
	// the draining would never reach the bias.
	kernfs_break_active_protection(kn);

	if (!(kn->flags & KERNFS_NODE_SELF_REMOVING)) {
		kn->flags |= KERNFS_NODE_SELF_REMOVING;
		kernfs_remove_locked(kn);
		kn->flags |= KERNFS_NODE_SELF_REMOVED;
		ret = true;
	} else {
		struct wait_queue_entry wait;

		// The winner's operation must have left before the losers return.
		init_wait_entry(&wait, 0);
		for (;;) {
			prepare_to_wait(&root->deactivate_waitq, &wait, TASK_UNINTERRUPTIBLE);
			if ((kn->flags & KERNFS_NODE_SELF_REMOVED) &&
			    atomic_read(&kn->active) == KERNFS_DEACTIVATED_BIAS)
				break;
			// The semaphore is released while sleeping so that the winner can go on. The task was
			// queued before the test, so a wake-up in between is not lost.
			up_write(&root->kernfs_rwsem);
			schedule();
			down_write(&root->kernfs_rwsem);
		}
		finish_wait(&root->deactivate_waitq, &wait);
		WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->rb));
		ret = false;
	}

	// Still under the semaphore, so no loser can see the drained state early.
	kernfs_unbreak_active_protection(kn);
	up_write(&root->kernfs_rwsem);
	return ret;
}

int kernfs_remove_named_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
	struct kernfs_root *root;
	struct kernfs_node *kn;

	if (!parent) {
		WARN(1, "kernfs: can not remove '%s', no directory\n", name);
		return -ENOENT;
	}
	root = kernfs_root_of(parent);
	down_write(&root->kernfs_rwsem);
	kn = kernfs_lookup_child_ns(parent, name, ns);
	if (kn) {
		// Removal may drop the tree's reference while kn is still being compared and used, so the
		// node is held until it returns.
		kernfs_get(kn);
		kernfs_remove_locked(kn);
		kernfs_put(kn);
	}
	up_write(&root->kernfs_rwsem);
	return kn ? 0 : -ENOENT;
}

// Hides or shows a single node that is no directory, without unlinking it. Hiding deactivates the
// node and waits until its users have left, so the call may sleep. Showing activates it again only
// if it had been activated before.
void kernfs_set_visible(struct kernfs_node *kn, bool show)
{
	struct kernfs_root *root;

	if (WARN_ON_ONCE(kernfs_type(kn) == KERNFS_NODE_DIR))
		return;
	root = kernfs_root_of(kn);
	down_write(&root->kernfs_rwsem);
	if (show) {
		kn->flags &= ~KERNFS_NODE_HIDDEN;
		if (kn->flags & KERNFS_NODE_ACTIVATED)
			kernfs_mark_active(kn);
	} else {
		kn->flags |= KERNFS_NODE_HIDDEN;
		if (kernfs_active(kn))
			atomic_add(KERNFS_DEACTIVATED_BIAS, &kn->active);
		kernfs_wait_drained(kn);
	}
	up_write(&root->kernfs_rwsem);
}

// Moves a node to another parent, name or tag, or any mix of these. Asking for what is already
// there succeeds without a change. Errors are found before the node leaves its old place, so a
// failed rename leaves the tree as it was.
int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name,
		     const void *new_ns)
{
	struct kernfs_node *old_parent;
	struct kernfs_root *root;
	const char *old_name = nullptr;
	const char *dup_name = nullptr;
	unsigned long flags;
	int error;

	// A hierarchy's root stays where it is.
	if (!kn->parent)
		return -EINVAL;
	root = kernfs_root_of(kn);
	down_write(&root->kernfs_rwsem);

	error = -ENOENT;
	if (!kernfs_active(kn) || !kernfs_active(new_parent) ||
	    (new_parent->flags & KERNFS_NODE_EMPTY_DIR))
		goto out;
	error = 0;
	if (kn->parent == new_parent && kn->ns == new_ns && !strcmp(kn->name, new_name))
		goto out;
	error = -EEXIST;
	if (kernfs_lookup_child_ns(new_parent, new_name, new_ns))
		goto out;
	// If the name stays the same, its string is kept and nothing is allocated. Otherwise the copy
	// is made now, while giving up is still simple.
	if (strcmp(kn->name, new_name)) {
		error = -ENOMEM;
		dup_name = kstrdup_const(new_name, GFP_KERNEL);
		if (!dup_name)
			goto out;
	}

	// The node must leave the tree before its name, tag or hash changes, since these are its sort
	// key, and before its parent changes, since the parent's tree is the one it is erased from.
	kernfs_unlink_from_parent(kn);
	kernfs_get(new_parent);

	// Readers that hold only the rename lock see parent, tag and name change together. The
	// allocation, the tree work and the freeing stay outside the spinlock.
	spin_lock_irqsave(&kernfs_rename_lock, flags);
	old_parent = kn->parent;
	kn->ns = new_ns;
	kn->parent = new_parent;
	if (dup_name) {
		old_name = kn->name;
		kn->name = dup_name;
	}
	spin_unlock_irqrestore(&kernfs_rename_lock, flags);

	kn->hash = kernfs_hash_name(kn->name, kn->ns);
	kernfs_link_into_parent(kn);

	// Gives back the reference the node held on its old parent; the one on the new parent was
	// taken above.
	kernfs_put(old_parent);
	kfree_const(old_name);
	error = 0;
out:
	up_write(&root->kernfs_rwsem);
	return error;
}

// Finds a child by hash, tag and name, the order in which the tree is sorted. The caller must hold
// kernfs_rwsem. No reference is taken, and inactive children are returned too, so callers that
// care test kernfs_active themselves.
struct kernfs_node *kernfs_lookup_child_ns(struct kernfs_node *parent, const char *name,
					   const void *ns)
{
	struct rb_node *node;
	unsigned int hash;

	if (kernfs_ns_mismatch(parent, name, ns))
		return nullptr;
	if (kernfs_type(parent) != KERNFS_NODE_DIR)
		return nullptr;
	hash = kernfs_hash_name(name, ns);
	node = parent->dir.children.node;
	while (node) {
		struct kernfs_node *kn = kernfs_dentry_node_of(node);
		int result = kernfs_name_compare(hash, name, ns, kn);

		if (result < 0)
			node = node->left;
		else if (result > 0)
			node = node->right;
		else
			return kn;
	}
	return nullptr;
}

struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name,
					   const void *ns)
{
	struct kernfs_root *root = kernfs_root_of(parent);
	struct kernfs_node *kn;

	down_read(&root->kernfs_rwsem);
	kn = kernfs_lookup_child_ns(parent, name, ns);
	// Taken before the semaphore is released, after which the child could be removed and freed. A
	// null result passes through.
	kernfs_get(kn);
	up_read(&root->kernfs_rwsem);
	return kn;
}

// Follows a path below parent and returns the last node with a reference, or null if a component
// is missing. Empty components are skipped, so "//a/b/" finds the same node as "a/b", and an empty
// path gives parent itself. The same tag is used at each level.
struct kernfs_node *kernfs_walk_and_get_ns(struct kernfs_node *parent, const char *path,
					   const void *ns)
{
	struct kernfs_root *root = kernfs_root_of(parent);
	struct kernfs_node *kn = parent;
	unsigned long flags;
	char *p;

	down_read(&root->kernfs_rwsem);
	spin_lock_irqsave(&kernfs_pr_cont_lock, flags);
	// The path is copied because the walk cuts it up by writing a NUL over each slash.
	if (strscpy(kernfs_pr_cont_buf, path, sizeof(kernfs_pr_cont_buf)) < 0) {
		kn = nullptr;
		goto out;
	}
	p = kernfs_pr_cont_buf;
	while (kn && *p) {
		char *name = p;

		while (*p && *p != '/')
			p++;
		if (*p)
			*p++ = '\0';
		if (*name)
			kn = kernfs_lookup_child_ns(kn, name, ns);
	}
	kernfs_get(kn);
out:
	spin_unlock_irqrestore(&kernfs_pr_cont_lock, flags);
	up_read(&root->kernfs_rwsem);
	return kn;
}

// Looks a node up without the semaphore. RCU keeps the memory readable, and the reference is taken
// only if the count has not reached zero, so a node being released is reported as not found.
// Inactive nodes are not found either.
struct kernfs_node *kernfs_get_node_by_id(struct kernfs_root *root, u64 id)
{
	struct kernfs_node *kn;
	u32 gen = kernfs_id_gen(id);

	rcu_read_lock();
	kn = (struct kernfs_node *)idr_find(&root->node_ids, kernfs_id_ino(id));
	// Generation 0 matches every generation.
	if (!kn || (gen && kernfs_gen(kn) != gen) || !kernfs_active(kn) ||
	    !atomic_inc_not_zero(&kn->count))
		kn = nullptr;
	rcu_read_unlock();
	return kn;
}

// Counts the steps from to up to from, or up to the root if from is not above it. The depth of a
// node below itself is 0.
static size_t kernfs_depth(struct kernfs_node *from, struct kernfs_node *to)
{
	size_t depth = 0;

	while (to->parent && to != from) {
		depth++;
		to = to->parent;
	}
	return depth;
}

static struct kernfs_node *kernfs_common_ancestor(struct kernfs_node *a, struct kernfs_node *b)
{
	struct kernfs_root *ra = kernfs_root_of(a);
	size_t da, db;

	if (a == b)
		return a;
	if (ra != kernfs_root_of(b))
		return nullptr;
	// Both nodes are first brought to the same depth and then climb together, so they meet at the
	// lowest common ancestor. At depths 4 and 2 the deeper one climbs two steps first.
	da = kernfs_depth(ra->kn, a);
	db = kernfs_depth(ra->kn, b);
	while (da > db) {
		a = a->parent;
		da--;
	}
	while (db > da) {
		b = b->parent;
		db--;
	}
	while (a != b) {
		a = a->parent;
		b = b->parent;
	}
	return a;
}

// Writes the way from one node to another. From /a/b to /a/c/d the common ancestor is /a, one
// level above the start and two above the target, which gives "/../c/d" and returns 7. Without a
// start the hierarchy's root is used. The caller must keep parents and names from changing.
static int kernfs_build_relative_path(struct kernfs_node *to, struct kernfs_node *from, char *buf,
				      size_t size)
{
	struct kernfs_node *common;
	size_t depth_from, depth_to, len = 0, i;

	if (!to)
		return (int)strscpy(buf, "(null)", size);
	if (!from)
		from = kernfs_root_of(to)->kn;
	if (from == to)
		return (int)strscpy(buf, "/", size);
	common = kernfs_common_ancestor(from, to);
	if (WARN_ON(!common))
		return -EINVAL;
	depth_to = kernfs_depth(common, to);
	depth_from = kernfs_depth(common, from);

	if (!size)
		return -E2BIG;
	buf[0] = '\0';
	for (i = 0; i < depth_from; i++) {
		// Needs room for three characters and the NUL. The copy below takes four bytes, so the
		// text stays terminated after each step.
		if (len + 3 >= size)
			return -E2BIG;
		memcpy(buf + len, "/..", 4);
		len += 3;
	}
	// Top-down: the component depth_to - 1 levels above to comes first.
	for (i = depth_to; i-- > 0;) {
		struct kernfs_node *kn = to;

		for (size_t j = 0; j < i; j++)
			kn = kn->parent;
		len += (size_t)scnprintf(buf + len, size - len, "/%s", kn->name);
	}
	return (int)len;
}

// The rename lock is held for the whole walk, so the text cannot mix the state before and after a
// rename.
int kernfs_path_from_node(struct kernfs_node *to, struct kernfs_node *from, char *buf, size_t size)
{
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&kernfs_rename_lock, flags);
	ret = kernfs_build_relative_path(to, from, buf, size);
	spin_unlock_irqrestore(&kernfs_rename_lock, flags);
	return ret;
}

void pr_cont_kernfs_path(struct kernfs_node *kn)
{
	unsigned long flags;
	int sz;

	// This lock is taken before the rename lock, which kernfs_path_from_node takes inside; keep
	// that order. It is held until the text is printed, since the buffer is shared.
	spin_lock_irqsave(&kernfs_pr_cont_lock, flags);
	sz = kernfs_path_from_node(kn, nullptr, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
	if (sz == -E2BIG)
		pr_cont("(name too long)");
	else if (sz < 0)
		pr_cont("(error)");
	else
		pr_cont("%s", kernfs_pr_cont_buf);
	spin_unlock_irqrestore(&kernfs_pr_cont_lock, flags);
}

/* ---- What the VFS calls on kernfs directories ---- */

// The namespace tag lookups in parent use: the instance's, when the
// directory separates its children by tag.
static const void *kernfs_dir_tag(struct kernfs_node *parent, struct super_block *sb)
{
	return kernfs_ns_enabled(parent) ? kernfs_info(sb)->ns : nullptr;
}

// Tells the VFS whether a cached entry still matches the tree: 1 to keep it, 0 to look it up
// again. The check needs a semaphore that may sleep, so a walk under RCU is sent back with -ECHILD
// to retry in the ordinary mode.
static int kernfs_dentry_revalidate(struct dentry *dentry, unsigned int flags)
{
	struct kernfs_node *kn, *parent;
	struct kernfs_root *root;

	if (flags & WALK_RCU)
		return -ECHILD;

	// Negative entries hold until their directory changes.
	if (d_really_is_negative(dentry)) {
		struct dentry *d_parent = dget_parent(dentry);
		int valid = 1;

		parent = kernfs_dentry_kn(d_parent);
		// d_time holds the directory's revision from the time of the lookup. Linking or unlinking
		// any child raises the revision, so one new sibling is enough to have the name looked up
		// again.
		if (parent && dentry->d_time != parent->dir.rev)
			valid = 0;
		dput(d_parent);
		return valid;
	}

	kn = kernfs_dentry_kn(dentry);
	root = kernfs_root_of(kn);
	down_read(&root->kernfs_rwsem);
	int valid = 0;
	// An existing entry is valid while its node is active and still has the same parent, name and
	// tag. A removal or rename within the tree does not touch the cached entry, so this is where
	// the change is noticed.
	if (!kernfs_active(kn))
		goto out;
	{
		struct dentry *d_parent = dget_parent(dentry);

		parent = kernfs_dentry_kn(d_parent);
		dput(d_parent);
		if (kn->parent != parent)
			goto out;
	}
	if (strcmp((const char *)dentry->d_name.name, kn->name) != 0)
		goto out;
	if (kn->parent && kernfs_ns_enabled(kn->parent) && kernfs_info(dentry->d_sb)->ns != kn->ns)
		goto out;
	valid = 1;
out:
	up_read(&root->kernfs_rwsem);
	return valid;
}

const struct dentry_operations kernfs_dentry_ops = {
	.d_revalidate = kernfs_dentry_revalidate,
};

static struct dentry *kernfs_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct kernfs_node *parent = (struct kernfs_node *)dir->i_fs_private;
	struct kernfs_root *root = kernfs_root_of(parent);
	struct inode *inode = nullptr;
	struct kernfs_node *kn;

	(void)flags;
	down_read(&root->kernfs_rwsem);
	kn = kernfs_lookup_child_ns(parent, (const char *)dentry->d_name.name, kernfs_dir_tag(parent, dir->i_super));
	if (kn) {
		// An inactive node is not there, but neither is its absence
		// worth remembering: it may be activated any moment.
		if (!kernfs_active(kn)) {
			up_read(&root->kernfs_rwsem);
			return nullptr;
		}
		inode = kernfs_get_inode(dir->i_super, kn);
		if (!inode)
			inode = (struct inode *)ERR_PTR(-ENOMEM);
	}
	// Stored while the semaphore still keeps the children from changing, so the revision belongs
	// to the very state this lookup saw.
	if (!IS_ERR(inode))
		dentry->d_time = parent->dir.rev;
	up_read(&root->kernfs_rwsem);
	return d_splice_alias(inode, dentry);
}

// Forwards a directory request to the hierarchy's owner with active
// references on the nodes it names.
static int kernfs_dir_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct kernfs_node *parent = (struct kernfs_node *)dir->i_fs_private;
	const struct kernfs_root_ops *scops = kernfs_root_of(parent)->root_ops;
	int ret;

	(void)idmap;
	if (!scops || !scops->mkdir)
		return -EPERM;
	// The active reference keeps the directory from being fully removed while the owner's callback
	// runs. A directory already deactivated gives -ENODEV.
	if (!kernfs_active_get(parent))
		return -ENODEV;
	ret = scops->mkdir(parent, (const char *)dentry->d_name.name, mode);
	kernfs_active_put(parent);
	return ret;
}

static int kernfs_dir_rmdir(struct inode *dir, struct dentry *dentry)
{
	struct kernfs_node *kn = kernfs_dentry_kn(dentry);
	const struct kernfs_root_ops *scops = kernfs_root_of(kn)->root_ops;
	int ret;

	(void)dir;
	if (!scops || !scops->rmdir)
		return -EPERM;
	// The callback runs with an active reference on the very node it is to remove, so a plain
	// kernfs_remove in there would wait for the callback itself; kernfs_self_remove gives up the
	// reference first.
	if (!kernfs_active_get(kn))
		return -ENODEV;
	ret = scops->rmdir(kn);
	kernfs_active_put(kn);
	return ret;
}

static int kernfs_dir_rename(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry,
			     struct inode *new_dir, struct dentry *new_dentry, unsigned int flags)
{
	struct kernfs_node *kn = kernfs_dentry_kn(old_dentry);
	struct kernfs_node *new_parent = (struct kernfs_node *)new_dir->i_fs_private;
	const struct kernfs_root_ops *scops = kernfs_root_of(kn)->root_ops;
	int ret;

	(void)idmap;
	(void)old_dir;
	// The special modes of rename, such as exchanging two names, are not supported.
	if (flags)
		return -EINVAL;
	if (!scops || !scops->rename)
		return -EPERM;
	if (!kernfs_active_get(kn))
		return -ENODEV;
	// Both nodes need an active reference; if the second fails, the first must be given back, or a
	// later removal would wait for it forever.
	if (!kernfs_active_get(new_parent)) {
		kernfs_active_put(kn);
		return -ENODEV;
	}
	ret = scops->rename(kn, new_parent, (const char *)new_dentry->d_name.name);
	kernfs_active_put(new_parent);
	kernfs_active_put(kn);
	return ret;
}

const struct inode_operations kernfs_dir_inode_ops = {
	.lookup = kernfs_dir_lookup,
	.permission = kernfs_inode_permission,
	.mkdir = kernfs_dir_mkdir,
	.rmdir = kernfs_dir_rmdir,
	.rename = kernfs_dir_rename,
	.setattr = kernfs_inode_setattr,
	.getattr = kernfs_inode_getattr,
	.listxattr = kernfs_inode_listxattr,
};

static int kernfs_dir_file_release(struct inode *inode, struct file *filp)
{
	(void)inode;
	// Drops the reference on the node where an unfinished read stopped. After a complete read
	// private_data is null, which kernfs_put accepts.
	kernfs_put((struct kernfs_node *)filp->private_data);
	return 0;
}

// Where a directory read goes on: the remembered node when it is still
// the entry at that position, else the first child at or after hash.
static struct kernfs_node *kernfs_dir_pos(const void *ns, struct kernfs_node *parent, loff_t hash,
					  struct kernfs_node *pos)
{
	if (pos) {
		// The hash is part of the test because the position may have been moved by a seek; the
		// remembered node then no longer fits.
		bool valid = kernfs_active(pos) && pos->parent == parent && hash == pos->hash;

		kernfs_put(pos);
		if (!valid)
			pos = nullptr;
	}
	// Positions 0 and 1 belong to the dot entries and INT_MAX to the end, so no child is searched
	// for there. Without an exact match the search ends at a neighbour, which the loop below
	// corrects.
	if (!pos && hash > 1 && hash < INT_MAX) {
		struct rb_node *node = parent->dir.children.node;

		while (node) {
			pos = kernfs_dentry_node_of(node);
			if (hash < pos->hash)
				node = node->left;
			else if (hash > pos->hash)
				node = node->right;
			else
				break;
		}
	}
	// Skip what this instance does not show; a node with a smaller hash
	// than asked was the last one visited and is behind us.
	while (pos && (!kernfs_active(pos) || pos->ns != ns || pos->hash < hash)) {
		struct rb_node *node = rb_next(&pos->rb);

		pos = node ? kernfs_dentry_node_of(node) : nullptr;
	}
	return pos;
}

// Moves one entry past the current one, over nodes that are inactive or carry another tag. The
// reference on the remembered node is consumed by kernfs_dir_pos.
static struct kernfs_node *kernfs_dir_next_pos(const void *ns, struct kernfs_node *parent, loff_t hash,
					       struct kernfs_node *pos)
{
	pos = kernfs_dir_pos(ns, parent, hash, pos);
	if (pos) {
		do {
			struct rb_node *node = rb_next(&pos->rb);

			pos = node ? kernfs_dentry_node_of(node) : nullptr;
		} while (pos && (!kernfs_active(pos) || pos->ns != ns));
	}
	return pos;
}

// Lists the children in hash order. The position is the hash of the current child, and
// private_data holds a reference on that child, so the next call can go on even between children
// with equal hashes.
static int kernfs_dir_iterate(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	struct kernfs_node *parent = kernfs_dentry_kn(dentry);
	struct kernfs_node *pos = (struct kernfs_node *)file->private_data;
	struct kernfs_root *root;
	const void *ns = nullptr;

	if (!dir_emit_dots(file, ctx))
		return 0;

	root = kernfs_root_of(parent);
	down_read(&root->kernfs_rwsem);
	if (kernfs_ns_enabled(parent))
		ns = kernfs_info(dentry->d_sb)->ns;

	for (pos = kernfs_dir_pos(ns, parent, ctx->pos, pos); pos;
	     pos = kernfs_dir_next_pos(ns, parent, ctx->pos, pos)) {
		const char *name = pos->name;
		unsigned int type = fs_umode_to_dtype(pos->mode);
		int len = (int)strlen(name);
		u64 ino = kernfs_ino(pos);

		// Position and node are stored before the entry is passed on. If the reader's buffer is
		// full, dir_emit fails and the next call begins with this same entry.
		ctx->pos = pos->hash;
		file->private_data = pos;
		kernfs_get(pos);

		// Passing the entry on may fault on the reader's memory and sleep, so the semaphore is not
		// held meanwhile. The reference keeps the node until kernfs_dir_next_pos checks whether it
		// is still in place.
		up_read(&root->kernfs_rwsem);
		if (!dir_emit(ctx, name, len, ino, type))
			return 0;
		down_read(&root->kernfs_rwsem);
	}
	up_read(&root->kernfs_rwsem);
	// The last reference was given back when the search ran out of children. With INT_MAX as
	// position, a further read finds nothing and ends at once.
	file->private_data = nullptr;
	ctx->pos = INT_MAX;
	return 0;
}

const struct file_operations kernfs_dir_file_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = kernfs_dir_iterate,
	.release = kernfs_dir_file_release,
};
