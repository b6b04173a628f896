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
#include <zelvo/percpu.h>
#include <zelvo/sections.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <stdarg.h>

#include "base.h"

struct devres {
	struct list_head entry;
	dr_release_t release;
	const char *name;
	size_t size;
	/* The payload, 8-byte aligned for any record kept in it. */
	alignas(8) unsigned long long data[];
};

static struct devres *to_devres(const void *res)
{
	return container_of((unsigned long long *)res, struct devres, data[0]);
}

void device_initialize(struct device *dev)
{
	dev->kobj.kset = devices_kset;
	kobject_init(&dev->kobj, &device_ktype);
	mutex_init(&dev->mutex);
	INIT_LIST_HEAD(&dev->links.suppliers);
	INIT_LIST_HEAD(&dev->links.consumers);
	INIT_LIST_HEAD(&dev->links.defer_sync);
	dev->links.status = DL_DEV_NO_DRIVER;
	INIT_LIST_HEAD(&dev->devres_head);
	INIT_LIST_HEAD(&dev->dma_pool_list);
	swiotlb_device_attach(dev);
}

// The allocation a record of size payload bytes takes, or 0 when the
// header and the payload do not fit a size_t.
static size_t devres_total_size(size_t size)
{
	if (size > (size_t)-1 - sizeof(struct devres))
		return 0;
	return kmalloc_size_roundup(sizeof(struct devres) + size);
}

// The header is always zeroed; the payload only when the caller asks.
static struct devres *alloc_dr(dr_release_t release, size_t size, gfp_t gfp, int nid)
{
	size_t tot_size = devres_total_size(size);
	struct devres *dr;

	if (!tot_size)
		return nullptr;
	dr = (struct devres *)__kmalloc_node(tot_size, gfp, nid);
	if (!dr)
		return nullptr;
	memset(dr, 0, offsetof(struct devres, data));
	INIT_LIST_HEAD(&dr->entry);
	dr->release = release;
	dr->size = size;
	return dr;
}

void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name)
{
	struct devres *dr = alloc_dr(release, size, gfp | __GFP_ZERO, nid);

	if (!dr)
		return nullptr;
	dr->name = name;
	return dr->data;
}

void devres_free(void *res)
{
	if (!res)
		return;
	struct devres *dr = to_devres(res);

	// Freeing a listed record would leave the device's list pointing at it.
	if (WARN_ON(!list_empty(&dr->entry)))
		return;
	kfree(dr);
}

static void add_dr(struct device *dev, struct devres *dr)
{
	if (WARN_ON(!list_empty(&dr->entry)))
		return;
	list_add_tail(&dr->entry, &dev->devres_head);
}

void devres_add(struct device *dev, void *res)
{
	struct devres *dr = to_devres(res);
	unsigned long flags;

	spin_lock_irqsave(&dev->devres_lock, flags);
	add_dr(dev, dr);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
}

// The newest matching record; the caller holds the device's list lock.
static struct devres *devres_find_locked(struct device *dev, dr_release_t release, dr_match_t match,
					 void *match_data)
{
	// Over the links: the list head is no record and must not be taken for one.
	for (struct list_head *cur = dev->devres_head.prev; cur != &dev->devres_head; cur = cur->prev) {
		struct devres *dr = list_entry(cur, struct devres, entry);

		if (dr->release != release)
			continue;
		if (match && !match(dev, dr->data, match_data))
			continue;
		return dr;
	}
	return nullptr;
}

