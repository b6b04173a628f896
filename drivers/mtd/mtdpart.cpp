// Partitions of MTD devices: the registry of partition parsers and the
// order in which they run, building a partition from its record (special
// offsets, truncation, erase sizes, alignment checks), registering tables,
// splitting root-file-system and firmware partitions into pieces, and
// partitions added and deleted at run time.
#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/partitions.h>
#include <zelvo/of.h>
#include <zelvo/of_platform.h>
#include <zelvo/kmod.h>
#include <zelvo/module_ref.h>
#include <zelvo/sysfs.h>
#include <zelvo/string.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

#include "mtdcore.h"

// Newest first; changed only at start-up, walked without a lock.
LIST_HEAD(part_parsers);

bool rootfs_found;

static const char *const default_mtd_part_types[] = {"cmdlinepart", "ofpart", nullptr};
static const char *const default_subpartition_types[] = {"ofpart", nullptr};

// What one parser found, with the parser, so the table goes back to it.
struct mtd_partitions {
	const struct mtd_partition *parts;
	int nr_parts;
	const struct mtd_part_parser *parser;
};

// ---- The registry ----

static void mtd_part_parser_cleanup_default(const struct mtd_partition *pparts, int) { kfree(pparts); }

int __register_mtd_parser(struct mtd_part_parser *parser, struct module *owner)
{
	parser->owner = owner;
	if (!parser->cleanup)
		parser->cleanup = mtd_part_parser_cleanup_default;
	list_add(&parser->list, &part_parsers);
	return 0;
}

void deregister_mtd_parser(struct mtd_part_parser *parser) { list_del(&parser->list); }

// The parser of that exact name, with a reference on its module.
static struct mtd_part_parser *mtd_part_parser_get(const char *name)
{
	struct mtd_part_parser *p;

	list_for_each_entry(p, &part_parsers, list) {
		if (!strcmp(p->name, name) && try_module_get(p->owner))
			return p;
	}
	return nullptr;
}

// The parser by name, asking for its module when none is registered yet.
static struct mtd_part_parser *mtd_part_parser_find(const char *name)
{
	struct mtd_part_parser *p = mtd_part_parser_get(name);

	if (!p) {
		request_module("%s", name);
		p = mtd_part_parser_get(name);
	}
	return p;
}

static void mtd_part_parser_put(const struct mtd_part_parser *p) { module_put(p->owner); }

// The first parser whose compatible table lists exactly compat, with a module reference.
static struct mtd_part_parser *mtd_part_get_compatible_parser(const char *compat)
{
	struct mtd_part_parser *p;

	list_for_each_entry(p, &part_parsers, list) {
		const struct of_device_id *id = p->of_match_table;

		for (; id && id->compatible[0]; id++) {
			if (!strcmp(id->compatible, compat) && try_module_get(p->owner))
				return p;
		}
	}
	return nullptr;
}

// Runs one parser (its module held by the caller); a table found is kept
// in pparts with its parser, whose reference goes with the table.
static int mtd_part_do_parse(struct mtd_part_parser *parser, struct mtd_info *master,
			     struct mtd_partitions *pparts, struct mtd_part_parser_data *data)
{
	int ret = parser->parse_fn(master, &pparts->parts, data);

	if (ret <= 0)
		return ret;
	pr_notice("%d %s partitions found on MTD device %s\n", ret, parser->name, master->name);
	pparts->nr_parts = ret;
	pparts->parser = parser;
	return ret;
}

static void mtd_part_parser_cleanup(struct mtd_partitions *pparts)
{
	const struct mtd_part_parser *parser = pparts->parser;

	if (!parser)
		return;
	parser->cleanup(pparts->parts, pparts->nr_parts);
	mtd_part_parser_put(parser);
	pparts->parser = nullptr;
}

// ---- The device-tree procedure ("ofpart") ----

