// Device-number maps: buckets by major (mod 255) of probe records, each
// bucket sorted by range so that the narrowest covering range answers
// first. A lookup whose probe yields nothing walks again, so that a probe
// which registered a narrower range (a driver it loaded) is found; the
// widest range already tried bounds the second walk, so a probe that adds
// nothing ends the lookup instead of being asked forever.
#include <zelvo/kobj_map.h>
#include <zelvo/kdev_t.h>
#include <zelvo/module_ref.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>
#include <zelvo/errno.h>

#define KOBJ_MAP_BUCKETS 255

struct kobj_map_probe {
	struct kobj_map_probe *next;
	dev_t dev;
	unsigned long range;
	struct module *owner;
	kobj_probe_t *get;
	kobj_lock_t *lock;
	void *data;
};

struct kobj_map_table {
	struct kobj_map_probe *probes[KOBJ_MAP_BUCKETS];
	struct mutex *lock;
};

// How many majors' buckets [dev, dev + range) lies in.
static unsigned int kobj_map_span(dev_t dev, unsigned long range)
{
	unsigned int n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
	return n > KOBJ_MAP_BUCKETS ? KOBJ_MAP_BUCKETS : n;
}

int kobj_map(struct kobj_map_table *table, dev_t dev, unsigned long range, struct module *owner,
	     kobj_probe_t *get, kobj_lock_t *lock, void *data)
{
	if (!range)
		return -EINVAL;
	unsigned int n = kobj_map_span(dev, range);
	unsigned int index = MAJOR(dev);
	struct kobj_map_probe *p = (struct kobj_map_probe *)kmalloc_array(n, sizeof(*p), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	for (unsigned int i = 0; i < n; i++)
		p[i] = {nullptr, dev, range, owner, get, lock, data};

	mutex_lock(table->lock);
	for (unsigned int i = 0; i < n; i++) {
		struct kobj_map_probe **s = &table->probes[(index + i) % KOBJ_MAP_BUCKETS];
		while (*s && (*s)->range < range)
			s = &(*s)->next;
		p[i].next = *s;
		*s = &p[i];
	}
	mutex_unlock(table->lock);
	return 0;
}

void kobj_unmap(struct kobj_map_table *table, dev_t dev, unsigned long range)
{
	if (!range)
		return;
	unsigned int n = kobj_map_span(dev, range);
	unsigned int index = MAJOR(dev);
	struct kobj_map_probe *found = nullptr;

	mutex_lock(table->lock);
	for (unsigned int i = 0; i < n; i++) {
		for (struct kobj_map_probe **s = &table->probes[(index + i) % KOBJ_MAP_BUCKETS]; *s; s = &(*s)->next) {
			struct kobj_map_probe *p = *s;
			if (p->dev == dev && p->range == range) {
				*s = p->next;
				if (!found)
					found = p;
				break;
			}
		}
	}
	mutex_unlock(table->lock);
	// The first record unlinked is the block kobj_map allocated.
	kfree(found);
}

struct kobject *kobj_lookup(struct kobj_map_table *table, dev_t dev, int *index)
{
	unsigned long best = ~0UL;

again:
	mutex_lock(table->lock);
	for (struct kobj_map_probe *p = table->probes[MAJOR(dev) % KOBJ_MAP_BUCKETS]; p; p = p->next) {
		if (dev < p->dev || dev - p->dev > p->range - 1)
			continue;
		// Nothing narrower than what was already asked remains.
		if (p->range - 1 >= best)
			break;
		if (!try_module_get(p->owner))
			continue;
		struct module *owner = p->owner;
		kobj_probe_t *probe = p->get;
		void *data = p->data;
		best = p->range - 1;
		*index = (int)(dev - p->dev);
		if (p->lock && p->lock(dev, data) < 0) {
			module_put(owner);
			continue;
		}
		mutex_unlock(table->lock);
		struct kobject *kobj = probe(dev, index, data);
		// The probe pinned what it returned; the module reference only
		// covered the call.
		module_put(owner);
		if (kobj)
			return kobj;
		goto again;
	}
	mutex_unlock(table->lock);
	return nullptr;
}

struct kobj_map_table *kobj_map_table_create(kobj_probe_t *fallback, struct mutex *lock)
{
	struct kobj_map_table *table = (struct kobj_map_table *)kzalloc(sizeof(*table), GFP_KERNEL);
	struct kobj_map_probe *base = (struct kobj_map_probe *)kzalloc(sizeof(*base), GFP_KERNEL);
	if (!table || !base) {
		kfree(table);
		kfree(base);
		return nullptr;
	}
	base->dev = 1;
	base->range = ~0UL;
	base->get = fallback;
	for (unsigned int i = 0; i < KOBJ_MAP_BUCKETS; i++)
		table->probes[i] = base;
	table->lock = lock;
	return table;
}