void devres_for_each_res(struct device *dev, dr_release_t release, dr_match_t match, void *match_data,
			 void (*fn)(struct device *, void *, void *), void *data)
{
	struct list_head *cur, *prev;
	unsigned long flags;

	if (!fn)
		return;
	spin_lock_irqsave(&dev->devres_lock, flags);
	for (cur = dev->devres_head.prev, prev = cur->prev; cur != &dev->devres_head; cur = prev, prev = cur->prev) {
		struct devres *dr = list_entry(cur, struct devres, entry);

		if (dr->release != release)
			continue;
		if (match && !match(dev, dr->data, match_data))
			continue;
		fn(dev, dr->data, data);
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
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

void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data)
{
	struct devres *new_dr = to_devres(new_res), *dr;
	unsigned long flags;

	spin_lock_irqsave(&dev->devres_lock, flags);
	dr = devres_find_locked(dev, new_dr->release, match, match_data);
	if (!dr) {
		add_dr(dev, new_dr);
		dr = new_dr;
		new_res = nullptr;
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	devres_free(new_res);
	return dr->data;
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

int devres_release_everything(struct device *dev)
{
	LIST_HEAD(todo);
	unsigned long flags;
	int count;

	// A device never initialised has no list to walk.
	if (WARN_ON(!dev->devres_head.next))
		return -ENODEV;
	if (list_empty(&dev->devres_head))
		return 0;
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

/* Managed memory. */

// Managed memory needs nothing done beyond freeing its record.
static void devm_memory_release(struct device *dev, void *res) {}

void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp)
{
	struct devres *dr;

	if (!size)
		return ZERO_SIZE_PTR;
	dr = alloc_dr(devm_memory_release, size, gfp, NUMA_NO_NODE);
	if (!dr)
		return nullptr;
	dr->name = "devm_kzalloc_release";
	devres_add(dev, dr->data);
	return dr->data;
}

static int devm_memory_match(struct device *dev, void *res, void *data) { return res == data; }

void devm_kfree(struct device *dev, const void *p)
{
	// Constant strings handed out by devm_kstrdup_const were never allocated.
	if (ZERO_OR_NULL_PTR(p) || is_kernel_rodata((unsigned long)p))
		return;
	WARN_ON(devres_destroy(dev, devm_memory_release, devm_memory_match, (void *)p));
}

void *devm_krealloc(struct device *dev, void *ptr, size_t new_size, gfp_t gfp)
{
	struct devres *old_dr, *new_dr;
	size_t total_new_size, total_old_size;
	unsigned long flags;

	if (!new_size) {
		devm_kfree(dev, ptr);
		return ZERO_SIZE_PTR;
	}
	if (ZERO_OR_NULL_PTR(ptr))
		return devm_kmalloc(dev, new_size, gfp);
	if (WARN_ON(is_kernel_rodata((unsigned long)ptr)))
		return nullptr;
	total_new_size = devres_total_size(new_size);
	if (!total_new_size)
		return nullptr;
	total_old_size = ksize(to_devres(ptr));
	if (!total_old_size) {
		WARN(1, "Pointer doesn't point to dynamically allocated memory.");
		return nullptr;
	}
	if (total_new_size <= total_old_size)
		return ptr;
	// Allocated before the lock is taken, since that may sleep.
	new_dr = alloc_dr(devm_memory_release, new_size, gfp, NUMA_NO_NODE);
	if (!new_dr)
		return nullptr;
	new_dr->name = "devm_kzalloc_release";
	spin_lock_irqsave(&dev->devres_lock, flags);
	old_dr = devres_find_locked(dev, devm_memory_release, devm_memory_match, ptr);
	if (!old_dr) {
		spin_unlock_irqrestore(&dev->devres_lock, flags);
		kfree(new_dr);
		WARN(1, "Memory chunk not managed or managed by a different device.");
		return nullptr;
	}
	list_replace_init(&old_dr->entry, &new_dr->entry);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	memcpy(new_dr->data, old_dr->data, total_old_size - offsetof(struct devres, data));
	kfree(old_dr);
	return new_dr->data;
}

char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	return (char *)devm_kmemdup(dev, s, strlen(s) + 1, gfp);
}

const char *devm_kstrdup_const(struct device *dev, const char *s, gfp_t gfp)
{
	if (s && is_kernel_rodata((unsigned long)s))
		return s;
	return devm_kstrdup(dev, s, gfp);
}

void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp)
{
	void *p = devm_kmalloc(dev, len, gfp);

	if (p && len)
		memcpy(p, src, len);
	return p;
}

char *devm_kvasprintf(struct device *dev, gfp_t gfp, const char *fmt, va_list ap)
{
	va_list aq;
	unsigned int len;
	char *p;

	va_copy(aq, ap);
	len = (unsigned int)vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);
	p = (char *)devm_kmalloc(dev, len + 1, gfp);
	if (!p)
		return nullptr;
	vsnprintf(p, len + 1, fmt, ap);
	return p;
}

