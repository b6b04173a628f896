// The MTD device table: numbers from aliases or the lowest free, the root
// device choice, references and their module and driver hooks, masters
// registered and registered again, refused operation sets, unlocking at
// registration, OTP areas, users, partitions' tree nodes and reference
// chains, buffers up to a size, and the sysfs, /proc and debugfs views.
#include <memory>
#include <string>
#include <vector>

#include "drivers/of/of_test.h"
#include "support/kfiles.h"
#include "support/ksysfs.h"
#include "support/kdebugfs.h"
#include "sim/mtd_ram.h"
#include "mtd_test.h"
#include "../../fs/proc/proc_env.h"

#include <crypto/blake2s.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/partitions.h>
#include <zelvo/backing-dev.h>
#include <zelvo/debugfs.h>
#include <zelvo/fault_inject.h>
#include <zelvo/random_state.h>
#include <zelvo/module.h>
#include <zelvo/kdev_t.h>
#include <zelvo/init.h>
#include <zelvo/slab.h>
#include <arch/timex.h>

#include "../../../drivers/mtd/mtdcore.h"
#include "support/kwarn.h"

using namespace oftest;

namespace {

// Registers mtd_ram models and hand-made partition records with the MTD core, then checks the
// table, the sysfs, /proc and debugfs views and the models' call counters. model() only builds a
// device, so a test can change it before registering; registered() does both. TearDown destroys
// the models and then expects an empty table, so a model still registered leaves it with its
// destruction, while partitions have to be deleted by the test that added them. The device table
// and root_dev_number are global and outlive a test, which is why both are checked or reset around
// each one.
struct mtd_core : files_test {
	static inline Blob *blob;
	std::vector<std::unique_ptr<mtd_ram>> masters;
	KlogCapture log;

	static void SetUpTestSuite()
	{
		// Done once for the suite; the paths given to node_at name nodes of this device tree.
		mtd_test_boot(DTB_MTD, blob);
	}
	void SetUp() override
	{
		files_test::SetUp();
		// Registration sets this global and a "rootfs" name counts only while no root is chosen,
		// so each test starts from zero.
		root_dev_number = 0;
		// Drops what the set-up logged, so that log.contains sees only the test's own messages.
		log.clear();
	}
	void TearDown() override
	{
		// Must come before the table check, since destroying the models is what takes their
		// devices out.
		masters.clear();
		EXPECT_EQ(__mtd_next_device(0), nullptr) << "a test left a device registered";
		root_dev_number = 0;
		files_test::TearDown();
	}
	// The default name repeats from model to model; the table does not ask for unique names. The
	// reference stays valid as masters grows, because the vector moves only pointers.
	mtd_ram &model(mtd_ram::chip kind = mtd_ram::NOR, const char *name = "ram0", const mtd_ram_geometry &g = {})
	{
		masters.push_back(std::make_unique<mtd_ram>(kind, g, name));
		return *masters.back();
	}
	// A model registered whole, with its node when a path is given.
	mtd_ram &registered(const char *name, const char *node = nullptr, mtd_ram::chip kind = mtd_ram::NOR)
	{
		mtd_ram &m = model(kind, name);
		// Set before registration, which reads the alias and the root mark from the node.
		if (node)
			m.mtd.dev.of_node = node_at(node);
		// EXPECT and not ASSERT, because a fatal assertion needs a function returning void.
		EXPECT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0) << name;
		return m;
	}
	// A partition record as the partition code allocates it, for add_mtd_device.
	static struct mtd_info *partition(struct mtd_info *parent, const char *name, u64 offset, u64 size)
	{
		// On the heap, because the record is released with its last reference; after that a test
		// must not touch it. When add_mtd_device refuses it, it stays with the caller and can be
		// offered again.
		struct mtd_info *p = (struct mtd_info *)kzalloc(sizeof(*p), GFP_KERNEL);
		mtd_ram_fill_partition(p, parent, offset, size);
		p->name = kstrdup(name, GFP_KERNEL);
		return p;
	}
	// The table as (number, name) pairs.
	static std::vector<std::pair<int, std::string>> table()
	{
		std::vector<std::pair<int, std::string>> t;
		struct mtd_info *mtd;
		// The walk needs the table lock. Names are copied into strings, so the result can be used
		// after the unlock.
		mutex_lock(&mtd_table_mutex);
		for_each_registered_mtd(mtd)
			t.push_back({mtd->index, mtd->name});
		mutex_unlock(&mtd_table_mutex);
		return t;
	}
	static std::string proc_mtd() { return proc_test_read_file("mtd"); }
	static std::string attr(int index, const char *name)
	{
		std::string path = "class/mtd/mtd" + std::to_string(index) + "/" + name;
		return ksysfs_read(path.c_str());
	}
};

using Table = std::vector<std::pair<int, std::string>>;

// An OOB slot for a NOR device that has data slots already.
int spare_oob(struct mtd_info *, loff_t, struct mtd_oob_ops *) { return -EIO; }

