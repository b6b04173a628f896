// The resource tree: which ranges of the physical memory space and of the
// I/O port space are claimed, and by whom. Children of a range lie inside
// it, sorted by start, never overlapping; drivers claim busy regions before
// they touch hardware.
#define pr_fmt(fmt) "resource: " fmt

#include <zelvo/ioport.h>
#include <zelvo/bug.h>
#include <zelvo/capability.h>
#include <zelvo/cmdline.h>
#include <zelvo/device.h>
#include <zelvo/dump_stack.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/user_namespace.h>
#include <zelvo/wait.h>
#include <zelvo/init.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/pseudo_fs.h>
#include <zelvo/mount.h>
#include <zelvo/err.h>
#include <zelvo/proc_fs.h>

// Root of the port tree; it has no parent, so next_resource stops climbing here. Its end is
// 0xffffffff, which also makes r_show print eight-digit addresses.
struct resource ioport_resource = {
	.start = 0,
	.end = 0xffffffff,
	.name = "PCI IO",
	.flags = IORESOURCE_IO,
	.desc = IORES_DESC_NONE,
	.parent = nullptr,
	.sibling = nullptr,
	.child = nullptr,
};

// Root of the memory tree. __request_region compares against this object by address, and the iomem
// walkers below start from its first child.
struct resource iomem_resource = {
	.start = 0,
	.end = 0xffffffff,
	.name = "PCI mem",
	.flags = IORESOURCE_MEM,
	.desc = IORES_DESC_NONE,
	.parent = nullptr,
	.sibling = nullptr,
	.child = nullptr,
};

// Nonzero makes resource_range_exclusive honour IORESOURCE_EXCLUSIVE on busy ranges;
// strict_iomem_setup sets it from the command line.
int strict_iomem_checks;

// Guards the parent, sibling and child links of both trees. Functions with the _locked suffix
// expect the caller to hold it for writing, and nobody may sleep while holding it.
static DEFINE_RWLOCK(resource_lock);

// Requesters of a muxed region that is taken sleep here until it is released.
static DECLARE_WAIT_QUEUE_HEAD(muxed_resource_wait);

// The pre-order successor of p: its first child (unless skipped), else the
// next sibling of p or of its nearest ancestor that has one.
static struct resource *next_resource(struct resource *p, bool skip_children)
{
	if (!skip_children && p->child)
		return p->child;
	// Climbs until an ancestor has a next sibling. At the root both links are null, so the walk
	// ends with null.
	while (!p->sibling && p->parent)
		p = p->parent;
	return p->sibling;
}

// The same walk kept inside the subtree of top.
static struct resource *next_resource_in(struct resource *p, bool skip_children, struct resource *top)
{
	if (!skip_children && p->child)
		return p->child;
	// Stopping below top keeps the walk from straying into top's own siblings. A last child of top
	// has no sibling, so the return below yields null.
	while (!p->sibling && p->parent && p->parent != top)
		p = p->parent;
	return p == top ? nullptr : p->sibling;
}

// The skip expression is evaluated anew at each step, so a loop body can change a variable passed
// there to prune the subtree of the current entry.
#define for_each_resource_in(top, p, skip) \
	for ((p) = (top)->child; (p); (p) = next_resource_in((p), (skip), (top)))

static struct resource *alloc_resource(gfp_t flags)
{
	// Zeroed memory matters: callers set just the fields they need and rely on parent, sibling and
	// child starting as null.
	return (struct resource *)kzalloc(sizeof(struct resource), flags);
}

// Records of boot-time memory stay where they are: only slab objects are freed.
static void free_resource(struct resource *res)
{
	// Null is accepted, and so is an address outside the direct mapping, for which virt_to_page
	// would give no valid page.
	if (!res || !virt_addr_valid(res))
		return;
	if (PageSlab(compound_head(virt_to_page(res))))
		kfree(res);
}

// Links new_res among root's children, or returns what stands in the way:
// root itself when new_res is malformed or not inside it, else the first
// child it overlaps. Ranges that only touch do not conflict.
struct resource *resource_request_locked(struct resource *root, struct resource *new_res)
{
	resource_size_t start = new_res->start;
	resource_size_t end = new_res->end;
	struct resource *tmp, **p;

	// An inverted range is reported as a conflict with root. This also catches start + n - 1
	// wrapping round: start 0xfffff000 with n 0x2000 gives end 0xfff in 32 bits.
	if (end < start)
		return root;
	if (start < root->start || end > root->end)
		return root;
	// p points at the link that leads to the current child, so linking in front of it works the
	// same for the head of the list and for the middle.
	p = &root->child;
	for (;;) {
		tmp = *p;
		// Children are sorted, so the first one starting beyond end marks the insertion point.
		// Those passed before it ended below start, hence nothing overlaps.
		if (!tmp || tmp->start > end) {
			new_res->sibling = tmp;
			*p = new_res;
			new_res->parent = root;
			return nullptr;
		}
		p = &tmp->sibling;
		// Bounds are inclusive: a child 0x1000-0x1fff lies wholly before a request starting at
		// 0x2000, and the search moves on.
		if (tmp->end < start)
			continue;
		return tmp;
	}
}

