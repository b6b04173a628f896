/*
 * Component aggregation: an aggregate device (a display pipeline, say)
 * names the components it needs in a match list; each component's driver
 * registers its device; once all are there the aggregate's bind runs and
 * binds them in match order. Everything runs under component_lock,
 * including the bind and unbind operations.
 */
#include <zelvo/component.h>
#include <zelvo/device.h>
#include <zelvo/of.h>
#include <zelvo/debugfs.h>
#include <zelvo/seq_file.h>
#include <zelvo/mutex.h>
#include <zelvo/list.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/string.h>
#include <zelvo/minmax.h>

#include "base.h"

struct component_record;

struct component_match_entry {
	void *data;
	int (*compare)(struct device *dev, void *data);
	int (*compare_typed)(struct device *dev, int subcomponent, void *data);
	void (*release)(struct device *parent, void *data);
	struct component_record *component;
	bool duplicate;
};

struct component_match_list {
	size_t alloc;
	size_t num;
	struct component_match_entry *compare;
};

struct aggregate_device {
	struct list_head node;
	bool bound;
	const struct aggregate_ops *ops;
	struct device *parent;
	struct component_match_list *match;
};

struct component_record {
	struct list_head node;
	struct aggregate_device *adev;
	bool bound;
	const struct component_bind_ops *ops;
	int subcomponent;
	struct device *dev;
};

static DEFINE_MUTEX(component_lock);
static LIST_HEAD(component_list);
static LIST_HEAD(aggregate_devices);
static struct dentry *component_debugfs_dir;

static const char dash_line[] = "-------------------------------------------------------------\n";

static int component_devices_show(struct seq_file *s, void *data)
{
	struct aggregate_device *m = (struct aggregate_device *)s->private_;
	struct component_match_list *match = m->match;

	(void)data;
	mutex_lock(&component_lock);
	seq_printf(s, "%-40s %20s\n", "aggregate_device name", "status");
	seq_puts(s, dash_line);
	seq_printf(s, "%-40s %20s\n\n", dev_name(m->parent), m->bound ? "bound" : "not bound");
	seq_printf(s, "%-40s %20s\n", "device name", "status");
	seq_puts(s, dash_line);
	for (size_t i = 0; i < match->num; i++) {
		struct component_record *component = match->compare[i].component;

		seq_printf(s, "%-40s %20s\n", component ? dev_name(component->dev) : "(unknown)",
			   component ? (component->bound ? "bound" : "not bound") : "not registered");
	}
	mutex_unlock(&component_lock);
	return 0;
}

static int component_devices_open(struct inode *inode, struct file *file)
{
	return single_open(file, component_devices_show, inode->i_fs_private);
}

static const struct file_operations component_devices_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = component_devices_open,
	.release = single_release,
};

int component_debug_init(void)
{
	component_debugfs_dir = debugfs_create_dir("device_component", nullptr);
	return 0;
}
core_initcall(component_debug_init);

static struct aggregate_device *__aggregate_find(struct device *parent, const struct aggregate_ops *ops)
{
	struct aggregate_device *m;

	list_for_each_entry(m, &aggregate_devices, node)
		if (m->parent == parent && (!ops || m->ops == ops))
			return m;
	return nullptr;
}

static struct component_record *find_component(struct aggregate_device *adev, struct component_match_entry *mc)
{
	struct component_record *c;

	list_for_each_entry(c, &component_list, node) {
		if (c->adev && c->adev != adev)
			continue;
		if (mc->compare && mc->compare(c->dev, mc->data))
			return c;
		if (mc->compare_typed && mc->compare_typed(c->dev, c->subcomponent, mc->data))
			return c;
	}
	return nullptr;
}

// 0 while an entry still has no component.
static int find_components(struct aggregate_device *adev)
{
	struct component_match_list *match = adev->match;

	for (size_t i = 0; i < match->num; i++) {
		struct component_match_entry *mc = &match->compare[i];
		struct component_record *c;

		if (match->compare[i].component)
			continue;
		c = find_component(adev, mc);
		if (!c)
			return -ENXIO;
		// A component matching a second entry is bound only once.
		match->compare[i].duplicate = !!c->adev;
		match->compare[i].component = c;
		c->adev = adev;
	}
	return 0;
}

static void remove_component(struct aggregate_device *adev, struct component_record *c)
{
	for (size_t i = 0; i < adev->match->num; i++)
		if (adev->match->compare[i].component == c)
			adev->match->compare[i].component = nullptr;
}

static int try_to_bring_up_aggregate_device(struct aggregate_device *adev, struct component_record *component)
{
	int ret;

	if (find_components(adev))
		return 0;
	if (component && component->adev != adev)
		return 0;
	if (!devres_open_group(adev->parent, adev, GFP_KERNEL))
		return -ENOMEM;
	ret = adev->ops->bind(adev->parent);
	if (ret < 0) {
		devres_release_group(adev->parent, adev);
		if (ret != -EPROBE_DEFER)
			dev_info(adev->parent, "adev bind failed: %d\n", ret);
		return ret;
	}
	devres_close_group(adev->parent, adev);
	adev->bound = true;
	return 1;
}

