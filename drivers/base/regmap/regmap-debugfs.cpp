/*
 * Debugfs entries of register maps: under "regmap", one directory per map
 * with its name, a dump of the printable registers, their access rules, the
 * blocks of printable registers, the paged ranges and the cache switches.
 * Until the root exists every map waits on the pending list, newest first,
 * for the start-up call that creates the root to give it its directory; a
 * map whose locking is disabled never gets one.
 *
 * Every dump line has the same length, so a file offset maps to a register
 * through the list of printable blocks without rescanning the map.
 */
#include "internal.h"

#include <zelvo/debugfs.h>
#include <zelvo/device.h>
#include <zelvo/fs.h>
#include <zelvo/kstrtox.h>
#include <zelvo/list.h>
#include <zelvo/mm.h>
#include <zelvo/mutex.h>
#include <zelvo/panic.h>
#include <zelvo/rbtree.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

// Publishes a register map to user space as debugfs files. regmap_debugfs_init either queues the
// map in a node or builds its directory, regmap_debugfs_initcall drains that queue once the root
// exists, and regmap_debugfs_exit undoes both. Register dumps share one path: regmap_read_debugfs
// fixes the line width, asks regmap_debugfs_get_dump_start where the file offset falls and steps
// on with regmap_debugfs_next_reg. The block list behind that lookup is built lazily by a read,
// guarded by cache_lock and kept until the map's exit. The cache switches work in the other
// direction and change fields of the map under its own lock.
struct regmap_debugfs_node {
	struct regmap *map;
	struct list_head link;
};

/* One dump block: a maximal run of printable registers. */
struct regmap_debugfs_off_cache {
	struct list_head list;
	// First and last byte offset of the block's lines in the dump, both inclusive, so max + 1 is
	// the min of the next block. With 7-byte lines, registers 0x0-0x3 give min 0 and max 27, and a
	// following block 0x10-0x11 gives min 28 and max 41.
	s32 min;
	s32 max;
	// First and last register of the block, also inclusive. Those in between are one reg_stride
	// apart, which lets a line number be turned into a register by multiplication.
	u32 base_reg;
	u32 max_reg;
};

// Maps initialised before the root exists. regmap_debugfs_early_lock guards the list; a node is
// freed by the start-up call or by the exit of its map, whichever comes first.
static LIST_HEAD(regmap_debugfs_early_list);
static DEFINE_MUTEX(regmap_debugfs_early_lock);
// Null until regmap_debugfs_initcall succeeds; regmap_debugfs_init takes null as the sign to queue
// the map.
static struct dentry *regmap_debugfs_root;
static unsigned int dummy_index;

/* A single read never allocates more than this. */
#define REGMAP_DEBUGFS_MAX_COUNT 8388608u
#define REGMAP_DEBUGFS_PAGE 4096u

// Decides what appears in the dump. Precious registers are left out because reading one has side
// effects on the device, so a mere look at the file could lose state. A register that cannot be
// read still qualifies when the cache can supply its value.
static bool regmap_printable(struct regmap *map, unsigned int reg)
{
	if (regmap_precious(map, reg))
		return false;
	return regmap_readable(map, reg) || regmap_cached(map, reg);
}

// Hex digits needed for v, at least one: 0 gives 1, 0xff gives 2 and 0x100 gives 3.
static unsigned int regmap_hex_digits(unsigned int v)
{
	unsigned int n = 1;

	while (v >>= 4)
		n++;
	return n;
}

// Fixes the column widths once; a nonzero debugfs_tot_len marks them as done. It must run before
// the block list is built, since block offsets are multiples of this length. For max_register 0xff
// and one-byte values a line has 2 + 2 + 3 = 7 characters, the 3 being colon, space and newline.
static void regmap_calc_tot_len(struct regmap *map)
{
	if (map->debugfs_tot_len)
		return;
	map->debugfs_reg_len = regmap_hex_digits(map->max_register);
	map->debugfs_val_len = 2 * (unsigned int)map->format.val_bytes;
	map->debugfs_tot_len = map->debugfs_reg_len + map->debugfs_val_len + 3;
}