// Unlinks old; its children go with it, or take its place in the parent.
static int resource_release_locked(struct resource *old, bool with_children)
{
	struct resource *tmp, **p, *chd;

	// A null parent means the range is not linked, as for a root or for something already
	// released.
	if (!old->parent)
		return -EINVAL;
	p = &old->parent->child;
	for (;;) {
		tmp = *p;
		if (!tmp)
			break;
		if (tmp == old) {
			if (with_children || !tmp->child) {
				*p = tmp->sibling;
			} else {
				// Hands each child to the grandparent. The loop leaves chd on the last one, whose
				// sibling link is then joined to what followed old. Order holds because the
				// children lay inside old's range.
				for (chd = tmp->child;; chd = chd->sibling) {
					chd->parent = tmp->parent;
					if (!chd->sibling)
						break;
				}
				*p = tmp->child;
				chd->sibling = tmp->sibling;
			}
			// Clearing parent marks old as free to be requested again. With with_children set, its
			// children stay attached to it and travel along if it is relinked.
			old->parent = nullptr;
			return 0;
		}
		p = &tmp->sibling;
	}
	return -EINVAL;
}

// Takes the whole subtree apart, depth first. The records are unlinked but not freed, since they
// still belong to whoever supplied them. The caller holds the write lock.
static void resource_release_children_locked(struct resource *r)
{
	struct resource *p = r->child;

	r->child = nullptr;
	while (p) {
		struct resource *tmp = p;
		resource_size_t size;

		// Step on before the sibling link is cleared, or the rest of the list would be lost.
		p = p->sibling;
		tmp->parent = nullptr;
		tmp->sibling = nullptr;
		resource_release_children_locked(tmp);
		printk(KERN_DEBUG "release child resource %pR\n", tmp);
		// Keep the size: a later allocation may place it again.
		size = resource_size(tmp);
		// Rebases the range to zero: 0x3000-0x3fff becomes 0-0xfff. This comes after the message
		// so that the log still shows the real addresses.
		tmp->start = 0;
		tmp->end = size - 1;
	}
}

// Locking wrapper; r itself stays linked, and just what lies below it is dismantled.
void resource_release_children(struct resource *r)
{
	write_lock(&resource_lock);
	resource_release_children_locked(r);
	write_unlock(&resource_lock);
}

// Takes the lock for resource_request_locked and passes on its result: null on success, otherwise
// the range in the way, which lets callers name it in a message.
struct resource *resource_request_conflict(struct resource *root, struct resource *new_res)
{
	struct resource *conflict;

	write_lock(&resource_lock);
	conflict = resource_request_locked(root, new_res);
	write_unlock(&resource_lock);
	return conflict;
}

// Claims the range as a direct child of root without descending: a window that covers it counts as
// a conflict. insert_resource and __request_region do descend.
int request_resource(struct resource *root, struct resource *new_res)
{
	return resource_request_conflict(root, new_res) ? -EBUSY : 0;
}

// Takes old out together with its subtree; remove_resource instead leaves the children in the
// tree.
int release_resource(struct resource *old)
{
	int ret;

	write_lock(&resource_lock);
	ret = resource_release_locked(old, true);
	write_unlock(&resource_lock);
	return ret;
}

// Undoes an insert: the children that old had adopted move up to its parent, so claims made inside
// it survive.
int remove_resource(struct resource *old)
{
	int ret;

	write_lock(&resource_lock);
	ret = resource_release_locked(old, false);
	write_unlock(&resource_lock);
	return ret;
}

// Inserts new_res below parent or below the child of it that covers it,
// adopting the children that new_res covers whole. Returns null, or the
// range that prevents it (parent itself when new_res does not fit).
static struct resource *resource_insert_locked(struct resource *parent, struct resource *new_res)
{
	struct resource *first, *next;

	// Each round goes one level deeper while the conflicting child strictly covers new_res.
	// Inserting 0x2000-0x2fff under a root holding 0x0-0xffff retries inside that child.
	for (;; parent = first) {
		first = resource_request_locked(parent, new_res);
		if (!first)
			return first;
		if (first == parent)
			return first;
		// new_res is already in the tree; going further would link it beneath itself.
		if (WARN_ON(first == new_res))
			return first;
		// The child does not cover new_res whole, so new_res belongs at this level and may have to
		// adopt it.
		if (first->start > new_res->start || first->end < new_res->end)
			break;
		// For equal ranges new_res becomes the outer one and the existing range its child.
		if (first->start == new_res->start && first->end == new_res->end)
			break;
	}

	// Finds the last child to adopt and checks each on the way. With children 0x1000-0x1fff and
	// 0x3000-0x3fff, inserting 0x1000-0x4fff takes both; inserting 0x1000-0x37ff returns the
	// second. Nothing has been modified yet, so failure needs no undo.
	for (next = first;; next = next->sibling) {
		// A partial overlap cannot be repaired.
		if (next->start < new_res->start || next->end > new_res->end)
			return next;
		if (!next->sibling)
			break;
		if (next->sibling->start > new_res->end)
			break;
	}

	// next is now the last child to adopt. Its sibling must be saved into new_res before the chain
	// is cut below.
	new_res->parent = parent;
	new_res->sibling = next->sibling;
	new_res->child = first;

	next->sibling = nullptr;
	for (next = first; next; next = next->sibling)
		next->parent = new_res;

	// Puts new_res where first stood. Unless first heads the list, its predecessor must be
	// searched for, as the list is singly linked.
	if (parent->child == first) {
		parent->child = new_res;
	} else {
		next = parent->child;
		while (next->sibling != first)
			next = next->sibling;
		next->sibling = new_res;
	}
	return nullptr;
}

