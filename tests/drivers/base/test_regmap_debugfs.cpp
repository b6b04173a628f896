// Register-map debugfs files read through the VFS: directory names (pending
// maps, dummies, device and map names, none without locking), the dump's
// fixed-width lines and offsets, blocks split by precious registers, failed
// reads, access rules, the rbtree listing and the cache switches.
#include <string>

#include "drivers/base/regmap_test.h"
#include "support/kfs.h"
#include "support/kdebugfs.h"

#include <zelvo/debugfs.h>
#include <zelvo/kobject.h>
#include <zelvo/kernfs.h>
#include <zelvo/sysfs.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/file.h>
#include <zelvo/cred.h>
#include <zelvo/fcntl.h>
#include <zelvo/panic.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>
#include <arch/uaccess.h>

using namespace regmaptest;

namespace {

// Fixed user-space address through which read and write below both pass their bytes, so a result
// has to be copied out before the next transfer.
char __user *ubuf() { return (char __user *)HOST_USER_START; }

// The largest register, 0x3ff, takes three hex digits and a value two, so a dump line such as
// "3ff: f9\n" is 8 bytes. Register 0x10 is precious, which splits the map into 0-f and 11-3ff.
struct regmap_config map_3ff()
{
	struct regmap_config c = {};
	c.reg_bits = 16;
	c.val_bits = 8;
	c.max_register = 0x3ff;
	c.precious_reg = [](struct device *, unsigned int reg) { return reg == 0x10; };
	return c;
}

class regmap_debugfs : public testing::Test {
protected:
	// One debugfs mount serves the whole suite; read and write pair it with a dentry to form the
	// path they open.
	static struct vfsmount *mnt;
	// Made before the root existed; named when the start-up call ran.
	static struct regmap *early;
	// Copies, not pointers, because the later map is gone again before the first test compares its
	// name.
	static std::string early_name, later_name;

	static void SetUpTestSuite()
	{
		// The VFS, seq_file and debugfs have to be up before the file system type can be looked up
		// and mounted.
		ktest_vfs_boot();
		seq_file_init();
		ktest_debugfs_start();
		mnt = vfs_kern_mount(get_fs_type("debugfs"), 0, "debugfs", nullptr);
		ASSERT_FALSE(IS_ERR(mnt));

		struct regmap_config c = config_8_8();
		// Static, like the bus below, because the early map keeps using them after this function
		// returns, until TearDownTestSuite.
		static sim::RegFile rf;
		static struct regmap_bus bus = rf.bus();
		early = __regmap_init(nullptr, &bus, &rf, &c, nullptr, nullptr);
		ASSERT_FALSE(IS_ERR(early));
		EXPECT_EQ(early->debugfs, nullptr) << "waits for the root";
		// The early map must exist before this call and the later one must come after it: that
		// order tests both the deferred and the direct way of getting a directory.
		regmap_debugfs_initcall();
		ASSERT_NE(early->debugfs, nullptr);
		early_name = name_of(early);
		struct regmap *later = __regmap_init(nullptr, &bus, &rf, &c, nullptr, nullptr);
		ASSERT_FALSE(IS_ERR(later));
		later_name = name_of(later);
		regmap_exit(later);
	}
	static void TearDownTestSuite() { regmap_exit(early); }
	void SetUp() override { host_user_reset(); }
	void TearDown() override { ktest_vfs_settle(); }