// The caller holds cache_lock. The list head stays usable, so a later read can build the blocks
// afresh.
static void regmap_debugfs_free_dump_cache(struct regmap *map)
{
	struct regmap_debugfs_off_cache *c, *tmp;

	list_for_each_entry_safe(c, tmp, &map->debugfs_off_cache, list) {
		list_del(&c->list);
		kfree(c);
	}
}

/* Builds the block list once; false when an allocation failed (list left empty). */
static bool regmap_debugfs_build_blocks(struct regmap *map)
{
	struct regmap_debugfs_off_cache *c = nullptr;
	unsigned int i, prev = 0;
	s64 p = 0;

	// A map without printable registers leaves the list empty and is scanned again on the next
	// call; otherwise the first scan serves until exit.
	if (!list_empty(&map->debugfs_off_cache))
		return true;
	for (i = 0; i <= map->max_register; i += (unsigned int)map->reg_stride) {
		if (!regmap_printable(map, i)) {
			if (c) {
				// A gap closes the open block. p already points past its last line, so the last
				// byte is p - 1, and prev is the last printable register seen.
				c->max = (s32)(p - 1);
				c->max_reg = prev;
				list_add_tail(&c->list, &map->debugfs_off_cache);
				c = nullptr;
			}
		} else {
			if (!c) {
				c = (struct regmap_debugfs_off_cache *)kzalloc(sizeof(*c), GFP_KERNEL);
				if (!c) {
					// c is null here, so the blocks to undo are exactly those on the list. Keeping
					// a partial list would make later reads take it for complete and miss
					// registers.
					regmap_debugfs_free_dump_cache(map);
					return false;
				}
				c->min = (s32)p;
				c->base_reg = i;
			}
			p += map->debugfs_tot_len;
			prev = i;
		}
		// Register numbers wrap at the top of a full 32-bit map.
		if (i + (unsigned int)map->reg_stride < i)
			break;
	}
	// The last block may have no gap after it to close it, so it is added here.
	if (c) {
		c->max = (s32)(p - 1);
		c->max_reg = prev;
		list_add_tail(&c->list, &map->debugfs_off_cache);
	}
	return true;
}

/* The first register to print for offset, and the file position of its line. */
static unsigned int regmap_debugfs_get_dump_start(struct regmap *map, unsigned int base, loff_t from, loff_t *pos)
{
	struct regmap_debugfs_off_cache *c;
	unsigned int ret = 0;

	// A paged range has no blocks: its dump starts at its first register.
	if (base) {
		*pos = 0;
		return base;
	}
	mutex_lock(&map->cache_lock);
	if (!regmap_debugfs_build_blocks(map)) {
		mutex_unlock(&map->cache_lock);
		*pos = 0;
		return base;
	}
	list_for_each_entry(c, &map->debugfs_off_cache, list) {
		if (from >= c->min && from <= c->max) {
			loff_t line = (from - c->min) / map->debugfs_tot_len;

			*pos = c->min + line * map->debugfs_tot_len;
			mutex_unlock(&map->cache_lock);
			return c->base_reg + (unsigned int)line * (unsigned int)map->reg_stride;
		}
		*pos = c->max;
		// Kept in case the offset lies past every block. The caller then gets the last register at
		// a position below its offset, prints nothing for it, finds no next register and returns 0
		// bytes as end of file.
		ret = c->max_reg;
	}
	mutex_unlock(&map->cache_lock);
	WARN_ON(list_empty(&map->debugfs_off_cache));
	return ret;
}

/* The register after r in the dump, or false when the dump ends. */
static bool regmap_debugfs_next_reg(struct regmap *map, unsigned int r, unsigned int *next)
{
	struct regmap_debugfs_off_cache *c;
	bool found = false;

	// The direct neighbour is tried first, without the lock. The first comparison rejects a sum
	// that wrapped past the highest register number.
	if (r + (unsigned int)map->reg_stride > r && regmap_printable(map, r + (unsigned int)map->reg_stride)) {
		*next = r + (unsigned int)map->reg_stride;
		return true;
	}
	mutex_lock(&map->cache_lock);
	list_for_each_entry(c, &map->debugfs_off_cache, list) {
		// Finds the first block that starts after r: with blocks 0x0-0x3 and 0x10-0x11, register
		// 0x3 skips the first block and leads to 0x10.
		if (c->max_reg >= r && c->base_reg > r) {
			*next = c->base_reg;
			found = true;
			break;
		}
	}
	mutex_unlock(&map->cache_lock);
	return found;
}