// Locking wrapper round resource_insert_locked that hands back the range in the way, or null on
// success.
struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_res)
{
	struct resource *conflict;

	write_lock(&resource_lock);
	conflict = resource_insert_locked(parent, new_res);
	write_unlock(&resource_lock);
	return conflict;
}

// Unlike request_resource, this succeeds when the range covers existing children whole, by
// slipping in above them.
int insert_resource(struct resource *parent, struct resource *new_res)
{
	return insert_resource_conflict(parent, new_res) ? -EBUSY : 0;
}

void insert_resource_expand_to_fit(struct resource *root, struct resource *new_res)
{
	// A range already in the tree is left alone, since widening it in place could break the order
	// of its siblings.
	if (new_res->parent)
		return;

	write_lock(&resource_lock);
	for (;;) {
		struct resource *conflict = resource_insert_locked(root, new_res);

		// Being refused by root means no fit, perhaps after some widening; new_res then stays
		// unlinked, and nothing is returned to tell the caller.
		if (!conflict || conflict == root)
			break;
		// Grows new_res to the union with the range that it partly overlaps. 0x1000-0x1fff against
		// 0x1800-0x27ff becomes 0x1000-0x27ff, which covers the obstacle, so the next round can
		// adopt it.
		if (conflict->start < new_res->start)
			new_res->start = conflict->start;
		if (conflict->end > new_res->end)
			new_res->end = conflict->end;
		pr_info("Expanded resource %s due to conflict with %s\n", new_res->name, conflict->name);
	}
	write_unlock(&resource_lock);
}

// Changes the range in place without relinking. The new bounds must stay within the parent, clear
// of both neighbours, and still enclose the children; otherwise -EBUSY is returned and res is
// unchanged.
int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size)
{
	struct resource *tmp, *parent = res->parent;
	resource_size_t end = start + size - 1;
	int result = -EBUSY;

	write_lock(&resource_lock);
	if (parent) {
		if (start < parent->start || end > parent->end)
			goto out;
		if (res->sibling && res->sibling->start <= end)
			goto out;
		tmp = parent->child;
		// The predecessor has no back link, so it is looked up from the head. A first child has
		// none to collide with.
		if (tmp != res) {
			while (tmp->sibling != res)
				tmp = tmp->sibling;
			if (start <= tmp->end)
				goto out;
		}
	}
	// Applies to an unlinked res too: its children must remain inside it.
	for (tmp = res->child; tmp; tmp = tmp->sibling)
		if (tmp->start < start || tmp->end > end)
			goto out;

	res->start = start;
	res->end = end;
	result = 0;
out:
	write_unlock(&resource_lock);
	return result;
}

// Limits for a search: the result must lie within min to max, both inclusive. align is a power of
// two, as ALIGN requires, and alignf may then shift the start further.
struct resource_constraint {
	resource_size_t min, max, align;
	resource_alignf alignf;
	void *alignf_data;
};

// Default callback: avail->start has already been rounded up, so it is taken as it is.
static resource_size_t simple_align_resource(void *data, const struct resource *avail, resource_size_t size,
					     resource_size_t align)
{
	return avail->start;
}

// Finds room for size bytes in a gap between root's children that meets the
// constraint; old's own range counts as free when it is being moved.
static int resource_find_locked(struct resource *root, struct resource *old, struct resource *new_res,
				resource_size_t size, const struct resource_constraint *c)
{
	struct resource *self = root->child;
	struct resource tmp = *new_res, avail, alloc;

	tmp.start = root->start;
	// A first child at the root's start would make the first gap end before it starts.
	if (self && self->start == root->start) {
		tmp.start = self == old ? old->start : self->end + 1;
		self = self->sibling;
	}
	for (;;) {
		// The gap ends just before the next child. If that child is old, its own range is
		// included. Two children that touch give an end below the start, and the check that
		// follows skips such a gap.
		if (self)
			tmp.end = self == old ? self->end : self->start - 1;
		else
			tmp.end = root->end;

		if (tmp.end >= tmp.start) {
			// Clipping may leave the start above the end; resource_contains then rejects the
			// candidate.
			if (tmp.start < c->min)
				tmp.start = c->min;
			if (tmp.end > c->max)
				tmp.end = c->max;
			avail.start = ALIGN(tmp.start, c->align);
			avail.end = tmp.end;
			avail.flags = new_res->flags & ~IORESOURCE_UNSET;
			// The aligned start wrapping round means there is no room.
			if (avail.start >= tmp.start) {
				alloc.flags = avail.flags;
				// The callback's answer is not taken on faith: it must not wrap and must lie
				// inside the gap, so a callback can refuse a gap by returning a start beyond it.
				// Size 0 fails too, as its end falls below its start.
				alloc.start = c->alignf(c->alignf_data, &avail, size, c->align);
				alloc.end = alloc.start + size - 1;
				if (alloc.start <= alloc.end && resource_contains(&avail, &alloc)) {
					new_res->start = alloc.start;
					new_res->end = alloc.end;
					return 0;
				}
			}
		}
		// Stopping when a child reaches the root's end also keeps self->end + 1 from wrapping to
		// 0.
		if (!self || self->end == root->end)
			break;
		// After old the start is kept, so old's range merges with the gaps on both sides. With
		// root 0x0-0xff, old 0x40-0x5f and a next child at 0x80, the search tries 0x0-0x5f and
		// then 0x0-0x7f.
		if (self != old)
			tmp.start = self->end + 1;
		self = self->sibling;
	}
	return -EBUSY;
}

