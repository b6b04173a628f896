// Disks and their devices: numbering (clamped minors, limits, extended
// numbers), capacity and read-only changes with their uevents, hidden
// disks, unwinding a failed add, the listings in /proc, opens and claims
// by holders, block sizes, freezing, and holder links.
#include <memory>
#include <string>
#include <vector>

#include "ktest.h"
#include "fs/proc/proc_env.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ksysfs.h"
#include "support/kwarn.h"
#include <zelvo/blkdev.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/kdev_t.h>
#include <zelvo/kobject.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>

namespace {

// Puts disks and partitions through their life in the block layer and checks what can be seen from
// outside: sysfs nodes, /proc text, uevents, error codes and open counts. Two link-time wrappers
// copy uevents into a shared list before passing them on, while the test disks' operations count
// opens and can be told to refuse them. The fixture boots the subsystems once, then resets these
// records and mounts proc before each test. A helper object owns each gendisk; partitions built by
// hand are removed by the tests themselves before their disk goes.
struct uevent_seen {
	std::string name;
	int action;
	// The variables the caller passed, as "NAME=value" strings; stays empty for events sent
	// through the plain call.
	std::vector<std::string> env;
};
std::vector<uevent_seen> uevents;

} // namespace

// Linker symbol wrapping sends calls of the mangled name to __wrap_ and leaves the kernel's own
// function reachable as __real_. The names spell out the C++ mangling (14 is the length of
// "kobject_uevent"), so a changed parameter list changes the symbol and must be followed here.
extern "C" int __real__Z14kobject_ueventP7kobject14kobject_action(struct kobject *kobj, enum kobject_action action);
extern "C" int __wrap__Z14kobject_ueventP7kobject14kobject_action(struct kobject *kobj, enum kobject_action action)
{
	// What is suppressed never leaves.
	if (!kobj->uevent_suppress)
		uevents.push_back({ kobject_name(kobj), action, {} });
	// Suppressed events are passed on too, and the real result is returned, so callers notice no
	// difference.
	return __real__Z14kobject_ueventP7kobject14kobject_action(kobj, action);
}
extern "C" int __real__Z18kobject_uevent_envP7kobject14kobject_actionPPc(struct kobject *kobj,
									 enum kobject_action action, char **envp);
extern "C" int __wrap__Z18kobject_uevent_envP7kobject14kobject_actionPPc(struct kobject *kobj,
									 enum kobject_action action, char **envp)
{
	// Copied into strings, because the record outlives the caller's array.
	uevent_seen e{ kobject_name(kobj), action, {} };
	// envp may be null or end in a null pointer; either stops the loop.
	for (char **p = envp; p && *p; p++)
		e.env.push_back(*p);
	if (!kobj->uevent_suppress)
		uevents.push_back(e);
	return __real__Z18kobject_uevent_envP7kobject14kobject_actionPPc(kobj, action, envp);
}

namespace {

// open_result is what count_open() returns, so a non-zero value makes the driver refuse opens.
int opens, releases, open_result;
int count_open(struct gendisk *, unsigned int)
{
	// Counted before the result is given, so a refused open raises the count as well.
	opens++;
	return open_result;
}
void count_release(struct gendisk *) { releases++; }
// The disks hold nothing: every read gives zeros, so a scan finds no table.
void zero_submit(struct bio *bio)
{
	// Clears each segment through its page's address and then ends the bio within the submitting
	// call, so no worker has to run.
	for (unsigned int i = 0; i < bio->vec_count; i++)
		memset((u8 *)page_address(bio->vecs[i].bv_page) + bio->vecs[i].bv_offset, 0, bio->vecs[i].bv_len);
	bio_endio(bio);
}
const struct block_device_operations test_disk_ops = { .submit_bio = zero_submit, .open = count_open,
						       .release = count_release };

// A disk as a driver makes one; added by add().
struct test_disk {
	struct gendisk *disk;
	// True only after a successful device_add_disk(). A test that calls del_gendisk() itself must
	// clear it, or the destructor would delete the disk twice.
	bool added = false;

