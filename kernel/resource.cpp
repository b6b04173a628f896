// The resource tree: which ranges of the physical memory space and of the
// I/O port space are claimed, and by whom. Children of a range lie inside
// it, sorted by start, never overlapping; drivers claim busy regions before
// they touch hardware.
#define pr_fmt(fmt) "resource: " fmt

#include <zelvo/ioport.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/wait.h>
#include <zelvo/pfn.h>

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

static DEFINE_RWLOCK(resource_lock);

// Requesters of a muxed region that is taken sleep here until it is released.
static DECLARE_WAIT_QUEUE_HEAD(muxed_resource_wait);

// Links new_res among root's children, or returns what stands in the way:
// root itself when new_res is malformed or not inside it, else the first
// child it overlaps. Ranges that only touch do not conflict.
struct resource *resource_request_locked(struct resource *root, struct resource *new_res)
{
	resource_size_t start = new_res->start;
	resource_size_t end = new_res->end;
	struct resource *tmp, **p;

	if (end < start)
		return root;
	if (start < root->start || end > root->end)
		return root;
	p = &root->child;
	for (;;) {
		tmp = *p;
		if (!tmp || tmp->start > end) {
			new_res->sibling = tmp;
			*p = new_res;
			new_res->parent = root;
			return nullptr;
		}
		p = &tmp->sibling;
		if (tmp->end < start)
			continue;
		return tmp;
	}
}

struct resource *resource_request_conflict(struct resource *root, struct resource *new_res)
{
	struct resource *conflict;

	write_lock(&resource_lock);
	conflict = resource_request_locked(root, new_res);
	write_unlock(&resource_lock);
	return conflict;
}

int request_resource(struct resource *root, struct resource *new_res)
{
	return resource_request_conflict(root, new_res) ? -EBUSY : 0;
}

static int resource_release_locked(struct resource *old)
{
	struct resource *tmp, **p;

	if (!old->parent)
		return -EINVAL;
	p = &old->parent->child;
	for (;;) {
		tmp = *p;
		if (!tmp)
			break;
		if (tmp == old) {
			*p = tmp->sibling;
			old->parent = nullptr;
			return 0;
		}
		p = &tmp->sibling;
	}
	return -EINVAL;
}

int release_resource(struct resource *old)
{
	int ret;

	write_lock(&resource_lock);
	ret = resource_release_locked(old);
	write_unlock(&resource_lock);
	return ret;
}

struct resource *__request_region(struct resource *parent, resource_size_t start,
				  resource_size_t n, const char *name, int flags)
{
	struct resource *res = (struct resource *)kzalloc(sizeof(*res), GFP_KERNEL);
	struct resource *orig_parent = parent;

	if (!res)
		return nullptr;
	res->name = name;
	res->start = start;
	res->end = start + n - 1;

	write_lock(&resource_lock);
	for (;;) {
		struct resource *conflict;

		res->flags = (parent->flags & (IORESOURCE_TYPE_BITS | IORESOURCE_SYSRAM)) |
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
		if ((conflict->flags & flags & IORESOURCE_MUXED)) {
			struct wait_queue_entry wait;

			init_wait_entry(&wait, 0);
			prepare_to_wait(&muxed_resource_wait, &wait, TASK_UNINTERRUPTIBLE);
			write_unlock(&resource_lock);
			schedule();
			finish_wait(&muxed_resource_wait, &wait);
			write_lock(&resource_lock);
			parent = orig_parent;
			continue;
		}
		// Taken.
		write_unlock(&resource_lock);
		kfree(res);
		return nullptr;
	}
	write_unlock(&resource_lock);
	return res;
}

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
			if (!(res->flags & IORESOURCE_BUSY)) {
				p = &res->child;
				continue;
			}
			if (res->start != start || res->end != end)
				break;
			*p = res->sibling;
			write_unlock(&resource_lock);
			if (res->flags & IORESOURCE_MUXED)
				wake_up_all(&muxed_resource_wait);
			kfree(res);
			return;
		}
		p = &res->sibling;
	}
	write_unlock(&resource_lock);

	pr_warn("Trying to free nonexistent resource <%pa-%pa>\n", &start, &end);
}

// Whether frame pfn lies in a busy "System RAM" range anywhere in the tree.
static bool resource_tree_has_ram(const struct resource *r, resource_size_t addr)
{
	for (; r; r = r->sibling) {
		if (addr < r->start || addr > r->end)
			continue;
		if ((r->flags & (IORESOURCE_SYSRAM | IORESOURCE_BUSY)) == (IORESOURCE_SYSRAM | IORESOURCE_BUSY))
			return true;
		return resource_tree_has_ram(r->child, addr);
	}
	return false;
}

bool page_is_ram(unsigned long pfn)
{
	resource_size_t addr = (resource_size_t)pfn << PAGE_SHIFT;

	if (addr >> PAGE_SHIFT != pfn)
		return false;
	read_lock(&resource_lock);
	bool ram = resource_tree_has_ram(iomem_resource.child, addr);
	read_unlock(&resource_lock);
	return ram;
}