// Resizes or moves a range that is already linked. The search fills a copy, so old keeps its
// bounds unless a place was found.
static int resource_reallocate(struct resource *root, struct resource *old, resource_size_t newsize,
			       const struct resource_constraint *c)
{
	struct resource new_res = *old;
	int err;

	write_lock(&resource_lock);
	err = resource_find_locked(root, old, &new_res, newsize, c);
	if (err)
		goto out;
	// Growing round the old range keeps the children inside, and the order among siblings cannot
	// change because the space came from the adjoining gaps.
	if (resource_contains(&new_res, old)) {
		old->start = new_res.start;
		old->end = new_res.end;
		goto out;
	}
	// A shrink or a move could leave children outside their parent, so it is refused while there
	// are any.
	if (old->child) {
		err = -EBUSY;
		goto out;
	}
	// Shrinking within the old bounds needs no relinking; a move elsewhere does, as the position
	// among the siblings may differ.
	if (resource_contains(old, &new_res)) {
		old->start = new_res.start;
		old->end = new_res.end;
	} else {
		resource_release_locked(old, true);
		old->start = new_res.start;
		old->end = new_res.end;
		// The range was found free under the lock: it must fit.
		BUG_ON(resource_request_locked(root, old));
	}
out:
	write_unlock(&resource_lock);
	return err;
}

// Finds a free range of the given size below root and claims it. The search and the claim share
// one hold of the lock, so the gap cannot be taken in between. A null alignf selects the default
// callback.
int allocate_resource(struct resource *root, struct resource *new_res, resource_size_t size, resource_size_t min,
		      resource_size_t max, resource_size_t align, resource_alignf alignf, void *alignf_data)
{
	struct resource_constraint c = {min, max, align, alignf ? alignf : simple_align_resource, alignf_data};
	int err;

	// Already linked: this is a resize or move, and resource_reallocate takes the lock itself.
	if (new_res->parent)
		return resource_reallocate(root, new_res, size, &c);

	write_lock(&resource_lock);
	err = resource_find_locked(root, nullptr, new_res, size, &c);
	if (err >= 0 && resource_request_locked(root, new_res))
		err = -EBUSY;
	write_unlock(&resource_lock);
	return err;
}

// Gives the alignment that the flags encode: the size itself, or the value kept in start. With
// neither flag, or with both, the result is 0.
resource_size_t resource_alignment(struct resource *res)
{
	switch (res->flags & (IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN)) {
	case IORESOURCE_SIZEALIGN:
		return resource_size(res);
	case IORESOURCE_STARTALIGN:
		return res->start;
	default:
		return 0;
	}
}

// Claims start to start + n - 1 as a new busy range and returns it, or null when it is taken or
// memory runs out. It starts at parent and descends through unclaimed windows. The record is owned
// by the tree until __release_region frees it.
struct resource *__request_region(struct resource *parent, resource_size_t start,
				  resource_size_t n, const char *name, int flags)
{
	// Allocated before the lock is taken, because GFP_KERNEL may sleep.
	struct resource *res = alloc_resource(GFP_KERNEL);
	struct resource *orig_parent = parent;

	if (!res)
		return nullptr;
	res->name = name;
	res->start = start;
	res->end = start + n - 1;

	write_lock(&resource_lock);
	for (;;) {
		struct resource *conflict;

		// Type and description are inherited from the range being searched, so they are set again
		// each time the loop moves to another parent.
		res->flags = (parent->flags & (IORESOURCE_TYPE_BITS | IORESOURCE_EXT_TYPE_BITS)) |
			     IORESOURCE_BUSY | (unsigned long)flags;
		res->desc = parent->desc;

		conflict = resource_request_locked(parent, res);
		if (!conflict)
			break;
		if (parent == &iomem_resource && conflict->desc == IORES_DESC_DEVICE_PRIVATE_MEMORY) {
			pr_warn("Unaddressable device %s %pR conflicts with %pR\n", conflict->name,
				conflict, res);
		}
		// A window that nobody claimed is searched for room inside it.
		if (conflict != parent && !(conflict->flags & IORESOURCE_BUSY)) {
			parent = conflict;
			continue;
		}
		// Waiting needs the muxed flag on both sides: on the holder and on this request. In other
		// cases a busy range is a plain failure.
		if ((conflict->flags & flags & IORESOURCE_MUXED)) {
			struct wait_queue_entry wait;

			init_wait_entry(&wait, 0);
			// Queued before the lock is dropped: a release that comes between the unlock and
			// schedule() then still wakes this task.
			prepare_to_wait(&muxed_resource_wait, &wait, TASK_UNINTERRUPTIBLE);
			write_unlock(&resource_lock);
			schedule();
			finish_wait(&muxed_resource_wait, &wait);
			write_lock(&resource_lock);
			// The tree may have changed during the sleep, and the window reached earlier may be
			// gone, so the search restarts at the top.
			parent = orig_parent;
			continue;
		}
		// Taken.
		write_unlock(&resource_lock);
		free_resource(res);
		return nullptr;
	}
	write_unlock(&resource_lock);
	return res;
}