static int mtd_part_of_parse(struct mtd_info *master, struct mtd_partitions *pparts)
{
	struct device_node *np = master->dev.of_node;
	struct device *pdev = mtd_is_partition(master) ? &master->dev : master->dev.parent;
	struct mtd_part_parser *parser;
	struct device_node *child;
	int ret, err = 0;

	if (!mtd_is_partition(master))
		np = of_get_child_by_name(np, "partitions");
	if (np) {
		// nvmem cells are read through the MTD device, not probed as devices.
		for_each_child_of_node(np, child) {
			if (of_device_is_compatible(child, "nvmem-cells"))
				of_node_set_flag(child, of_flag_populated);
		}
		struct property *prop = of_find_property(np, "compatible", nullptr);
		for (const char *compat = of_prop_next_string(prop, nullptr); compat;
		     compat = of_prop_next_string(prop, compat)) {
			parser = mtd_part_get_compatible_parser(compat);
			if (!parser)
				continue;
			ret = mtd_part_do_parse(parser, master, pparts, nullptr);
			if (ret > 0) {
				of_platform_populate(np, nullptr, nullptr, pdev);
				return ret;
			}
			mtd_part_parser_put(parser);
			if (ret < 0 && !err)
				err = ret;
		}
		of_platform_populate(np, nullptr, nullptr, pdev);
	}

	// The fixed table also reads a master's own node when it has no container.
	parser = mtd_part_parser_find("fixed-partitions");
	if (!parser)
		return err;
	ret = mtd_part_do_parse(parser, master, pparts, nullptr);
	if (ret > 0)
		return ret;
	mtd_part_parser_put(parser);
	if (ret < 0 && !err)
		err = ret;
	return err;
}

int parse_mtd_partitions(struct mtd_info *master, const char *const *types, struct mtd_part_parser_data *data)
{
	struct mtd_partitions pparts = {};
	int ret, err = 0;

	if (!types)
		types = mtd_is_partition(master) ? default_subpartition_types : default_mtd_part_types;
	for (; *types; types++) {
		if (!strcmp(*types, "ofpart")) {
			ret = mtd_part_of_parse(master, &pparts);
		} else {
			struct mtd_part_parser *parser = mtd_part_parser_find(*types);
			if (!parser)
				continue;
			ret = mtd_part_do_parse(parser, master, &pparts, data);
			if (ret <= 0)
				mtd_part_parser_put(parser);
		}
		if (ret > 0) {
			err = add_mtd_partitions(master, pparts.parts, pparts.nr_parts);
			mtd_part_parser_cleanup(&pparts);
			return err ? err : ret;
		}
		// Only the first failure is told, and only when nothing is found.
		if (ret < 0 && !err)
			err = ret;
	}
	return err;
}

// ---- Building a partition ----

static u64 mtd_parent_size(const struct mtd_info *parent)
{
	return mtd_is_partition(parent) ? parent->part.size : parent->size;
}

static void mtd_free_partition(struct mtd_info *mtd)
{
	kfree(mtd->name);
	kfree(mtd);
}

// The largest eraseblock among the parent's regions the partition overlaps.
static u32 mtd_region_erasesize(const struct mtd_info *parent, u64 offset, u64 size)
{
	const struct mtd_erase_region_info *regions = parent->eraseregions;
	int i = 0;
	u32 erasesize = 0;

	while (i < parent->numeraseregions && regions[i].offset <= offset)
		i++;
	if (i > 0)
		i--;
	for (; i < parent->numeraseregions && regions[i].offset < offset + size; i++)
		erasesize = max(erasesize, regions[i].erasesize);
	return erasesize;
}

// A writeable partition whose edge is not on the unit stays writeable only
// when the edge is on the minor unit.
static bool mtd_edge_aligned(u64 pos, u32 unit, u32 minor)
{
	if (!unit)
		return true;
	u32 remainder = (u32)(pos % unit);
	return !remainder || (minor && !(remainder % minor));
}

