/*
 * The "rbtree" register cache: blocks of neighbouring registers in a
 * red-black tree, values kept in wire format so that a run of them is
 * directly a raw transfer. A new register joins the nearest block within a
 * short distance rather than starting one of its own.
 */
#include "internal.h"

#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/bitmap.h>
#include <zelvo/bitops.h>
#include <zelvo/errno.h>
#include <zelvo/minmax.h>
#include <zelvo/debugfs.h>
#include <zelvo/seq_file.h>

// How far (in storage bytes per stride) a register may lie from a block and
// still join it instead of starting a block of its own.
#define REGCACHE_RBTREE_JOIN_FACTOR 28

// The last register of the block, inclusive: base 0x10 with four slots and a stride of 2 gives
// 0x16. It needs blklen to be at least 1, which the node allocation ensures.
static unsigned int regcache_rbtree_top(const struct regmap *map, const struct regcache_rbtree_node *rbnode)
{
	return rbnode->base_reg + (rbnode->blklen - 1) * map->reg_stride;
}

// Tries the block found last, then descends the tree; blocks never overlap, so one path is enough.
// A hit says that the block spans the register, not that a value is held, so readers must still
// test the presence bit. The remembered pointer stays valid because blocks in the tree are freed
// only when the whole cache is.
static struct regcache_rbtree_node *regcache_rbtree_lookup(struct regmap *map, unsigned int reg)
{
	struct regcache_rbtree_ctx *rbtree_ctx = (struct regcache_rbtree_ctx *)map->cache;
	struct regcache_rbtree_node *rbnode = rbtree_ctx->cached_node;
	struct rb_node *node;

	if (rbnode && reg >= rbnode->base_reg && reg <= regcache_rbtree_top(map, rbnode))
		return rbnode;

	node = rbtree_ctx->root.node;
	while (node) {
		rbnode = rb_entry(node, struct regcache_rbtree_node, node);
		if (reg < rbnode->base_reg) {
			node = node->left;
		} else if (reg > regcache_rbtree_top(map, rbnode)) {
			node = node->right;
		} else {
			rbtree_ctx->cached_node = rbnode;
			return rbnode;
		}
	}
	return nullptr;
}

// Whether some block holds a register of [min, max].
static bool regcache_rbtree_overlaps(struct regmap *map, unsigned int min, unsigned int max)
{
	struct regcache_rbtree_ctx *rbtree_ctx = (struct regcache_rbtree_ctx *)map->cache;
	struct rb_node *node = rbtree_ctx->root.node;

	// If the range lies wholly below this block, just the left subtree can hold part of it, and
	// likewise the right one if it lies above. Anything else is an overlap.
	while (node) {
		struct regcache_rbtree_node *rbnode = rb_entry(node, struct regcache_rbtree_node, node);

		if (max < rbnode->base_reg)
			node = node->left;
		else if (min > regcache_rbtree_top(map, rbnode))
			node = node->right;
		else
			return true;
	}
	return false;
}

// Links a block in by its base register. It does not look for an overlap; the caller must already
// know that no block in the tree shares a register with the new one.
static void regcache_rbtree_insert(struct regcache_rbtree_ctx *rbtree_ctx, struct regcache_rbtree_node *rbnode)
{
	struct rb_node **link = &rbtree_ctx->root.node, *parent = nullptr;

	while (*link) {
		struct regcache_rbtree_node *cur = rb_entry(*link, struct regcache_rbtree_node, node);

		parent = *link;
		link = rbnode->base_reg < cur->base_reg ? &(*link)->left : &(*link)->right;
	}
	// The node is hung as a leaf at the empty link where the descent ended, and then the tree is
	// recoloured and balanced.
	rb_link_node(&rbnode->node, parent, link);
	rb_insert_color(&rbnode->node, &rbtree_ctx->root);
}

