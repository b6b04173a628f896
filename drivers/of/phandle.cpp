// Phandle lists ("clocks", "interrupts-extended", "gpios", ...), nexus maps
// and id maps ("iommu-map", "msi-map").
#define pr_fmt(fmt) "OF: " fmt
#include <zelvo/of.h>
#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>


int of_phandle_iterator_init(struct of_phandle_iterator *it, const struct device_node *np,
			     const char *list_name, const char *cells_name, int cell_count)
{
	const __be32 *list;
	int size;

	memset(it, 0, sizeof(*it));
	// A fixed count or a cells property must say how long each entry is.
	if (cell_count < 0 && !cells_name)
		return -EINVAL;
	list = (const __be32 *)of_get_property(np, list_name, &size);
	if (!list)
		return -ENOENT;
	it->cells_name = cells_name;
	it->cell_count = cell_count;
	it->parent = np;
	it->list_end = list + (size > 0 ? size : 0) / sizeof(*list);
	it->phandle_end = list;
	it->cur = list;
	return 0;
}

int of_phandle_iterator_next(struct of_phandle_iterator *it)
{
	u32 count = 0;

	of_node_put(it->node);
	it->node = nullptr;

	if (!it->cur || it->phandle_end >= it->list_end)
		return -ENOENT;

	it->cur = it->phandle_end;
	it->phandle = get_unaligned_be32(it->cur++);

	if (it->phandle) {
		it->node = of_find_node_by_phandle(it->phandle);
		if (it->cells_name) {
			if (!it->node) {
				pr_err("%pOF: could not find phandle %d\n", it->parent, it->phandle);
				goto err;
			}
			if (of_property_read_u32(it->node, it->cells_name, &count)) {
				// A target without the cells property may still take a
				// fixed count the caller gives.
				if (it->cell_count >= 0) {
					count = it->cell_count;
				} else {
					pr_err("%pOF: could not get %s for %pOF\n", it->parent,
					       it->cells_name, it->node);
					goto err;
				}
			}
		} else {
			count = it->cell_count;
		}

		if (count > (u32)(it->list_end - it->cur)) {
			if (it->cells_name)
				pr_err("%pOF: %s = %d found %td\n", it->parent, it->cells_name,
				       (int)count, it->list_end - it->cur);
			else
				pr_err("%pOF: phandle %s needs %d, found %td\n", it->parent,
				       of_node_full_name(it->node), (int)count,
				       it->list_end - it->cur);
			goto err;
		}
	}

	it->phandle_end = it->cur + count;
	it->cur_count = count;
	return 0;

err:
	of_node_put(it->node);
	it->node = nullptr;
	return -EINVAL;
}

int of_phandle_iterator_args(struct of_phandle_iterator *it, u32 *args, int size)
{
	int i, count = it->cur_count;

	if (WARN_ON(size < count))
		count = size;
	for (i = 0; i < count; i++)
		args[i] = get_unaligned_be32(it->cur++);
	return count;
}

int __of_parse_phandle_with_args(const struct device_node *np, const char *list_name,
				 const char *cells_name, int cell_count, int index,
				 struct of_phandle_args *out_args)
{
	struct of_phandle_iterator it;
	int rc, cur_index = 0;

	if (index < 0)
		return -EINVAL;

	of_for_each_phandle(&it, rc, np, list_name, cells_name, cell_count) {
		rc = -ENOENT;
		if (cur_index == index) {
			if (!it.phandle)
				goto err;
			if (out_args) {
				int c = of_phandle_iterator_args(&it, out_args->args, MAX_PHANDLE_ARGS);
				out_args->np = it.node;
				out_args->args_count = c;
			} else {
				of_node_put(it.node);
			}
			return 0;
		}
		cur_index++;
	}
	// Ran off the end of the list (-ENOENT) or hit a malformed entry.
err:
	of_node_put(it.node);
	return rc;
}

