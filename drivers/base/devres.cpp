/*
 * Device-managed resources: records on a device's list, released newest
 * first when the device lets go of its managed resources.
 */
#include <zelvo/device.h>
#include <zelvo/io.h>
#include <zelvo/list.h>
#include <zelvo/slab.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/gfp.h>
#include <zelvo/swiotlb.h>
#include <zelvo/bug.h>

#include "base.h"

struct devres {
	struct list_head entry;
	dr_release_t release;
	const char *name;
	size_t size;
	/* The payload, aligned for any record kept in it. */
	unsigned long long data[];
};

static struct devres *to_devres(void *res) { return container_of((unsigned long long *)res, struct devres, data[0]); }

void device_initialize(struct device *dev)
{
	dev->kobj.kset = devices_kset;
	kobject_init(&dev->kobj, &device_ktype);
	mutex_init(&dev->mutex);
	INIT_LIST_HEAD(&dev->class_node);
	INIT_LIST_HEAD(&dev->devres_head);
	INIT_LIST_HEAD(&dev->dma_pool_list);
	swiotlb_device_attach(dev);
}

void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid,
			  const char *name)
{
	struct devres *dr;

	if (size > (size_t)-1 - sizeof(*dr))
		return nullptr;
	dr = (struct devres *)__kmalloc_node(sizeof(*dr) + size, gfp | __GFP_ZERO, nid);
	if (!dr)
		return nullptr;
	INIT_LIST_HEAD(&dr->entry);
	dr->release = release;
	dr->name = name;
	dr->size = size;
	return dr->data;
}

void devres_free(void *res)
{
	if (res)
		kfree(to_devres(res));
}

void devres_add(struct device *dev, void *res)
{
	struct devres *dr = to_devres(res);
	unsigned long flags;

	spin_lock_irqsave(&dev->devres_lock, flags);
	list_add_tail(&dr->entry, &dev->devres_head);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
}

// The newest matching record; the caller holds the device's list lock.
static struct devres *devres_find_locked(struct device *dev, dr_release_t release, dr_match_t match,
					 void *match_data)
{
	struct devres *dr;

	list_for_each_entry_reverse(dr, &dev->devres_head, entry) {
		if (dr->release != release)
			continue;
		if (match && !match(dev, dr->data, match_data))
			continue;
		return dr;
	}
	return nullptr;
}

void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	struct devres *dr;
	unsigned long flags;

	spin_lock_irqsave(&dev->devres_lock, flags);
	dr = devres_find_locked(dev, release, match, match_data);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return dr ? dr->data : nullptr;
}

void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	struct devres *dr;
	unsigned long flags;

	spin_lock_irqsave(&dev->devres_lock, flags);
	dr = devres_find_locked(dev, release, match, match_data);
	if (dr)
		list_del_init(&dr->entry);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return dr ? dr->data : nullptr;
}

int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);

	if (!res)
		return -ENOENT;
	devres_free(res);
	return 0;
}

int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);

	if (!res)
		return -ENOENT;
	release(dev, res);
	devres_free(res);
	return 0;
}

struct action_devres {
	void *data;
	void (*action)(void *);
};

static void devm_action_release(struct device *dev, void *res)
{
	struct action_devres *devres = (struct action_devres *)res;

	devres->action(devres->data);
}

int __devm_add_action(struct device *dev, void (*action)(void *), void *data, const char *name)
{
	struct action_devres *devres;

	devres = (struct action_devres *)__devres_alloc_node(devm_action_release, sizeof(*devres),
							      GFP_KERNEL, NUMA_NO_NODE, name);
	if (!devres)
		return -ENOMEM;
	devres->data = data;
	devres->action = action;
	devres_add(dev, devres);
	return 0;
}

/* Groups: two markers on the list bracket what was acquired between them. */

// A marker shares the first four fields of a resource record, so list
// walks see it as one; its release function tells it apart.
struct devres_node {
	struct list_head entry;
	dr_release_t release;
	const char *name;
	size_t size;
};

struct devres_group_record {
	struct devres_node node[2];
	void *id;
	int color;
};

static_assert(offsetof(struct devres_node, entry) == offsetof(struct devres, entry));
static_assert(offsetof(struct devres_node, release) == offsetof(struct devres, release));
static_assert(offsetof(struct devres_node, size) == offsetof(struct devres, size));

static void devres_group_open_mark(struct device *dev, void *res) {}
static void devres_group_close_mark(struct device *dev, void *res) {}

static struct devres_group_record *node_to_group(struct devres_node *node)
{
	if (node->release == devres_group_open_mark)
		return container_of(node, struct devres_group_record, node[0]);
	if (node->release == devres_group_close_mark)
		return container_of(node, struct devres_group_record, node[1]);
	return nullptr;
}

static bool devres_group_closed(struct devres_group_record *grp) { return !list_empty(&grp->node[1].entry); }