TEST_F(mtd_core, start_up_made_the_class_backing_device_proc_file_major_and_debugfs_switch)
{
	EXPECT_TRUE(class_is_registered(&mtd_class));
	ASSERT_NE(mtd_backing_dev, nullptr);
	EXPECT_STREQ(bdi_dev_name(mtd_backing_dev), "mtd-0");
	// Zero for both, so that no read-ahead is done through this backing device.
	EXPECT_EQ(mtd_backing_dev->ra_pages, 0u);
	EXPECT_EQ(mtd_backing_dev->io_pages, 0u);
	EXPECT_EQ(proc_mtd(), "dev:    size   erasesize  name\n") << "no device, only the header";

	struct dentry *dir = debugfs_lookup("mtd", nullptr);
	ASSERT_FALSE(IS_ERR_OR_NULL(dir));
	struct dentry *sw = debugfs_lookup("expert_analysis_mode", dir);
	ASSERT_FALSE(IS_ERR_OR_NULL(sw));
	EXPECT_EQ(d_inode(sw)->i_mode & 0777, 0600u);
	// debugfs_lookup returns a reference, which the caller has to drop.
	dput(sw);
	dput(dir);

	// Until the character device is built its nodes open nothing.
	struct dentry *node = make("mtd0", S_IFCHR | 0600);
	init_special_inode(node->d_inode, S_IFCHR | 0600, MKDEV(MTD_CHAR_MAJOR, 0));
	struct file *f = open(node, O_RDONLY);
	EXPECT_EQ(PTR_ERR(f), -ENODEV);
}

TEST_F(mtd_core, numbers_come_from_aliases_or_the_lowest_free)
{
	mtd_ram &first = registered("first");
	EXPECT_EQ(first.mtd.index, 0);
	mtd_ram &five = registered("five", "/flash@500000");
	EXPECT_EQ(five.mtd.index, 5) << "exactly its alias";
	// The alias number 5 does not push later devices up: the search starts from the bottom, and 1
	// is free.
	mtd_ram &next = registered("next");
	EXPECT_EQ(next.mtd.index, 1);

	// Alias mtd0 is taken: the device gets no other number.
	mtd_ram &aliased = model(mtd_ram::NOR, "aliased");
	aliased.mtd.dev.of_node = node_at("/flash@0");
	EXPECT_EQ(mtd_device_register(&aliased.mtd, nullptr, 0), -ENOSPC);
	EXPECT_EQ(table(), (Table{{0, "first"}, {1, "next"}, {5, "five"}}));
	EXPECT_EQ(attr(0, "name"), "first\n");
	// The refused registration leaves the device object cleared, which lets the same record
	// register further down.
	EXPECT_EQ(aliased.mtd.dev.type, nullptr);

	// With number 0 free again the same record registers there.
	ASSERT_EQ(mtd_device_unregister(&first.mtd), 0);
	ASSERT_EQ(mtd_device_register(&aliased.mtd, nullptr, 0), 0);
	EXPECT_EQ(aliased.mtd.index, 0);
	EXPECT_EQ(attr(0, "name"), "aliased\n");
}

TEST_F(mtd_core, the_root_device_is_the_last_marked_node_or_the_first_rootfs)
{
	// Takes number 0, so the next three devices get 1, 2 and 3; these are the minors checked
	// below.
	registered("boot");
	mtd_ram &byname = registered("rootfs");
	EXPECT_EQ(root_dev_number, MKDEV(MTD_BLOCK_MAJOR, 1u));
	// This node carries the root mark but gives no alias, so the device still takes the lowest
	// free number.
	mtd_ram &marked = registered("system", "/flash@100000");
	EXPECT_EQ(root_dev_number, MKDEV(MTD_BLOCK_MAJOR, 2u)) << "the marked node overrides the name";
	registered("rootfs");
	EXPECT_EQ(root_dev_number, MKDEV(MTD_BLOCK_MAJOR, 2u)) << "a later name does not";
	EXPECT_TRUE(log.contains("mtd: setting mtd1 (rootfs) as root device")) << log.joined();
	EXPECT_TRUE(log.contains("mtd: setting mtd2 (system) as root device"));
	EXPECT_FALSE(log.contains("setting mtd3"));
	(void)byname;
	(void)marked;
}

TEST_F(mtd_core, references_by_number_name_node_and_pointer)
{
	mtd_ram &a = registered("alpha");
	mtd_ram &b = registered("beta", "/flash@500000");

	struct mtd_info *got = get_mtd_device(nullptr, 5);
	ASSERT_EQ(got, &b.mtd);
	EXPECT_EQ(b.get_device_calls, 1u);
	put_mtd_device(got);
	EXPECT_EQ(b.put_device_calls, 1u);
	// With both a pointer and a number the two must name the same device; the mismatch further
	// down gives -ENODEV.
	EXPECT_EQ(get_mtd_device(&a.mtd, 0), &a.mtd);
	put_mtd_device(&a.mtd);
	EXPECT_EQ(get_mtd_device(&a.mtd, -1), &a.mtd) << "by pointer";
	put_mtd_device(&a.mtd);
	EXPECT_EQ(kref_read(&a.mtd.refcnt), 1u) << "a master counts only its registration";

	EXPECT_EQ(PTR_ERR(get_mtd_device(&a.mtd, 5)), -ENODEV) << "another device's number";
	EXPECT_EQ(PTR_ERR(get_mtd_device(nullptr, 3)), -ENODEV);
	// Zeroed and never registered: a pointer is looked up in the table, not taken on trust.
	struct mtd_info stranger = {};
	EXPECT_EQ(PTR_ERR(get_mtd_device(&stranger, -1)), -ENODEV);
	EXPECT_EQ(get_mtd_device_nm("beta"), &b.mtd);
	put_mtd_device(&b.mtd);
	EXPECT_EQ(PTR_ERR(get_mtd_device_nm("bet")), -ENODEV) << "names match exactly";
	EXPECT_EQ(of_get_mtd_device_by_node(node_at("/flash@500000")), &b.mtd);
	put_mtd_device(&b.mtd);
	// The node exists but has no device yet, so the caller is told to try again later rather than
	// that there is none.
	EXPECT_EQ(PTR_ERR(of_get_mtd_device_by_node(node_at("/flash@0"))), -EPROBE_DEFER);
	// Each successful get was put back, and the failed lookups must not have left a hold on either
	// device.
	EXPECT_EQ(a.get_device_calls, a.put_device_calls);
	EXPECT_EQ(b.get_device_calls, b.put_device_calls);
}