int of_count_phandle_with_args(const struct device_node *np, const char *list_name,
			       const char *cells_name)
{
	struct of_phandle_iterator it;
	int rc, cur_index = 0;

	if (!cells_name) {
		int size;
		const __be32 *list = (const __be32 *)of_get_property(np, list_name, &size);
		if (!list)
			return -ENOENT;
		return size / (int)sizeof(*list);
	}

	rc = of_phandle_iterator_init(&it, np, list_name, cells_name, -1);
	if (rc)
		return rc;
	while ((rc = of_phandle_iterator_next(&it)) == 0)
		cur_index += 1;
	if (rc != -ENOENT)
		return rc;
	return cur_index;
}

#define OF_MAP_LEVELS_MAX 64

static const __be32 of_map_mask_all_ones[MAX_PHANDLE_ARGS] = {
	0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff,
	0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff,
	0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff,
};
static const __be32 of_map_pass_none[MAX_PHANDLE_ARGS] = {};

int of_parse_phandle_with_args_map(const struct device_node *np, const char *list_name,
				   const char *stem_name, int index, struct of_phandle_args *out_args)
{
	char *cells_name, *map_name = nullptr, *mask_name = nullptr, *pass_name = nullptr;
	struct device_node *cur, *new_node = nullptr;
	const __be32 *map, *mask, *pass;
	__be32 initial_match_array[MAX_PHANDLE_ARGS];
	const __be32 *match_array = initial_match_array;
	int i, ret, map_len, match;
	u32 list_size, new_size;

	if (index < 0)
		return -EINVAL;

	cells_name = kasprintf(GFP_KERNEL, "#%s-cells", stem_name);
	if (!cells_name)
		return -ENOMEM;
	ret = -ENOMEM;
	map_name = kasprintf(GFP_KERNEL, "%s-map", stem_name);
	if (!map_name)
		goto free;
	mask_name = kasprintf(GFP_KERNEL, "%s-map-mask", stem_name);
	if (!mask_name)
		goto free;
	pass_name = kasprintf(GFP_KERNEL, "%s-map-pass-thru", stem_name);
	if (!pass_name)
		goto free;

	ret = __of_parse_phandle_with_args(np, list_name, cells_name, -1, index, out_args);
	if (ret)
		goto free;

	cur = out_args->np;
	ret = of_property_read_u32(cur, cells_name, &list_size);
	if (ret < 0)
		goto put;
	if (list_size > MAX_PHANDLE_ARGS || (int)list_size > out_args->args_count) {
		ret = -EINVAL;
		goto put;
	}

	for (i = 0; i < (int)list_size; i++)
		initial_match_array[i] = cpu_to_be32(out_args->args[i]);

	ret = -EINVAL;
	for (int level = 0; cur; level++) {
		// Maps that lead back to themselves in a malformed tree end here;
		// no sound tree nests nexus nodes this deep.
		if (level >= OF_MAP_LEVELS_MAX)
			goto put;
		map = (const __be32 *)of_get_property(cur, map_name, &map_len);
		if (!map) {
			ret = 0;
			goto free;
		}
		map_len /= sizeof(u32);

		// A mask or pass-through shorter than the specifier would be read
		// past its end: such a map is malformed.
		int mask_len;
		mask = (const __be32 *)of_get_property(cur, mask_name, &mask_len);
		if (!mask)
			mask = of_map_mask_all_ones;
		else if (mask_len < (int)(list_size * sizeof(u32))) {
			ret = -EINVAL;
			goto put;
		}

		match = 0;
		while (map_len > (int)(list_size + 1) && !match) {
			match = 1;
			for (i = 0; i < (int)list_size; i++, map_len--)
				match &= !((match_array[i] ^ *map++) & mask[i]);

			of_node_put(new_node);
			new_node = of_find_node_by_phandle(get_unaligned_be32(map));
			map++;
			map_len--;

			if (!new_node)
				goto put;
			if (!of_device_is_available(new_node))
				match = 0;

			ret = of_property_read_u32(new_node, cells_name, &new_size);
			if (ret)
				goto put;
			if (WARN_ON(new_size > MAX_PHANDLE_ARGS)) {
				ret = -EINVAL;
				goto put;
			}
			ret = -EINVAL;
			if (map_len < (int)new_size)
				goto put;

			map += new_size;
			map_len -= new_size;
		}
		if (!match) {
			ret = -ENOENT;
			goto put;
		}

		int pass_len;
		pass = (const __be32 *)of_get_property(cur, pass_name, &pass_len);
		if (!pass)
			pass = of_map_pass_none;
		else if (pass_len < (int)(min(list_size, new_size) * sizeof(u32))) {
			ret = -EINVAL;
			goto put;
		}

		// The matched row's parent cells, with pass-through bits taken
		// from the child's arguments; the next level matches against them.
		for (i = 0; i < (int)new_size; i++) {
			__be32 val = *(map - new_size + i);
			if (i < (int)list_size) {
				val &= ~pass[i];
				val |= cpu_to_be32(out_args->args[i]) & pass[i];
			}
			initial_match_array[i] = val;
			out_args->args[i] = be32_to_cpu(val);
		}
		match_array = initial_match_array;
		out_args->args_count = list_size = new_size;
		of_node_put(out_args->np);
		out_args->np = new_node;
		of_node_get(new_node);
		cur = new_node;
		new_node = nullptr;
	}
put:
	of_node_put(cur);
	of_node_put(new_node);
free:
	kfree(mask_name);
	kfree(map_name);
	kfree(cells_name);
	kfree(pass_name);
	return ret;
}