static int regcache_rbtree_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
	struct regcache_rbtree_node *rbnode = regcache_rbtree_lookup(map, reg);
	unsigned int idx;

	if (!rbnode)
		return -ENOENT;
	// A block can span registers that were never written or have been dropped. Their slots hold no
	// meaningful value, so a clear presence bit counts as a miss just as a missing block does.
	idx = (reg - rbnode->base_reg) / map->reg_stride;
	if (!test_bit(idx, rbnode->cache_present))
		return -ENOENT;
	*value = regcache_get_val(map, rbnode->block, idx);
	return 0;
}

// Value and presence bit are set together, since reads and write-back ignore a slot whose bit is
// clear. idx counts slots from the block's base, not registers.
static void regcache_rbtree_set_register(struct regmap *map, struct regcache_rbtree_node *rbnode, unsigned int idx,
					 unsigned int val)
{
	set_bit(idx, rbnode->cache_present);
	regcache_set_val(map, rbnode->block, idx, val);
}

// Grows rbnode to [base_reg, top_reg] and stores reg's value in it.
static int regcache_rbtree_insert_to_block(struct regmap *map, struct regcache_rbtree_node *rbnode,
					   unsigned int base_reg, unsigned int top_reg, unsigned int reg,
					   unsigned int value)
{
	// Growing a block of registers 8-9 down to 5 with a stride of 1 gives blklen 5, pos 0 and
	// offset 3. The old values and bits move from slots 0-1 to 3-4, and 6 and 7 become slots 1-2
	// with clear bits. Growing upwards leaves offset 0 and moves nothing.
	unsigned int blklen = (top_reg - base_reg) / map->reg_stride + 1;
	unsigned int pos = (reg - base_reg) / map->reg_stride;
	unsigned int offset = (rbnode->base_reg - base_reg) / map->reg_stride;
	unsigned int old_words = BITS_TO_LONGS(rbnode->blklen), new_words = BITS_TO_LONGS(blklen);
	unsigned long *present = rbnode->cache_present;
	u8 *blk;

	blk = (u8 *)krealloc(rbnode->block, blklen * map->cache_word_size, map->alloc_flags);
	if (!blk)
		return -ENOMEM;
	// Taken over at once, because krealloc may have freed the old buffer. Should the bitmap
	// allocation below fail, the block merely has spare room, as blklen still gives the old
	// length.
	rbnode->block = blk;

	if (new_words > old_words) {
		present = (unsigned long *)krealloc(present, new_words * sizeof(*present), map->alloc_flags);
		if (!present)
			return -ENOMEM;
		// krealloc does not clear what it adds, and a stray set bit would pass an unwritten slot
		// off as cached. Going from 64 to 65 slots adds such a word where longs have 64 bits.
		memset(present + old_words, 0, (new_words - old_words) * sizeof(*present));
		rbnode->cache_present = present;
	}

	// The new register comes first: the old values move up.
	if (pos == 0) {
		memmove(blk + offset * map->cache_word_size, blk, rbnode->blklen * map->cache_word_size);
		__bitmap_shift_left(present, present, offset, blklen);
	}

	// Length and base change once both buffers are large enough, so a failed growth leaves the
	// block describing its old registers. The tree needs no reordering when base_reg moves: the
	// write path extends the block nearest to the register, so no other block lies in between.
	rbnode->blklen = blklen;
	rbnode->base_reg = base_reg;
	regcache_rbtree_set_register(map, rbnode, pos, value);
	return 0;
}

// Returns a block with its storage and no value present, not yet linked into the tree, or null
// with nothing left allocated.
static struct regcache_rbtree_node *regcache_rbtree_node_alloc(struct regmap *map, unsigned int reg)
{
	struct regcache_rbtree_node *rbnode;

	rbnode = (struct regcache_rbtree_node *)kzalloc(sizeof(*rbnode), map->alloc_flags);
	if (!rbnode)
		return nullptr;