TEST_F(mtd_core, a_failing_get_device_slot_keeps_no_module_reference)
{
	struct module owner = {};
	owner.state = MODULE_STATE_LIVE;
	// One is the count of a loaded module nobody uses; module_refcount leaves it out, so it reads
	// 0 here and 1 while the device is held.
	atomic_set(&owner.refcnt, 1);
	mtd_ram &m = model();
	m.mtd.owner = &owner;
	ASSERT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);

	ASSERT_EQ(get_mtd_device(nullptr, 0), &m.mtd);
	EXPECT_EQ(module_refcount(&owner), 1);
	put_mtd_device(&m.mtd);
	EXPECT_EQ(module_refcount(&owner), 0);

	// The slot itself refuses, so its error goes to the caller and there is no hold to undo.
	m.get_device_result = -EBUSY;
	EXPECT_EQ(PTR_ERR(get_mtd_device(nullptr, 0)), -EBUSY);
	EXPECT_EQ(module_refcount(&owner), 0);
	EXPECT_EQ(m.put_device_calls, 1u) << "nothing to put back";

	// A module on its way out: the slot's hold is given back.
	m.get_device_result = 0;
	// No new reference can be taken on a module in this state. The put count rises from 1 to 2,
	// which shows that the slot runs before the module reference is tried and is undone when that
	// fails.
	owner.state = MODULE_STATE_GOING;
	EXPECT_EQ(PTR_ERR(get_mtd_device(nullptr, 0)), -ENODEV);
	EXPECT_EQ(m.put_device_calls, 2u);
	EXPECT_EQ(module_refcount(&owner), 0);
	owner.state = MODULE_STATE_LIVE;
}

TEST_F(mtd_core, a_master_registers_unregisters_and_registers_again)
{
	mtd_ram &m = model(mtd_ram::NOR, "again");
	ASSERT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
	EXPECT_EQ(attr(0, "name"), "again\n");
	// Each device takes two minors, twice its number for the writable node and one more for the
	// read-only one. Number 0 gives 90:0 and 90:1, and number 1 gives 90:3 for its read-only node
	// below.
	EXPECT_EQ(attr(0, "dev"), "90:0\n");
	EXPECT_NE(ksysfs_node("class/mtd/mtd0ro"), nullptr);
	EXPECT_EQ(ksysfs_read("class/mtd/mtd0ro/dev"), "90:1\n");

	ASSERT_EQ(mtd_device_unregister(&m.mtd), 0);
	EXPECT_EQ(ksysfs_node("class/mtd/mtd0"), nullptr);
	EXPECT_EQ(ksysfs_node("class/mtd/mtd0ro"), nullptr);
	EXPECT_EQ(m.mtd.dev.type, nullptr) << "the object is cleared for another registration";
	// The record is no longer in the table, so a second removal is an error and changes nothing.
	EXPECT_EQ(del_mtd_device(&m.mtd), -ENODEV);

	// Occupies number 0, so the record registered again has to move to another one.
	mtd_ram &other = registered("other");
	ASSERT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
	EXPECT_EQ(other.mtd.index, 0);
	EXPECT_EQ(m.mtd.index, 1) << "a fresh object, the lowest free number";
	EXPECT_EQ(attr(1, "name"), "again\n");
	EXPECT_EQ(ksysfs_read("class/mtd/mtd1ro/dev"), "90:3\n");
}