	// Leaves the disk allocated but not added, so a test can still change it. Sizes are in
	// 512-byte sectors: 4096 of them make 2 MiB.
	test_disk(const char *name, int major, int first_minor, int minors, sector_t sectors, int flags = 0)
	{
		disk = blk_alloc_disk(NUMA_NO_NODE);
		disk->major = major;
		disk->first_minor = first_minor;
		disk->minors = minors;
		strscpy(disk->disk_name, name, sizeof(disk->disk_name));
		disk->disk_ops = &test_disk_ops;
		disk->disk_flags = flags;
		set_capacity(disk, sectors);
	}
	int add()
	{
		int err = device_add_disk(nullptr, disk, nullptr);
		added = !err;
		return err;
	}
	~test_disk()
	{
		// del_gendisk() undoes a completed add only; after a failed one just the allocation's
		// reference is left to drop.
		if (added)
			del_gendisk(disk);
		put_disk(disk);
	}
	std::string attr(const char *name)
	{
		// The text keeps its trailing newline, as in "2000\n" for block/cap/size.
		return ksysfs_read((std::string("block/") + disk->disk_name + "/" + name).c_str());
	}
};

// Partition partno of disk, numbered after the disk's first minor, findable by number.
void part_release(struct device *dev) { bdev_drop(dev_to_bdev(dev)); }
// The device core calls release when the last reference goes, which is how put_device() in
// remove_partition() reaches bdev_drop().
const struct device_type test_part_type = { .name = "partition", .release = part_release };

// Bypasses partition_add_op(): the device is initialized but never added, so the partition has a
// number and a slot in part_table but no sysfs entry. Zero sectors are allowed here, which the
// tests of empty partitions need. Undo it with remove_partition().
struct block_device *add_partition(struct gendisk *disk, u8 partno, sector_t start, sector_t sectors)
{
	struct block_device *part = bdev_alloc_for_disk(disk, partno);
	part->start_sector = start;
	bdev_set_sectors(part, sectors);
	device_initialize(&part->device);
	part->device.type = &test_part_type;
	dev_set_name(&part->device, "%s%u", disk->disk_name, partno);
	// xa_insert() refuses an occupied slot instead of replacing it, so using a partno twice fails
	// here.
	EXPECT_EQ(xa_insert(&disk->part_table, partno, part, GFP_KERNEL), 0);
	// Published last, so a lookup by number finds a finished partition. First minor 16 and partno
	// 1 give minor 17.
	bdev_publish(part, MKDEV((unsigned int)disk->major, (unsigned int)(disk->first_minor + partno)));
	return part;
}

void remove_partition(struct block_device *part)
{
	// Unhashed first, so that no new open finds the partition by number while it is taken apart.
	bdev_unhash(part);
	xa_erase(&part->disk->part_table, part->partno);
	// Must come last: the release may free part, which the lines above still read.
	put_device(&part->device);
}

struct disk : ::testing::Test {
	struct vfsmount *proc = nullptr;
	static void SetUpTestSuite()
	{
		proc_test_boot();
		ktest_disk_boot();
		// SetUpTestSuite() runs again when the tests are repeated in one process, but the /proc
		// entries stay registered; the flag keeps them from being registered twice.
		static bool listed;
		if (!listed) {
			listed = true;
			ASSERT_EQ(proc_genhd_init(), 0);
		}
	}
	void SetUp() override
	{
		uevents.clear();
		opens = releases = open_result = 0;
		proc = proc_test_mount();
		ASSERT_FALSE(IS_ERR(proc));
	}
	void TearDown() override { proc_test_umount(proc); }
	std::string read(const char *name) { return proc_test_read(proc, name); }
	// Counts exact matches of both the object's name and the whole "NAME=value" string. Events
	// recorded without variables add nothing.
	int uevents_of(const std::string &name, const std::string &var)
	{
		int n = 0;
		for (auto &e : uevents)
			for (auto &v : e.env)
				n += e.name == name && v == var;
		return n;
	}
};

} // namespace