static int try_to_bring_up_masters(struct component_record *component)
{
	struct aggregate_device *adev;
	int ret = 0;

	list_for_each_entry(adev, &aggregate_devices, node) {
		if (!adev->bound) {
			ret = try_to_bring_up_aggregate_device(adev, component);
			if (ret != 0)
				break;
		}
	}
	return ret;
}

static void take_down_aggregate_device(struct aggregate_device *adev)
{
	if (adev->bound) {
		adev->ops->unbind(adev->parent);
		devres_release_group(adev->parent, adev);
		adev->bound = false;
	}
}

static void devm_component_match_release(struct device *parent, void *res)
{
	struct component_match_list *match = (struct component_match_list *)res;

	for (size_t i = 0; i < match->num; i++)
		if (match->compare[i].release)
			match->compare[i].release(parent, match->compare[i].data);
	kfree(match->compare);
}

static int component_match_realloc(struct component_match_list *match, size_t num)
{
	struct component_match_entry *entries;

	if (match->alloc == num)
		return 0;
	entries = (struct component_match_entry *)kmalloc_array(num, sizeof(*entries), GFP_KERNEL);
	if (!entries)
		return -ENOMEM;
	if (match->compare) {
		memcpy(entries, match->compare, sizeof(*entries) * min(match->num, num));
		kfree(match->compare);
	}
	match->compare = entries;
	match->alloc = num;
	return 0;
}

static void __component_match_add(struct device *parent, struct component_match_list **matchptr,
				  void (*release)(struct device *, void *),
				  int (*compare)(struct device *, void *),
				  int (*compare_typed)(struct device *, int, void *), void *compare_data)
{
	struct component_match_list *match = *matchptr;

	if (IS_ERR(match))
		return;
	if (!match) {
		match = (struct component_match_list *)devres_alloc(devm_component_match_release,
								    sizeof(*match), GFP_KERNEL);
		if (!match) {
			*matchptr = (struct component_match_list *)ERR_PTR(-ENOMEM);
			return;
		}
		devres_add(parent, match);
		*matchptr = match;
	}
	if (match->num == match->alloc && component_match_realloc(match, match->alloc + 16)) {
		*matchptr = (struct component_match_list *)ERR_PTR(-ENOMEM);
		return;
	}
	match->compare[match->num].compare = compare;
	match->compare[match->num].compare_typed = compare_typed;
	match->compare[match->num].release = release;
	match->compare[match->num].data = compare_data;
	match->compare[match->num].component = nullptr;
	match->compare[match->num].duplicate = false;
	match->num++;
}

void component_match_add_release(struct device *parent, struct component_match_list **matchptr,
				 void (*release)(struct device *, void *), int (*compare)(struct device *, void *),
				 void *compare_data)
{
	__component_match_add(parent, matchptr, release, compare, nullptr, compare_data);
}

void component_match_add_typed(struct device *parent, struct component_match_list **matchptr,
			       int (*compare_typed)(struct device *, int, void *), void *compare_data)
{
	__component_match_add(parent, matchptr, nullptr, nullptr, compare_typed, compare_data);
}

static void free_aggregate_device(struct aggregate_device *adev)
{
	struct component_match_list *match = adev->match;

	debugfs_lookup_and_remove(dev_name(adev->parent), component_debugfs_dir);
	list_del(&adev->node);
	for (size_t i = 0; match && i < match->num; i++) {
		struct component_record *c = match->compare[i].component;

		if (c)
			c->adev = nullptr;
	}
	kfree(adev);
}

int component_master_add_with_match(struct device *parent, const struct aggregate_ops *ops,
				    struct component_match_list *match)
{
	struct aggregate_device *adev;
	int ret;

	if (IS_ERR_OR_NULL(match))
		return match ? (int)PTR_ERR(match) : -EINVAL;
	ret = component_match_realloc(match, match->num);
	if (ret)
		return ret;
	adev = (struct aggregate_device *)kzalloc(sizeof(*adev), GFP_KERNEL);
	if (!adev)
		return -ENOMEM;
	adev->parent = parent;
	adev->ops = ops;
	adev->match = match;
	debugfs_create_file(dev_name(parent), 0444, component_debugfs_dir, adev, &component_devices_fops);

	mutex_lock(&component_lock);
	list_add(&adev->node, &aggregate_devices);
	ret = try_to_bring_up_aggregate_device(adev, nullptr);
	if (ret < 0)
		free_aggregate_device(adev);
	mutex_unlock(&component_lock);
	return ret < 0 ? ret : 0;
}