// What a driver may set wrongly, and the refusal it gets.
TEST_F(mtd_core, inconsistent_operation_sets_are_refused)
{
	// The refusals below raise warnings from this source, so they are announced before the first
	// one.
	ktest_expect_warning("drivers/mtd/mtdcore.cpp:");
	struct refusal {
		const char *what;
		// Changes one thing in a NOR model that would otherwise register. Such a model already has
		// read and write, so adding the OOB slot fills both of a pair where only one may be set.
		void (*spoil)(mtd_ram &m);
	} cases[] = {
		{"read and read_oob", [](mtd_ram &m) { m.mtd.read_oob = spare_oob; }},
		{"write and write_oob", [](mtd_ram &m) { m.mtd.write_oob = spare_oob; }},
		{"no erase slot", [](mtd_ram &m) { m.mtd.erase = nullptr; }},
		{"no erase size", [](mtd_ram &m) { m.mtd.erasesize = 0; }},
		{"SLC emulation on a master", [](mtd_ram &m) { m.mtd.flags |= MTD_FLAG_SLC_EMULATION; }},
	};
	for (const auto &c : cases) {
		// A fresh model for each case, so that no earlier change is carried along.
		mtd_ram &m = model();
		c.spoil(m);
		EXPECT_EQ(mtd_device_register(&m.mtd, nullptr, 0), -EINVAL) << c.what;
		// A refusal must come before the device enters the table, or leave no trace there.
		EXPECT_TRUE(table().empty()) << c.what;
	}
	// A device that never erases needs neither.
	mtd_ram &rom = model();
	// With this flag the missing slot and the zero size, both refused above, are accepted.
	rom.mtd.flags |= MTD_FLAG_NO_ERASE;
	rom.mtd.erase = nullptr;
	rom.mtd.erasesize = 0;
	EXPECT_EQ(mtd_device_register(&rom.mtd, nullptr, 0), 0);
	EXPECT_EQ(mtd_device_unregister(&rom.mtd), 0);

	// SLC emulation only on a partition of an MLC master with pairs and no vector write.
	mtd_ram &slc = model(mtd_ram::NAND, "nand");
	// The same record goes through two refusals and then registers, so a refusal must not have
	// changed its sizes.
	struct mtd_info *p = partition(&slc.mtd, "slc", 0, slc.mtd.size);
	p->flags |= MTD_FLAG_SLC_EMULATION;
	EXPECT_EQ(add_mtd_device(p), -EINVAL) << "the master is SLC NAND";
	mtd_ram &mlc = model(mtd_ram::NAND, "mlc", {.pairing_groups = 2});
	mlc.add_writev();
	// Pages are in two pairing groups now, but the vector write slot is still set, and that alone
	// is enough to refuse.
	p->parent = &mlc.mtd;
	EXPECT_EQ(add_mtd_device(p), -EINVAL) << "a vector write would bypass the pairs";
	mlc.mtd.writev = nullptr;
	ASSERT_EQ(add_mtd_device(p), 0);
	// Only one page of each pair is used, so both sizes are divided by the two groups: a block of
	// 64 KiB becomes 32 KiB and the device of 1 MiB becomes 512 KiB. The caller passes the full
	// size and registration shrinks it.
	EXPECT_EQ(p->erasesize, mlc.mtd.erasesize / 2);
	EXPECT_EQ(p->size, mlc.mtd.size / 2);
	ASSERT_EQ(del_mtd_device(p), 0);
	EXPECT_TRUE(table().empty());
}

TEST_F(mtd_core, a_second_registration_of_a_record_is_refused)
{
	mtd_ram &m = registered("twice");
	// Refused without harm to the first registration, which keeps its number and its name.
	EXPECT_EQ(add_mtd_device(&m.mtd), -EEXIST);
	EXPECT_TRUE(log.contains("MTD already registered")) << log.joined();
	EXPECT_EQ(table(), (Table{{0, "twice"}}));
}

TEST_F(mtd_core, a_device_locked_at_power_up_is_unlocked_and_registers_even_when_that_fails)
{
	mtd_ram &m = model(mtd_ram::NOR, "locked");
	m.mtd.flags |= MTD_FLAG_POWERUP_LOCK;
	// The first, a middle and the last of the sixteen 64 KiB blocks, so unlocking just a part
	// would leave one behind.
	m.locked = {0, 3, 15};
	ASSERT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
	ASSERT_EQ(m.calls_of("unlock").size(), 1u);
	EXPECT_EQ(m.calls_of("unlock")[0].addr, 0u);
	// One call for the whole device, not one for each block.
	EXPECT_EQ(m.calls_of("unlock")[0].len, m.mtd.size);
	EXPECT_TRUE(m.locked.empty());
	ASSERT_EQ(mtd_device_unregister(&m.mtd), 0);

	// The failure is only logged; the data can still be read, so the device is registered all the
	// same.
	m.unlock_result = -EIO;
	ASSERT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
	EXPECT_TRUE(log.contains("locked: unlock failed, writes may not work")) << log.joined();
	ASSERT_EQ(mtd_device_unregister(&m.mtd), 0);

	// A chip without locking, and a read-only device, are left as they are.
	log.clear();
	m.mtd.unlock = nullptr;
	ASSERT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
	EXPECT_FALSE(log.contains("unlock failed"));
	ASSERT_EQ(mtd_device_unregister(&m.mtd), 0);
	mtd_ram &ro = model(mtd_ram::NOR, "ro");
	// Assigned, not added: this clears the writeable flag too, and a device that cannot be written
	// needs no unlocking.
	ro.mtd.flags = MTD_FLAG_POWERUP_LOCK;
	ASSERT_EQ(mtd_device_register(&ro.mtd, nullptr, 0), 0);
	EXPECT_TRUE(ro.calls_of("unlock").empty());
}