	// Gives an empty string for a map without a directory, so callers can compare names without a
	// null check.
	static std::string name_of(struct regmap *map)
	{
		return map->debugfs ? (const char *)map->debugfs->d_name.name : "";
	}
	// Drops the lookup's reference at once, so the returned dentry is borrowed: use it while the
	// map still keeps its directory. Null means there is no such file.
	static struct dentry *entry(struct regmap *map, const char *name)
	{
		struct dentry *d = debugfs_lookup(name, map->debugfs);
		if (d)
			dput(d);
		return d;
	}
	// One read call of count bytes at pos; the text or "error N".
	static std::string read(struct regmap *map, const char *name, loff_t pos = 0, size_t count = 4096)
	{
		struct dentry *d = entry(map, name);
		if (!d)
			return "no file";
		struct path p = {mnt, d};
		struct file *f = dentry_open(&p, O_RDONLY, current_cred());
		if (IS_ERR(f))
			return "open error";
		// Calls the file's own read operation with a local position, so odd arguments such as a
		// count of 0 or a position of -1 get to the handler itself.
		ssize_t r = f->f_op->read(f, ubuf(), count, &pos);
		std::string s;
		if (r < 0) {
			s = "error " + std::to_string(r);
		} else {
			// The buffer lies in user space, so the kernel-side copy has to sit between opening
			// and closing user access.
			allow_user_access();
			s.assign((const char *)ubuf(), (size_t)r);
			prevent_user_access();
		}
		// Dropping the last reference can leave the release for later; settling here finishes it
		// before the test goes on to change or destroy the map.
		fput(f);
		ktest_vfs_settle();
		return s;
	}
	// Returns what the file's write operation returns, or a negative error if the file is missing
	// or cannot be opened. The text is passed without a terminating zero, so the handler has to go
	// by the count.
	static ssize_t write(struct regmap *map, const char *name, const std::string &text)
	{
		struct dentry *d = entry(map, name);
		if (!d)
			return -ENOENT;
		struct path p = {mnt, d};
		struct file *f = dentry_open(&p, O_RDWR, current_cred());
		if (IS_ERR(f))
			return PTR_ERR(f);
		allow_user_access();
		memcpy((void *)ubuf(), text.data(), text.size());
		prevent_user_access();
		loff_t pos = 0;
		ssize_t r = f->f_op->write(f, ubuf(), text.size(), &pos);
		fput(f);
		ktest_vfs_settle();
		return r;
	}
};
struct vfsmount *regmap_debugfs::mnt;
struct regmap *regmap_debugfs::early;
std::string regmap_debugfs::early_name, regmap_debugfs::later_name;

TEST_F(regmap_debugfs, directory_names)
{
	EXPECT_EQ(early_name, "dummy0") << "a pending map is named by the start-up call";
	EXPECT_EQ(later_name, "dummy1");
	EXPECT_EQ(read(early, "name"), "nodev\n");

	TestDevice spi("spi0.0");
	struct regmap_config c = config_8_8();
	c.name = "codec";
	Map named;
	ASSERT_EQ(named.make(c, true, &spi.dev), 0);
	ASSERT_NE(named.map->debugfs, nullptr);
	EXPECT_EQ(name_of(named.map), "spi0.0-codec");

	// With no map name the directory is the bare device name. The named map is still alive, and
	// the two directories can coexist because their names differ.
	c.name = nullptr;
	Map plain;
	ASSERT_EQ(plain.make(c, true, &spi.dev), 0);
	ASSERT_NE(plain.map->debugfs, nullptr);
	EXPECT_EQ(name_of(plain.map), "spi0.0");
	// No cache: no switches.
	EXPECT_EQ(entry(plain.map, "cache_only"), nullptr);
	EXPECT_NE(entry(plain.map, "registers"), nullptr);

	// Reads through debugfs could overlap the owner's accesses with no lock to order them, and
	// such a map gets no directory.
	c.disable_locking = true;
	Map unlocked;
	ASSERT_EQ(unlocked.make(c), 0);
	EXPECT_EQ(unlocked.map->debugfs, nullptr);
}

TEST_F(regmap_debugfs, registers_dump_in_fixed_lines_skipping_precious_ones)
{
	// Two register bytes in the simulated device match the 16-bit register numbers of map_3ff.
	Map m(sim::RegFile::Geometry{.reg_bytes = 2});
	m.bus = m.rf.bus();
	// Multiplying by 7 gives neighbours different values, so a shifted line shows up: 0x0f holds
	// 0x69, 0x11 holds 0x77, and 0x3ff holds 7161 & 0xff = 0xf9.
	for (unsigned int r = 0; r <= 0x3ff; r++)
		m.rf.regs[r] = (r * 7) & 0xff;
	m.rf.regs[0xa0] = 0x5c;
	ASSERT_EQ(m.make(map_3ff()), 0);

	std::string all = read(m.map, "registers", 0, 16384);
	// 0x400 registers less one give 0x3ff lines, 8184 bytes in total, which fit in a single read
	// of 16384.
	ASSERT_EQ(all.size(), 0x3ffu * 8) << "every register but the precious one";
	EXPECT_EQ(all.substr(0, 16), "000: 00\n001: 07\n");
	EXPECT_EQ(all.find("010:"), std::string::npos);
	EXPECT_EQ(all.substr(0x0f * 8, 16), "00f: 69\n011: 77\n");
	EXPECT_NE(all.find("\n0a0: 5c\n"), std::string::npos);
	EXPECT_EQ(all.substr(all.size() - 8), "3ff: f9\n");

	// Offsets land on line starts through the blocks, also past the gap;
	// a short count stops before a line that would not fit.
	struct {
		loff_t pos;
		size_t count;
		const char *want;
	} cases[] = {
		{16, 8, "002: 0e\n"},
		{19, 8, "003: 15\n"},   // mid-line: the next whole line
		{0x0f * 8, 20, "00f: 69\n011: 77\n"},
		{0x10 * 8, 8, "011: 77\n"},
		{0, 7, ""},
		{0x3ff * 8, 64, ""},
	};
	for (auto &c : cases)
		EXPECT_EQ(read(m.map, "registers", c.pos, c.count), c.want) << c.pos << " " << c.count;

	EXPECT_EQ(read(m.map, "registers", 0, 0), "error -22");
	EXPECT_EQ(read(m.map, "registers", -1, 8), "error -22");
	EXPECT_EQ(read(m.map, "range"), "0-f\n11-3ff\n");
	// The first line, "0-f\n", is 4 bytes long, so position 4 is the start of the second block.
	EXPECT_EQ(read(m.map, "range", 4), "11-3ff\n");
	std::string access = read(m.map, "access", 0, 65536);
	// Here the precious register does have a line, so register N starts at N * 13, and 0x400 lines
	// are expected.
	EXPECT_EQ(access.substr(0x10 * 13, 26), "010: y y y y\n011: y y y n\n") << "r w v p; without a cache all are volatile";
	EXPECT_EQ(access.size(), 0x400u * 13);
}

// Register 2 fails while the others return their number plus 0x40, so the dump shows which
// register each value came from.
int failing_read(void *ctx, unsigned int reg, unsigned int *val)
{
	(void)ctx;
	if (reg == 2)
		return -EIO;
	*val = reg + 0x40;
	return 0;
}

int ignore_write(void *, unsigned int, unsigned int) { return 0; }

TEST_F(regmap_debugfs, a_named_paged_range_has_its_own_dump)
{
	// The 256 registers from 0x100 are seen through a 16-register window at 0x10, with the page
	// number in register 0. Register 0x101 is page 0, slot 1, and so device register 0x11, which
	// is preset below.
	static const struct regmap_range_cfg range = {.name = "page", .range_min = 0x100, .range_max = 0x1ff,
						      .selector_reg = 0, .selector_mask = 0xff, .selector_shift = 0,
						      .window_start = 0x10, .window_len = 0x10};
	struct regmap_config c = {};
	c.reg_bits = 8;
	c.val_bits = 8;
	c.max_register = 0x1ff;
	c.ranges = &range;
	c.num_ranges = 1;
	Map m;
	m.bus = m.rf.bus();
	m.rf.regs[0x11] = 0xab;
	ASSERT_EQ(m.make(c), 0);
	// Lines count from the range's first register; 0x101 is window slot 1 of page 0.
	EXPECT_EQ(read(m.map, "page", 0, 16), "000: 00\n001: ab\n");
	// The lines have three digits, as the map's 0x1ff needs, although offsets in the range end at
	// 0xff. They are 8 bytes long, so position 8 is the second line.
	EXPECT_EQ(read(m.map, "page", 8, 8), "001: ab\n");
}

TEST_F(regmap_debugfs, a_failed_read_prints_x)
{
	struct regmap_config c = config_8_8();
	// One digit is enough for registers up to 3. The failed register still prints two characters,
	// which keeps the lines equally long, and the dump goes on to register 3.
	c.max_register = 3;
	c.reg_read = failing_read;
	c.reg_write = ignore_write;
	Map m;
	ASSERT_EQ(m.make(c, false), 0);
	EXPECT_EQ(read(m.map, "registers"), "0: 40\n1: 41\n2: XX\n3: 43\n");
}

// The four defaults are adjacent, so they share one rbtree node, listed as 0-3. Registers 4 to 7
// are valid but have no cached value.
struct regmap_config cached_config()
{
	static const struct reg_default defaults[] = {{0, 0x10}, {1, 0x11}, {2, 0x12}, {3, 0x13}};
	struct regmap_config c = config_8_8();
	c.max_register = 7;
	c.cache_type = REGCACHE_RBTREE;
	c.reg_defaults = defaults;
	c.num_reg_defaults = 4;
	return c;
}

TEST_F(regmap_debugfs, rbtree_listing)
{
	Map m;
	m.bus = m.rf.bus();
	ASSERT_EQ(m.make(cached_config()), 0);
	EXPECT_EQ(read(m.map, "rbtree"), "0-3 (4)\n1 nodes, 4 registers, average 4 registers, used 44 bytes\n");
	// Only defaults are in the cache and no write has been held back, so it is not dirty.
	EXPECT_EQ(read(m.map, "cache_dirty"), "N\n");
}

TEST_F(regmap_debugfs, cache_switches_warn_taint_and_sync)
{
	Map m;
	m.bus = m.rf.bus();
	ASSERT_EQ(m.make(cached_config()), 0);

	KlogCapture log;
	EXPECT_EQ(write(m.map, "cache_only", "1"), 1);
	EXPECT_TRUE(m.map->cache_only);
	EXPECT_TRUE(test_taint(TAINT_USER));
	// Sets the state it already has: the write succeeds and returns both bytes, newline included,
	// but must not log a second time.
	EXPECT_EQ(write(m.map, "cache_only", "Y\n"), 2);
	size_t forced = 0;
	for (auto &t : log.texts())
		forced += t.find("debugfs cache_only=Y forced") != std::string::npos;
	EXPECT_EQ(forced, 1u) << "only when it changes";
	EXPECT_EQ(read(m.map, "cache_only"), "Y\n");

	// A write held in the cache reaches the device when cache_only is cleared.
	ASSERT_EQ(regmap_write(m.map, 1, 0x99), 0);
	// Checks for the entry first because indexing the map would create it. Either missing or zero
	// shows that 0x99 has not reached the device.
	EXPECT_EQ(m.rf.regs.count(1) ? m.rf.regs[1] : 0u, 0u);
	EXPECT_EQ(write(m.map, "cache_only", "0"), 1);
	EXPECT_FALSE(m.map->cache_only);
	EXPECT_TRUE(log.contains("debugfs cache_only=N forced: syncing cache"));
	EXPECT_EQ(m.rf.regs[1], 0x99u);

	// A failing sync is reported, and the write still takes the whole text.
	EXPECT_EQ(write(m.map, "cache_only", "1"), 1);
	// Leaves the cache with something to write, so the sync started by clearing cache_only runs
	// into the injected failure.
	ASSERT_EQ(regmap_write(m.map, 2, 0x55), 0);
	m.rf.fail_next_write = -5;
	log.clear();
	EXPECT_EQ(write(m.map, "cache_only", "n"), 1);
	EXPECT_TRUE(log.contains("Failed to sync cache -5")) << log.joined();
	// The switch is cleared even though the sync failed.
	EXPECT_FALSE(m.map->cache_only);

	log.clear();
	// Text that is not a boolean is still consumed in full, 5 bytes, but changes no state and logs
	// nothing.
	EXPECT_EQ(write(m.map, "cache_bypass", "maybe"), 5);
	EXPECT_FALSE(m.map->cache_bypass);
	EXPECT_EQ(log.lines().size(), 0u);
	EXPECT_EQ(write(m.map, "cache_bypass", "1"), 1);
	EXPECT_TRUE(m.map->cache_bypass);
	EXPECT_TRUE(log.contains("debugfs cache_bypass=Y forced"));
	EXPECT_EQ(write(m.map, "cache_bypass", "0"), 1);
	EXPECT_FALSE(m.map->cache_bypass);
	EXPECT_TRUE(log.contains("debugfs cache_bypass=N forced"));
}

} // namespace
