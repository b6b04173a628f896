// Devices with a device-tree node: driver matching, names, module aliases,
// uevent variables and DMA limits.
#define pr_fmt(fmt) "OF: " fmt
#include <zelvo/of_device.h>
#include <zelvo/of_address.h>
#include <zelvo/device.h>
#include <zelvo/kobject.h>
#include <zelvo/kmod.h>
#include <zelvo/bitops.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/errno.h>

const struct of_device_id *of_match_device(const struct of_device_id *matches, const struct device *dev)
{
	if (!matches || !dev->of_node || dev->of_node_reused)
		return nullptr;
	return of_match_node(matches, dev->of_node);
}

const void *of_device_get_match_data(const struct device *dev)
{
	const struct of_device_id *match;

	if (!dev->driver || !dev->driver->of_match_table)
		return nullptr;
	match = of_match_device(dev->driver->of_match_table, dev);
	return match ? match->data : nullptr;
}

// Texts that do not fit are left out but still counted, so that a caller
// learns the length the whole alias needs.
ssize_t of_modalias(const struct device_node *np, char *str, ssize_t len)
{
	const char *compat, *type;
	struct property *p;
	ssize_t csize, tsize;

	if (len < 0 || (len > 0 && !str))
		return -EINVAL;
	type = (const char *)of_get_property(np, "device_type", nullptr);
	// The pointer extension would take a letter right after it.
	csize = snprintf(str, (size_t)len, "of:N%pOFn%c%s", np, 'T', type ? type : "(null)");
	tsize = csize;
	if (csize >= len)
		csize = len > 0 ? len - 1 : 0;
	str += csize;
	len -= csize;

	of_property_for_each_string(np, "compatible", p, compat) {
		csize = (ssize_t)strlen(compat) + 1;
		tsize += csize;
		if (csize >= len)
			continue;
		csize = snprintf(str, (size_t)len, "C%s", compat);
		// Module names carry no spaces.
		for (char *c = str; *c; c++)
			if (*c == ' ')
				*c = '_';
		str += csize;
		len -= csize;
	}
	return tsize;
}

ssize_t of_device_modalias(struct device *dev, char *str, ssize_t len)
{
	ssize_t sl;

	if (!dev || !dev->of_node || dev->of_node_reused)
		return -ENODEV;
	sl = of_modalias(dev->of_node, str, len - 2);
	if (sl < 0)
		return sl;
	if (sl > len - 2)
		return -ENOMEM;
	str[sl++] = '\n';
	str[sl] = '\0';
	return sl;
}

int of_device_uevent_modalias(const struct device *dev, struct kobj_uevent_env *env)
{
	ssize_t sl;

	if (!dev || !dev->of_node || dev->of_node_reused)
		return -ENODEV;
	if (add_uevent_var(env, "MODALIAS="))
		return -ENOMEM;
	// The alias goes where the empty variable's terminator was.
	sl = of_modalias(dev->of_node, &env->buf[env->buflen - 1], (ssize_t)sizeof(env->buf) - env->buflen);
	if (sl < 0)
		return (int)sl;
	if (sl >= (ssize_t)sizeof(env->buf) - env->buflen)
		return -ENOMEM;
	env->buflen += (int)sl;
	return 0;
}

void of_device_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
	const char *compat, *type;
	struct of_alias_record *app;
	struct property *p;
	int seen = 0;

	if (!dev || !dev->of_node)
		return;
	add_uevent_var(env, "OF_NAME=%pOFn", dev->of_node);
	add_uevent_var(env, "OF_FULLNAME=%pOF", dev->of_node);
	type = (const char *)of_get_property(dev->of_node, "device_type", nullptr);
	if (type)
		add_uevent_var(env, "OF_TYPE=%s", type);

	of_property_for_each_string(dev->of_node, "compatible", p, compat) {
		add_uevent_var(env, "OF_COMPATIBLE_%d=%s", seen, compat);
		seen++;
	}
	add_uevent_var(env, "OF_COMPATIBLE_N=%d", seen);

	seen = 0;
	mutex_lock(&of_tree_mutex);
	list_for_each_entry(app, &of_alias_list, link) {
		if (app->np == dev->of_node) {
			add_uevent_var(env, "OF_ALIAS_%d=%s", seen, app->alias);
			seen++;
		}
	}
	mutex_unlock(&of_tree_mutex);
}