	// A register of a readable range gets a block for the whole range,
	// unless part of that range is cached in another block already.
	if (map->rd_table) {
		for (unsigned int i = 0; i < map->rd_table->n_yes_ranges; i++) {
			const struct regmap_range *range = &map->rd_table->yes_ranges[i];

			if (reg < range->range_min || reg > range->range_max)
				continue;
			if (!regcache_rbtree_overlaps(map, range->range_min, range->range_max)) {
				// A readable range 0x20-0x3f with a stride of 1 gives 32 slots, so later writes in
				// that range find their slot without growing the block.
				rbnode->blklen = (range->range_max - range->range_min) / map->reg_stride + 1;
				rbnode->base_reg = range->range_min;
			}
			break;
		}
	}
	// The record was zeroed on allocation, so a length of zero means that no range was taken and
	// the block starts with the one register.
	if (!rbnode->blklen) {
		rbnode->blklen = 1;
		rbnode->base_reg = reg;
	}

	rbnode->block = kmalloc_array(rbnode->blklen, map->cache_word_size, map->alloc_flags);
	if (!rbnode->block)
		goto err_free;
	// The bitmap has to start out clear, while the values may stay uninitialised because no slot
	// is read before its bit is set.
	rbnode->cache_present =
		(unsigned long *)kcalloc(BITS_TO_LONGS(rbnode->blklen), sizeof(unsigned long), map->alloc_flags);
	if (!rbnode->cache_present)
		goto err_free_block;
	return rbnode;

err_free_block:
	kfree(rbnode->block);
err_free:
	kfree(rbnode);
	return nullptr;
}

// Stores into the block that spans the register, else extends a near one, else starts a new one.
// Whichever is used becomes the remembered block, so a following access to a neighbour skips the
// descent.
static int regcache_rbtree_write(struct regmap *map, unsigned int reg, unsigned int value)
{
	struct regcache_rbtree_ctx *rbtree_ctx = (struct regcache_rbtree_ctx *)map->cache;
	struct regcache_rbtree_node *rbnode = regcache_rbtree_lookup(map, reg);
	unsigned int max_dist, dist, best_dist = UINT_MAX, lo, hi;
	unsigned int new_base_reg = 0, new_top_reg = 0;
	struct rb_node *node;
	int ret;

	if (rbnode) {
		regcache_rbtree_set_register(map, rbnode, (reg - rbnode->base_reg) / map->reg_stride, value);
		return 0;
	}

	// The nearest block within max_dist joins the register; the first
	// found wins a tie.
	max_dist = map->reg_stride * REGCACHE_RBTREE_JOIN_FACTOR / map->cache_word_size;
	// The window is clamped at both ends so that it cannot wrap. A stride of 1 with two-byte
	// values gives max_dist 14, so register 100 looks at 86 to 114.
	lo = reg > max_dist ? reg - max_dist : 0;
	hi = reg < UINT_MAX - max_dist ? reg + max_dist : UINT_MAX;
	for (node = rbtree_ctx->root.node; node;) {
		struct regcache_rbtree_node *tmp = rb_entry(node, struct regcache_rbtree_node, node);
		unsigned int base_reg = tmp->base_reg, top_reg = regcache_rbtree_top(map, tmp);

		if (base_reg <= hi && top_reg >= lo) {
			// For register 100, a block ending at 95 is 5 away and one starting at 103 is 3 away.
			// The second wins and will grow to start at 100. The closest block on either side lies
			// on this search path, so no other block needs a look.
			dist = reg < base_reg ? base_reg - reg : reg > top_reg ? reg - top_reg : 0;
			if (dist < best_dist) {
				rbnode = tmp;
				best_dist = dist;
				new_base_reg = reg < base_reg ? reg : base_reg;
				new_top_reg = reg > top_reg ? reg : top_reg;
			}
		}
		if (reg < base_reg)
			node = node->left;
		else if (reg > top_reg)
			node = node->right;
		else
			break;
	}

	if (rbnode) {
		// The tree links stay as they are here; the chosen block just gets longer.
		ret = regcache_rbtree_insert_to_block(map, rbnode, new_base_reg, new_top_reg, reg, value);
		if (ret)
			return ret;
		rbtree_ctx->cached_node = rbnode;
		return 0;
	}

	rbnode = regcache_rbtree_node_alloc(map, reg);
	if (!rbnode)
		return -ENOMEM;
	// The value goes in before the block is linked, so the tree never shows a block without it.
	regcache_rbtree_set_register(map, rbnode, (reg - rbnode->base_reg) / map->reg_stride, value);
	regcache_rbtree_insert(rbtree_ctx, rbnode);
	rbtree_ctx->cached_node = rbnode;
	return 0;
}