TEST_F(mtd_core, factory_otp_bytes_seed_the_entropy_pool)
{
	mtd_ram &m = model(mtd_ram::NOR, "otp");
	// Two regions of 16 and 48 bytes, which registration reads as one area of 64.
	m.set_factory_otp({16, 48});
	m.set_user_otp({32});
	// Forking mixes into the pool, and before the generator is ready each
	// draw (a new slab's free-list order) extracts it: let the suite's
	// start-up finish forking its workers (a test run alone comes straight
	// after it), and register such a device once, so that the caches have
	// their slabs and only the OTP bytes reach the pool.
	ktest_run_tasks();
	// Has the same OTP layout as the measured device, so its registration makes the same
	// allocations beforehand.
	mtd_ram &warm = model(mtd_ram::NOR, "warm");
	warm.set_factory_otp({16, 48});
	warm.set_user_otp({32});
	ASSERT_EQ(mtd_device_register(&warm.mtd, nullptr, 0), 0);
	ASSERT_EQ(mtd_device_unregister(&warm.mtd), 0);
	// Work left over from the warm-up has to finish before the pool is copied, or it would change
	// the hash after the copy.
	ktest_run_tasks();
	// The pool as it will be after exactly these bytes (the host clock stands still).
	struct blake2s_state expected = random_input_pool.hash;
	u32 cycles = arch_cycle_counter();
	// Mixing in device data hashes a cycle count first and then the bytes. The order matters, as
	// the same input in another order gives another hash.
	blake2s_update(&expected, (const u8 *)&cycles, sizeof(cycles));
	// Only the factory bytes are added: if the user area reached the pool as well, the comparison
	// below would fail.
	blake2s_update(&expected, m.factory_otp.data(), m.factory_otp.size());

	ASSERT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
	ASSERT_EQ(m.calls_of("read_fact_prot_reg").size(), 1u);
	EXPECT_EQ(m.calls_of("read_fact_prot_reg")[0].len, 64u) << "the whole area at once";
	// Compares the whole hash state, so one extra or absent byte from any source is noticed.
	EXPECT_EQ(memcmp(&random_input_pool.hash, &expected, sizeof(expected)), 0);
	// No nvmem layer: neither area becomes a provider, and that is no error.
	EXPECT_EQ(m.mtd.otp_user_nvmem, nullptr);
	EXPECT_EQ(m.mtd.otp_factory_nvmem, nullptr);
	EXPECT_EQ(m.mtd.nvmem, nullptr);
}

TEST_F(mtd_core, otp_failures_fail_registration_and_leave_nothing)
{
	mtd_ram &m = model(mtd_ram::NOR, "otp");
	m.set_factory_otp({64});
	m.factory_short_read = 1;
	// A short read counts as an input error, and the device is taken out of the table again.
	EXPECT_EQ(mtd_device_register(&m.mtd, nullptr, 0), -EIO);
	EXPECT_TRUE(log.contains("Failed to register OTP NVMEM device")) << log.joined();
	EXPECT_TRUE(table().empty());

	m.factory_short_read = 0;
	// Here the query about the areas fails, before any OTP byte is read.
	m.otp_info_result = -EIO;
	EXPECT_EQ(mtd_device_register(&m.mtd, nullptr, 0), -EIO);
	EXPECT_TRUE(table().empty());

	// -ENODATA: the chip has no OTP area at all.
	m.otp_info_result = -ENODATA;
	// Earlier attempts recorded their reads too; without this the count below would include them.
	m.calls.clear();
	ASSERT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
	EXPECT_TRUE(m.calls_of("read_fact_prot_reg").empty());
	ASSERT_EQ(mtd_device_unregister(&m.mtd), 0);

	// An empty user area is no reason to leave out the factory one.
	m.otp_info_result = 0;
	m.set_user_otp({});
	m.calls.clear();
	ASSERT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
	EXPECT_EQ(m.calls_of("read_fact_prot_reg").size(), 1u);
}

TEST_F(mtd_core, users_hear_of_devices_newest_user_first)
{
	// Static, because lambdas turned into plain function pointers cannot capture a local. It is
	// cleared at once, since it keeps its contents if the test is repeated in one process.
	static std::vector<std::string> events;
	events.clear();
	struct mtd_notifier first = {}, second = {};
	first.add = [](struct mtd_info *mtd) { events.push_back(std::string("first add ") + mtd->name); };
	first.remove = [](struct mtd_info *mtd) { events.push_back(std::string("first remove ") + mtd->name); };
	second.add = [](struct mtd_info *mtd) { events.push_back(std::string("second add ") + mtd->name); };
	second.remove = [](struct mtd_info *mtd) { events.push_back(std::string("second remove ") + mtd->name); };

	mtd_ram &a = registered("a");
	registered("b", "/flash@500000");
	// Registering a user calls its add for devices that are there already, so it need not scan the
	// table itself.
	ASSERT_EQ(register_mtd_user(&first), 0);
	EXPECT_EQ(events, (std::vector<std::string>{"first add a", "first add b"})) << "existing devices in number order";
	ASSERT_EQ(register_mtd_user(&second), 0);
	// Drops the calls that second got for existing devices, leaving only those caused by c.
	events.clear();
	// While a holds 0 and b holds 5, the lowest free number is 1.
	registered("c");
	EXPECT_EQ(events, (std::vector<std::string>{"second add c", "first add c"}));
	events.clear();
	ASSERT_EQ(mtd_device_unregister(&a.mtd), 0);
	EXPECT_EQ(events, (std::vector<std::string>{"second remove a", "first remove a"}));
	events.clear();
	// A leaving user gets a remove for each device still registered, so it can release what it set
	// up in add. The other user hears nothing of this.
	ASSERT_EQ(unregister_mtd_user(&second), 0);
	EXPECT_EQ(events, (std::vector<std::string>{"second remove c", "second remove b"}))
		<< "c took the freed number 0";
	// The notifiers live on this stack frame, so both must be off the list before the test
	// returns.
	ASSERT_EQ(unregister_mtd_user(&first), 0);
	events.clear();
	// Destroying the models unregisters b and c, and a user still listed would record that.
	masters.clear();
	EXPECT_TRUE(events.empty()) << "no user is left to hear";
}