int of_map_id(const struct device_node *np, u32 id, const char *map_name, const char *map_mask_name,
	      struct device_node **target, u32 *id_out)
{
	u32 map_mask, masked_id;
	int map_len;
	const __be32 *map = nullptr;

	if (!np || !map_name || (!target && !id_out))
		return -EINVAL;

	map = (const __be32 *)of_get_property(np, map_name, &map_len);
	if (!map) {
		if (target)
			return -ENODEV;
		// No map: the id passes through untranslated.
		*id_out = id;
		return 0;
	}

	if (!map_len || map_len % (4 * (int)sizeof(*map))) {
		pr_err("%pOF: Error: Bad %s length: %d\n", np, map_name, map_len);
		return -EINVAL;
	}

	map_mask = 0xffffffff;
	if (map_mask_name)
		of_property_read_u32(np, map_mask_name, &map_mask);

	masked_id = map_mask & id;
	for (; map_len > 0; map_len -= 4 * (int)sizeof(*map), map += 4) {
		struct device_node *phandle_node;
		u32 id_base = get_unaligned_be32(map + 0);
		u32 phandle = get_unaligned_be32(map + 1);
		u32 out_base = get_unaligned_be32(map + 2);
		u32 id_len = get_unaligned_be32(map + 3);

		if (id_base & ~map_mask) {
			pr_err("%pOF: Invalid %s translation - %s-mask (0x%x) ignores id-base (0x%x)\n",
			       np, map_name, map_name, map_mask, id_base);
			return -EFAULT;
		}

		// 64-bit bound: a row reaching the top of the id space must not wrap.
		if (masked_id < id_base || (u64)masked_id >= (u64)id_base + id_len)
			continue;

		phandle_node = of_find_node_by_phandle(phandle);
		if (!phandle_node)
			return -ENODEV;

		if (target) {
			if (*target)
				of_node_put(phandle_node);
			else
				*target = phandle_node;
			if (*target != phandle_node)
				continue;
		}

		if (id_out)
			*id_out = masked_id - id_base + out_base;
		return 0;
	}

	pr_info("%pOF: no %s translation for id 0x%x on %pOF\n", np, map_name, id,
		target && *target ? *target : nullptr);

	// Bypasses the translation.
	if (id_out)
		*id_out = id;
	return 0;
}