// Moves the resources of [first, end) to todo, and the opening markers of
// the groups lying wholly inside the range (their closing markers are
// unlinked); groups only partly inside keep their markers. Returns the
// number of resources moved. The caller holds the list lock.
static int devres_collect_range(struct list_head *first, struct list_head *end, struct list_head *todo)
{
	struct list_head *before = first->prev, *cur, *n;
	int resources = 0, markers = 0;

	for (cur = first, n = cur->next; cur != end; cur = n, n = cur->next) {
		struct devres_node *node = list_entry(cur, struct devres_node, entry);
		struct devres_group_record *grp = node_to_group(node);

		if (grp) {
			grp->color = 0;
			markers++;
		} else {
			list_move_tail(cur, todo);
			resources++;
		}
	}
	if (!markers)
		return resources;
	// Only markers are left in the range now; a resource at its start has
	// moved, so the walk starts again from what precedes the range.
	for (cur = before->next, n = cur->next; cur != end; cur = n, n = cur->next) {
		struct devres_group_record *grp = node_to_group(list_entry(cur, struct devres_node, entry));

		grp->color++;
		if (!devres_group_closed(grp))
			grp->color++;
		BUG_ON(grp->color <= 0 || grp->color > 2);
		if (grp->color == 2) {
			list_move_tail(&grp->node[0].entry, todo);
			list_del_init(&grp->node[1].entry);
		}
	}
	return resources;
}

// Newest first: the to-do list is walked from its tail. A group goes with
// its opening marker.
static void devres_release_todo(struct device *dev, struct list_head *todo)
{
	while (!list_empty(todo)) {
		struct devres_node *node = list_last_entry(todo, struct devres_node, entry);
		struct devres_group_record *grp = node_to_group(node);

		list_del_init(&node->entry);
		if (grp) {
			kfree(grp);
			continue;
		}
		struct devres *dr = container_of(node, struct devres, entry);

		dr->release(dev, dr->data);
		kfree(dr);
	}
}

int devres_release_all(struct device *dev)
{
	LIST_HEAD(todo);
	unsigned long flags;
	int count;

	spin_lock_irqsave(&dev->devres_lock, flags);
	count = devres_collect_range(dev->devres_head.next, &dev->devres_head, &todo);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	devres_release_todo(dev, &todo);
	return count;
}

void *devres_open_group(struct device *dev, void *id, gfp_t gfp)
{
	struct devres_group_record *grp = (struct devres_group_record *)kmalloc(sizeof(*grp), gfp);
	unsigned long flags;

	if (!grp)
		return nullptr;
	grp->node[0] = {LIST_HEAD_INIT(grp->node[0].entry), devres_group_open_mark, "grp<", 0};
	grp->node[1] = {LIST_HEAD_INIT(grp->node[1].entry), devres_group_close_mark, "grp>", 0};
	grp->id = id ? id : grp;
	grp->color = 0;
	spin_lock_irqsave(&dev->devres_lock, flags);
	list_add_tail(&grp->node[0].entry, &dev->devres_head);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return grp->id;
}

// With an id that group, else the newest one still open.
static struct devres_group_record *devres_find_group(struct device *dev, void *id)
{
	struct list_head *cur;

	for (cur = dev->devres_head.prev; cur != &dev->devres_head; cur = cur->prev) {
		struct devres_node *node = list_entry(cur, struct devres_node, entry);
		struct devres_group_record *grp;

		if (node->release != devres_group_open_mark)
			continue;
		grp = container_of(node, struct devres_group_record, node[0]);
		if (id ? grp->id == id : !devres_group_closed(grp))
			return grp;
	}
	return nullptr;
}

void devres_close_group(struct device *dev, void *id)
{
	struct devres_group_record *grp;
	unsigned long flags;

	spin_lock_irqsave(&dev->devres_lock, flags);
	grp = devres_find_group(dev, id);
	if (grp)
		list_add_tail(&grp->node[1].entry, &dev->devres_head);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	WARN_ON(!grp);
}

void devres_remove_group(struct device *dev, void *id)
{
	struct devres_group_record *grp;
	unsigned long flags;

	spin_lock_irqsave(&dev->devres_lock, flags);
	grp = devres_find_group(dev, id);
	if (grp) {
		list_del_init(&grp->node[0].entry);
		list_del_init(&grp->node[1].entry);
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	if (WARN_ON(!grp))
		return;
	kfree(grp);
}

int devres_release_group(struct device *dev, void *id)
{
	struct devres_group_record *grp;
	unsigned long flags;
	LIST_HEAD(todo);
	int count = 0;

	spin_lock_irqsave(&dev->devres_lock, flags);
	grp = devres_find_group(dev, id);
	if (grp) {
		struct list_head *end = devres_group_closed(grp) ? grp->node[1].entry.next : &dev->devres_head;

		count = devres_collect_range(&grp->node[0].entry, end, &todo);
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	if (WARN_ON(!grp))
		return 0;
	devres_release_todo(dev, &todo);
	return count;
}

/* Managed memory and register mappings. */

static void devm_kmalloc_release(struct device *dev, void *res) {}

void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp)
{
	void *p = __devres_alloc_node(devm_kmalloc_release, size, gfp, NUMA_NO_NODE, "devm_kmalloc");

	if (!p)
		return nullptr;
	devres_add(dev, p);
	return p;
}

static int devm_kmalloc_match(struct device *dev, void *res, void *data) { return res == data; }

void devm_kfree(struct device *dev, const void *p)
{
	if (ZERO_OR_NULL_PTR(p))
		return;
	WARN_ON(devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, (void *)p));
}

static void devm_ioremap_release(struct device *dev, void *res) { iounmap(*(void **)res); }

void *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size)
{
	void **ptr = (void **)__devres_alloc_node(devm_ioremap_release, sizeof(*ptr), GFP_KERNEL, NUMA_NO_NODE,
						  "devm_ioremap");
	void *addr;

	if (!ptr)
		return nullptr;
	addr = ioremap(offset, size);
	if (!addr) {
		devres_free(ptr);
		return nullptr;
	}
	*ptr = addr;
	devres_add(dev, ptr);
	return addr;
}