TEST_F(mtd_core, the_reboot_slot_is_hooked_while_registered)
{
	mtd_ram &m = model();
	// Has to come before registration, which hooks the notifier only for a device with a reboot
	// slot.
	m.add_reboot();
	ASSERT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
	ASSERT_NE(m.mtd.reboot_notifier.notifier_call, nullptr);
	// Called by hand in place of a reboot. It leads to the driver's slot, and NOTIFY_DONE lets the
	// rest of the chain run.
	EXPECT_EQ(m.mtd.reboot_notifier.notifier_call(&m.mtd.reboot_notifier, 0, nullptr), NOTIFY_DONE);
	EXPECT_EQ(m.reboot_calls, 1u);
	ASSERT_EQ(mtd_device_unregister(&m.mtd), 0);
	EXPECT_EQ(m.mtd.reboot_notifier.notifier_call, nullptr);
	// Registered again, it hooks again.
	ASSERT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
	EXPECT_NE(m.mtd.reboot_notifier.notifier_call, nullptr);
}

TEST_F(mtd_core, partitions_find_their_tree_nodes_by_label_or_name)
{
	mtd_ram &m = model(mtd_ram::NOR, "flash");
	m.mtd.dev.of_node = node_at("/flash@200000");
	// "u-boot" is found at partition-boot@0, so that match comes from the label and not from the
	// node's name. "boot" finds nothing, so a labelled node is not matched by its name as well,
	// while "kernel" matches partition-kernel.
	struct {
		const char *name;
		const char *node;
	} cases[] = {
		{"u-boot", "/flash@200000/partitions/partition-boot@0"},
		{"kernel", "/flash@200000/partitions/partition-kernel@10000"},
		{"boot", nullptr},
		{"other", nullptr},
	};
	std::vector<struct mtd_info *> parts;
	for (const auto &c : cases) {
		// All records cover the same range: the node is chosen by name alone, and neither offsets
		// nor overlaps play a part.
		struct mtd_info *p = partition(&m.mtd, c.name, 0, 0x10000);
		ASSERT_EQ(add_mtd_device(p), 0) << c.name;
		EXPECT_EQ(p->dev.of_node, c.node ? node_at(c.node) : nullptr) << c.name;
		parts.push_back(p);
	}
	// Below a partition the search is among its own node's children.
	struct mtd_info *inner = partition(parts[1], "inner", 0, 0x1000);
	ASSERT_EQ(add_mtd_device(inner), 0);
	EXPECT_EQ(inner->dev.of_node, node_at("/flash@200000/partitions/partition-kernel@10000/partition-inner"));
	// The inner partition goes before the outer one, whose record it points to as its parent.
	ASSERT_EQ(del_mtd_device(inner), 0);
	for (auto *p : parts)
		ASSERT_EQ(del_mtd_device(p), 0);
}

TEST_F(mtd_core, a_partition_reference_counts_its_chain_and_the_last_put_frees_it)
{
	mtd_ram &m = model(mtd_ram::NOR, "flash");
	// Each offset counts from the direct parent, so inner begins at 0x20000 + 0x10000 = 0x30000 of
	// the flash.
	struct mtd_info *outer = partition(&m.mtd, "outer", 0x20000, 0x40000);
	struct mtd_info *inner = partition(outer, "inner", 0x10000, 0x10000);
	// The master itself is not registered, so outer is mtd0 and inner is mtd1, the device written
	// to below.
	ASSERT_EQ(add_mtd_device(outer), 0);
	ASSERT_EQ(add_mtd_device(inner), 0);

	// A partition's threshold is its own.
	m.mtd.bitflip_threshold = 3;
	outer->bitflip_threshold = inner->bitflip_threshold = 3;
	// The result is the number of bytes taken, here the single digit.
	EXPECT_EQ(ksysfs_write("class/mtd/mtd1/bitflip_threshold", "8"), 1);
	EXPECT_EQ(inner->bitflip_threshold, 8u);
	EXPECT_EQ(outer->bitflip_threshold, 3u);
	EXPECT_EQ(m.mtd.bitflip_threshold, 3u);

	ASSERT_EQ(get_mtd_device(nullptr, inner->index), inner);
	// One for the registration and one for this user; outer counts its own registration and the
	// hold through inner.
	EXPECT_EQ(kref_read(&inner->refcnt), 2u);
	EXPECT_EQ(kref_read(&outer->refcnt), 2u) << "every partition of the chain";
	EXPECT_EQ(m.get_device_calls, 1u) << "the master's slot, for the device taken";

	// Removed while held: gone from the table, alive until the user lets go.
	ASSERT_EQ(del_mtd_device(inner), 0);
	// Deleting drops only the registration's reference. The user's one is left, so the record
	// keeps its number and its size can still be read.
	EXPECT_EQ(table(), (Table{{0, "outer"}, {1, "inner"}})) << "the number goes with the object";
	EXPECT_EQ(inner->size, 0x10000u);
	// The last reference: the number becomes free, outer loses the hold taken through inner, and
	// inner must not be read any more.
	put_mtd_device(inner);
	EXPECT_EQ(table(), (Table{{0, "outer"}}));
	EXPECT_EQ(kref_read(&outer->refcnt), 1u);
	EXPECT_EQ(m.put_device_calls, 1u);
	ASSERT_EQ(del_mtd_device(outer), 0);
	EXPECT_TRUE(table().empty());
}