// Gives back a range claimed by __request_region. Start and size must match the claim exactly;
// part of a claim cannot be released, and a mismatch just logs a warning.
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n)
{
	struct resource **p;
	resource_size_t end;

	p = &parent->child;
	end = start + n - 1;

	write_lock(&resource_lock);
	for (;;) {
		struct resource *res = *p;

		if (!res)
			break;
		if (res->start <= start && res->end >= end) {
			// An unclaimed window was not made by this claim; look for the busy range among its
			// children.
			if (!(res->flags & IORESOURCE_BUSY)) {
				p = &res->child;
				continue;
			}
			if (res->start != start || res->end != end)
				break;
			*p = res->sibling;
			write_unlock(&resource_lock);
			// The range is unlinked by now, so woken waiters can find it free. The flags are read
			// before the record goes away.
			if (res->flags & IORESOURCE_MUXED)
				wake_up_all(&muxed_resource_wait);
			free_resource(res);
			return;
		}
		p = &res->sibling;
	}
	write_unlock(&resource_lock);

	pr_warn("Trying to free nonexistent resource <%pa-%pa>\n", &start, &end);
}

// Device-managed forms: the device's resource list holds what to give back.
static void devm_resource_release(struct device *dev, void *ptr)
{
	// The device's record holds just the pointer to the resource, hence the double indirection.
	release_resource(*(struct resource **)ptr);
}

static int devm_resource_match(struct device *dev, void *res, void *data)
{
	return *(struct resource **)res == data;
}

// Claims new_res and ties its release to the device. The record is allocated first, so that after
// a successful claim nothing can fail.
int devm_request_resource(struct device *dev, struct resource *root, struct resource *new_res)
{
	struct resource *conflict, **ptr;

	ptr = (struct resource **)__devres_alloc_node(devm_resource_release, sizeof(*ptr), GFP_KERNEL,
						       NUMA_NO_NODE, "devm_resource_release");
	if (!ptr)
		return -ENOMEM;
	*ptr = new_res;
	conflict = resource_request_conflict(root, new_res);
	if (conflict) {
		dev_err(dev, "resource collision: %pR conflicts with %s %pR\n", new_res, conflict->name, conflict);
		devres_free(ptr);
		return -EBUSY;
	}
	devres_add(dev, ptr);
	return 0;
}

// Early release: devres_release finds the record by its resource pointer and runs
// devm_resource_release on it. The warning fires if this device holds no such record.
void devm_release_resource(struct device *dev, struct resource *new_res)
{
	WARN_ON(devres_release(dev, devm_resource_release, devm_resource_match, new_res));
}

// Remembers the arguments of a region claim, since __release_region looks regions up by range and
// not by pointer.
struct region_devres {
	struct resource *parent;
	resource_size_t start;
	resource_size_t n;
};

static void devm_region_release(struct device *dev, void *res)
{
	struct region_devres *this_ = (struct region_devres *)res;

	__release_region(this_->parent, this_->start, this_->n);
}

// A record matches on parent, start and size together, the same key that was stored on request.
static int devm_region_match(struct device *dev, void *res, void *match_data)
{
	struct region_devres *this_ = (struct region_devres *)res, *match = (struct region_devres *)match_data;

	return this_->parent == match->parent && this_->start == match->start && this_->n == match->n;
}

// Managed form of __request_region. The record is attached to the device once the claim has
// succeeded and is dropped otherwise, so the device never gives back a region it did not get.
struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
				       resource_size_t n, const char *name)
{
	struct region_devres *dr;
	struct resource *res;

	dr = (struct region_devres *)__devres_alloc_node(devm_region_release, sizeof(*dr), GFP_KERNEL,
							  NUMA_NO_NODE, "devm_region_release");
	if (!dr)
		return nullptr;
	dr->parent = parent;
	dr->start = start;
	dr->n = n;

	res = __request_region(parent, start, n, name, 0);
	if (res)
		devres_add(dev, dr);
	else
		devres_free(dr);
	return res;
}

void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start,
			   resource_size_t n)
{
	struct region_devres match_data = {parent, start, n};

	__release_region(parent, start, n);
	// devres_destroy drops the record without calling its release function, as the region was
	// already given back above.
	WARN_ON(devres_destroy(dev, devm_region_release, devm_region_match, &match_data));
}

// Makes a list entry followed by extra_size bytes for the caller. With a null res the entry points
// at its own embedded resource, so that one lives and dies with the entry.
struct resource_entry *resource_list_create_entry(struct resource *res, size_t extra_size)
{
	struct resource_entry *entry;

	// Rejects sizes for which the sum below would wrap and yield too small a block.
	if (extra_size > (size_t)-1 - sizeof(*entry))
		return nullptr;
	entry = (struct resource_entry *)kzalloc(sizeof(*entry) + extra_size, GFP_KERNEL);
	if (entry) {
		INIT_LIST_HEAD(&entry->node);
		entry->res = res ? res : &entry->__res;
	}
	return entry;
}

// Frees the entries but not resources they merely point to. The safe iterator is needed because
// each entry is freed during the walk.
void resource_list_free(struct list_head *head)
{
	struct resource_entry *entry, *tmp;

	list_for_each_entry_safe(entry, tmp, head, node) {
		list_del(&entry->node);
		kfree(entry);
	}
}

// Each of the given flag bits must be set; IORES_DESC_NONE as desc accepts whatever description
// the range has.
static bool is_type_match(const struct resource *p, unsigned long flags, unsigned long desc)
{
	return (p->flags & flags) == flags && (desc == IORES_DESC_NONE || desc == p->desc);
}

