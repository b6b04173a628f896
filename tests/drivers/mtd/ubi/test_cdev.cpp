// UBI's character devices as flash tools use them, over registered RAM MTD
// masters and real nodes: the control node's attach and detach, the device
// node's volume requests with their checks, and the volume node's reads,
// direct writes, updates and atomic LEB changes, with the update marker
// surviving an unfinished update and an emulated power cut.
#include <memory>
#include <string>
#include <vector>

#include "../mtd_test.h"
#include "ubi_test.h"
#include "support/kcred.h"
#include "support/klog.h"

#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/kdev_t.h>
#include <zelvo/mtd/partitions.h>

// Tests that drive UBI through its ioctl, read, write and seek paths and compare results, log
// lines and in-memory volume state. The fixture boots the kernel pieces once per suite; each test
// then registers a RAM chip, attaches it, makes device nodes by hand and opens them. Records and
// data travel through a simulated user range, so the handlers' own user copies are exercised as
// well. Opened files, nodes and chips are remembered by the fixture, and tear-down releases them
// in dependency order. Update events reach the tests through a global list filled by a notifier
// that stays registered for the whole suite.
int misc_dev_init(void);

using namespace ubitest;

namespace {

// Records live at the start of the simulated user range, data further on.
constexpr unsigned long REC = HOST_USER_START;
// Records have the 64 KiB below this address to themselves. Data may run up to BAD, 0x70000 bytes
// further on; the largest image here, 3 * 65408 = 196224 bytes, fits well within that.
constexpr unsigned long DATA = HOST_USER_START + 0x10000;
// A page of the user range made absent by each test's set-up.
constexpr unsigned long BAD = HOST_USER_START + 0x80000;

// Ids of updated volumes in order of arrival, one entry per event. It is global because the
// notifier outlives the fixture objects, so SetUp() has to empty it for each test.
std::vector<unsigned long> updated;
int record_event(struct notifier_block *, unsigned long type, void *data)
{
	// Creations, resizes, renames and removals are notified too; they are dropped here so that a
	// test can compare the list with exactly the updates it made.
	if (type == UBI_VOLUME_UPDATED)
		updated.push_back((unsigned long)((struct ubi_notification *)data)->vi.vol_id);
	return 0;
}
// Registered once and left on UBI's notifier chain, so it needs static storage.
struct notifier_block events = {.notifier_call = record_event};

// n counts bytes, not elements. The default suits a single record, while callers with buffers pass
// u8 pointers and a length. The copy has to sit between the two access calls, and the target pages
// must be present, so BAD cannot be filled this way.
template <typename T> void to_user(unsigned long at, const T *v, size_t n = sizeof(T))
{
	allow_user_access();
	memcpy((void *)at, v, n);
	prevent_user_access();
}
template <typename T> void from_user(unsigned long at, T *v, size_t n = sizeof(T))
{
	allow_user_access();
	memcpy(v, (const void *)at, n);
	prevent_user_access();
}

// What a volume's known contents hold at byte i.
u8 known(long long i, int seed) { return (u8)((i * 7 + seed) & 0xff); }
// The pattern repeats every 256 bytes, but a LEB of 65408 bytes is 255.5 periods long, so
// neighbouring LEBs differ: with seed 3, byte 0 is 3 and byte 65408 is 131. Data read from the
// wrong LEB therefore fails the comparison.
std::vector<u8> known_bytes(size_t n, int seed)
{
	std::vector<u8> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = known((long long)i, seed);
	return v;
}

struct ubi_cdev : files_test {
	// Held by pointer because the MTD core keeps the address of each registered mtd_info, which
	// must not move when the vector grows.
	std::vector<std::unique_ptr<mtd_ram>> masters;
	std::vector<std::string> nodes;
	// Each entry stands for one file reference that TearDown() will drop. Whoever closes a file
	// earlier must take it out first, as close_node() does.
	std::vector<struct file *> files;
	KlogCapture log;

	// The order matters: UBI sits on the MTD core and registers its control node as a misc device,
	// so both must be up before ubi_init(). The notifier comes last because its chain belongs to
	// UBI.
	static void SetUpTestSuite()
	{
		files_test::SetUpTestSuite();
		proc_test_boot();
		ktest_disk_boot();
		ktest_workers_boot();
		ktest_debugfs_start();
		ASSERT_EQ(mtd_core_start(), 0);
		ktest_kthreadd_start();
		ASSERT_EQ(misc_dev_init(), 0);
		ASSERT_EQ(ubi_init(), 0);
		ASSERT_EQ(ubi_register_volume_notifier(&events, 1), 0);
	}
	void SetUp() override
	{
		files_test::SetUp();
		host_user_set_pages(BAD, 4096, HOST_USER_ABSENT);
		log.clear();
		updated.clear();
	}
	void TearDown() override
	{
		// Files go first, since an open volume holds a reference on its device. Detaching follows,
		// then unregistering the chips, and only then is their memory freed; any other order would
		// leave a layer using one already gone.
		for (struct file *f : files)
			fput(f);
		settle();
		for (const auto &n : nodes)
			init_unlink(n.c_str());
		// ubi_detach_mtd_dev() leaves it to its caller to serialise attaching and detaching with
		// this mutex. The control node's requests do so themselves, which is why detach() takes no
		// lock.
		mutex_lock(&ubi_devices_mutex);
		for (int n = 0; n < UBI_MAX_DEVICES; n++)
			if (ubi_devices[n])
				EXPECT_EQ(ubi_detach_mtd_dev(n, 1), 0);
		mutex_unlock(&ubi_devices_mutex);
		for (auto &m : masters)
			EXPECT_EQ(mtd_device_unregister(&m->mtd), 0);
		masters.clear();
		// Every update, change and removal keeps UBI's own invariants.
		EXPECT_FALSE(log.contains("UBI assert failed")) << log.joined();
		files_test::TearDown();
	}