static int regcache_rbtree_exit(struct regmap *map)
{
	struct regcache_rbtree_ctx *rbtree_ctx = (struct regcache_rbtree_ctx *)map->cache;
	struct regcache_rbtree_node *rbnode, *tmp;

	if (!rbtree_ctx)
		return 0;
	// Postorder visits children before their parent, and the safe form fetches the next block
	// before the current one is freed. The nodes need no unlinking, as the whole tree goes.
	rbtree_postorder_for_each_entry_safe(rbnode, tmp, &rbtree_ctx->root, node) {
		kfree(rbnode->block);
		kfree(rbnode->cache_present);
		kfree(rbnode);
	}
	kfree(rbtree_ctx);
	map->cache = nullptr;
	return 0;
}

static int regcache_rbtree_init(struct regmap *map)
{
	struct regcache_rbtree_ctx *rbtree_ctx;
	int ret;

	rbtree_ctx = (struct regcache_rbtree_ctx *)kzalloc(sizeof(*rbtree_ctx), GFP_KERNEL);
	if (!rbtree_ctx)
		return -ENOMEM;
	// The writes below find the context through map->cache, so it has to be set first. They also
	// do the grouping, so the defaults may come in any order. If one fails, the exit routine frees
	// the blocks built so far.
	map->cache = rbtree_ctx;
	for (unsigned int i = 0; i < map->num_reg_defaults; i++) {
		ret = regcache_rbtree_write(map, map->reg_defaults[i].reg, map->reg_defaults[i].def);
		if (ret) {
			regcache_rbtree_exit(map);
			return ret;
		}
	}
	return 0;
}

// Calls fn on every block holding registers of [min, max], with the index
// range [start, end) of those registers; the first error stops the walk.
static int regcache_rbtree_walk(struct regmap *map, unsigned int min, unsigned int max,
				int (*fn)(struct regmap *map, struct regcache_rbtree_node *rbnode, unsigned int start,
					  unsigned int end))
{
	struct regcache_rbtree_ctx *rbtree_ctx = (struct regcache_rbtree_ctx *)map->cache;

	// Blocks come in ascending order, so the first one starting above max ends the walk. fn must
	// leave the block linked in the tree, because rb_next is taken from it afterwards.
	for (struct rb_node *node = rb_first(&rbtree_ctx->root); node; node = rb_next(node)) {
		struct regcache_rbtree_node *rbnode = rb_entry(node, struct regcache_rbtree_node, node);
		unsigned int top_reg = regcache_rbtree_top(map, rbnode), start, end;
		int ret;

		if (rbnode->base_reg > max)
			break;
		if (top_reg < min)
			continue;
		// A block 0x10-0x17 with a stride of 1, asked for 0x12 to 0x14, gives start 2 and end 5,
		// that is slots 2, 3 and 4.
		start = min > rbnode->base_reg ? (min - rbnode->base_reg) / map->reg_stride : 0;
		end = max < top_reg ? (max - rbnode->base_reg) / map->reg_stride + 1 : rbnode->blklen;
		ret = fn(map, rbnode, start, end);
		if (ret)
			return ret;
	}
	return 0;
}