// Records each allocation's flags and order; fails those that ask.
struct alloc_probe {
	std::vector<std::pair<gfp_t, unsigned int>> tries;
	// Returns true to refuse the allocation; set anew for each part of the test.
	bool (*fails)(gfp_t gfp, unsigned int order);
	// Static, since the injector takes a plain function and hands the probe back through arg. The
	// try is recorded before the decision, so refused ones are in the list too.
	static bool filter(gfp_t gfp, unsigned int order, void *arg)
	{
		auto *p = (alloc_probe *)arg;
		p->tries.push_back({gfp, order});
		return p->fails(gfp, order);
	}
};

TEST_F(mtd_core, kmalloc_up_to_caps_halves_and_stops_at_a_page)
{
	mtd_ram &m = model(mtd_ram::NAND);
	const gfp_t quiet = __GFP_DIRECT_RECLAIM | __GFP_NORETRY | __GFP_NOWARN;

	// Above 1 MiB nothing is to be had.
	alloc_probe probe;
	// Order 8 is 256 pages of 4 KiB, or 1 MiB, the largest size that still succeeds.
	probe.fails = [](gfp_t, unsigned int order) { return order > 8; };
	// Far more than one allocation can give: the request is cut to 8 MiB first and then halved to
	// 4, 2 and 1 MiB, which are orders 11 down to 8.
	size_t size = 100u << 20;
	alloc_fault_inject_filter(alloc_probe::filter, &probe);
	void *buf = mtd_kmalloc_up_to(&m.mtd, &size);
	// Switched off before the assertions, so that neither kfree nor the test's own work runs under
	// the filter, and no pointer to the local probe stays behind.
	alloc_fault_inject_reset();
	ASSERT_NE(buf, nullptr);
	kfree(buf);
	EXPECT_EQ(size, 1u << 20);
	ASSERT_EQ(probe.tries.size(), 4u);
	std::vector<unsigned int> orders;
	for (auto [gfp, order] : probe.tries) {
		orders.push_back(order);
		EXPECT_EQ(gfp & quiet, quiet) << "large tries give up quietly";
	}
	EXPECT_EQ(orders, (std::vector<unsigned int>{11, 10, 9, 8})) << "8 MiB first";

	// Nothing large at all: the floor, asked for normally.
	probe.tries.clear();
	// Refuses just the tries that may give up early, so success is left to the last one, made with
	// plain GFP_KERNEL.
	probe.fails = [](gfp_t gfp, unsigned int) { return (gfp & __GFP_NORETRY) != 0; };
	size = 100u << 20;
	alloc_fault_inject_filter(alloc_probe::filter, &probe);
	buf = mtd_kmalloc_up_to(&m.mtd, &size);
	alloc_fault_inject_reset();
	ASSERT_NE(buf, nullptr);
	kfree(buf);
	// The device's pages are 2048 bytes here, so the floor is 4096 and not the write size.
	EXPECT_EQ(size, 4096u);
	ASSERT_FALSE(probe.tries.empty());
	EXPECT_EQ(probe.tries.back().first, GFP_KERNEL);

	// Pages above 4096 bytes set the floor, and halves round up to whole pages.
	m.mtd.writesize = 12288;
	// Half of 40000 is 20000, rounded up to two write units of 12288, which is 24576; half of that
	// is one unit, the floor. The filter still refuses the tries before it.
	size = 40000;
	alloc_fault_inject_filter(alloc_probe::filter, &probe);
	buf = mtd_kmalloc_up_to(&m.mtd, &size);
	alloc_fault_inject_reset();
	ASSERT_NE(buf, nullptr);
	kfree(buf);
	EXPECT_EQ(size, 12288u) << "40000 → 24576 → 12288";
}