	struct mtd_info *registered(mtd_ram::chip kind, const mtd_ram_geometry &g)
	{
		// The name comes from the count before the insertion, so the first chip is ram0 and the
		// next ram1.
		masters.push_back(std::make_unique<mtd_ram>(kind, g, ("ram" + std::to_string(masters.size())).c_str()));
		mtd_ram &m = *masters.back();
		m.mtd.bitflip_threshold = 1;
		EXPECT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
		return &m.mtd;
	}

	// The control node's requests, through the user range.
	long ctrl(unsigned int cmd, void *rec, size_t n)
	{
		// The handler is called straight from its operations table with a null file, so no control
		// node has to be opened. The record is copied back whatever the result, which is how
		// attach() learns the number UBI filled in.
		to_user(REC, (u8 *)rec, n);
		long r = ubi_ctrl_cdev_operations.unlocked_ioctl(nullptr, cmd, REC);
		from_user(REC, (u8 *)rec, n);
		return r;
	}
	// Gives the device number on success and a negative errno on failure, so a result of 0 means
	// ubi0. The default of -1 asks UBI to pick a free number.
	long attach(int mtd_num, int ubi_num = -1)
	{
		struct ubi_attach_req req = {};
		req.ubi_num = ubi_num;
		req.mtd_num = mtd_num;
		long r = ctrl(UBI_CTRL_ATTACH, &req, sizeof(req));
		return r ? r : req.ubi_num;
	}
	long detach(int ubi_num) { return ctrl(UBI_CTRL_DETACH, &ubi_num, sizeof(ubi_num)); }

	// A node made by hand and opened; closed at the end of the test.
	struct file *open_node(const std::string &path, unsigned int major, unsigned int minor, int flags)
	{
		// A node left under this name may carry another major number, so it is replaced; there is
		// usually none, and the result is ignored. Files already open through an old node stay
		// usable.
		init_unlink(path.c_str());
		// This packing holds for minors below 256. The highest volume id, 127, gives minor 128.
		EXPECT_EQ(init_mknod(path.c_str(), S_IFCHR | 0600, (major << 8) | minor), 0);
		nodes.push_back(path);
		struct file *f = filp_open(path.c_str(), flags, 0);
		// An error pointer goes to the caller unrecorded, so that TearDown() does not try to drop
		// a reference on it. The node was noted before the open and is unlinked either way.
		if (IS_ERR(f))
			return f;
		files.push_back(f);
		return f;
	}
	struct file *dev_node(int ubi_num)
	{
		// The device must be attached, as the entry is used unchecked. Its major number is
		// allocated at attach, so it is read from the device each time; minor 0 is the device
		// itself.
		struct ubi_device *ubi = ubi_devices[ubi_num];
		return open_node("/ubi" + std::to_string(ubi_num), MAJOR(ubi->cdev.dev), 0, O_RDONLY);
	}
	struct file *vol_node(int ubi_num, int vol_id, int flags = O_RDWR)
	{
		struct ubi_device *ubi = ubi_devices[ubi_num];
		// Volume minors start at 1 because 0 is the device node: volume 0 has minor 1.
		return open_node("/ubi" + std::to_string(ubi_num) + "_" + std::to_string(vol_id), MAJOR(ubi->cdev.dev),
				 (unsigned int)vol_id + 1, flags);
	}
	void close_node(struct file *f)
	{
		// Forgetting the file before dropping it keeps TearDown() from dropping the same reference
		// twice.
		for (auto it = files.begin(); it != files.end(); ++it)
			if (*it == f) {
				files.erase(it);
				break;
			}
		fput(f);
		// fput() defers the final release, so the volume could still count as open on return.
		// Without this wait a following detach or exclusive request could see -EBUSY.
		settle();
	}

	static long io(struct file *f, unsigned int cmd, void *rec, size_t n)
	{
		to_user(REC, (u8 *)rec, n);
		long r = vfs_ioctl(f, cmd, REC);
		from_user(REC, (u8 *)rec, n);
		return r;
	}
	// Returns what vfs_write() accepted, which may be less than was offered when an update or LEB
	// change needs fewer bytes. The file's own position is passed, so direct writes continue from
	// where the last one ended.
	static long put(struct file *f, const std::vector<u8> &bytes)
	{
		to_user(DATA, bytes.data(), bytes.size());
		return vfs_write(f, (const char __user *)DATA, bytes.size(), &f->f_pos);
	}
	static long get(struct file *f, std::vector<u8> &bytes, size_t n)
	{
		// On success the buffer is cut to the bytes really read, so comparing whole vectors also
		// checks the length. On an error it keeps n zero bytes.
		bytes.assign(n, 0);
		long r = vfs_read(f, (char __user *)DATA, n, &f->f_pos);
		if (r >= 0) {
			bytes.resize((size_t)r);
			from_user(DATA, bytes.data(), (size_t)r);
		}
		return r;
	}

	long mkvol(struct file *dev, const char *name, long long bytes, int type, int vol_id = -1, int flags = 0)
	{
		// Zeroing the record leaves its padding clear. name_len counts the name without its
		// terminator, though the terminator is copied too. The result is the volume id or a
		// negative errno, so id 0 is a success.
		struct ubi_mkvol_req req = {};
		req.vol_id = vol_id;
		req.alignment = 1;
		req.bytes = bytes;
		req.vol_type = (s8)type;
		req.flags = (u8)flags;
		req.name_len = (s16)strlen(name);
		memcpy(req.name, name, strlen(name) + 1);
		long r = io(dev, UBI_DEV_MKVOL, &req, sizeof(req));
		return r ? r : req.vol_id;
	}
	// Announces the size of the new contents. On success the following put() calls supply them,
	// and the update ends with the one that brings the last announced byte; a size of 0 ends it
	// inside this request.
	long update(struct file *vol, long long bytes) { return io(vol, UBI_VOL_UPDATE, &bytes, sizeof(bytes)); }