void component_master_del(struct device *parent, const struct aggregate_ops *ops)
{
	struct aggregate_device *adev;

	mutex_lock(&component_lock);
	adev = __aggregate_find(parent, ops);
	if (adev) {
		take_down_aggregate_device(adev);
		free_aggregate_device(adev);
	}
	mutex_unlock(&component_lock);
}

static void component_unbind(struct component_record *component, struct aggregate_device *adev, void *data)
{
	WARN_ON(!component->bound);
	if (component->ops && component->ops->unbind)
		component->ops->unbind(component->dev, adev->parent, data);
	component->bound = false;
	devres_release_group(component->dev, component);
}

void component_unbind_all(struct device *parent, void *data)
{
	struct aggregate_device *adev;

	WARN_ON(!mutex_is_locked(&component_lock));
	adev = __aggregate_find(parent, nullptr);
	if (!adev)
		return;
	for (size_t i = adev->match->num; i-- > 0;)
		if (!adev->match->compare[i].duplicate) {
			struct component_record *c = adev->match->compare[i].component;

			if (c)
				component_unbind(c, adev, data);
		}
}

static int component_bind(struct component_record *component, struct aggregate_device *adev, void *data)
{
	int ret;

	// Resources the bind takes on the parent stay; those on the component go at its unbind.
	if (!devres_open_group(adev->parent, nullptr, GFP_KERNEL))
		return -ENOMEM;
	if (!devres_open_group(component->dev, component, GFP_KERNEL)) {
		devres_release_group(adev->parent, nullptr);
		return -ENOMEM;
	}
	ret = component->ops->bind(component->dev, adev->parent, data);
	if (!ret) {
		component->bound = true;
		devres_close_group(component->dev, component);
		devres_remove_group(adev->parent, nullptr);
		dev_info(adev->parent, "bound %s (ops %ps)\n", dev_name(component->dev), component->ops);
	} else {
		devres_release_group(component->dev, component);
		devres_release_group(adev->parent, nullptr);
		if (ret != -EPROBE_DEFER)
			dev_err(adev->parent, "failed to bind %s (ops %ps): %d\n", dev_name(component->dev),
				component->ops, ret);
	}
	return ret;
}

int component_bind_all(struct device *parent, void *data)
{
	struct aggregate_device *adev;
	size_t i;
	int ret = 0;

	WARN_ON(!mutex_is_locked(&component_lock));
	adev = __aggregate_find(parent, nullptr);
	if (!adev)
		return -EINVAL;
	for (i = 0; i < adev->match->num; i++) {
		if (adev->match->compare[i].duplicate)
			continue;
		ret = component_bind(adev->match->compare[i].component, adev, data);
		if (ret)
			break;
	}
	if (ret) {
		// Already bound ones go again, last first.
		while (i-- > 0)
			if (!adev->match->compare[i].duplicate)
				component_unbind(adev->match->compare[i].component, adev, data);
	}
	return ret;
}

static int __component_add(struct device *dev, const struct component_bind_ops *ops, int subcomponent)
{
	struct component_record *component;
	int ret;

	component = (struct component_record *)kzalloc(sizeof(*component), GFP_KERNEL);
	if (!component)
		return -ENOMEM;
	component->ops = ops;
	component->dev = dev;
	component->subcomponent = subcomponent;

	mutex_lock(&component_lock);
	list_add_tail(&component->node, &component_list);
	ret = try_to_bring_up_masters(component);
	if (ret < 0) {
		if (component->adev)
			remove_component(component->adev, component);
		list_del(&component->node);
		kfree(component);
	}
	mutex_unlock(&component_lock);
	return ret < 0 ? ret : 0;
}

int component_add_typed(struct device *dev, const struct component_bind_ops *ops, int subcomponent)
{
	if (WARN_ON(subcomponent == 0))
		return -EINVAL;
	return __component_add(dev, ops, subcomponent);
}

int component_add(struct device *dev, const struct component_bind_ops *ops) { return __component_add(dev, ops, 0); }

void component_del(struct device *dev, const struct component_bind_ops *ops)
{
	struct component_record *c, *component = nullptr;

	mutex_lock(&component_lock);
	list_for_each_entry(c, &component_list, node)
		if (c->dev == dev && c->ops == ops) {
			list_del(&c->node);
			component = c;
			break;
		}
	if (component && component->adev) {
		take_down_aggregate_device(component->adev);
		remove_component(component->adev, component);
	}
	mutex_unlock(&component_lock);
	WARN_ON(!component);
	kfree(component);
}

int component_compare_dev(struct device *dev, void *data) { return dev == data; }
int component_compare_dev_name(struct device *dev, void *data) { return device_match_name(dev, data); }
int component_compare_of(struct device *dev, void *data) { return device_match_of_node(dev, data); }
void component_release_of(struct device *dev, void *data)
{
	(void)dev;
	of_node_put((struct device_node *)data);
}