// Tells whether memory of a kind covers none, some or the rest of the range. Gaps that belong to
// no top-level range are not counted, so a range half RAM and half unclaimed still gives
// REGION_INTERSECTS.
int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc)
{
	struct resource res = {}, *p, *dp;
	int type = 0, other = 0;

	res.start = start;
	res.end = start + size - 1;

	read_lock(&resource_lock);
	for (p = iomem_resource.child; p; p = p->sibling) {
		resource_size_t o_start, o_end;
		bool covered = false;

		if (!resource_overlaps(p, &res))
			continue;
		if (is_type_match(p, flags, desc)) {
			type++;
			continue;
		}
		// Matching ranges below p may still cover p's part of the range.
		o_start = max(p->start, res.start);
		// o_start to o_end is the part of the request inside p still to be covered. For
		// 0x1000-0x2fff with matching children 0x1000-0x1fff and 0x2000-0x2fff, o_start moves to
		// 0x2000 and the second child completes it.
		o_end = min(p->end, res.end);
		for_each_resource_in(p, dp, false) {
			if (!resource_overlaps(dp, &res))
				continue;
			if (!is_type_match(dp, flags, desc))
				continue;
			type++;
			// Starts never decrease in this walk, so a hole before this range cannot be filled by
			// a later one: p counts as other.
			if (dp->start > o_start)
				break;
			if (dp->end >= o_end) {
				covered = true;
				break;
			}
			o_start = max(o_start, dp->end + 1);
		}
		if (!covered)
			other++;
	}
	read_unlock(&resource_lock);

	if (type == 0)
		return REGION_DISJOINT;
	if (other == 0)
		return REGION_INTERSECTS;
	return REGION_MIXED;
}

// The first memory range of the kind that reaches into [start, end], clipped to it.
static int find_next_iomem_res(resource_size_t start, resource_size_t end, unsigned long flags,
			       unsigned long desc, struct resource *res)
{
	struct resource *p;

	if (start >= end)
		return -EINVAL;

	read_lock(&resource_lock);
	for (p = iomem_resource.child; p; p = next_resource(p, false)) {
		// In pre-order the starts never decrease, so nothing further on can reach back into the
		// range.
		if (p->start > end) {
			p = nullptr;
			break;
		}
		if (p->end < start)
			continue;
		if (!is_type_match(p, flags, desc))
			continue;
		break;
	}
	if (p) {
		*res = {};
		// The result is a clipped copy that is used after the lock is dropped; its sibling and
		// child stay null.
		res->start = max(start, p->start);
		res->end = min(end, p->end);
		res->flags = p->flags;
		res->desc = p->desc;
		res->parent = p->parent;
	}
	read_unlock(&resource_lock);
	return p ? 0 : -ENODEV;
}

// Walks the matches one after another. A match reaching the top of the
// address space ends the walk: its successor would wrap round to 0.
static int walk_iomem_res(resource_size_t start, resource_size_t end, unsigned long flags, unsigned long desc,
			  void *arg, int (*func)(struct resource *, void *))
{
	struct resource res;
	int ret = -EINVAL;

	while (start < end && !find_next_iomem_res(start, end, flags, desc, &res)) {
		// The callback gets a copy and runs without the lock. A nonzero return stops the walk and
		// becomes the result; -EINVAL remains if nothing matched.
		ret = func(&res, arg);
		if (ret || res.end >= end)
			break;
		// Continuing past the end of the match means that ranges nested inside it are not reported
		// again.
		start = res.end + 1;
	}
	return ret;
}

// The addresses are 64-bit, so a start above 4 GiB is refused and an end above it is cut to
// 0xffffffff.
int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
			int (*func)(struct resource *, void *))
{
	if (start > 0xffffffffULL)
		return -EINVAL;
	return walk_iomem_res((resource_size_t)start, (resource_size_t)min(end, (u64)0xffffffff), flags, desc, arg,
			      func);
}

// Carries a page-frame callback and its argument through the single void pointer that
// walk_iomem_res passes on.
struct ram_walk {
	void *arg;
	int (*func)(unsigned long, unsigned long, void *);
};

static int ram_range_call(struct resource *res, void *data)
{
	struct ram_walk *w = (struct ram_walk *)data;
	// Rounds inwards to whole pages: with 4 KiB pages, 0x1800-0x4fff gives frames 2 to 4, three
	// pages. A piece such as 0x1800-0x1fff holds no whole page and is skipped.
	unsigned long pfn = PFN_UP((u64)res->start);
	unsigned long end_pfn = (unsigned long)(((u64)res->end + 1) >> PAGE_SHIFT);

	if (end_pfn > pfn)
		return w->func(pfn, end_pfn - pfn, w->arg);
	return 0;
}

int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *))
{
	struct ram_walk w = {arg, func};
	// The shifts are done in 64 bits: frame 0xfffff with one 4 KiB page ends at 0x100000000, which
	// becomes the inclusive end 0xffffffff.
	u64 start = (u64)start_pfn << PAGE_SHIFT;
	u64 end = ((u64)start_pfn + nr_pages) << PAGE_SHIFT;

	if (!nr_pages || start > 0xffffffffULL)
		return -EINVAL;
	end = min(end - 1, (u64)0xffffffff);
	return walk_iomem_res((resource_size_t)start, (resource_size_t)end, RESF_SYSTEM_RAM_BUSY,
			      IORES_DESC_NONE, &w, ram_range_call);
}

static int is_ram_call(unsigned long pfn, unsigned long nr_pages, void *arg) { return 1; }

// is_ram_call answers 1 as soon as it is handed a whole page. No match gives -EINVAL and a partly
// covered page gives 0, so neither counts as RAM.
int page_is_ram(unsigned long pfn)
{
	return walk_system_ram_range(pfn, 1, nullptr, is_ram_call) == 1;
}