TEST_F(disk, numbering_limits_and_extended_numbers)
{
	ktest_expect_warning("block/genhd.cpp:");
	KlogCapture log;
	// Asks for 300 minors; the add cuts them to 256 and logs that instead of failing.
	test_disk wide("wide", 240, 0, 300, 8);
	ASSERT_EQ(wide.add(), 0);
	EXPECT_EQ(wide.disk->minors, 256);
	EXPECT_TRUE(log.contains("block: can't allocate more than 256 partitions")) << log.joined();
	// Drops the first disk's message, which would otherwise fail the check on the next disk.
	log.clear();
	test_disk full("full", 242, 0, 256, 8);
	ASSERT_EQ(full.add(), 0);
	EXPECT_EQ(full.disk->minors, 256);
	EXPECT_FALSE(log.contains("can't allocate")) << "256 minors are allowed";

	// 1048575 is 2^20 - 1, the last minor. Two minors from there would need 1048576 as well, while
	// one just fits.
	test_disk last("last", 240, 1048575, 2, 8);
	EXPECT_EQ(last.add(), -EINVAL) << "past the minor space";
	// Uses the number that was just refused, so its success also shows that the failed add kept no
	// hold on it.
	test_disk fits("fits", 240, 1048575, 1, 8);
	EXPECT_EQ(fits.add(), 0);
	test_disk none("none", 241, 0, 0, 8);
	EXPECT_EQ(none.add(), -EINVAL) << "a major needs minors";

	// Disk numbers are block nodes: the character space may hold the same pair.
	EXPECT_TRUE(ksysfs_node("dev/block/240:0")) << "the disk under /sys/dev/block";
	EXPECT_FALSE(ksysfs_node("dev/char/240:0"));

	// Major 0 with no minors asks for an extended number, so the add fills in the major and picks
	// a minor. "range" still shows the driver's 0 minors, "ext_range" the 256 that are possible.
	test_disk ext("ext", 0, 0, 0, 8);
	ASSERT_EQ(ext.add(), 0);
	EXPECT_EQ(ext.disk->major, BLOCK_EXT_MAJOR);
	EXPECT_EQ(MAJOR(disk_devt(ext.disk)), (unsigned int)BLOCK_EXT_MAJOR);
	EXPECT_EQ(ext.attr("ext_range"), "256\n");
	EXPECT_EQ(ext.attr("range"), "0\n");
	test_disk ext_minors("extm", 0, 0, 4, 8);
	EXPECT_EQ(ext_minors.add(), -EINVAL) << "extended numbering takes no minors";
}

TEST_F(disk, capacity_and_read_only_changes_are_reported)
{
	test_disk d("cap", 242, 0, 1, 0);
	ASSERT_EQ(d.add(), 0);
	EXPECT_EQ(d.attr("diskseq"), std::to_string(d.disk->diskseq) + "\n");
	// Every uevent of the disk carries its sequence number.
	auto env = std::make_unique<struct kobj_uevent_env>();
	// The hook is called by hand because the wrappers see only what callers pass, not what the
	// class adds later.
	ASSERT_EQ(block_class.dev_uevent(disk_to_dev(d.disk), env.get()), 0);
	ASSERT_EQ(env->envp_idx, 1);
	EXPECT_EQ(std::string(env->envp[0]), "DISKSEQ=" + std::to_string(d.disk->diskseq));
	KlogCapture log;
	// The result tells whether a resize was reported: 0 to 1000 is logged but gives false, 1000 to
	// 2000 gives true, 2000 to 2000 false.
	EXPECT_FALSE(set_capacity_and_notify(d.disk, 1000)) << "appearing is no resize";
	EXPECT_TRUE(log.contains("cap: detected capacity change from 0 to 1000")) << log.joined();
	EXPECT_EQ(uevents_of("cap", "RESIZE=1"), 0);
	EXPECT_TRUE(set_capacity_and_notify(d.disk, 2000));
	EXPECT_EQ(uevents_of("cap", "RESIZE=1"), 1);
	EXPECT_FALSE(set_capacity_and_notify(d.disk, 2000)) << "unchanged";
	EXPECT_EQ(d.attr("size"), "2000\n");

	set_disk_ro(d.disk, true);
	// Repeats the state already set and must send nothing, so the count below stays at 1.
	set_disk_ro(d.disk, true);
	EXPECT_EQ(uevents_of("cap", "DISK_RO=1"), 1);
	EXPECT_EQ(d.attr("ro"), "1\n");
	set_disk_ro(d.disk, false);
	EXPECT_EQ(uevents_of("cap", "DISK_RO=0"), 1);
	EXPECT_EQ(d.attr("ro"), "0\n");
}