// Serves the whole map and a single paged range alike; labels are printed relative to from, so a
// range counts from 0. It returns whole lines: when the next one does not fit in count the loop
// ends, and a later read continues at *ppos.
static ssize_t regmap_read_debugfs(struct regmap *map, unsigned int from, unsigned int to, char __user *user_buf,
				   size_t count, loff_t *ppos)
{
	size_t buf_pos = 0;
	loff_t p = 0;
	unsigned int i;
	ssize_t ret;
	char *buf;

	if (*ppos < 0 || !count)
		return -EINVAL;
	if (count > REGMAP_DEBUGFS_MAX_COUNT)
		count = REGMAP_DEBUGFS_MAX_COUNT;
	buf = (char *)kvmalloc(count, map->alloc_flags);
	if (!buf)
		return -ENOMEM;

	regmap_calc_tot_len(map);
	i = regmap_debugfs_get_dump_start(map, from, *ppos, &p);

	// The block list knows nothing of ranges and can lead past the end of one, so the bound is
	// checked on each pass.
	while (i <= to) {
		// Lines before the offset are stepped over without reading the register. For a range this
		// is how the offset is reached, since its walk starts at position 0.
		if (p >= *ppos) {
			unsigned int val;

			if (buf_pos + map->debugfs_tot_len > count)
				break;
			// The terminator snprintf writes here is overwritten by the value, and the value's own
			// terminator by the newline, so the length check above already covers both.
			snprintf(buf + buf_pos, count - buf_pos, "%.*x: ", (int)map->debugfs_reg_len, i - from);
			buf_pos += map->debugfs_reg_len + 2;
			// A failed read fills the value column with X instead of ending the dump, so the line
			// keeps its length and later offsets stay valid.
			if (regmap_read(map, i, &val) == 0)
				snprintf(buf + buf_pos, count - buf_pos, "%.*x", (int)map->debugfs_val_len, val);
			else
				memset(buf + buf_pos, 'X', map->debugfs_val_len);
			buf_pos += map->debugfs_val_len;
			buf[buf_pos++] = '\n';
		}
		p += map->debugfs_tot_len;
		if (!regmap_debugfs_next_reg(map, i, &i))
			break;
	}

	ret = (ssize_t)buf_pos;
	// The offset moves only after a successful copy, so a reader that faulted can retry from the
	// same place.
	if (copy_to_user(user_buf, buf, buf_pos))
		ret = -EFAULT;
	else
		*ppos += (loff_t)buf_pos;
	kvfree(buf);
	return ret;
}

static ssize_t regmap_map_read_file(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	struct regmap *map = (struct regmap *)file->private_data;

	return regmap_read_debugfs(map, 0, map->max_register, user_buf, count, ppos);
}

static const struct file_operations regmap_map_fops = {
	.llseek = default_llseek,
	.read = regmap_map_read_file,
	.open = simple_open,
};

static ssize_t regmap_range_read_file(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	// The private data is the range node given at file creation, not the map, which is reached
	// through it.
	struct regmap_range_node *range = (struct regmap_range_node *)file->private_data;

	return regmap_read_debugfs(range->map, range->range_min, range->range_max, user_buf, count, ppos);
}

static const struct file_operations regmap_range_fops = {
	.llseek = default_llseek,
	.read = regmap_range_read_file,
	.open = simple_open,
};