TEST_F(mtd_core, sysfs_attributes_in_order_and_format)
{
	mtd_ram &m = model(mtd_ram::NAND, "nand0", {.ecc_strength = 4, .ecc_step_size = 512});
	// Shifts the write size: 2048 >> 2 gives the 512 of subpagesize.
	m.mtd.subpage_sft = 2;
	m.mtd.erasesize_minor = 0x800;
	// Four different values in the order corrected, failed, bad blocks and table blocks, so two
	// attributes mixed up would show.
	m.mtd.ecc_stats = {1, 2, 3, 4};
	ASSERT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);

	// The list ends with a null pointer, which stops the loop below.
	const struct attribute *const *attrs = m.mtd.dev.type->groups[0]->attrs;
	std::vector<std::string> names;
	for (; *attrs; attrs++)
		names.push_back((*attrs)->name);
	EXPECT_EQ(names, (std::vector<std::string>{"type", "flags", "size", "erasesize", "erasesize_minor", "writesize",
						   "subpagesize", "oobsize", "oobavail", "numeraseregions", "name",
						   "ecc_strength", "ecc_step_size", "corrected_bits", "ecc_failures",
						   "bad_blocks", "bbt_blocks", "bitflip_threshold"}));
	struct {
		const char *name, *value;
	} values[] = {
		{"type", "nand\n"},
		{"flags", "0x400\n"},
		{"size", "1048576\n"},
		{"erasesize", "65536\n"},
		{"erasesize_minor", "2048\n"},
		{"writesize", "2048\n"},
		{"subpagesize", "512\n"},
		{"oobsize", "64\n"},
		{"oobavail", "38\n"},
		{"numeraseregions", "0\n"},
		{"name", "nand0\n"},
		{"ecc_strength", "4\n"},
		{"ecc_step_size", "512\n"},
		{"corrected_bits", "1\n"},
		{"ecc_failures", "2\n"},
		{"bad_blocks", "3\n"},
		{"bbt_blocks", "4\n"},
		{"bitflip_threshold", "4\n"},
	};
	for (const auto &v : values)
		EXPECT_EQ(attr(0, v.name), v.value) << v.name;
	// The threshold can be written by root, while an attribute such as type is read-only.
	EXPECT_EQ(ksysfs_node("class/mtd/mtd0/bitflip_threshold")->mode & 0777, 0644);
	EXPECT_EQ(ksysfs_node("class/mtd/mtd0/type")->mode & 0777, 0444);

	// Type names, "unknown" for the gap and past the end.
	struct {
		u8 type;
		const char *name;
	} types[] = {{0, "absent\n"}, {1, "ram\n"},	   {2, "rom\n"}, {3, "nor\n"},	    {5, "unknown\n"},
		     {6, "dataflash\n"}, {7, "ubi\n"}, {8, "mlc-nand\n"}, {9, "unknown\n"}};
	for (const auto &t : types) {
		// Changed on the registered device: the attribute looks the name up at each read, so no
		// new registration is needed.
		m.mtd.type = t.type;
		EXPECT_EQ(attr(0, "type"), t.name) << (int)t.type;
	}
}

TEST_F(mtd_core, bitflip_threshold_parses_numbers_and_refuses_text)
{
	mtd_ram &m = model(mtd_ram::NAND, "nand0", {.ecc_strength = 8});
	ASSERT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
	EXPECT_EQ(m.mtd.bitflip_threshold, 8u) << "the ECC strength by default";
	// The base follows the prefix, so "0x10" is 16 and "010" is octal 8. An accepted write returns
	// its full length with the newline, and a refused one leaves the old value: 4294967296 is one
	// more than 32 bits hold, so 3 stays. Zero is stored as it is and does not bring the default
	// back.
	struct {
		const char *text;
		ssize_t result;
		u32 threshold;
	} writes[] = {
		{"0x10\n", 5, 16}, {"x", -EINVAL, 16}, {"010", 3, 8}, {"3\n", 2, 3}, {"4294967296", -ERANGE, 3},
		{"0", 1, 0},
	};
	for (const auto &w : writes) {
		EXPECT_EQ(ksysfs_write("class/mtd/mtd0/bitflip_threshold", w.text), w.result) << w.text;
		EXPECT_EQ(m.mtd.bitflip_threshold, w.threshold) << w.text;
	}
	EXPECT_EQ(attr(0, "bitflip_threshold"), "0\n");
}

TEST_F(mtd_core, proc_mtd_lists_devices_in_number_order)
{
	registered("ram0");
	// Quotes in a name are printed as they are, without escapes, so a reader of the list cannot
	// rely on them to find its end.
	mtd_ram &big = model(mtd_ram::NOR, "big \"nor\"", {.size = 0x340000, .erasesize = 0x20000});
	// Registered second but listed last, because its alias gives it number 5.
	big.mtd.dev.of_node = node_at("/flash@500000");
	ASSERT_EQ(mtd_device_register(&big.mtd, nullptr, 0), 0);
	registered("ram1");
	EXPECT_EQ(proc_mtd(), "dev:    size   erasesize  name\n"
			      "mtd0: 00100000 00010000 \"ram0\"\n"
			      "mtd1: 00100000 00010000 \"ram1\"\n"
			      "mtd5: 00340000 00020000 \"big \"nor\"\"\n");
}

TEST_F(mtd_core, each_device_has_a_debugfs_directory_while_registered)
{
	struct dentry *root = debugfs_lookup("mtd", nullptr);
	ASSERT_FALSE(IS_ERR_OR_NULL(root));
	mtd_ram &m = registered("ram0");
	ASSERT_NE(m.mtd.dbg_dir, nullptr);
	struct dentry *d = debugfs_lookup("mtd0", root);
	// The lookup must find the very directory the device keeps. The dput below drops only the
	// lookup's reference, not the device's.
	EXPECT_EQ(d, m.mtd.dbg_dir);
	dput(d);
	ASSERT_EQ(mtd_device_unregister(&m.mtd), 0);
	// Compared with null: a name that is gone gives no entry, and so no reference to drop.
	EXPECT_EQ(debugfs_lookup("mtd0", root), nullptr);
	dput(root);
}

} // namespace