TEST_F(disk, hidden_and_empty_disks_in_the_listings)
{
	// Also depends on earlier tests having removed their disks.
	EXPECT_EQ(read("partitions"), "") << "no disk, no header";

	test_disk hidden("hid", 0, 0, 0, 64, GENHD_FL_HIDDEN), empty("empty", 243, 0, 1, 0),
		shown("shown", 243, 16, 4, 4096);
	ASSERT_EQ(hidden.add(), 0);
	EXPECT_EQ(disk_to_dev(hidden.disk)->devt, 0u) << "no device number";
	// Its queue directory still announces itself; the disk does not.
	for (const auto &e : uevents)
		EXPECT_NE(e.name, "hid") << "a hidden disk sends none";
	EXPECT_FALSE(disk_live(hidden.disk));
	ASSERT_EQ(empty.add(), 0);
	ASSERT_EQ(shown.add(), 0);
	struct block_device *p1 = add_partition(shown.disk, 1, 2048, 1024);
	struct block_device *p2 = add_partition(shown.disk, 2, 3072, 0);

	// Sizes are in blocks of 1 KiB, so 4096 sectors print as 2048 and 1024 as 512. The hidden
	// disk, the empty disk and the empty partition are all left out.
	EXPECT_EQ(read("partitions"), "major minor  #blocks  name\n\n"
				      " 243       16       2048 shown\n"
				      " 243       17        512 shown1\n");
	std::string stats = read("diskstats");
	// The hidden disk still holds an extended minor, whose value depends on what was free. It is
	// padded to 7 columns by hand; a 20-bit minor has at most 7 digits, so the subtraction cannot
	// wrap.
	unsigned int hid_minor = (unsigned int)hidden.disk->first_minor;
	EXPECT_NE(stats.find(" 259 " + std::string(7 - std::to_string(hid_minor).size(), ' ') +
			     std::to_string(hid_minor) + " hid 0 0 0 0"),
		  std::string::npos)
		<< stats;
	// Unlike "partitions", "diskstats" also lists a whole disk without sectors.
	EXPECT_NE(stats.find(" 243       0 empty 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"), std::string::npos) << stats;
	EXPECT_NE(stats.find(" 243      17 shown1 "), std::string::npos) << stats;
	EXPECT_EQ(stats.find("shown2"), std::string::npos) << "an empty partition is left out";
	remove_partition(p2);
	remove_partition(p1);
}

TEST_F(disk, a_failed_add_leaves_nothing_registered)
{
	// Takes an extended minor and gives it straight back, to learn which number every failed add
	// must leave free again.
	int first_free = alloc_ext_minor();
	ASSERT_GE(first_free, 0);
	free_ext_minor((unsigned int)first_free);
	int failures = 0;
	// Round n fails the n-th allocation inside the add. The loop ends with the first add that
	// meets no failure, so each allocation on the way has failed once.
	for (unsigned long n = 1;; n++) {
		// Allocated before the failure is armed, so that only add() can be hit.
		auto d = std::make_unique<test_disk>("failing", 0, 0, 0, 64);
		int err;
		{
			// Disarmed at the end of this scope, so the checks below can allocate.
			auto fail = ScopedAllocFailure::nth(n);
			err = d->add();
		}
		if (!err)
			break;
		failures++;
		EXPECT_EQ(ksysfs_node("block/failing"), nullptr) << n;
		EXPECT_FALSE(test_bit(QUEUE_FLAG_REGISTERED, &d->disk->queue->queue_flags)) << n;
		EXPECT_EQ(d->disk->queue->elevator, nullptr) << n;
		dev_t dev;
		EXPECT_EQ(lookup_bdev("/dev/failing", &dev), -ENOENT) << n;
		// The disk goes before the minor is checked, because the number may be given back as late
		// as the final put.
		d.reset();
		int again = alloc_ext_minor();
		EXPECT_EQ(again, first_free) << "the extended minor went back, step " << n;
		free_ext_minor((unsigned int)again);
		// Ends the test if the add never succeeds.
		ASSERT_LT(n, 200u);
	}
	// Without this, a failure that was never injected would let the first add succeed and leave
	// nothing checked.
	EXPECT_GE(failures, 4) << "every allocating step was made to fail";
}