// Shows the name of the driver bound to the map's device, or nodev when there is no device or no
// driver.
static ssize_t regmap_name_read_file(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	struct regmap *map = (struct regmap *)file->private_data;
	const char *name = "nodev";
	ssize_t ret;
	char *buf;
	int len;

	buf = (char *)kmalloc(REGMAP_DEBUGFS_PAGE, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	if (map->dev && map->dev->driver)
		name = map->dev->driver->name;
	len = snprintf(buf, REGMAP_DEBUGFS_PAGE, "%s\n", name);
	if (len >= (int)REGMAP_DEBUGFS_PAGE) {
		kfree(buf);
		return len;
	}
	ret = simple_read_from_buffer(user_buf, count, ppos, buf, (size_t)len);
	kfree(buf);
	return ret;
}

static const struct file_operations regmap_name_fops = {
	.llseek = default_llseek,
	.read = regmap_name_read_file,
	.open = simple_open,
};

// Prints one line per block. These lines vary in length, so the position cannot be computed: the
// text is formatted from the first block again and p adds up the lengths until it reaches *ppos.
// If the block list cannot be built it is empty, and so is the file.
static ssize_t regmap_reg_ranges_read_file(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	struct regmap *map = (struct regmap *)file->private_data;
	struct regmap_debugfs_off_cache *c;
	loff_t p = 0;
	size_t buf_pos = 0;
	char *buf, *entry;
	ssize_t ret;

	if (*ppos < 0 || !count)
		return -EINVAL;
	if (count > REGMAP_DEBUGFS_MAX_COUNT)
		count = REGMAP_DEBUGFS_MAX_COUNT;
	buf = (char *)kvmalloc(count, map->alloc_flags);
	if (!buf)
		return -ENOMEM;
	entry = (char *)kmalloc(REGMAP_DEBUGFS_PAGE, GFP_KERNEL);
	if (!entry) {
		kvfree(buf);
		return -ENOMEM;
	}

	// Needed although no dump line is printed here: this read may be the one that builds the block
	// list, whose offsets depend on the line length and are reused by the dump.
	regmap_calc_tot_len(map);
	mutex_lock(&map->cache_lock);
	regmap_debugfs_build_blocks(map);
	list_for_each_entry(c, &map->debugfs_off_cache, list) {
		size_t len = (size_t)snprintf(entry, REGMAP_DEBUGFS_PAGE, "%x-%x\n", c->base_reg, c->max_reg);

		if (p >= *ppos) {
			if (buf_pos + len > count)
				break;
			memcpy(buf + buf_pos, entry, len);
			buf_pos += len;
		}
		p += (loff_t)len;
	}
	mutex_unlock(&map->cache_lock);
	kfree(entry);

	ret = (ssize_t)buf_pos;
	if (copy_to_user(user_buf, buf, buf_pos))
		ret = -EFAULT;
	else
		*ppos += (loff_t)buf_pos;
	kvfree(buf);
	return ret;
}

static const struct file_operations regmap_reg_ranges_fops = {
	.llseek = default_llseek,
	.read = regmap_reg_ranges_read_file,
	.open = simple_open,
};

// Lists registers that are readable or writeable and leaves out the rest. The four letters stand
// for readable, writeable, volatile and precious, so "y n y n" is a read-only volatile register.
// Precious ones can be listed, since no register is read.
static int regmap_access_show(struct seq_file *s, void *ignored)
{
	struct regmap *map = (struct regmap *)s->private_;

	(void)ignored;
	regmap_calc_tot_len(map);
	for (unsigned int i = 0; i <= map->max_register; i += (unsigned int)map->reg_stride) {
		bool r = regmap_readable(map, i), w = regmap_writeable(map, i);

		if (r || w)
			seq_printf(s, "%.*x: %c %c %c %c\n", (int)map->debugfs_reg_len, i, r ? 'y' : 'n', w ? 'y' : 'n',
				   regmap_volatile(map, i) ? 'y' : 'n', regmap_precious(map, i) ? 'y' : 'n');
		if (i + (unsigned int)map->reg_stride < i)
			break;
	}
	return 0;
}

static int regmap_access_open(struct inode *inode, struct file *file)
{
	return single_open(file, regmap_access_show, inode->i_fs_private);
}

static const struct file_operations regmap_access_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = regmap_access_open,
	.release = single_release,
};