static struct mtd_info *mtd_allocate_partition(struct mtd_info *parent, const struct mtd_partition *part, int partno,
					       u64 cur_offset)
{
	struct mtd_info *master = mtd_master_of(parent);
	bool no_erase = parent->flags & MTD_FLAG_NO_ERASE;
	u32 wr_alignment = no_erase ? master->writesize : master->erasesize;
	u32 wr_alignment_minor = 0;
	u64 parent_size = mtd_parent_size(parent);
	struct mtd_info *child = (struct mtd_info *)kzalloc(sizeof(*child), GFP_KERNEL);
	char *name = kstrdup(part->name, GFP_KERNEL);

	if (!child || !name) {
		pr_err("memory allocation error while creating partitions for \"%s\"\n", parent->name);
		kfree(name);
		kfree(child);
		return (struct mtd_info *)ERR_PTR(-ENOMEM);
	}

	child->type = parent->type;
	child->part.flags = (parent->flags & ~part->mask_flags) | part->add_flags;
	child->flags = child->part.flags;
	child->part.size = part->size;
	child->writesize = parent->writesize;
	child->writebufsize = parent->writebufsize;
	child->oobsize = parent->oobsize;
	child->oobavail = parent->oobavail;
	child->subpage_sft = parent->subpage_sft;
	child->name = name;
	child->owner = parent->owner;
	child->dev.parent = mtd_is_partition(parent) ? &parent->dev : parent->dev.parent;
	child->dev.of_node = part->of_node;
	child->parent = parent;
	child->part.offset = part->offset;
	INIT_LIST_HEAD(&child->partitions);
	INIT_LIST_HEAD(&child->part.node);

	if (child->part.offset == MTDPART_OFS_APPEND)
		child->part.offset = cur_offset;
	if (child->part.offset == MTDPART_OFS_NXTBLK) {
		child->part.offset = cur_offset;
		u32 remainder = wr_alignment ? (u32)(cur_offset % wr_alignment) : 0;
		if (remainder) {
			child->part.offset += wr_alignment - remainder;
			pr_notice("Moving partition %d: 0x%012llx -> 0x%012llx\n", partno,
				  (unsigned long long)cur_offset, (unsigned long long)child->part.offset);
		}
	}
	if (child->part.offset == MTDPART_OFS_RETAIN) {
		child->part.offset = cur_offset;
		if (parent_size - child->part.offset >= child->part.size) {
			child->part.size = parent_size - child->part.offset - child->part.size;
		} else {
			pr_err("mtd partition \"%s\" doesn't have enough space: %#llx < %#llx, disabled\n", part->name,
			       (unsigned long long)(parent_size - child->part.offset),
			       (unsigned long long)child->part.size);
			// Handed on as it is: its registration refuses it.
			return child;
		}
	}
	if (child->part.size == MTDPART_SIZ_FULL)
		child->part.size = parent_size - child->part.offset;

	pr_notice("0x%012llx-0x%012llx : \"%s\"\n", (unsigned long long)child->part.offset,
		  (unsigned long long)(child->part.offset + child->part.size), child->name);

	if (child->part.offset >= parent_size) {
		// Registered empty, so that the later partitions keep their numbers.
		child->part.offset = 0;
		child->part.size = 0;
		child->erasesize = parent->erasesize;
		pr_err("mtd: partition \"%s\" is out of reach -- disabled\n", part->name);
		return child;
	}
	u64 end = child->part.offset + child->part.size;
	if (end > parent->size || end < child->part.offset) {
		child->part.size = parent_size - child->part.offset;
		pr_warn("mtd: partition \"%s\" extends beyond the end of device \"%s\" -- size truncated to %#llx\n",
			part->name, parent->name, (unsigned long long)child->part.size);
	}

	if (parent->numeraseregions > 1) {
		child->erasesize = mtd_region_erasesize(parent, child->part.offset, child->part.size);
	} else {
		child->erasesize = master->erasesize;
		child->erasesize_minor = master->erasesize_minor;
	}

	if (!(child->flags & MTD_FLAG_NO_ERASE)) {
		wr_alignment = child->erasesize;
		wr_alignment_minor = child->erasesize_minor;
	}
	u64 start = mtd_master_offset(child, 0);
	if ((child->flags & MTD_FLAG_WRITEABLE) && !mtd_edge_aligned(start, wr_alignment, wr_alignment_minor)) {
		child->flags &= ~MTD_FLAG_WRITEABLE;
		pr_warn("mtd: partition \"%s\" doesn't start on an erase/write block boundary -- force read-only\n",
			part->name);
	}
	if ((child->flags & MTD_FLAG_WRITEABLE) &&
	    !mtd_edge_aligned(start + child->part.size, wr_alignment, wr_alignment_minor)) {
		child->flags &= ~MTD_FLAG_WRITEABLE;
		pr_warn("mtd: partition \"%s\" doesn't end on an erase/write block -- force read-only\n", part->name);
	}

	child->size = child->part.size;
	child->ecc_step_size = parent->ecc_step_size;
	child->ecc_strength = parent->ecc_strength;
	child->bitflip_threshold = parent->bitflip_threshold;

	if (master->block_isbad && child->erasesize) {
		for (u64 offs = 0; offs < child->part.size; offs += child->erasesize) {
			if (mtd_block_isreserved(child, (loff_t)offs))
				child->ecc_stats.bbtblocks++;
			else if (mtd_block_isbad(child, (loff_t)offs))
				child->ecc_stats.badblocks++;
		}
	}
	return child;
}