static int regcache_rbtree_sync_node(struct regmap *map, struct regcache_rbtree_node *rbnode, unsigned int start,
				     unsigned int end)
{
	return regcache_sync_block(map, rbnode->block, rbnode->cache_present, rbnode->base_reg, start, end);
}

static int regcache_rbtree_sync(struct regmap *map, unsigned int min, unsigned int max)
{
	int ret;

	// While async is set, the transfers may be queued instead of awaited. The completion call then
	// waits for them and returns their error. If the walk itself failed, its error is returned
	// without waiting here, and the core does the waiting.
	map->async = true;
	ret = regcache_rbtree_walk(map, min, max, regcache_rbtree_sync_node);
	map->async = false;
	return ret ? ret : regmap_async_complete(map);
}

// Dropping just clears presence bits. The block keeps its storage and place in the tree, so the
// remembered pointer stays good and a later write reuses the slot.
static int regcache_rbtree_drop_node(struct regmap *map, struct regcache_rbtree_node *rbnode, unsigned int start,
				     unsigned int end)
{
	bitmap_clear(rbnode->cache_present, start, end - start);
	return 0;
}

static int regcache_rbtree_drop(struct regmap *map, unsigned int min, unsigned int max)
{
	return regcache_rbtree_walk(map, min, max, regcache_rbtree_drop_node);
}

// The block listing under the map's debugfs directory, with a size estimate
// of the context, the block records, their values and presence bitmaps.
static int rbtree_show(struct seq_file *s, void *ignored)
{
	struct regmap *map = (struct regmap *)s->private_;
	struct regcache_rbtree_ctx *rbtree_ctx;
	unsigned int nodes = 0, registers = 0;
	size_t mem_size = 8;

	(void)ignored;
	// The map's lock keeps the tree from changing while it is listed.
	map->lock(map->lock_arg);
	rbtree_ctx = (struct regcache_rbtree_ctx *)map->cache;
	for (struct rb_node *node = rb_first(&rbtree_ctx->root); node; node = rb_next(node)) {
		struct regcache_rbtree_node *n = rb_entry(node, struct regcache_rbtree_node, node);
		unsigned int top = regcache_rbtree_top(map, n);
		// This counts slots, so gaps and dropped registers inside a block are included in the
		// totals.
		unsigned int this_registers = (top - n->base_reg) / (unsigned int)map->reg_stride + 1;

		mem_size += 28 + (size_t)n->blklen * map->cache_word_size + 4 * ((n->blklen + 31) / 32);
		seq_printf(s, "%x-%x (%d)\n", n->base_reg, top, (int)this_registers);
		nodes++;
		registers += this_registers;
	}
	// With no blocks the average is printed as 0 instead of dividing by zero.
	seq_printf(s, "%d nodes, %d registers, average %d registers, used %zu bytes\n", (int)nodes, (int)registers,
		   nodes ? (int)(registers / nodes) : 0, mem_size);
	map->unlock(map->lock_arg);
	return 0;
}

// The map given to debugfs_create_file arrives here as the inode's private pointer, and
// single_open hands it on to rbtree_show.
static int rbtree_open(struct inode *inode, struct file *file)
{
	return single_open(file, rbtree_show, inode->i_fs_private);
}

static const struct file_operations rbtree_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = rbtree_open,
	.release = single_release,
};

static void rbtree_debugfs_init(struct regmap *map)
{
	debugfs_create_file("rbtree", 0400, map->debugfs, map, &rbtree_fops);
}

const struct regcache_ops regcache_rbtree_ops = {
	.name = "rbtree",
	.type = REGCACHE_RBTREE,
	.init = regcache_rbtree_init,
	.exit = regcache_rbtree_exit,
	.debugfs_init = rbtree_debugfs_init,
	.read = regcache_rbtree_read,
	.write = regcache_rbtree_write,
	.sync = regcache_rbtree_sync,
	.drop = regcache_rbtree_drop,
};