TEST_F(disk, exclusive_opens_and_partition_claims)
{
	ktest_expect_warning("block/bdev.cpp:");
	test_disk d("claimed", 244, 0, 4, 4096);
	ASSERT_EQ(d.add(), 0);
	// The add may open the disk on its own, for instance to scan it; only the opens below are to
	// count.
	opens = releases = 0;
	struct block_device *p1 = add_partition(d.disk, 1, 0, 1024), *p2 = add_partition(d.disk, 2, 1024, 1024);
	// Only the addresses matter, to tell two claimers apart; the values are never read.
	int holder_a, holder_b;
	dev_t whole = disk_devt(d.disk);

	// One holder may claim the disk repeatedly and gets the same block device, but each open needs
	// its own blkdev_put().
	struct block_device *b1 = blkdev_get_by_dev(whole, BLK_OPEN_READ, &holder_a, nullptr);
	ASSERT_FALSE(IS_ERR(b1));
	struct block_device *b2 = blkdev_get_by_dev(whole, BLK_OPEN_READ, &holder_a, nullptr);
	ASSERT_EQ(b2, b1);
	EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(whole, BLK_OPEN_READ, &holder_b, nullptr)), -EBUSY);
	EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(p1->dev, BLK_OPEN_READ, &holder_b, nullptr)), -EBUSY)
		<< "the whole disk's holder keeps its partitions";
	// The claim is recorded on the whole disk alone; the partition was refused because of its
	// disk, not because of a holder of its own.
	EXPECT_EQ(b1->holder, &holder_a);
	EXPECT_EQ(p1->holder, nullptr);
	blkdev_put(b1, &holder_a);
	EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(whole, BLK_OPEN_READ, &holder_b, nullptr)), -EBUSY)
		<< "one close of two";
	blkdev_put(b2, &holder_a);
	EXPECT_EQ(b1->holder, nullptr);
	// The refused claims never reached the driver, or opens would be higher than 2.
	EXPECT_EQ(opens, 2);
	EXPECT_EQ(releases, 2);

	struct block_device *c1 = blkdev_get_by_dev(p1->dev, BLK_OPEN_READ, &holder_a, nullptr);
	ASSERT_EQ(c1, p1);
	EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(whole, BLK_OPEN_READ, &holder_b, nullptr)), -EBUSY)
		<< "a claimed partition keeps the disk";
	struct block_device *c2 = blkdev_get_by_dev(p2->dev, BLK_OPEN_READ, &holder_b, nullptr);
	EXPECT_EQ(c2, p2) << "its sibling stays claimable";
	EXPECT_EQ(d.disk->open_partitions, 2u);
	blkdev_put(c2, &holder_b);
	blkdev_put(c1, &holder_a);
	EXPECT_EQ(d.disk->open_partitions, 0u);
	EXPECT_EQ(d.disk->disk_bdev->holders, 0);

	// Refusals: exclusive without a holder, a number without a device.
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(whole, BLK_OPEN_READ | BLK_OPEN_EXCL, nullptr, nullptr)), -EIO);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	// 244:3 lies within the disk's 4 minors but has no partition yet; p3 takes that number next.
	EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(MKDEV(244, 3), BLK_OPEN_READ, nullptr, nullptr)), -ENXIO);
	struct block_device *p3 = add_partition(d.disk, 3, 2048, 0);
	// Opening a partition opens its whole disk first, and the empty partition is refused only
	// after that. The difference of opens and releases shows whether the disk was closed again.
	int before = opens - releases;
	EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(p3->dev, BLK_OPEN_READ, nullptr, nullptr)), -ENXIO) << "empty partition";
	EXPECT_EQ(opens - releases, before) << "the whole disk's open was undone";
	EXPECT_EQ(atomic_read(&d.disk->disk_bdev->openers), 0);
	remove_partition(p3);
	remove_partition(p2);
	remove_partition(p1);
}

TEST_F(disk, a_refused_open_drops_the_disk_only_for_a_lost_medium_with_a_scan_due)
{
	// The second row changes the error of the first, the third row the pending scan. The capacity
	// is what must remain, and 0 also stands for the partitions being gone.
	const struct {
		int err;
		bool scan_due;
		sector_t capacity;
	} cases[] = {
		{ -ENOMEDIUM, true, 0 },
		{ -EIO, true, 4096 },
		{ -ENOMEDIUM, false, 4096 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.err) + (c.scan_due ? " scan due" : ""));
		test_disk d("media", 246, 0, 4, 4096);
		ASSERT_EQ(d.add(), 0);
		// Uses the real call rather than add_partition(), because dropping the disk's partitions
		// has to delete a device that was fully added.
		ASSERT_EQ(partition_add_op(d.disk, 1, 0, 1024), 0);
		if (c.scan_due)
			set_bit(GD_NEED_PART_SCAN, &d.disk->disk_state);
		// Set only after the add, which may open the disk itself, and reset right after the open
		// so that the next row's add is not refused.
		open_result = c.err;
		EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(disk_devt(d.disk), BLK_OPEN_READ, nullptr, nullptr)), c.err);
		open_result = 0;
		EXPECT_EQ(get_capacity(d.disk), c.capacity);
		EXPECT_EQ(xa_load(&d.disk->part_table, 1) != nullptr, c.capacity != 0);
		// The first row uses the pending scan up, the second keeps it for a later open, and the
		// third never had one.
		EXPECT_EQ(test_bit(GD_NEED_PART_SCAN, &d.disk->disk_state), c.scan_due && c.capacity);
	}
}