// ---- The "offset" attribute ----

static ssize_t mtd_offset_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct mtd_info *mtd = (struct mtd_info *)dev_get_drvdata(dev);

	return sysfs_emit(buf, "%lld\n", (long long)mtd->part.offset);
}

static struct device_attribute mtd_attr_offset = __ATTR(offset, 0444, mtd_offset_show, nullptr);

static void mtd_add_partition_attrs(struct mtd_info *part)
{
	int err = device_create_file(&part->dev, &mtd_attr_offset);

	if (err)
		pr_warn("mtd: failed to create partition attrs, err=%d\n", err);
}

// ---- Splitting firmware and root-file-system partitions ----

// The first splitter of the type that finds pieces adds them beside the
// split partition, on its parent; the pieces' own results are not told.
static void mtd_split_partition(struct mtd_info *part, enum mtd_parser_type type)
{
	struct mtd_part_parser *parser;

	list_for_each_entry(parser, &part_parsers, list) {
		const struct mtd_partition *pieces = nullptr;

		if (parser->type != type || !try_module_get(parser->owner))
			continue;
		int n = parser->parse_fn(part, &pieces, nullptr);
		if (n <= 0) {
			mtd_part_parser_put(parser);
			continue;
		}
		pr_notice("%d %s partitions found on MTD device %s\n", n, parser->name, part->name);
		for (int i = 0; i < n; i++)
			mtd_add_partition(part->parent, pieces[i].name, (long long)(pieces[i].offset + part->part.offset),
					  (long long)pieces[i].size);
		parser->cleanup(pieces, n);
		mtd_part_parser_put(parser);
		return;
	}
}

static void mtd_partition_split(struct mtd_info *part)
{
	struct device_node *np = part->dev.of_node;

	if (rootfs_found)
		return;
	if (of_property_read_bool(np, "zelvo,rootfs") || !strcmp(part->name, "rootfs")) {
		mtd_split_partition(part, MTD_PARSER_TYPE_ROOTFS);
		rootfs_found = true;
	}
	// A firmware node with a compatible has a parser of its own.
	if (!strcmp(part->name, "firmware") && !of_property_present(np, "compatible"))
		mtd_split_partition(part, MTD_PARSER_TYPE_FIRMWARE);
}

// ---- Registering partitions ----

static void mtd_link_partition(struct mtd_info *parent, struct mtd_info *child)
{
	struct mtd_info *master = mtd_master_of(parent);

	mutex_lock(&master->master.partitions_lock);
	list_add_tail(&child->part.node, &parent->partitions);
	mutex_unlock(&master->master.partitions_lock);
}

static void mtd_unlink_partition(struct mtd_info *child)
{
	struct mtd_info *master = mtd_master_of(child);

	mutex_lock(&master->master.partitions_lock);
	list_del_init(&child->part.node);
	mutex_unlock(&master->master.partitions_lock);
}

// Links and registers a built partition; on failure it is gone.
static int mtd_register_partition(struct mtd_info *parent, struct mtd_info *child)
{
	mtd_link_partition(parent, child);
	int err = add_mtd_device(child);
	if (err) {
		mtd_unlink_partition(child);
		mtd_free_partition(child);
		return err;
	}
	mtd_partition_split(child);
	mtd_add_partition_attrs(child);
	return 0;
}

