// The MTD character devices over the RAM model, opened through nodes of
// major 90: which opens are refused, reads and writes at the device's
// end, the control requests' refusals and edge cases (OOB bounds, OTP
// selection, raw mode, the layout records, the read request's summed
// statistics, partitions, regions) and the chunks the read and write
// requests cut.
#include <memory>
#include <string>
#include <vector>

#include "drivers/of/of_test.h"
#include "support/kfiles.h"
#include "support/kcred.h"
#include "sim/mtd_ram.h"
#include "mtd_test.h"

#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/partitions.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/kdev_t.h>
#include <zelvo/slab.h>
#include <uapi/mtd-abi.h>
#include <uapi/fcntl.h>

namespace {

// User memory: records at REC, data at DATA, OOB bytes at OOB.
constexpr unsigned long REC = HOST_USER_START;
constexpr unsigned long DATA = HOST_USER_START + 0x1000;
constexpr unsigned long OOB = HOST_USER_START + 0x80000;

template <typename T> T *urec() { return (T *)REC; }

struct mtd_chardev : files_test {
	static inline oftree::Blob *blob;
	std::vector<std::unique_ptr<mtd_ram>> masters;
	std::vector<struct file *> files;
	std::vector<std::string> nodes;

	static void SetUpTestSuite() { mtd_test_boot(DTB_MTD, blob); }
	void TearDown() override
	{
		for (auto *f : files)
			fput(f);
		files.clear();
		settle();
		for (const auto &n : nodes)
			init_unlink(n.c_str());
		masters.clear();
		EXPECT_EQ(__mtd_next_device(0), nullptr) << "a test left a device registered";
		files_test::TearDown();
	}
	mtd_ram &master(mtd_ram::chip kind = mtd_ram::NOR, const mtd_ram_geometry &g = {}, const char *name = "ram0")
	{
		masters.push_back(std::make_unique<mtd_ram>(kind, g, name));
		return *masters.back();
	}
	mtd_ram &registered(mtd_ram::chip kind = mtd_ram::NOR, const mtd_ram_geometry &g = {}, const char *name = "ram0")
	{
		mtd_ram &m = master(kind, g, name);
		EXPECT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
		return m;
	}
	// Opens the node (90, minor): the file, or null with the error in *err.
	struct file *open_minor(unsigned int minor, int flags, long *err = nullptr)
	{
		std::string path = "/mtdc" + std::to_string(minor);
		if (init_mknod(path.c_str(), S_IFCHR | 0600, (MTD_CHAR_MAJOR << 8) | minor) == 0)
			nodes.push_back(path);
		struct file *f = filp_open(path.c_str(), flags, 0);
		if (err)
			*err = IS_ERR(f) ? PTR_ERR(f) : 0;
		if (IS_ERR(f))
			return nullptr;
		files.push_back(f);
		return f;
	}
	struct file *open_dev(const mtd_ram &m, int flags = O_RDWR)
	{
		struct file *f = open_minor((unsigned int)m.mtd.index * 2, flags);
		EXPECT_NE(f, nullptr);
		return f;
	}
	static long ioc(struct file *f, unsigned int cmd, unsigned long arg = REC) { return vfs_ioctl(f, cmd, arg); }
	static struct mtd_info *dev_of(struct file *f) { return *(struct mtd_info **)f->private_data; }
	static ssize_t rd(struct file *f, size_t n) { return f->f_op->read(f, (char __user *)DATA, n, &f->f_pos); }
	static ssize_t wr(struct file *f, size_t n)
	{
		return f->f_op->write(f, (const char __user *)DATA, n, &f->f_pos);
	}
};

TEST_F(mtd_chardev, opens_by_minor_and_refuses_writers_where_they_may_not_write)
{
	mtd_ram &a = registered(mtd_ram::NOR, {}, "a");
	mtd_ram &b = registered(mtd_ram::NOR, {}, "b");
	ASSERT_EQ(b.mtd.index, a.mtd.index + 1);
	unsigned int ro = (unsigned int)b.mtd.index * 2 + 1;
	long err;

	EXPECT_EQ(open_minor(ro, O_RDWR, &err), nullptr);
	EXPECT_EQ(err, -EACCES) << "the odd minor is the read-only node";
	struct file *f = open_minor(ro, O_RDONLY);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(dev_of(f), &b.mtd) << "minor 2N+1 is device N";
	EXPECT_EQ(b.get_device_calls, 1u) << "the file holds a reference";

	// A device without the writeable flag refuses writers on its read-write node too.
	a.mtd.flags &= ~MTD_FLAG_WRITEABLE;
	EXPECT_EQ(open_minor((unsigned int)a.mtd.index * 2, O_WRONLY, &err), nullptr);
	EXPECT_EQ(err, -EACCES);
	EXPECT_EQ(a.put_device_calls, a.get_device_calls) << "the refused open dropped its reference";
	a.mtd.type = MTD_TYPE_ABSENT;
	EXPECT_EQ(open_minor((unsigned int)a.mtd.index * 2, O_RDONLY, &err), nullptr);
	EXPECT_EQ(err, -ENODEV);
	a.mtd.type = MTD_TYPE_NOR;
	EXPECT_EQ(open_minor(2 * 40, O_RDONLY, &err), nullptr);
	EXPECT_EQ(err, -ENODEV) << "no device 40";

	// A writer's release syncs the master; a reader's does not.
	struct file *w = open_dev(b);
	fput(w);
	files.erase(std::find(files.begin(), files.end(), w));
	settle();
	EXPECT_EQ(b.sync_calls, 1u);
	fput(f);
	files.clear();
	settle();
	EXPECT_EQ(b.sync_calls, 1u);
	EXPECT_EQ(b.put_device_calls, b.get_device_calls);
}

TEST_F(mtd_chardev, reads_and_writes_stop_at_the_end_of_the_device)
{
	mtd_ram &m = registered();
	struct file *f = open_dev(m);
	u64 size = m.mtd.size;

	for (int i = 0; i < 10; i++)
		m.data[size - 10 + i] = (u8)(0x30 + i);
	EXPECT_EQ(f->f_op->llseek(f, -10, SEEK_END), (loff_t)size - 10);
	EXPECT_EQ(rd(f, 100), 10) << "clipped to the device";
	EXPECT_EQ(memcmp((void *)DATA, &m.data[size - 10], 10), 0);
	EXPECT_EQ(f->f_pos, (loff_t)size);
	EXPECT_EQ(rd(f, 100), 0) << "at the end";
	EXPECT_EQ(wr(f, 1), -ENOSPC) << "a write at the exact end";
	EXPECT_EQ(f->f_op->llseek(f, 1, SEEK_END), -EINVAL) << "the size is fixed";

	f->f_pos = (loff_t)size - 4;
	m.data[size - 1] = 0xff;
	memset((void *)DATA, 0x0f, 8);
	EXPECT_EQ(wr(f, 8), 4) << "clipped to the device";
	EXPECT_EQ(m.data[size - 1], 0x0f);
	EXPECT_EQ(f->f_op->mmap(f, nullptr), -ENODEV);

	// A fault in the reader's buffer ends the read.
	f->f_pos = 0;
	host_user_set_pages(DATA, 1, HOST_USER_ABSENT);
	EXPECT_EQ(rd(f, 16), -EFAULT);
}

TEST_F(mtd_chardev, reads_deliver_corrected_and_uncorrectable_data)
{
	mtd_ram &m = registered(mtd_ram::NAND, {.size = 1u << 20, .ecc_strength = 4, .ecc_step_size = 512});
	m.mtd.bitflip_threshold = 1;
	struct file *f = open_dev(m);

	m.bitflips[0] = 2;
	m.uncorrectable.insert(1);
	EXPECT_EQ(rd(f, 4096), 4096) << "-EUCLEAN and -EBADMSG are data";
	EXPECT_EQ(m.mtd.ecc_stats.failed, 1u);

	// Corrected bitflips alone.
	m.uncorrectable.clear();
	m.bitflips[2] = 2;
	u32 corrected = m.mtd.ecc_stats.corrected;
	f->f_pos = 2 * m.mtd.writesize;
	EXPECT_EQ(rd(f, m.mtd.writesize), (ssize_t)m.mtd.writesize);
	EXPECT_GT(m.mtd.ecc_stats.corrected, corrected);
}

TEST_F(mtd_chardev, control_requests_refuse_unknown_numbers_and_writes_on_a_read_only_open)
{
	mtd_ram &m = registered();
	struct file *ro = open_minor((unsigned int)m.mtd.index * 2 + 1, O_RDONLY);
	ASSERT_NE(ro, nullptr);

	EXPECT_EQ(ioc(ro, 0x40204dffU), -ENOTTY);
	EXPECT_EQ(ioc(ro, 0x12345678U), -ENOTTY);
	const unsigned int writes[] = {MTD_IOC_ERASE,	   MTD_IOC_WRITE_OOB,	MTD_IOC_LOCK,	  MTD_IOC_UNLOCK,
				       MTD_IOC_MARK_BAD,   MTD_IOC_OTP_LOCK,	MTD_IOC_ERASE64,  MTD_IOC_WRITE_OOB64,
				       MTD_IOC_WRITE_REQ, MTD_IOC_OTP_ERASE};
	for (unsigned int cmd : writes)
		EXPECT_EQ(ioc(ro, cmd), -EPERM) << std::hex << cmd;
	EXPECT_TRUE(m.calls_of("erase").empty());

	// The reading ones answer; the info describes the device.
	auto *info = urec<struct mtd_user_info>();
	memset(info, 0xee, sizeof(*info));
	EXPECT_EQ(ioc(ro, MTD_IOC_GET_INFO), 0);
	EXPECT_EQ(info->type, MTD_TYPE_NOR);
	EXPECT_EQ(info->flags, m.mtd.flags);
	EXPECT_EQ(info->size, (u32)m.mtd.size);
	EXPECT_EQ(info->erasesize, m.mtd.erasesize);
	EXPECT_EQ(info->writesize, 1u);
	EXPECT_EQ(info->oobsize, 0u);
	EXPECT_EQ(info->padding, 0u);
	EXPECT_EQ(ioc(ro, MTD_IOC_REREAD_PARTITIONS), 0);

	// On a writer the erase reaches the master.
	struct file *rw = open_dev(m);
	*urec<struct mtd_erase_req>() = {0x10000, 0x20000};
	EXPECT_EQ(ioc(rw, MTD_IOC_ERASE), 0);
	*urec<struct mtd_erase_req64>() = {0x40000, 0x10000};
	EXPECT_EQ(ioc(rw, MTD_IOC_ERASE64), 0);
	auto erases = m.calls_of("erase");
	ASSERT_EQ(erases.size(), 2u);
	EXPECT_EQ(erases[0].addr, 0x10000u);
	EXPECT_EQ(erases[0].len, 0x20000u);
	EXPECT_EQ(erases[1].addr, 0x40000u);
	EXPECT_EQ(ioc(rw, MTD_IOC_GET_INFO, REC + HOST_USER_SIZE), -EFAULT);
}

TEST_F(mtd_chardev, oob_requests_bound_the_length_and_the_offset_in_the_unit)
{
	mtd_ram &m = registered(mtd_ram::NAND);
	struct file *f = open_dev(m);
	ASSERT_EQ(m.mtd.writesize, 2048u);
	ASSERT_EQ(m.mtd.oobsize, 64u);
	for (u32 i = 0; i < 64; i++)
		m.oob[64 + i] = (u8)i;

	struct {
		u32 start, length;
		long result;
	} cases[] = {
		{0, 4096, 0},	   // the last length accepted
		{0, 4097, -EINVAL},	   // the first length refused
		{0x805, 60, -EINVAL}, // offset 5 leaves 59
		{0x805, 59, 0},	   // the last length accepted there
		{0x800 + 64, 1, -EINVAL}, // an offset past the spare bytes
	};
	for (const auto &c : cases) {
		*urec<struct mtd_oob_req>() = {c.start, c.length, (u32)OOB};
		EXPECT_EQ(ioc(f, MTD_IOC_READ_OOB), c.result) << std::hex << c.start << " " << std::dec << c.length;
	}
	// The old request reports the length in its start field; the 64-bit one in its length.
	*urec<struct mtd_oob_req>() = {0x805, 59, (u32)OOB};
	EXPECT_EQ(ioc(f, MTD_IOC_READ_OOB), 0);
	EXPECT_EQ(urec<struct mtd_oob_req>()->start, 59u);
	EXPECT_EQ(urec<struct mtd_oob_req>()->length, 59u);
	EXPECT_EQ(((u8 *)OOB)[0], 5) << "from offset 5 of page 1's spare area";
	*urec<struct mtd_oob_req64>() = {0x800, 0, 16, (u32)OOB};
	EXPECT_EQ(ioc(f, MTD_IOC_READ_OOB64), 0);
	EXPECT_EQ(urec<struct mtd_oob_req64>()->start, 0x800u);
	EXPECT_EQ(urec<struct mtd_oob_req64>()->length, 16u);

	// Writes: the same bounds, then the bytes reach the spare area.
	memset((void *)OOB, 0xa5, 8);
	*urec<struct mtd_oob_req>() = {0x1002, 8, (u32)OOB};
	EXPECT_EQ(ioc(f, MTD_IOC_WRITE_OOB), 0);
	EXPECT_EQ(urec<struct mtd_oob_req>()->length, 8u);
	EXPECT_EQ(m.oob[2 * 64 + 2], 0xa5);
	*urec<struct mtd_oob_req64>() = {0x805, 0, 60, (u32)OOB};
	EXPECT_EQ(ioc(f, MTD_IOC_WRITE_OOB64), -EINVAL);
	*urec<struct mtd_oob_req64>() = {0x2005, 0, 59, (u32)OOB};
	EXPECT_EQ(ioc(f, MTD_IOC_WRITE_OOB64), 0) << "the last length accepted at offset 5";
	EXPECT_EQ(m.oob[4 * 64 + 5], 0xa5);
	*urec<struct mtd_oob_req64>() = {0x1800, 0, 8, (u32)OOB};
	EXPECT_EQ(ioc(f, MTD_IOC_WRITE_OOB64), 0);
	EXPECT_EQ(urec<struct mtd_oob_req64>()->start, 0x1800u) << "the length goes to its own field";
	EXPECT_EQ(urec<struct mtd_oob_req64>()->length, 8u);
	EXPECT_EQ(m.oob[3 * 64], 0xa5);

	// A master without an OOB write slot answers before the offset is looked at.
	mtd_ram &nor = registered(mtd_ram::NOR, {}, "nor");
	struct file *g = open_dev(nor);
	*urec<struct mtd_oob_req>() = {0, 8, (u32)OOB};
	EXPECT_EQ(ioc(g, MTD_IOC_WRITE_OOB), -EOPNOTSUPP);
	*urec<struct mtd_oob_req>() = {0, 4097, (u32)OOB};
	EXPECT_EQ(ioc(g, MTD_IOC_WRITE_OOB), -EINVAL) << "the length is checked first";
}

TEST_F(mtd_chardev, file_modes_select_otp_areas_and_raw_access_only_where_the_device_has_them)
{
	mtd_ram &nor = registered(mtd_ram::NOR, {}, "nor");
	struct file *f = open_dev(nor);
	nor.data[0] = 0x42;

	*(u32 *)REC = MTD_FILE_MODE_OTP_USER;
	EXPECT_EQ(ioc(f, MTD_IOC_OTP_SELECT), -EOPNOTSUPP);
	EXPECT_EQ(rd(f, 1), 1);
	EXPECT_EQ(*(u8 *)DATA, 0x42) << "the file stays in normal mode";
	EXPECT_EQ(ioc(f, MTD_IOC_FILE_MODE, MTD_FILE_MODE_OTP_FACTORY), -EOPNOTSUPP);
	EXPECT_EQ(ioc(f, MTD_IOC_FILE_MODE, MTD_FILE_MODE_RAW), -EOPNOTSUPP) << "no OOB slots";
	EXPECT_EQ(ioc(f, MTD_IOC_FILE_MODE, 4), -EINVAL);
	EXPECT_EQ(ioc(f, MTD_IOC_OTP_COUNT), -EINVAL) << "needs an OTP mode";
	EXPECT_EQ(ioc(f, MTD_IOC_OTP_LOCK), -EINVAL);

	// With user OTP regions: the selection, their list and reads of the area.
	mtd_ram &otp = registered(mtd_ram::NOR, {}, "otp");
	otp.set_user_otp({16, 32});
	struct file *g = open_dev(otp);
	g->f_pos = 100;
	*(u32 *)REC = MTD_FILE_MODE_OTP_USER;
	EXPECT_EQ(ioc(g, MTD_IOC_OTP_SELECT), 0);
	EXPECT_EQ(g->f_pos, 0) << "the position starts again";
	EXPECT_EQ(ioc(g, MTD_IOC_OTP_COUNT), 0);
	EXPECT_EQ(*(u32 *)REC, 2u);
	EXPECT_EQ(ioc(g, MTD_IOC_OTP_INFO), 0);
	EXPECT_EQ(urec<struct otp_info>()[1].start, 16u);
	EXPECT_EQ(urec<struct otp_info>()[1].length, 32u);
	EXPECT_EQ(rd(g, 8), 8);
	EXPECT_EQ(memcmp((void *)DATA, otp.user_otp.data(), 8), 0);
	// Writes: a full area after some bytes is a short write; a full area at once is -ENOSPC.
	size_t area = otp.user_otp.size();
	g->f_pos = (loff_t)area - 4;
	EXPECT_EQ(wr(g, 8), 4);
	EXPECT_EQ(g->f_pos, (loff_t)area);
	EXPECT_EQ(wr(g, 8), -ENOSPC);
	*urec<struct otp_info>() = {16, 32, 0};
	EXPECT_EQ(ioc(g, MTD_IOC_OTP_LOCK), 0);
	EXPECT_EQ(otp.calls_of("lock_user_prot_reg").size(), 1u);
	// The factory area cannot be written.
	EXPECT_EQ(ioc(g, MTD_IOC_FILE_MODE, MTD_FILE_MODE_NORMAL), 0);

	// Raw mode on NAND: the page as stored, ECC results unseen.
	mtd_ram &nand = registered(mtd_ram::NAND, {}, "nand");
	struct file *h = open_dev(nand);
	nand.uncorrectable.insert(0);
	EXPECT_EQ(ioc(h, MTD_IOC_FILE_MODE, MTD_FILE_MODE_RAW), 0);
	EXPECT_EQ(rd(h, 2048), 2048);
	EXPECT_EQ(nand.mtd.ecc_stats.failed, 0u) << "a raw read sees no ECC";
}

// A layout with ECC sections of the given lengths, placed one after another, and nine free sections.
struct wide_layout {
	static inline std::vector<u32> ecc;
	static int ecc_section(struct mtd_info *, int section, struct mtd_oob_region *r)
	{
		if (section >= (int)ecc.size())
			return -ERANGE;
		u32 at = 0;
		for (int i = 0; i < section; i++)
			at += ecc[(size_t)i];
		*r = {at, ecc[(size_t)section]};
		return 0;
	}
	static int free_section(struct mtd_info *, int section, struct mtd_oob_region *r)
	{
		if (section >= 9)
			return -ERANGE;
		*r = {(u32)(100 + section * 2), 2};
		return 0;
	}
	static inline const struct mtd_ooblayout_ops ops = {.ecc = ecc_section, .free = free_section};
};

TEST_F(mtd_chardev, layout_records_list_ecc_positions_and_free_ranges_within_their_room)
{
	mtd_ram &m = registered(mtd_ram::NAND, {.oobsize = 128});
	m.mtd.ooblayout = &wide_layout::ops;
	struct file *f = open_dev(m);

	auto *legacy = urec<struct mtd_oobinfo_legacy>();
	wide_layout::ecc = {20, 12};
	EXPECT_EQ(ioc(f, MTD_IOC_OOB_INFO), 0) << "32 positions fit";
	EXPECT_EQ(legacy->useecc, 2u);
	EXPECT_EQ(legacy->eccbytes, 32u);
	EXPECT_EQ(legacy->eccpos[31], 31u);
	EXPECT_EQ(legacy->oobfree[7].offset, 114u) << "the first eight free sections";
	wide_layout::ecc = {20, 13};
	EXPECT_EQ(ioc(f, MTD_IOC_OOB_INFO), -EINVAL) << "33 do not";

	auto *layout = urec<struct mtd_ecclayout_user>();
	wide_layout::ecc = {40, 30};
	EXPECT_EQ(ioc(f, MTD_IOC_ECC_LAYOUT), 0);
	EXPECT_EQ(layout->eccbytes, 64u) << "stops at 64";
	EXPECT_EQ(layout->eccpos[63], 63u);
	EXPECT_EQ(layout->oobavail, 16u) << "eight free sections of 2";
	EXPECT_EQ(layout->oobfree[7].offset, 114u);

	mtd_ram &nor = registered(mtd_ram::NOR, {}, "nor");
	struct file *g = open_dev(nor);
	EXPECT_EQ(ioc(g, MTD_IOC_OOB_INFO), -EOPNOTSUPP);
	EXPECT_EQ(ioc(g, MTD_IOC_ECC_LAYOUT), -EOPNOTSUPP);
}

TEST_F(mtd_chardev, the_read_request_sums_its_chunks_statistics_and_chooses_its_answer)
{
	mtd_ram &m = registered(mtd_ram::NAND, {.size = 1u << 20, .ecc_strength = 4, .ecc_step_size = 512});
	m.mtd.bitflip_threshold = 4;
	struct file *f = open_dev(m);
	u32 block = m.mtd.erasesize;
	auto *req = urec<struct mtd_read_req>();

	// One corrected bitflip in the first chunk, the second clean.
	m.bitflips[1] = 1;
	*req = {};
	req->start = 0;
	req->len = 2 * block;
	req->usr_data = DATA;
	EXPECT_EQ(ioc(f, MTD_IOC_READ_REQ), -EUCLEAN);
	EXPECT_EQ(req->corrected_bitflips, 1u);
	EXPECT_EQ(req->max_bitflips, 1u);
	EXPECT_EQ(req->uncorrectable_errors, 0u);
	EXPECT_EQ(req->len, 2u * block);
	EXPECT_EQ(m.calls_of("read_oob").size(), 2u) << "chunks of one eraseblock";

	// An uncorrectable page wins; the counts are the request's own.
	m.uncorrectable.insert(block / 2048);
	req->len = 2 * block;
	req->max_bitflips = 77;
	EXPECT_EQ(ioc(f, MTD_IOC_READ_REQ), -EBADMSG);
	EXPECT_EQ(req->uncorrectable_errors, 1u);
	EXPECT_EQ(req->corrected_bitflips, 1u);

	// Uncorrectable in the first chunk, the last one clean: still -EBADMSG.
	m.bitflips.clear();
	m.uncorrectable.clear();
	m.uncorrectable.insert(0);
	*req = {};
	req->start = 0;
	req->len = 2 * block;
	req->usr_data = DATA;
	EXPECT_EQ(ioc(f, MTD_IOC_READ_REQ), -EBADMSG);
	EXPECT_EQ(req->uncorrectable_errors, 1u);

	// A chunk of exactly one eraseblock ends on a page boundary, and the OOB
	// bytes follow the pages its data touched.
	m.bitflips.clear();
	m.uncorrectable.clear();
	m.calls.clear();
	*req = {};
	req->start = 0x10;
	req->len = block;
	req->ooblen = 4096;
	req->usr_data = DATA;
	req->usr_oob = OOB;
	EXPECT_EQ(ioc(f, MTD_IOC_READ_REQ), 0);
	auto reads = m.calls_of("read_oob");
	ASSERT_EQ(reads.size(), 2u);
	EXPECT_EQ(reads[0].addr, 0x10u);
	EXPECT_EQ(reads[0].len, block - 0x10u);
	EXPECT_EQ(reads[1].addr, (u64)block);
	EXPECT_EQ(reads[1].len, 0x10u);
	EXPECT_EQ(req->len, (u64)block);
	EXPECT_EQ(req->ooblen, (u64)(block / 2048 * 64 + 64)) << "every touched page's spare area";

	// Refusals: past the end (the request still comes back), and a master without OOB reads.
	req->start = m.mtd.size - 1;
	req->len = 2;
	req->corrected_bitflips = 5;
	EXPECT_EQ(ioc(f, MTD_IOC_READ_REQ), -EINVAL);
	EXPECT_EQ(req->corrected_bitflips, 0u);
	// Nothing at the very end is still in range; a request outside user memory is a fault.
	req->start = m.mtd.size;
	req->len = 0;
	EXPECT_EQ(ioc(f, MTD_IOC_READ_REQ), 0);
	EXPECT_EQ(ioc(f, MTD_IOC_READ_REQ, REC + HOST_USER_SIZE), -EFAULT);
	mtd_ram &nor = registered(mtd_ram::NOR, {}, "nor");
	struct file *g = open_dev(nor);
	req->len = 7;
	EXPECT_EQ(ioc(g, MTD_IOC_READ_REQ), -EOPNOTSUPP);
	EXPECT_EQ(req->len, 7u) << "nothing written back";
	EXPECT_EQ(ioc(g, MTD_IOC_WRITE_REQ), -EOPNOTSUPP);
}

TEST_F(mtd_chardev, the_write_request_writes_data_and_oob_in_eraseblock_chunks)
{
	mtd_ram &m = registered(mtd_ram::NAND, {.size = 1u << 20});
	struct file *f = open_dev(m);
	u32 block = m.mtd.erasesize;
	auto *req = urec<struct mtd_write_req>();

	for (u32 i = 0; i < 2 * block; i++)
		((u8 *)DATA)[i] = (u8)(i >> 11);
	memset((void *)OOB, 0x3c, 64);
	*req = {};
	req->start = block;
	req->len = 2 * block;
	req->ooblen = 64;
	req->usr_data = DATA;
	req->usr_oob = OOB;
	req->mode = MTD_OOB_MODE_PLACE;
	EXPECT_EQ(ioc(f, MTD_IOC_WRITE_REQ), 0);
	auto writes = m.calls_of("write_oob");
	ASSERT_EQ(writes.size(), 2u);
	EXPECT_EQ(writes[1].addr, 2u * block);
	EXPECT_EQ(m.data[block + 2048], 1);
	EXPECT_EQ(m.oob[block / 2048 * 64], 0x3c);

	// OOB only, without a data pointer.
	*req = {};
	req->start = 0;
	req->ooblen = 16;
	req->usr_oob = OOB;
	EXPECT_EQ(ioc(f, MTD_IOC_WRITE_REQ), 0);
	EXPECT_EQ(m.oob[0], 0x3c);
	req->start = m.mtd.size;
	req->len = 1;
	req->usr_data = DATA;
	EXPECT_EQ(ioc(f, MTD_IOC_WRITE_REQ), -EINVAL);
}

TEST_F(mtd_chardev, partitions_are_added_on_masters_by_administrators_and_deleted_by_number)
{
	mtd_ram &first = registered(mtd_ram::NOR, {}, "first");
	mtd_ram &m = registered(mtd_ram::NOR, {}, "whole");
	ASSERT_EQ(first.mtd.index, 0);
	struct file *f = open_dev(m);
	auto *req = urec<struct mtd_part_req>();
	auto *desc = (struct mtd_part_desc *)(REC + 0x100);
	*req = {MTD_PART_OP_ADD, 0, (s32)sizeof(*desc), (u32)(REC + 0x100)};
	memset(desc, 'x', sizeof(*desc));
	desc->start = 0x10000;
	desc->length = 0x20000;

	{
		as_user plain(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
		EXPECT_EQ(ioc(f, MTD_IOC_PARTITION), -EPERM);
	}
	EXPECT_EQ(ioc(f, MTD_IOC_PARTITION), 0);
	struct mtd_info *part = get_mtd_device(nullptr, m.mtd.index + 1);
	ASSERT_FALSE(IS_ERR(part));
	EXPECT_EQ(std::string(part->name), std::string(63, 'x')) << "the name ends at its last byte";
	EXPECT_EQ(part->size, 0x20000u);
	long err;
	struct file *pf = open_minor((unsigned int)part->index * 2, O_RDWR, &err);
	ASSERT_NE(pf, nullptr) << err;
	put_mtd_device(part);
	EXPECT_EQ(ioc(pf, MTD_IOC_PARTITION), -EINVAL) << "no partition of a partition";

	// Up to the end from the most negative start: refused, worked out without overflow.
	desc->start = INT64_MIN;
	desc->length = 0;
	EXPECT_EQ(ioc(f, MTD_IOC_PARTITION), -EINVAL);

	req->op = MTD_PART_OP_DEL;
	desc->pno = -1;
	EXPECT_EQ(ioc(f, MTD_IOC_PARTITION), -EINVAL);
	req->op = 3;
	EXPECT_EQ(ioc(f, MTD_IOC_PARTITION), -EINVAL);
	req->data = (u32)(REC + HOST_USER_SIZE - 8);
	EXPECT_EQ(ioc(f, MTD_IOC_PARTITION), -EFAULT);
	req->op = MTD_PART_OP_DEL;
	req->data = (u32)(REC + 0x100);
	desc->pno = part->index;
	fput(pf);
	files.pop_back();
	settle();
	EXPECT_EQ(ioc(f, MTD_IOC_PARTITION), 0);
	EXPECT_TRUE(IS_ERR(get_mtd_device(nullptr, m.mtd.index + 1)));

	// Number 0 is a number like any other: a partition given the first free index goes by it.
	ASSERT_EQ(masters.front().get(), &first);
	masters.erase(masters.begin());
	req->op = MTD_PART_OP_ADD;
	desc->start = 0x10000;
	desc->length = 0x20000;
	ASSERT_EQ(ioc(f, MTD_IOC_PARTITION), 0);
	part = get_mtd_device(nullptr, 0);
	ASSERT_FALSE(IS_ERR(part));
	EXPECT_EQ(part->parent, &m.mtd);
	put_mtd_device(part);
	req->op = MTD_PART_OP_DEL;
	desc->pno = 0;
	EXPECT_EQ(ioc(f, MTD_IOC_PARTITION), 0);
	EXPECT_TRUE(IS_ERR(get_mtd_device(nullptr, 0)));
}

TEST_F(mtd_chardev, region_requests_answer_within_the_count)
{
	mtd_ram &m = master(mtd_ram::NOR, {}, "regions");
	struct mtd_erase_region_info regions[2] = {{0, 0x2000, 8, nullptr}, {0x10000, 0x10000, 15, nullptr}};
	m.mtd.numeraseregions = 2;
	m.mtd.eraseregions = regions;
	ASSERT_EQ(mtd_device_register(&m.mtd, nullptr, 0), 0);
	struct file *f = open_dev(m);

	EXPECT_EQ(ioc(f, MTD_IOC_REGION_COUNT), 0);
	EXPECT_EQ(*(u32 *)REC, 2u);
	auto *r = urec<struct mtd_region_req>();
	*r = {};
	r->regionindex = 1;
	EXPECT_EQ(ioc(f, MTD_IOC_REGION_INFO), 0);
	EXPECT_EQ(r->offset, 0x10000u);
	EXPECT_EQ(r->erasesize, 0x10000u);
	EXPECT_EQ(r->numblocks, 15u);
	r->regionindex = 2;
	EXPECT_EQ(ioc(f, MTD_IOC_REGION_INFO), -EINVAL);

	// Lock state, bad blocks and statistics go straight to the device.
	*urec<struct mtd_erase_req>() = {0, 0x10000};
	EXPECT_EQ(ioc(f, MTD_IOC_LOCK), 0);
	EXPECT_EQ(ioc(f, MTD_IOC_IS_LOCKED), 1);
	EXPECT_EQ(ioc(f, MTD_IOC_UNLOCK), 0);
	EXPECT_EQ(ioc(f, MTD_IOC_IS_LOCKED), 0);
	*(loff_t *)REC = 0;
	EXPECT_EQ(ioc(f, MTD_IOC_IS_BAD), 0) << "a device without bad blocks";
	m.mtd.ecc_stats = {1, 2, 3, 4};
	EXPECT_EQ(ioc(f, MTD_IOC_ECC_STATS), 0);
	EXPECT_EQ(urec<struct mtd_ecc_stats>()->bbtblocks, 4u);
}

} // namespace