int of_request_module(const struct device_node *np)
{
	ssize_t size;
	char *str;
	int ret;

	if (!np)
		return -ENODEV;
	size = of_modalias(np, nullptr, 0);
	if (size < 0)
		return (int)size;
	str = (char *)kmalloc((size_t)size + 1, GFP_KERNEL);
	if (!str)
		return -ENOMEM;
	of_modalias(np, str, size);
	str[size] = '\0';
	ret = request_module("%s", str);
	kfree(str);
	return ret;
}

// The nearest node with a translatable address gives the name its prefix;
// the nodes passed on the way stay in the name, innermost last.
void of_device_make_bus_id(struct device *dev)
{
	struct device_node *node = dev->of_node;
	const __be32 *reg;
	u64 addr;
	u32 mask;

	while (node && node->parent) {
		const char *cur = dev->kobj.name;

		reg = (const __be32 *)of_get_property(node, "reg", nullptr);
		if (reg && (addr = of_translate_address(node, reg)) != OF_BAD_ADDR) {
			if (!of_property_read_u32(node, "mask", &mask))
				dev_set_name(dev, cur ? "%llx.%x.%pOFn:%s" : "%llx.%x.%pOFn", addr,
					     mask ? (unsigned int)__ffs(mask) : 0u, node, cur);
			else
				dev_set_name(dev, cur ? "%llx.%pOFn:%s" : "%llx.%pOFn", addr, node, cur);
			return;
		}
		dev_set_name(dev, cur ? "%s:%s" : "%s", of_basename(node->full_name), cur);
		node = node->parent;
	}
}

int of_dma_configure_id(struct device *dev, struct device_node *np, bool force_dma, const u32 *id)
{
	const struct of_dma_region *map = nullptr;
	struct device_node *bus_np;
	u64 dma_start = 0, size = 0, end, mask;
	int ret;

	bus_np = np == dev->of_node ? of_dma_parent_node(np) : np;
	ret = bus_np ? of_dma_get_range(bus_np, &map) : -ENODEV;
	if (ret < 0) {
		// Without "dma-ranges" the default masks stand, unless set-up is forced.
		if (!force_dma)
			return ret == -ENODEV ? 0 : ret;
	} else {
		const struct of_dma_region *r;
		u64 dma_end = 0;

		dma_start = ~(u64)0;
		for (r = map; r->size; r++) {
			if (r->dma_start < dma_start)
				dma_start = r->dma_start;
			if (r->dma_start + r->size > dma_end)
				dma_end = r->dma_start + r->size;
		}
		size = dma_end - dma_start;
		// Trees often give the window's last offset where its size belongs.
		if (size & 1) {
			dev_warn(dev, "Invalid size 0x%llx for dma-range(s)\n", size);
			size = size + 1;
		}
		if (!size) {
			dev_err(dev, "Adjusted size 0x%llx invalid\n", size);
			kfree(map);
			return -EINVAL;
		}
	}

	if (!dev->dma_mask) {
		dev_warn(dev, "DMA mask not set\n");
		dev->dma_mask = &dev->coherent_dma_mask;
	}
	if (!size && dev->coherent_dma_mask)
		size = dev->coherent_dma_mask + 1 ? dev->coherent_dma_mask + 1 : dev->coherent_dma_mask;
	else if (!size)
		size = 1ULL << 32;

	end = dma_start + size - 1;
	mask = end ? ~(u64)0 >> __builtin_clzll(end) : 0;
	dev->coherent_dma_mask &= mask;
	*dev->dma_mask &= mask;
	if (map) {
		dev->bus_dma_limit = end;
		dev->dma_range_map = map;
	}
	// Coherency needs no per-device set-up here, and there is no IOMMU to configure.
	of_dma_is_coherent(np);
	return 0;
}