// Reports whether the range touches memory that must not be mapped by others. root itself is not
// examined, only what lies below it.
bool resource_range_exclusive(struct resource *root, u64 addr, resource_size_t size)
{
	const unsigned long exclusive_system_ram = IORESOURCE_SYSTEM_RAM | IORESOURCE_EXCLUSIVE;
	bool skip_children = false, err = false;
	u64 end = addr + size;
	struct resource *p;

	read_lock(&resource_lock);
	for (p = root->child; p; p = next_resource_in(p, skip_children, root)) {
		if (p->start >= end)
			break;
		if (p->end < addr) {
			// Children lie inside p, so they end before addr as well and the subtree can be
			// skipped.
			skip_children = true;
			continue;
		}
		skip_children = false;
		// System RAM marked exclusive is never mapped, claimed or not.
		if ((p->flags & exclusive_system_ram) == exclusive_system_ram) {
			err = true;
			break;
		}
		if (!strict_iomem_checks || !(p->flags & IORESOURCE_BUSY))
			continue;
		if (p->flags & IORESOURCE_EXCLUSIVE) {
			err = true;
			break;
		}
	}
	read_unlock(&resource_lock);
	return err;
}

// Widens the question to the whole page holding addr, since mappings are made in pages.
bool iomem_page_is_exclusive(u64 addr)
{
	return resource_range_exclusive(&iomem_resource, addr & ~(u64)(PAGE_SIZE - 1), PAGE_SIZE);
}

// Claims the free parts of start to end, going round what is already claimed. Failure is silent:
// when memory runs out, the pieces linked so far stay.
static void resource_reserve_split_locked(struct resource *root, resource_size_t start, resource_size_t end,
					  const char *name)
{
	struct resource *parent = root;
	// GFP_ATOMIC because the caller holds the resource lock and must not sleep.
	struct resource *res = alloc_resource(GFP_ATOMIC);
	struct resource *next_res = nullptr;
	unsigned long type = resource_type(root);

	if (!res)
		return;
	res->name = name;
	res->start = start;
	res->end = end;
	res->flags = type | IORESOURCE_BUSY;
	res->desc = IORES_DESC_NONE;

	for (;;) {
		struct resource *conflict = resource_request_locked(parent, res);

		if (!conflict) {
			// The left piece is linked; go on with the remainder to the right of the obstacle, if
			// there is one.
			if (!next_res)
				break;
			res = next_res;
			next_res = nullptr;
			continue;
		}
		// Already claimed whole: nothing left to reserve.
		if (conflict->start <= res->start && conflict->end >= res->end) {
			free_resource(res);
			WARN_ON(next_res);
			break;
		}
		// The request starts before the obstacle. Reserving 0x1000-0x4fff round 0x2000-0x2fff
		// trims res to 0x1000-0x1fff and sets next_res to 0x3000-0x4fff. The left piece links on
		// the next round, as the obstacle reported is the first one.
		if (conflict->start > res->start) {
			end = res->end;
			res->end = conflict->start - 1;
			if (conflict->end < end) {
				next_res = alloc_resource(GFP_ATOMIC);
				if (!next_res) {
					free_resource(res);
					break;
				}
				next_res->name = name;
				next_res->start = conflict->end + 1;
				next_res->end = end;
				next_res->flags = type | IORESOURCE_BUSY;
				next_res->desc = IORES_DESC_NONE;
			}
		} else {
			// The obstacle covers the beginning, so the request shrinks to what follows it.
			res->start = conflict->end + 1;
		}
	}
}

void resource_reserve_split(struct resource *root, resource_size_t start, resource_size_t end,
			    const char *name)
{
	bool abort = false;

	write_lock(&resource_lock);
	if (root->start > start || root->end < end) {
		pr_err("requested range [0x%llx-0x%llx] not in root %pr\n", (unsigned long long)start,
		       (unsigned long long)end, root);
		// No overlap with root at all: nothing to reserve. Otherwise the request is cut to root's
		// bounds and carried out.
		if (start > root->end || end < root->start) {
			abort = true;
		} else {
			if (end > root->end)
				end = root->end;
			if (start < root->start)
				start = root->start;
			pr_err("fixing request to [0x%llx-0x%llx]\n", (unsigned long long)start,
			       (unsigned long long)end);
		}
		dump_stack();
	}
	if (!abort)
		resource_reserve_split_locked(root, start, end, name);
	write_unlock(&resource_lock);
}

// /proc/iomem and /proc/ioports. Taking the read lock costs nothing on this
// uniprocessor build, so start and stop do not hold it across records.
static void *r_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct resource *p = (struct resource *)v;

	(*pos)++;
	return next_resource_in(p, false, (struct resource *)m->private_);
}

static void *r_start(struct seq_file *m, loff_t *pos)
{
	struct resource *root = (struct resource *)m->private_;
	struct resource *p;
	loff_t l = 0;

	read_lock(&resource_lock);
	// The position counts ranges in pre-order, so a read resumed at *pos walks again from the
	// first child.
	for (p = root->child; p && l < *pos; p = next_resource_in(p, false, root))
		l++;
	read_unlock(&resource_lock);
	return p;
}

static void r_stop(struct seq_file *m, void *v) {}