	// An empty NOR device (16 PEBs of 64 KiB) attached through the control node as ubi0.
	struct ubi_device *nor()
	{
		struct mtd_info *mtd = registered(mtd_ram::NOR, nor_geometry());
		// An ASSERT cannot be used in a function that returns a value, so a failed attach is
		// reported here and the caller receives a null pointer.
		EXPECT_EQ(attach(mtd->index), 0) << log.joined();
		return ubi_devices[0];
	}
};

// ---- The control node ----

TEST_F(ubi_cdev, attach_checks_its_request_and_hands_the_number_back)
{
	struct mtd_info *mtd = registered(mtd_ram::NOR, nor_geometry());

	EXPECT_EQ(attach(-1), -EINVAL);
	EXPECT_EQ(attach(mtd->index, -2), -EINVAL);
	{
		// The credentials last until the closing brace, after which the test is privileged again.
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(attach(mtd->index), -EPERM);
		EXPECT_EQ(detach(0), -EPERM);
	}
	EXPECT_EQ(attach(mtd->index + 5), -ENODEV) << "no such MTD device";
	EXPECT_EQ(ubi_devices[0], nullptr) << "refusals attach nothing";
	int unused = 0;
	EXPECT_EQ(ctrl(0x80046f42U, &unused, sizeof(unused)), -ENOTTY);
	// Called without ctrl(), whose own copy into the record would touch the absent page before the
	// handler could.
	EXPECT_EQ(ubi_ctrl_cdev_operations.unlocked_ioctl(nullptr, UBI_CTRL_ATTACH, BAD), -EFAULT);

	EXPECT_EQ(attach(mtd->index, 3), 3) << log.joined();
	EXPECT_TRUE(log.contains("empty MTD device detected"));
	// One MTD device carries at most one UBI device, so asking for a free number does not help.
	EXPECT_EQ(attach(mtd->index), -EEXIST);

	// A volume held open keeps the device attached.
	struct file *dev = dev_node(3);
	ASSERT_FALSE(IS_ERR(dev));
	ASSERT_EQ(mkvol(dev, "v", 1000, UBI_DYNAMIC_VOLUME), 0);
	struct file *vol = vol_node(3, 0, O_RDONLY);
	ASSERT_FALSE(IS_ERR(vol));
	EXPECT_EQ(detach(3), -EBUSY);
	close_node(vol);
	// The device node opened above is still open here: it is the open volume that blocks a detach,
	// not the device node.
	EXPECT_EQ(detach(3), 0);
	// Number 3 no longer names a device, which is a bad argument and not a busy one.
	EXPECT_EQ(detach(3), -EINVAL);
}

// ---- The device node ----

TEST_F(ubi_cdev, volume_creation_requests_are_checked_in_order)
{
	nor();
	struct file *dev = dev_node(0);
	ASSERT_FALSE(IS_ERR(dev));

	// A request that would succeed as it stands. Each case below spoils a single field of a fresh
	// copy, so the refusal can be put down to that field.
	struct ubi_mkvol_req good = {};
	good.vol_id = -1;
	good.alignment = 1;
	good.bytes = 1000;
	good.vol_type = UBI_DYNAMIC_VOLUME;
	good.name_len = 1;
	good.name[0] = 'a';
	struct mkvol_case {
		const char *what;
		void (*change)(struct ubi_mkvol_req &);
		long err;
	} cases[] = {
		{"negative bytes", [](struct ubi_mkvol_req &r) { r.bytes = -1; }, -EINVAL},
		{"id past the slots", [](struct ubi_mkvol_req &r) { r.vol_id = 128; }, -EINVAL},
		{"id -2", [](struct ubi_mkvol_req &r) { r.vol_id = -2; }, -EINVAL},
		{"alignment 0", [](struct ubi_mkvol_req &r) { r.alignment = 0; }, -EINVAL},
		{"bytes 0", [](struct ubi_mkvol_req &r) { r.bytes = 0; }, -EINVAL},
		{"type 5", [](struct ubi_mkvol_req &r) { r.vol_type = 5; }, -EINVAL},
		{"unknown flag", [](struct ubi_mkvol_req &r) { r.flags = 2; }, -EINVAL},
		{"skip-check on a dynamic volume", [](struct ubi_mkvol_req &r) { r.flags = 1; }, -EINVAL},
		{"alignment past the LEB", [](struct ubi_mkvol_req &r) { r.alignment = 65409; }, -EINVAL},
		{"empty name", [](struct ubi_mkvol_req &r) { r.name[0] = 0; }, -EINVAL},
		{"name_len 0", [](struct ubi_mkvol_req &r) { r.name_len = 0; }, -EINVAL},
		{"name_len 128", [](struct ubi_mkvol_req &r) { r.name_len = 128; }, -ENAMETOOLONG},
		{"name shorter than name_len", [](struct ubi_mkvol_req &r) { r.name_len = 2; }, -EINVAL},
	};
	for (const auto &c : cases) {
		struct ubi_mkvol_req req = good;
		c.change(req);
		// Without this, the message left by an earlier case would satisfy the check for a later
		// one.
		log.clear();
		EXPECT_EQ(io(dev, UBI_DEV_MKVOL, &req, sizeof(req)), c.err) << c.what;
		EXPECT_TRUE(log.contains("bad volume creation request")) << c.what;
	}
	// The count includes UBI's internal volume, so this value means there are no user volumes.
	EXPECT_EQ(ubi_devices[0]->vol_count, UBI_INT_VOL_COUNT) << "no refusal made a volume";

	// The last accepted values: a 127-byte name, id 127, skip-check on a static volume.
	struct ubi_mkvol_req req = good;
	req.vol_id = 127;
	req.name_len = 127;
	// Byte 127 of the name is still zero from the initialiser, so the longest name remains
	// terminated.
	memset(req.name, 'n', 127);
	EXPECT_EQ(io(dev, UBI_DEV_MKVOL, &req, sizeof(req)), 0) << log.joined();
	// The lowest free slot is chosen, not the one after the highest id in use: with 127 taken this
	// volume gets 0 and the next gets 1.
	EXPECT_EQ(mkvol(dev, "s", 1000, UBI_STATIC_VOLUME, -1, 1), 0) << "id -1 is answered with the chosen id";
	EXPECT_EQ(mkvol(dev, "t", 1000, UBI_STATIC_VOLUME), 1);

	int unused = 0;
	EXPECT_EQ(io(dev, 0x80046f06U, &unused, sizeof(unused)), -ENOTTY);
	EXPECT_EQ(vfs_ioctl(dev, UBI_DEV_MKVOL, BAD), -EFAULT);
	// Stays in force to the end of the test, so nothing that needs privilege may follow it.
	as_user nobody(1000, 1000, 0);
	EXPECT_EQ(mkvol(dev, "u", 1000, UBI_DYNAMIC_VOLUME), -EPERM);
}

TEST_F(ubi_cdev, remove_resize_and_rename_through_the_device_node)
{
	struct ubi_device *ubi = nor();
	// Every change is followed by the general self-check of the volumes.
	ubi->dbg.chk_gen = 1;
	struct file *dev = dev_node(0);
	ASSERT_FALSE(IS_ERR(dev));
	// 65408 bytes is exactly one LEB, a 65536-byte PEB less 128 bytes for UBI's headers, so each
	// of the three volumes reserves one PEB.
	ASSERT_EQ(mkvol(dev, "A", 65408, UBI_DYNAMIC_VOLUME), 0);
	ASSERT_EQ(mkvol(dev, "B", 65408, UBI_DYNAMIC_VOLUME), 1);
	ASSERT_EQ(mkvol(dev, "C", 65408, UBI_DYNAMIC_VOLUME), 2);

	// Removal waits for every other opener.
	struct file *held = vol_node(0, 2, O_RDONLY);
	ASSERT_FALSE(IS_ERR(held));
	s32 id = 2;
	EXPECT_EQ(io(dev, UBI_DEV_RMVOL, &id, sizeof(id)), -EBUSY);
	close_node(held);
	EXPECT_EQ(io(dev, UBI_DEV_RMVOL, &id, sizeof(id)), 0);
	EXPECT_EQ(ubi->volumes[2], nullptr);

	// Resize: bytes are rounded up to whole LEBs; 0 and ids past the slots are refused.
	struct ubi_rsvol_req rs = {.bytes = 65409, .vol_id = 0};
	// One byte more than a LEB: 65409 / 65408 rounds up to 2.
	EXPECT_EQ(io(dev, UBI_DEV_RSVOL, &rs, sizeof(rs)), 0);
	EXPECT_EQ(ubi->volumes[0]->reserved_pebs, 2);
	rs.bytes = 0;
	EXPECT_EQ(io(dev, UBI_DEV_RSVOL, &rs, sizeof(rs)), -EINVAL);
	rs = {.bytes = 1, .vol_id = 128};
	EXPECT_EQ(io(dev, UBI_DEV_RSVOL, &rs, sizeof(rs)), -EINVAL);

	// Static storage keeps this record of several KiB off the stack and lets entry() reach it
	// without a capture. Entries persist between requests, so each step below changes just what it
	// needs.
	static struct ubi_rnvol_req rn;
	auto entry = [](int i, int vol_id, const char *name) {
		rn.ents[i].vol_id = vol_id;
		rn.ents[i].name_len = (s16)strlen(name);
		memcpy(rn.ents[i].name, name, strlen(name) + 1);
	};
	memset(&rn, 0, sizeof(rn));
	rn.count = 2;
	entry(0, 0, "X");
	entry(1, 0, "Y");
	EXPECT_EQ(io(dev, UBI_DEV_RNVOL, &rn, sizeof(rn)), -EINVAL);
	EXPECT_TRUE(log.contains("duplicated volume id 0"));
	// Entry 0 still says volume 0 becomes "X". The ids now differ, so the clash of names is what
	// gets refused.
	entry(1, 1, "X");
	EXPECT_EQ(io(dev, UBI_DEV_RNVOL, &rn, sizeof(rn)), -EINVAL);
	EXPECT_TRUE(log.contains("duplicated volume name \"X\""));
	// One more than the 32 entries a request can hold.
	rn.count = 33;
	EXPECT_EQ(io(dev, UBI_DEV_RNVOL, &rn, sizeof(rn)), -EINVAL);
	rn.count = 1;
	rn.ents[0].name_len = 128;
	EXPECT_EQ(io(dev, UBI_DEV_RNVOL, &rn, sizeof(rn)), -ENAMETOOLONG);
	// The length agrees with the empty name, so this is refused for being empty and not for a
	// mismatch.
	rn.ents[0].name_len = 0;
	rn.ents[0].name[0] = '\0';
	EXPECT_EQ(io(dev, UBI_DEV_RNVOL, &rn, sizeof(rn)), -EINVAL) << "no volume goes nameless";
	EXPECT_EQ(std::string(ubi->volumes[0]->name), "A") << "refusals rename nothing";

	// A to B's name, B not in the list: B goes in the same table write.
	memset(&rn, 0, sizeof(rn));
	rn.count = 1;
	entry(0, 0, "B");
	EXPECT_EQ(io(dev, UBI_DEV_RNVOL, &rn, sizeof(rn)), 0) << log.joined();
	EXPECT_EQ(std::string(ubi->volumes[0]->name), "B");
	EXPECT_EQ(ubi->volumes[1], nullptr);
	EXPECT_EQ(ubi->vtbl[1].reserved_pebs, 0u);
	// A name it already has is no change.
	EXPECT_EQ(io(dev, UBI_DEV_RNVOL, &rn, sizeof(rn)), 0);
	// A name no volume has is taken as it is.
	entry(0, 0, "Z");
	EXPECT_EQ(io(dev, UBI_DEV_RNVOL, &rn, sizeof(rn)), 0) << log.joined();
	EXPECT_EQ(std::string(ubi->volumes[0]->name), "Z");
	EXPECT_FALSE(log.contains("self-check failed")) << log.joined();
}

// ---- Updates ----

TEST_F(ubi_cdev, updates_of_a_static_volume_set_its_size_from_the_bytes_written)
{
	struct ubi_device *ubi = nor();
	struct file *dev = dev_node(0);
	ASSERT_FALSE(IS_ERR(dev));
	ASSERT_EQ(mkvol(dev, "st", 2 * 65408, UBI_STATIC_VOLUME), 0);
	struct ubi_volume *vol = ubi->volumes[0];
	struct file *f = vol_node(0, 0);
	ASSERT_FALSE(IS_ERR(f));

	// The limit is 2 * 65408 = 130816 bytes, so 130817 is the first size refused.
	EXPECT_EQ(update(f, 2 * 65408 + 1), -EINVAL) << "one byte past the reserved LEBs";
	EXPECT_EQ(update(f, -1), -EINVAL);
	EXPECT_FALSE(vol->updating);

	// 3 bytes: one zero-padded LEB holding 3 bytes.
	ASSERT_EQ(update(f, 3), 0);
	// The marker is set before any data arrives, so that an interruption at any later point can be
	// recognised.
	EXPECT_TRUE(vol->upd_marker);
	EXPECT_EQ(put(f, known_bytes(3, 1)), 3);
	EXPECT_FALSE(vol->updating);
	EXPECT_FALSE(vol->upd_marker);
	EXPECT_EQ(ubi->vtbl[0].upd_marker, 0);
	EXPECT_EQ(vol->used_ebs, 1);
	EXPECT_EQ(vol->last_eb_bytes, 3);
	EXPECT_EQ(vol->used_bytes, 3);
	EXPECT_EQ(updated, std::vector<unsigned long>{0});

	// Exactly two LEBs, written in chunks that straddle the LEB boundary, and more than announced.
	const size_t two = 2 * 65408;
	std::vector<u8> image = known_bytes(two + 100, 3);
	ASSERT_EQ(update(f, (long long)two), 0);
	std::vector<u8> chunk(image.begin(), image.begin() + 40000);
	EXPECT_EQ(put(f, chunk), 40000);
	// Bytes 40000 to 79999 cross the boundary at 65408: the first 25408 complete LEB 0 and the
	// other 14592 begin LEB 1.
	chunk.assign(image.begin() + 40000, image.begin() + 80000);
	EXPECT_EQ(put(f, chunk), 40000);
	EXPECT_TRUE(vol->updating);
	// 50916 bytes are offered, but 130816 - 80000 = 50816 are still due; the extra 100 are left
	// over.
	chunk.assign(image.begin() + 80000, image.end());
	EXPECT_EQ(put(f, chunk), (long)(two - 80000)) << "only the announced remainder is taken";
	EXPECT_FALSE(vol->updating);
	EXPECT_EQ(vol->used_ebs, 2);
	// An exact multiple counts its last LEB as full, not as holding 0 bytes.
	EXPECT_EQ(vol->last_eb_bytes, 65408);
	EXPECT_EQ(vol->used_bytes, (long long)two);

	std::vector<u8> back;
	// The read covers bytes 65000 to 65999, so 408 come from LEB 0 and 592 from LEB 1.
	EXPECT_EQ(vfs_llseek(f, 65000, SEEK_SET), 65000);
	EXPECT_EQ(get(f, back, 1000), 1000) << "a read across the LEB boundary";
	EXPECT_TRUE(std::equal(back.begin(), back.end(), image.begin() + 65000));
	EXPECT_EQ(vfs_llseek(f, 0, SEEK_END), (long long)two);
	EXPECT_EQ(get(f, back, 10), 0) << "at used_bytes";

	// 0 bytes: empty at once, marker clear, the event sent.
	updated.clear();
	ASSERT_EQ(update(f, 0), 0);
	EXPECT_FALSE(vol->updating);
	EXPECT_FALSE(vol->upd_marker);
	EXPECT_EQ(vol->used_bytes, 0);
	EXPECT_EQ(updated, std::vector<unsigned long>{0});
	EXPECT_FALSE(eba_leb_is_mapped(vol, 0));
}

TEST_F(ubi_cdev, updates_need_the_capability_a_writer_and_the_volume_alone)
{
	struct ubi_device *ubi = nor();
	struct file *dev = dev_node(0);
	ASSERT_FALSE(IS_ERR(dev));
	ASSERT_EQ(mkvol(dev, "d", 65408, UBI_DYNAMIC_VOLUME), 0);
	struct file *ro = vol_node(0, 0, O_RDONLY);
	ASSERT_FALSE(IS_ERR(ro));
	// The other file is not open yet, so the read-only descriptor alone causes this refusal.
	EXPECT_EQ(update(ro, 10), -EROFS);
	struct file *rw = filp_open("/ubi0_0", O_RDWR, 0);
	ASSERT_FALSE(IS_ERR(rw));
	// Opened through the existing node and not by open_node(), so it must be recorded by hand for
	// closing.
	files.push_back(rw);
	EXPECT_EQ(update(rw, 10), -EBUSY) << "a reader has it open too";
	EXPECT_TRUE(log.contains("2 users for volume 0"));
	close_node(ro);
	{
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(update(rw, 10), -EPERM);
	}
	ASSERT_EQ(update(rw, 10), 0);
	EXPECT_EQ(PTR_ERR(ubi_open_volume(0, 0, UBI_READONLY)), -EBUSY) << "the update excludes readers";
	EXPECT_EQ(vfs_llseek(rw, 0, SEEK_SET), -EBUSY);
	std::vector<u8> back;
	EXPECT_EQ(get(rw, back, 10), -EBUSY);
	EXPECT_EQ(put(rw, known_bytes(10, 0)), 10);
	struct ubi_volume_desc *reader = ubi_open_volume(0, 0, UBI_READONLY);
	EXPECT_FALSE(IS_ERR(reader)) << "the finished update gives the volume back";
	// An open kernel descriptor is unknown to the fixture, so it has to be closed here.
	if (!IS_ERR(reader))
		ubi_close_volume(reader);
	(void)ubi;
}

TEST_F(ubi_cdev, dynamic_updates_leave_erased_lebs_unmapped_and_keep_going_after_write_errors)
{
	struct ubi_device *ubi = nor();
	struct file *dev = dev_node(0);
	ASSERT_FALSE(IS_ERR(dev));
	ASSERT_EQ(mkvol(dev, "d", 3 * 65408, UBI_DYNAMIC_VOLUME), 0);
	struct ubi_volume *vol = ubi->volumes[0];
	struct file *f = vol_node(0, 0);
	ASSERT_FALSE(IS_ERR(f));

	// LEB 0 known, LEB 1 all 0xFF, LEB 2 ends in 0xFF bytes.
	std::vector<u8> image = known_bytes(3 * 65408, 9);
	std::fill(image.begin() + 65408, image.begin() + 2 * 65408, 0xFF);
	// A dynamic volume need not store trailing 0xFF bytes, because erased flash reads the same;
	// the read below must still return them.
	std::fill(image.end() - 500, image.end(), 0xFF);
	ASSERT_EQ(update(f, (long long)image.size()), 0);
	EXPECT_EQ(put(f, image), (long)image.size()) << log.joined();
	EXPECT_FALSE(vol->updating);
	EXPECT_TRUE(eba_leb_is_mapped(vol, 0));
	EXPECT_FALSE(eba_leb_is_mapped(vol, 1)) << "an all-0xFF LEB is not written";
	EXPECT_TRUE(eba_leb_is_mapped(vol, 2));

	s32 lnum = 1;
	EXPECT_EQ(io(f, UBI_VOL_LEB_IS_MAPPED, &lnum, sizeof(lnum)), 0);
	lnum = 2;
	EXPECT_EQ(io(f, UBI_VOL_LEB_IS_MAPPED, &lnum, sizeof(lnum)), 1) << "the answer is the result";
	std::vector<u8> back;
	// No seek is needed: update writes leave the file position alone, so it is still 0.
	EXPECT_EQ(get(f, back, image.size()), (long)image.size());
	EXPECT_EQ(back, image);

	// A failed write is the writer's to see; the update stays running with the marker set.
	ASSERT_EQ(update(f, 1000), 0);
	mtd_ram &ram = *masters.back();
	// The PEB UBI will pick is not known here, so the VID header write is made to fail on every
	// one. Retries on another PEB then fail too.
	for (int p = 0; p < ubi->peb_count; p++)
		ram.write_faults[(u64)p * ubi->peb_size + (u64)ubi->vid_hdr_offset] = -EIO;
	EXPECT_LT(put(f, known_bytes(1000, 0)), 0);
	EXPECT_TRUE(log.contains("cannot accept more 1000 bytes of data"));
	EXPECT_TRUE(vol->updating);
	EXPECT_TRUE(vol->upd_marker);
	EXPECT_EQ(vol->upd_received, 0);
	ram.write_faults.clear();
	// The faults are gone, so this refusal comes from UBI's read-only state and not from the chip.
	EXPECT_EQ(put(f, known_bytes(1000, 0)), -EROFS) << "the device went read-only on the write error";
}

TEST_F(ubi_cdev, an_unfinished_update_leaves_the_volume_damaged_across_attaches)
{
	struct ubi_device *ubi = nor();
	struct file *dev = dev_node(0);
	ASSERT_FALSE(IS_ERR(dev));
	ASSERT_EQ(mkvol(dev, "st", 2 * 65408, UBI_STATIC_VOLUME), 0);
	close_node(dev);
	struct file *f = vol_node(0, 0);
	ASSERT_FALSE(IS_ERR(f));
	ASSERT_EQ(update(f, 70000), 0);
	EXPECT_EQ(put(f, known_bytes(1000, 0)), 1000);
	// 69000 of the 70000 announced bytes are missing, so closing ends the update but leaves the
	// marker set.
	close_node(f);
	EXPECT_TRUE(log.contains("update of volume 0 not finished, volume is damaged"));
	EXPECT_FALSE(ubi->volumes[0]->updating);
	EXPECT_TRUE(ubi->volumes[0]->upd_marker);

	f = vol_node(0, 0, O_RDONLY);
	ASSERT_FALSE(IS_ERR(f));
	std::vector<u8> back;
	EXPECT_EQ(get(f, back, 10), -EBADF);
	EXPECT_TRUE(log.contains("damaged volume, update marker is set"));
	close_node(f);

	// A power cut in the middle of the next update: the marker is on flash at the next attach.
	f = vol_node(0, 0);
	ASSERT_FALSE(IS_ERR(f));
	ASSERT_EQ(update(f, 70000), 0);
	// Armed after the update request, so the marker has already reached flash. With equal minimum
	// and maximum there is no random spread, and the 70000 bytes span two LEBs, which gives the
	// writer two VID headers to be cut at.
	ubi->dbg.tst_emulate_power_cut = UBI_POWER_CUT_VID;
	ubi->dbg.tst_emulate_power_cut_min = ubi->dbg.tst_emulate_power_cut_max = 1;
	EXPECT_LT(put(f, known_bytes(70000, 0)), 0);
	EXPECT_TRUE(log.contains("emulating a power cut"));
	close_node(f);
	// Read before the detach, which frees the device structure; the pointer is fetched anew after
	// attaching for the same reason.
	int mtd_num = ubi->mtd->index;
	ASSERT_EQ(detach(0), 0);
	ASSERT_EQ(attach(mtd_num), 0) << log.joined();
	ubi = ubi_devices[0];
	EXPECT_TRUE(ubi->volumes[0]->upd_marker);
	f = vol_node(0, 0, O_RDONLY);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(get(f, back, 10), -EBADF);

	// A whole update mends it.
	close_node(f);
	f = vol_node(0, 0);
	ASSERT_FALSE(IS_ERR(f));
	ASSERT_EQ(update(f, 5), 0);
	EXPECT_EQ(put(f, known_bytes(5, 2)), 5);
	EXPECT_EQ(vfs_llseek(f, 0, SEEK_SET), 0);
	// Ten bytes are asked for, but a static volume ends at its used size, now 5.
	EXPECT_EQ(get(f, back, 10), 5);
	EXPECT_EQ(back, known_bytes(5, 2));
}

// ---- LEB changes, direct writes and the LEB requests ----

TEST_F(ubi_cdev, leb_changes_replace_one_leb_and_checks_come_first)
{
	struct ubi_device *ubi = nor();
	struct file *dev = dev_node(0);
	ASSERT_FALSE(IS_ERR(dev));
	ASSERT_EQ(mkvol(dev, "d", 2 * 65408, UBI_DYNAMIC_VOLUME), 0);
	ASSERT_EQ(mkvol(dev, "s", 65408, UBI_STATIC_VOLUME), 1);
	struct ubi_volume *vol = ubi->volumes[0];
	struct file *f = vol_node(0, 0);
	ASSERT_FALSE(IS_ERR(f));
	struct file *st = vol_node(0, 1);
	ASSERT_FALSE(IS_ERR(st));

	struct ubi_leb_change_req req = {};
	req.lnum = 0;
	req.bytes = 10;
	EXPECT_EQ(io(st, UBI_VOL_LEB_CHANGE, &req, sizeof(req)), -EROFS) << "static volumes change by updates only";
	req.lnum = 2;
	EXPECT_EQ(io(f, UBI_VOL_LEB_CHANGE, &req, sizeof(req)), -EINVAL);
	req.lnum = 0;
	req.bytes = 65409;
	EXPECT_EQ(io(f, UBI_VOL_LEB_CHANGE, &req, sizeof(req)), -EINVAL);
	req.bytes = -1;
	EXPECT_EQ(io(f, UBI_VOL_LEB_CHANGE, &req, sizeof(req)), -EINVAL) << "the whole 16 bytes are read";
	EXPECT_FALSE(vol->changing_leb);

	req.bytes = 3000;
	ASSERT_EQ(io(f, UBI_VOL_LEB_CHANGE, &req, sizeof(req)), 0);
	EXPECT_TRUE(vol->changing_leb);
	std::vector<u8> data = known_bytes(3000, 4);
	std::vector<u8> half(data.begin(), data.begin() + 1000);
	EXPECT_EQ(put(f, half), 1000);
	EXPECT_FALSE(eba_leb_is_mapped(vol, 0)) << "nothing lands before the last byte";
	half.assign(data.begin() + 1000, data.end());
	// 2001 bytes are offered while 3000 - 1000 = 2000 are due.
	half.push_back(0x11);
	EXPECT_EQ(put(f, half), 2000) << "the announced remainder";
	EXPECT_FALSE(vol->changing_leb);
	EXPECT_TRUE(updated.empty()) << "a LEB change is no update";
	// A running change holds the volume exclusively; finishing it must restore the earlier mode,
	// or other openers would stay shut out.
	EXPECT_EQ(((struct ubi_volume_desc *)f->private_data)->mode, UBI_READWRITE);
	EXPECT_TRUE(eba_leb_is_mapped(vol, 0));
	std::vector<u8> back;
	EXPECT_EQ(vfs_llseek(f, 0, SEEK_SET), 0);
	EXPECT_EQ(get(f, back, 3000), 3000);
	EXPECT_EQ(back, data);

	// A change left unfinished keeps the old contents.
	req.bytes = 100;
	ASSERT_EQ(io(f, UBI_VOL_LEB_CHANGE, &req, sizeof(req)), 0);
	// Its own opener cannot start another change or an update over it.
	EXPECT_EQ(io(f, UBI_VOL_LEB_CHANGE, &req, sizeof(req)), -EBUSY);
	EXPECT_EQ(update(f, 10), -EBUSY);
	// The refused requests asked for other work, yet the size announced by the running change is
	// untouched.
	EXPECT_EQ(vol->upd_bytes, 100);
	EXPECT_EQ(put(f, known_bytes(50, 0)), 50);
	// Only 50 of 100 bytes came. They were still buffered in memory, so closing discards them
	// without touching the LEB.
	close_node(f);
	EXPECT_FALSE(vol->changing_leb);
	f = vol_node(0, 0);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(get(f, back, 3000), 3000);
	EXPECT_EQ(back, data);

	// 0 bytes: the LEB is emptied at once and the descriptor is read-write again.
	req.bytes = 0;
	ASSERT_EQ(io(f, UBI_VOL_LEB_CHANGE, &req, sizeof(req)), 0);
	EXPECT_FALSE(vol->changing_leb);
	EXPECT_EQ(((struct ubi_volume_desc *)f->private_data)->mode, UBI_READWRITE);
	EXPECT_EQ(vfs_llseek(f, 0, SEEK_SET), 0);
	// An unmapped LEB of a dynamic volume reads as erased flash, not as an end of file.
	EXPECT_EQ(get(f, back, 16), 16);
	EXPECT_EQ(back, std::vector<u8>(16, 0xFF));

	// Map, unmap, erase and is-mapped; any other number is refused.
	s32 lnum = 1;
	EXPECT_EQ(io(f, UBI_VOL_LEB_IS_MAPPED, &lnum, sizeof(lnum)), 0);
	struct ubi_map_req map = {.lnum = 1, .dtype = 0, .padding = {}};
	EXPECT_EQ(io(f, UBI_VOL_LEB_MAP, &map, sizeof(map)), 0);
	EXPECT_EQ(io(f, UBI_VOL_LEB_IS_MAPPED, &lnum, sizeof(lnum)), 1);
	EXPECT_EQ(io(f, UBI_VOL_LEB_UNMAP, &lnum, sizeof(lnum)), 0);
	EXPECT_EQ(io(f, UBI_VOL_LEB_IS_MAPPED, &lnum, sizeof(lnum)), 0);
	lnum = 0;
	EXPECT_EQ(io(f, UBI_VOL_LEB_ERASE, &lnum, sizeof(lnum)), 0);
	EXPECT_FALSE(eba_leb_is_mapped(vol, 0));
	lnum = 2;
	EXPECT_EQ(io(f, UBI_VOL_LEB_ERASE, &lnum, sizeof(lnum)), -EINVAL);
	// LEB 2 is out of range for this volume as well, so the answer shows that the volume type is
	// checked before the number.
	EXPECT_EQ(io(st, UBI_VOL_LEB_ERASE, &lnum, sizeof(lnum)), -EROFS);
	EXPECT_EQ(vfs_ioctl(f, UBI_VOL_LEB_IS_MAPPED, BAD), -EFAULT);

	// The volume's block device, made and removed on request.
	u8 blk[128] = {};
	EXPECT_EQ(io(f, UBI_VOL_BLOCK_CREATE, blk, sizeof(blk)), 0) << log.joined();
	EXPECT_EQ(io(f, UBI_VOL_BLOCK_CREATE, blk, sizeof(blk)), -EEXIST);
	// Removal takes no record, so the argument is 0.
	EXPECT_EQ(vfs_ioctl(f, UBI_VOL_BLOCK_REMOVE, 0), 0);
	EXPECT_EQ(vfs_ioctl(f, UBI_VOL_BLOCK_REMOVE, 0), -ENODEV);
	EXPECT_EQ(io(f, 0x80044f09U, &lnum, sizeof(lnum)), -ENOTTY);
}

TEST_F(ubi_cdev, direct_writes_need_the_property_and_whole_io_units)
{
	struct mtd_info *mtd = registered(mtd_ram::NAND, nand_geometry());
	ASSERT_EQ(attach(mtd->index), 0) << log.joined();
	struct ubi_device *ubi = ubi_devices[0];
	struct file *dev = dev_node(0);
	ASSERT_FALSE(IS_ERR(dev));
	ASSERT_EQ(mkvol(dev, "d", ubi->leb_size, UBI_DYNAMIC_VOLUME), 0);
	struct ubi_volume *vol = ubi->volumes[0];
	struct file *f = vol_node(0, 0);
	ASSERT_FALSE(IS_ERR(f));

	EXPECT_EQ(put(f, known_bytes(2048, 1)), -EPERM);
	struct ubi_set_vol_prop_req prop = {};
	prop.property = 2;
	prop.value = 1;
	EXPECT_EQ(io(f, UBI_VOL_SET_PROP, &prop, sizeof(prop)), -EINVAL);
	prop.property = UBI_VOL_PROP_DIRECT_WRITE;
	ASSERT_EQ(io(f, UBI_VOL_SET_PROP, &prop, sizeof(prop)), 0);
	EXPECT_TRUE(vol->direct_writes);

	EXPECT_EQ(put(f, known_bytes(100, 1)), -EINVAL);
	EXPECT_TRUE(log.contains("unaligned write length"));
	f->f_pos = 100;
	EXPECT_EQ(put(f, known_bytes(2048, 1)), -EINVAL);
	EXPECT_TRUE(log.contains("unaligned position"));
	// The chip's own log of calls shows whether a request reached flash, which a return value of 0
	// would not.
	size_t writes = masters.back()->calls_of("write").size();
	// For a dynamic volume this is its full size, so there is no room left to write.
	f->f_pos = vol->used_bytes;
	EXPECT_EQ(put(f, known_bytes(2048, 1)), 0);
	EXPECT_EQ(masters.back()->calls_of("write").size(), writes) << "nothing written at used_bytes";

	f->f_pos = 2048;
	std::vector<u8> data = known_bytes(4096, 6);
	EXPECT_EQ(put(f, data), 4096) << log.joined();
	std::vector<u8> back;
	// The write moved the position on to 2048 + 4096 = 6144, so it is set back to read the same
	// bytes.
	f->f_pos = 2048;
	EXPECT_EQ(get(f, back, 4096), 4096);
	EXPECT_EQ(back, data);

	// A static volume changes by updates only, the property set or not.
	ASSERT_EQ(mkvol(dev, "s", ubi->leb_size, UBI_STATIC_VOLUME), 1);
	struct file *st = vol_node(0, 1);
	ASSERT_FALSE(IS_ERR(st));
	// The property can be set on a static volume, so the refusal below does not come from its
	// absence.
	ASSERT_EQ(io(st, UBI_VOL_SET_PROP, &prop, sizeof(prop)), 0);
	writes = masters.back()->calls_of("write").size();
	EXPECT_EQ(put(st, known_bytes(2048, 1)), -EROFS);
	EXPECT_EQ(masters.back()->calls_of("write").size(), writes);
}

} // namespace