static ssize_t regmap_flag_read(struct file *file, char __user *user_buf, size_t count, loff_t *ppos, bool val)
{
	char buf[2] = {val ? 'Y' : 'N', '\n'};

	(void)file;
	return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

static ssize_t regmap_cache_only_read(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	struct regmap *map = (struct regmap *)file->private_data;

	return regmap_flag_read(file, user_buf, count, ppos, READ_ONCE(map->cache_only));
}

static ssize_t regmap_cache_bypass_read(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	struct regmap *map = (struct regmap *)file->private_data;

	return regmap_flag_read(file, user_buf, count, ppos, READ_ONCE(map->cache_bypass));
}

/*
 * Switching a cache mode by hand: the change is warned about, setting it
 * taints (the device may now disagree with the cache), and clearing
 * cache_only writes the held values out.
 */
static ssize_t regmap_cache_switch_write(struct file *file, const char __user *user_buf, size_t count, bool *flag,
					 const char *on_text, const char *off_text, bool sync_when_off)
{
	struct regmap *map = (struct regmap *)file->private_data;
	struct dentry *dentry = file->f_path.dentry;
	bool new_val, require_sync = false;
	int err;

	// Input that does not parse as a boolean is reported as consumed and changes nothing.
	if (kstrtobool_from_user(user_buf, count, &new_val))
		return (ssize_t)count;
	// The file is created with debugfs_create_file_unsafe, so the handler itself has to hold off
	// removal while it changes the flag; this fails once the entry is gone.
	err = debugfs_file_get(dentry);
	if (err)
		return err;

	// Under the map lock the comparison with the old value and the store are one step. Writing the
	// value the flag already has neither warns nor taints.
	map->lock(map->lock_arg);
	if (new_val && !*flag) {
		dev_warn(map->dev, "%s", on_text);
		add_taint(TAINT_USER, LOCKDEP_STILL_OK);
	} else if (!new_val && *flag) {
		dev_warn(map->dev, "%s", off_text);
		require_sync = sync_when_off;
	}
	*flag = new_val;
	map->unlock(map->lock_arg);
	debugfs_file_put(dentry);

	// The sync runs after the map lock is dropped and with the flag already cleared, so its writes
	// can reach the device. A failure is logged, yet the write still returns count.
	if (require_sync) {
		err = regcache_sync(map);
		if (err)
			dev_err(map->dev, "Failed to sync cache %d\n", err);
	}
	return (ssize_t)count;
}

static ssize_t regmap_cache_only_write_file(struct file *file, const char __user *user_buf, size_t count,
					    loff_t *ppos)
{
	struct regmap *map = (struct regmap *)file->private_data;

	(void)ppos;
	return regmap_cache_switch_write(file, user_buf, count, &map->cache_only, "debugfs cache_only=Y forced\n",
					 "debugfs cache_only=N forced: syncing cache\n", true);
}

// Leaving bypass does not write the cache out, unlike leaving cache_only.
static ssize_t regmap_cache_bypass_write_file(struct file *file, const char __user *user_buf, size_t count,
					      loff_t *ppos)
{
	struct regmap *map = (struct regmap *)file->private_data;

	(void)ppos;
	return regmap_cache_switch_write(file, user_buf, count, &map->cache_bypass, "debugfs cache_bypass=Y forced\n",
					 "debugfs cache_bypass=N forced\n", false);
}

static const struct file_operations regmap_cache_only_fops = {
	.llseek = default_llseek,
	.read = regmap_cache_only_read,
	.write = regmap_cache_only_write_file,
	.open = simple_open,
};

static const struct file_operations regmap_cache_bypass_fops = {
	.llseek = default_llseek,
	.read = regmap_cache_bypass_read,
	.write = regmap_cache_bypass_write_file,
	.open = simple_open,
};

// Failures return silently, because the entries are optional and the map works without them.
void regmap_debugfs_init(struct regmap *map)
{
	struct regmap_debugfs_node *node;
	const char *devname = "dummy";
	const char *name;
	struct rb_node *next;

	if (map->debugfs_disable)
		return;

	if (!regmap_debugfs_root) {
		// No root yet: an allocation failure only means no directory.
		node = (struct regmap_debugfs_node *)kzalloc(sizeof(*node), GFP_KERNEL);
		if (!node)
			return;
		node->map = map;
		mutex_lock(&regmap_debugfs_early_lock);
		list_add(&node->link, &regmap_debugfs_early_list);
		mutex_unlock(&regmap_debugfs_early_lock);
		return;
	}

	// Set up only on this path, which is why regmap_debugfs_exit touches the list and its lock
	// only when map->debugfs is set.
	INIT_LIST_HEAD(&map->debugfs_off_cache);
	mutex_init(&map->cache_lock);

	if (map->dev)
		devname = dev_name(map->dev);
	if (map->name) {
		if (!map->debugfs_name) {
			map->debugfs_name = kasprintf(map->alloc_flags, "%s-%s", devname, map->name);
			if (!map->debugfs_name)
				return;
		}
		name = map->debugfs_name;
	} else {
		name = devname;
	}
	// A map with neither device nor name ends up here. Directory names must differ, so such maps
	// become dummy0, dummy1 and so on.
	if (!strcmp(name, "dummy")) {
		kfree(map->debugfs_name);
		map->debugfs_name = kasprintf(map->alloc_flags, "dummy%u", dummy_index);
		if (!map->debugfs_name)
			return;
		name = map->debugfs_name;
		dummy_index++;
	}

	map->debugfs = debugfs_create_dir(name, regmap_debugfs_root);
	if (IS_ERR(map->debugfs)) {
		map->debugfs = nullptr;
		return;
	}

	debugfs_create_file("name", 0400, map->debugfs, map, &regmap_name_fops);
	debugfs_create_file("range", 0400, map->debugfs, map, &regmap_reg_ranges_fops);
	// With max_register 0 the map has at most register 0 to show, so its readability decides
	// whether the dump files make sense.
	if (map->max_register || regmap_readable(map, 0)) {
		debugfs_create_file("registers", 0400, map->debugfs, map, &regmap_map_fops);
		debugfs_create_file("access", 0400, map->debugfs, map, &regmap_access_fops);
	}
	if (map->cache_type != REGCACHE_NONE) {
		debugfs_create_file_unsafe("cache_only", 0600, map->debugfs, map, &regmap_cache_only_fops);
		debugfs_create_bool("cache_dirty", 0400, map->debugfs, &map->cache_dirty);
		debugfs_create_file_unsafe("cache_bypass", 0600, map->debugfs, map, &regmap_cache_bypass_fops);
	}

	for (next = rb_first(&map->range_tree); next; next = rb_next(next)) {
		struct regmap_range_node *range = rb_entry(next, struct regmap_range_node, node);

		if (range->name)
			debugfs_create_file(range->name, 0400, map->debugfs, range, &regmap_range_fops);
	}

	if (map->cache_ops && map->cache_ops->debugfs_init)
		map->cache_ops->debugfs_init(map);
}

void regmap_debugfs_exit(struct regmap *map)
{
	struct regmap_debugfs_node *node, *tmp;

	if (map->debugfs) {
		// The files go first, so that no new read can rebuild the block list after it has been
		// freed.
		debugfs_remove_recursive(map->debugfs);
		mutex_lock(&map->cache_lock);
		regmap_debugfs_free_dump_cache(map);
		mutex_unlock(&map->cache_lock);
		map->debugfs = nullptr;
	}
	kfree(map->debugfs_name);
	map->debugfs_name = nullptr;
	mutex_lock(&regmap_debugfs_early_lock);
	// A map that is still waiting must leave the queue, or the start-up call would later follow a
	// pointer to a map that is gone.
	list_for_each_entry_safe(node, tmp, &regmap_debugfs_early_list, link) {
		if (node->map == map) {
			list_del(&node->link);
			kfree(node);
		}
	}
	mutex_unlock(&regmap_debugfs_early_lock);
}

void regmap_debugfs_initcall(void)
{
	struct regmap_debugfs_node *node, *tmp;

	regmap_debugfs_root = debugfs_create_dir("regmap", nullptr);
	if (IS_ERR(regmap_debugfs_root)) {
		// Without a root the pending maps keep waiting: none gets a directory.
		regmap_debugfs_root = nullptr;
		return;
	}

	// Holding this lock across regmap_debugfs_init works because the root is already set: the
	// function then skips its queueing branch, which takes the same mutex and would deadlock. Each
	// node is freed whether or not its map got a directory.
	mutex_lock(&regmap_debugfs_early_lock);
	list_for_each_entry_safe(node, tmp, &regmap_debugfs_early_list, link) {
		regmap_debugfs_init(node->map);
		list_del(&node->link);
		kfree(node);
	}
	mutex_unlock(&regmap_debugfs_early_lock);
}