int add_mtd_partitions(struct mtd_info *parent, const struct mtd_partition *parts, int nbparts)
{
	struct mtd_info *master = mtd_master_of(parent);
	u64 cur_offset = 0;
	int err;

	pr_notice("Creating %d MTD partitions on \"%s\":\n", nbparts, parent->name);
	for (int i = 0; i < nbparts; i++) {
		struct mtd_info *child = mtd_allocate_partition(parent, &parts[i], i, cur_offset);
		if (IS_ERR(child)) {
			err = (int)PTR_ERR(child);
			goto fail;
		}
		err = mtd_register_partition(parent, child);
		if (err)
			goto fail;
		// Sub-partitions are a bonus: their failure leaves this one standing.
		parse_mtd_partitions(child, parts[i].types, nullptr);
		cur_offset = child->part.offset + child->part.size;
	}
	return 0;
fail:
	del_mtd_partitions(master);
	return err;
}

int mtd_add_partition(struct mtd_info *parent, const char *name, long long offset, long long length)
{
	struct mtd_partition part = {};

	if ((u64)offset == MTDPART_OFS_APPEND || (u64)offset == MTDPART_OFS_NXTBLK)
		return -EINVAL;
	// Worked out unsigned: any offset a user hands in gives an answer, never an overflow.
	if (length == MTDPART_SIZ_FULL)
		length = (long long)(mtd_parent_size(parent) - (u64)offset);
	if (length <= 0)
		return -EINVAL;
	part.name = name;
	part.size = (u64)length;
	part.offset = (u64)offset;
	struct mtd_info *child = mtd_allocate_partition(parent, &part, -1, (u64)offset);
	if (IS_ERR(child))
		return (int)PTR_ERR(child);
	return mtd_register_partition(parent, child);
}

// ---- Deleting partitions (under the master's partitions_lock) ----

// One partition, its own partitions first.
static int __mtd_del_partition(struct mtd_info *mtd)
{
	struct mtd_info *child, *next;
	int err;

	list_for_each_entry_safe(child, next, &mtd->partitions, part.node) {
		err = __mtd_del_partition(child);
		if (err)
			return err;
	}
	device_remove_file(&mtd->dev, &mtd_attr_offset);
	list_del_init(&mtd->part.node);
	return del_mtd_device(mtd);
}

// Every partition below mtd, depth first; a failure is told and the walk goes on.
static int __del_mtd_partitions(struct mtd_info *mtd)
{
	struct mtd_info *child, *next;
	int err = 0;

	list_for_each_entry_safe(child, next, &mtd->partitions, part.node) {
		if (!list_empty(&child->partitions))
			__del_mtd_partitions(child);
		pr_info("Deleting %s MTD partition\n", child->name);
		list_del_init(&child->part.node);
		int ret = del_mtd_device(child);
		if (ret < 0) {
			pr_err("Error when deleting partition \"%s\" (%d)\n", child->name, ret);
			err = ret;
		}
	}
	return err;
}

int mtd_del_partition(struct mtd_info *parent, int partno)
{
	struct mtd_info *master = mtd_master_of(parent);
	struct mtd_info *child;
	int err = -EINVAL;

	mutex_lock(&master->master.partitions_lock);
	list_for_each_entry(child, &parent->partitions, part.node) {
		if (child->index == partno) {
			err = __mtd_del_partition(child);
			break;
		}
	}
	mutex_unlock(&master->master.partitions_lock);
	return err;
}

int del_mtd_partitions(struct mtd_info *mtd)
{
	struct mtd_info *master = mtd_master_of(mtd);

	pr_info("Deleting MTD partitions on \"%s\":\n", mtd->name);
	mutex_lock(&master->master.partitions_lock);
	int err = __del_mtd_partitions(mtd);
	mutex_unlock(&master->master.partitions_lock);
	return err;
}

u64 mtd_get_device_size(const struct mtd_info *mtd)
{
	while (mtd->parent)
		mtd = mtd->parent;
	return mtd->size;
}

void mtd_part_free(struct mtd_info *mtd)
{
	WARN_ON(!list_empty(&mtd->part.node));
	mtd_free_partition(mtd);
}