char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	char *p;

	va_start(ap, fmt);
	p = devm_kvasprintf(dev, gfp, fmt, ap);
	va_end(ap);
	return p;
}

/* Pages and per-CPU memory. */

struct pages_devres {
	unsigned long addr;
	unsigned int order;
};

static void devm_pages_release(struct device *dev, void *res)
{
	struct pages_devres *devres = (struct pages_devres *)res;

	free_pages(devres->addr, devres->order);
}

static int devm_pages_match(struct device *dev, void *res, void *p)
{
	return ((struct pages_devres *)res)->addr == ((struct pages_devres *)p)->addr;
}

unsigned long devm_get_free_pages(struct device *dev, gfp_t gfp, unsigned int order)
{
	struct pages_devres *devres;
	unsigned long addr = __get_free_pages(gfp, order);

	if (!addr)
		return 0;
	devres = (struct pages_devres *)__devres_alloc_node(devm_pages_release, sizeof(*devres), GFP_KERNEL,
							     NUMA_NO_NODE, "devm_pages_release");
	if (!devres) {
		free_pages(addr, order);
		return 0;
	}
	devres->addr = addr;
	devres->order = order;
	devres_add(dev, devres);
	return addr;
}

void devm_free_pages(struct device *dev, unsigned long addr)
{
	struct pages_devres devres = {addr, 0};

	WARN_ON(devres_release(dev, devm_pages_release, devm_pages_match, &devres));
}

static void devm_percpu_release(struct device *dev, void *res) { free_percpu(*(void **)res); }

static int devm_percpu_match(struct device *dev, void *res, void *p) { return *(void **)res == p; }

void *__devm_alloc_percpu(struct device *dev, size_t size, size_t align)
{
	void **p;
	void *pcpu = __alloc_percpu(size, align);

	if (!pcpu)
		return nullptr;
	p = (void **)__devres_alloc_node(devm_percpu_release, sizeof(*p), GFP_KERNEL, NUMA_NO_NODE,
					 "devm_percpu_release");
	if (!p) {
		free_percpu(pcpu);
		return nullptr;
	}
	*p = pcpu;
	devres_add(dev, p);
	return pcpu;
}

void devm_free_percpu(struct device *dev, void *pdata)
{
	WARN_ON(devres_release(dev, devm_percpu_release, devm_percpu_match, pdata));
}

/* Actions: a function called with its data when the resources go. */

struct action_devres {
	void *data;
	void (*action)(void *);
};

static void devm_action_release(struct device *dev, void *res)
{
	struct action_devres *devres = (struct action_devres *)res;

	devres->action(devres->data);
}

static int devm_action_match(struct device *dev, void *res, void *p)
{
	struct action_devres *devres = (struct action_devres *)res, *target = (struct action_devres *)p;

	return devres->action == target->action && devres->data == target->data;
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

void devm_remove_action(struct device *dev, void (*action)(void *), void *data)
{
	struct action_devres devres = {data, action};

	WARN_ON(devres_destroy(dev, devm_action_release, devm_action_match, &devres));
}

void devm_release_action(struct device *dev, void (*action)(void *), void *data)
{
	struct action_devres devres = {data, action};

	WARN_ON(devres_release(dev, devm_action_release, devm_action_match, &devres));
}
