// Partition tables from the device tree: "fixed-partitions" reads one
// child node per partition, "ofoldpart" the obsolete binding of
// offset/size pairs with a separate list of names.
#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/partitions.h>
#include <zelvo/of.h>
#include <zelvo/init.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

#include "mtdcore.h"

// Something a container's binding asks to be done to the table once read.
struct fixed_partitions_quirks {
	int (*post_parse)(struct mtd_info *mtd, struct mtd_partition *parts, int nr_parts);
};

// Bindings whose extra meaning this system does not act on: the table stands as read.
static int ofpart_quirk_unsupported(struct mtd_info *, struct mtd_partition *, int) { return -EOPNOTSUPP; }

static const struct fixed_partitions_quirks ofpart_unsupported_quirks = {
	.post_parse = ofpart_quirk_unsupported,
};

static const struct of_device_id parse_ofpart_match_table[] = {
	{.compatible = "fixed-partitions"},
	{.compatible = "brcm,bcm4908-partitions", .data = &ofpart_unsupported_quirks},
	{.compatible = "linksys,ns-partitions", .data = &ofpart_unsupported_quirks},
	{},
};

// In a container that is not dedicated, children with a compatible are devices, not partitions.
static bool ofpart_skipped(const struct device_node *pp, bool dedicated)
{
	return !dedicated && of_property_present(pp, "compatible");
}

static int parse_fixed_partitions(struct mtd_info *master, const struct mtd_partition **pparts,
				  struct mtd_part_parser_data *)
{
	struct device_node *mtd_node = master->dev.of_node;
	struct device_node *ofpart_node, *pp;
	bool dedicated = true;
	int nr_parts = 0, i = 0;

	if (!mtd_node)
		return 0;
	if (!mtd_is_partition(master)) {
		ofpart_node = of_get_child_by_name(mtd_node, "partitions");
		if (!ofpart_node) {
			ofpart_node = mtd_node;
			dedicated = false;
		}
	} else {
		ofpart_node = mtd_node;
	}

	const struct of_device_id *of_id = of_match_node(parse_ofpart_match_table, ofpart_node);
	// A dedicated container of another binding belongs to another parser.
	if (dedicated && !of_id)
		return 0;
	const struct fixed_partitions_quirks *quirks =
		of_id ? (const struct fixed_partitions_quirks *)of_id->data : nullptr;

	for_each_available_child_of_node(ofpart_node, pp) {
		if (!ofpart_skipped(pp, dedicated))
			nr_parts++;
	}
	if (!nr_parts)
		return 0;
	struct mtd_partition *parts = (struct mtd_partition *)kcalloc((size_t)nr_parts, sizeof(*parts), GFP_KERNEL);
	if (!parts)
		return -ENOMEM;

	for_each_available_child_of_node(ofpart_node, pp) {
		if (ofpart_skipped(pp, dedicated))
			continue;
		int len;
		const __be32 *reg = (const __be32 *)of_get_property(pp, "reg", &len);
		if (!reg) {
			if (dedicated)
				goto fail;
			nr_parts--;
			continue;
		}
		int a_cells = of_n_addr_cells(pp);
		int s_cells = of_n_size_cells(pp);
		if (!dedicated && s_cells == 0) {
			pr_warn("%s: ofpart partition %pOF (%pOF) #size-cells is wrongly set to <0>, assuming <1> for "
				"parsing partitions.\n",
				master->name, pp, mtd_node);
			s_cells = 1;
		}
		if (a_cells < 0 || s_cells < 0 || (s64)len != ((s64)a_cells + s_cells) * 4)
			goto fail;
		parts[i].offset = of_read_number(reg, a_cells);
		parts[i].size = of_read_number(reg + a_cells, s_cells);
		parts[i].of_node = pp;
		const char *partname = (const char *)of_get_property(pp, "label", nullptr);
		if (!partname)
			partname = (const char *)of_get_property(pp, "name", nullptr);
		if (!partname)
			partname = pp->name;
		parts[i].name = partname;
		if (of_property_present(pp, "read-only"))
			parts[i].mask_flags |= MTD_FLAG_WRITEABLE;
		// Left locked: registration unlocks only what is still flagged.
		if (of_property_present(pp, "lock"))
			parts[i].mask_flags |= MTD_FLAG_POWERUP_LOCK;
		if (of_property_present(pp, "slc-mode"))
			parts[i].add_flags |= MTD_FLAG_SLC_EMULATION;
		i++;
	}
	if (!nr_parts) {
		kfree(parts);
		return 0;
	}
	if (quirks && quirks->post_parse)
		quirks->post_parse(master, parts, nr_parts);
	*pparts = parts;
	return nr_parts;

fail:
	pr_err("%s: error parsing ofpart partition %pOF (%pOF)\n", master->name, pp, mtd_node);
	kfree(parts);
	return -EINVAL;
}

static struct mtd_part_parser ofpart_parser = {
	.name = "fixed-partitions",
	.of_match_table = parse_ofpart_match_table,
	.parse_fn = parse_fixed_partitions,
};

// One pair of the obsolete binding: offset, then size with the read-only bit 0.
struct ofoldpart_pair {
	__be32 offset;
	__be32 len;
};

static int parse_ofoldpart_partitions(struct mtd_info *master, const struct mtd_partition **pparts,
				      struct mtd_part_parser_data *)
{
	struct device_node *dp = master->dev.of_node;
	int plen;

	if (!dp)
		return 0;
	const struct ofoldpart_pair *pair = (const struct ofoldpart_pair *)of_get_property(dp, "partitions", &plen);
	if (!pair)
		return 0;
	pr_warn("Device tree uses obsolete partition map binding: %pOF\n", dp);

	int nr_parts = plen / (int)sizeof(*pair);
	if (nr_parts <= 0)
		return 0;
	struct mtd_partition *parts = (struct mtd_partition *)kcalloc((size_t)nr_parts, sizeof(*parts), GFP_KERNEL);
	if (!parts)
		return -ENOMEM;

	int names_len = 0;
	const char *names = (const char *)of_get_property(dp, "partition-names", &names_len);
	for (int i = 0; i < nr_parts; i++, pair++) {
		u32 len = be32_to_cpu(pair->len);

		parts[i].offset = be32_to_cpu(pair->offset);
		parts[i].size = len & ~1u;
		if (len & 1)
			parts[i].mask_flags = MTD_FLAG_WRITEABLE;
		// A last name without its NUL would run past the property.
		size_t n;
		if (names && names_len > 0 && (n = strnlen(names, (size_t)names_len)) < (size_t)names_len) {
			parts[i].name = names;
			names += n + 1;
			names_len -= (int)n + 1;
		} else {
			parts[i].name = "unnamed";
		}
	}
	*pparts = parts;
	return nr_parts;
}

static struct mtd_part_parser ofoldpart_parser = {
	.name = "ofoldpart",
	.parse_fn = parse_ofoldpart_partitions,
};

int ofpart_parser_init(void)
{
	register_mtd_parser(&ofpart_parser);
	register_mtd_parser(&ofoldpart_parser);
	return 0;
}
// After the MTD core, before the firmware splitter of this level.
device_initcall_at(ofpart_parser_init, 031);