TEST_F(disk, block_sizes_and_freezing)
{
	// An odd number of sectors can only be divided into 512-byte blocks; 4096 sectors divide
	// evenly into 4096-byte ones.
	test_disk odd("odd", 245, 0, 1, 1000001), even("even", 245, 1, 1, 4096);
	ASSERT_EQ(odd.add(), 0);
	ASSERT_EQ(even.add(), 0);
	struct block_device *b = blkdev_get_by_dev(disk_devt(odd.disk), BLK_OPEN_READ, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_EQ(block_size(b), 512u) << "an odd sector count";
	// 8192 is above the upper limit, and 1536 is within the limits but no power of two.
	EXPECT_EQ(set_blocksize(b, 8192), -EINVAL);
	EXPECT_EQ(set_blocksize(b, 1536), -EINVAL);
	EXPECT_EQ(set_blocksize(b, 2048), 0);
	EXPECT_EQ(block_size(b), 2048u);
	blkdev_put(b, nullptr);

	b = blkdev_get_by_dev(disk_devt(even.disk), BLK_OPEN_READ, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_EQ(block_size(b), 4096u);
	// Raised directly in the limits, so that 1024, otherwise a valid size, becomes too small.
	even.disk->queue->limits.logical_block_size = 4096;
	EXPECT_EQ(set_blocksize(b, 1024), -EINVAL) << "below the logical block size";
	EXPECT_EQ(thaw_bdev(b), -EINVAL) << "never frozen";
	// Freezes nest. Two of them need two thaws: the count goes 2, 1, 0, and a further thaw is
	// refused instead of going below zero.
	EXPECT_EQ(freeze_bdev(b), 0);
	EXPECT_EQ(freeze_bdev(b), 0);
	EXPECT_EQ(thaw_bdev(b), 0);
	EXPECT_EQ(b->freeze_count, 1);
	EXPECT_EQ(thaw_bdev(b), 0);
	EXPECT_EQ(thaw_bdev(b), -EINVAL);
	blkdev_put(b, nullptr);
}

TEST_F(disk, holder_links_are_counted_and_need_a_live_lower_disk)
{
	test_disk upper("upper", 246, 0, 1, 64);
	auto lower = std::make_unique<test_disk>("lower", 246, 1, 1, 64);
	ASSERT_EQ(upper.add(), 0);
	ASSERT_EQ(lower->add(), 0);
	int holder;
	// Stays open across the del_gendisk() below, so b is still valid when the link to the dead
	// disk is tried.
	struct block_device *b = blkdev_get_by_dev(disk_devt(lower->disk), BLK_OPEN_READ, &holder, nullptr);
	ASSERT_FALSE(IS_ERR(b));

	ASSERT_EQ(bd_link_disk_holder(b, upper.disk), 0);
	// Linking the same pair again only raises a count; the sysfs links go with the last unlink.
	ASSERT_EQ(bd_link_disk_holder(b, upper.disk), 0);
	// upper is built on lower, so lower is listed among upper's slaves and upper among lower's
	// holders.
	EXPECT_NE(ksysfs_node("block/upper/slaves/lower"), nullptr);
	EXPECT_NE(ksysfs_node("block/lower/holders/upper"), nullptr);
	bd_unlink_disk_holder(b, upper.disk);
	EXPECT_NE(ksysfs_node("block/upper/slaves/lower"), nullptr) << "one link is left";
	bd_unlink_disk_holder(b, upper.disk);
	EXPECT_EQ(ksysfs_node("block/upper/slaves/lower"), nullptr);
	EXPECT_EQ(ksysfs_node("block/lower/holders/upper"), nullptr);
	EXPECT_EQ(bd_link_disk_holder(upper.disk->disk_bdev, upper.disk), -EINVAL) << "a disk of its own";

	del_gendisk(lower->disk);
	// The disk was deleted by hand, so the destructor may only drop its reference.
	lower->added = false;
	EXPECT_EQ(bd_link_disk_holder(b, upper.disk), -ENODEV);
	EXPECT_EQ(ksysfs_node("block/upper/slaves/lower"), nullptr);
	blkdev_put(b, &holder);
}
