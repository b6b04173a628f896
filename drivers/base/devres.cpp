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
	kobject_init(&dev->kobj, &device_ktype);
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

int devres_release_all(struct device *dev)
{
	int count = 0;

	for (;;) {
		struct devres *dr = nullptr;
		unsigned long flags;

		spin_lock_irqsave(&dev->devres_lock, flags);
		if (!list_empty(&dev->devres_head)) {
			dr = list_last_entry(&dev->devres_head, struct devres, entry);
			list_del_init(&dr->entry);
		}
		spin_unlock_irqrestore(&dev->devres_lock, flags);
		if (!dr)
			return count;
		dr->release(dev, dr->data);
		kfree(dr);
		count++;
	}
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