static int r_show(struct seq_file *m, void *v)
{
	struct resource *root = (struct resource *)m->private_;
	struct resource *r = (struct resource *)v, *p;
	unsigned long long start, end;
	// Four digits suffice for a root that ends below 0x10000.
	int width = root->end < 0x10000 ? 4 : 8;
	int depth;

	// Depth below the root sets the indentation, two spaces a level: 0 for a direct child, 2 for
	// its child. The climb stops at five levels.
	for (depth = 0, p = r; depth < 5; depth++, p = p->parent)
		if (p->parent == root)
			break;

	// Readers without CAP_SYS_ADMIN in the initial namespace still see names and nesting, but the
	// addresses print as zero.
	if (m->file && file_ns_capable(m->file, &init_user_ns, CAP_SYS_ADMIN)) {
		start = r->start;
		end = r->end;
	} else {
		start = end = 0;
	}
	seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, start, width, end,
		   r->name ? r->name : "<BAD>");
	return 0;
}

const struct seq_operations resource_seq_ops = {
	.start = r_start,
	.stop = r_stop,
	.next = r_next,
	.show = r_show,
};

// The files' data is the tree's root: the iterator walks below it.
static int ioresources_init(void)
{
	proc_create_seq_private("ioports", 0, nullptr, &resource_seq_ops, 0, &ioport_resource);
	proc_create_seq_private("iomem", 0, nullptr, &resource_seq_ops, 0, &iomem_resource);
	return 0;
}
device_initcall(ioresources_init);

// If both words occur in the option, strict wins because it is tested last.
int strict_iomem_setup(char *str)
{
	if (strstr(str, "relaxed"))
		strict_iomem_checks = 0;
	if (strstr(str, "strict"))
		strict_iomem_checks = 1;
	return 1;
}

// "reserve=start,count[,start,count...]": ranges kept from drivers that probe.
#define MAXRESERVE 4
// Static records, since the ranges stay linked in the tree after parsing.
static struct resource reserve[MAXRESERVE];
static int reserved;

int reserve_setup(char *str)
{
	for (;;) {
		int io_start, io_num;
		int x = reserved;
		struct resource *parent;

		// get_option returns 2 when a comma follows the number, so a start without a count ends
		// the parsing.
		if (get_option(&str, &io_start) != 2)
			break;
		if (get_option(&str, &io_num) == 0)
			break;
		// Pairs beyond the fourth successful one are still parsed but have no effect.
		if (x < MAXRESERVE) {
			struct resource *res = reserve + x;

			// Starts below 0x10000 are taken as I/O ports, higher ones as memory:
			// "reserve=0x300,32" keeps ports 0x300-0x31f. The cast makes a negative int a high
			// memory address.
			if ((resource_size_t)io_start < 0x10000) {
				res->flags = IORESOURCE_IO;
				parent = &ioport_resource;
			} else {
				res->flags = IORESOURCE_MEM;
				parent = &iomem_resource;
			}
			res->name = "reserved";
			res->start = (resource_size_t)io_start;
			res->end = res->start + (resource_size_t)io_num - 1;
			res->flags |= IORESOURCE_BUSY;
			res->desc = IORES_DESC_NONE;
			res->child = nullptr;
			// The slot is used up just on success; after a conflict the next pair overwrites it.
			if (request_resource(parent, res) == 0)
				reserved = x + 1;
		}
	}
	return 1;
}

// Start-up switches.
boot_switch(iomem, strict_iomem_setup);
boot_switch(reserve, reserve_setup);

// The "iomem" pseudo file system: one anonymous inode whose mapping holds
// the user mappings of device memory (/dev/mem, PCI resources), so that a
// claim of a range can find and revoke them.
#define IOMEM_MAGIC 0x454d444d

static int iomem_fs_init_fs_context(struct fs_context *fc) { return init_pseudo(fc, IOMEM_MAGIC) ? 0 : -ENOMEM; }

static struct file_system_type iomem_fs_type = {
	.name = "iomem",
	.init_fs_context = iomem_fs_init_fs_context,
	.kill_sb = kill_anon_super,
};

static struct inode *iomem_inode;

struct address_space *iomem_mapping_get(void)
{
	// Published once by start-up: whoever sees the pointer sees the inode whole.
	struct inode *inode = __atomic_load_n(&iomem_inode, __ATOMIC_ACQUIRE);

	// Null until iomem_init_inode has run successfully, so callers must cope with that.
	return inode ? inode->i_map : nullptr;
}

static int iomem_init_inode(void)
{
	static struct vfsmount *iomem_vfs_mount;
	static int iomem_fs_cnt;
	struct inode *inode;
	int rc;

	// Mounts the file system internally and holds it, so that there is a superblock to allocate
	// the inode from.
	rc = simple_pin_fs(&iomem_fs_type, &iomem_vfs_mount, &iomem_fs_cnt);
	if (rc < 0) {
		pr_err("Cannot mount iomem pseudo filesystem: %d\n", rc);
		return rc;
	}
	inode = alloc_anon_inode(iomem_vfs_mount->mnt_sb);
	if (IS_ERR(inode)) {
		rc = (int)PTR_ERR(inode);
		pr_err("Cannot allocate inode for iomem: %d\n", rc);
		// Drops the pin taken above, so that a failure leaves no mount behind.
		simple_release_fs(&iomem_vfs_mount, &iomem_fs_cnt);
		return rc;
	}
	// Pairs with the acquire load in iomem_mapping_get: the inode's contents become visible before
	// the pointer does.
	__atomic_store_n(&iomem_inode, inode, __ATOMIC_RELEASE);
	return 0;
}
fs_initcall(iomem_init_inode);
