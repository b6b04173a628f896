// The MTD character devices' control requests over any numbers and
// records: each step of the input picks a file (the read-write or the
// read-only node of a NAND-like RAM master with OTP areas, or the
// read-write node of a NOR one), a request (one of the known numbers, or
// any 32-bit number), the argument value and the bytes of the user memory
// the argument points at; records may aim their pointers anywhere.
//
// Input: steps of [selector, argument (4 bytes), length n, n bytes of user
// memory]. Selector bits 0-4: the request (31: the next 4 bytes are the
// number itself), bit 5: the read-only file, bit 6: the NOR device.
//
// The pointers the known records carry are folded into the simulated user
// range (on the host, memory outside it is the test's own); only the read
// and write requests keep a null pointer, which they read as missing.
//
// Invariants: every request answers 0, a negative error number or a
// small positive answer; a refused write request (-EPERM on the read-only
// file) reaches no device; every call the masters see lies inside them;
// partitions added lie inside their master; nothing outlives the input
// (partitions are deleted, the files' modes and positions reset).
#include "fuzz.h"
#include "sim/mtd_ram.h"

#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/partitions.h>
#include <zelvo/device.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/err.h>
#include <uapi/mtd-abi.h>
#include <uapi/fcntl.h>
#include <arch/uaccess.h>

#include "../../drivers/mtd/mtdcore.h"

// From support/kfs.h, whose test-framework headers a fuzz target leaves out.
void ktest_vfs_boot();
void ktest_vfs_settle();

namespace {

const unsigned int requests[] = {
	MTD_IOC_GET_INFO,	MTD_IOC_ERASE,	      MTD_IOC_WRITE_OOB,	MTD_IOC_READ_OOB,    MTD_IOC_LOCK,
	MTD_IOC_UNLOCK,		MTD_IOC_REGION_COUNT, MTD_IOC_REGION_INFO,	MTD_IOC_OOB_INFO,    MTD_IOC_IS_BAD,
	MTD_IOC_MARK_BAD,	MTD_IOC_OTP_SELECT,   MTD_IOC_OTP_COUNT,	MTD_IOC_OTP_INFO,    MTD_IOC_OTP_LOCK,
	MTD_IOC_ECC_LAYOUT,	MTD_IOC_ECC_STATS,    MTD_IOC_FILE_MODE,	MTD_IOC_ERASE64,     MTD_IOC_WRITE_OOB64,
	MTD_IOC_READ_OOB64,	MTD_IOC_IS_LOCKED,    MTD_IOC_WRITE_REQ,	MTD_IOC_OTP_ERASE,   MTD_IOC_READ_REQ,
	MTD_IOC_PARTITION,	MTD_IOC_REREAD_PARTITIONS,
};
static_assert(sizeof(requests) / sizeof(requests[0]) == 27);

bool changes_flash(unsigned int cmd)
{
	switch (cmd) {
	case MTD_IOC_ERASE:
	case MTD_IOC_WRITE_OOB:
	case MTD_IOC_LOCK:
	case MTD_IOC_UNLOCK:
	case MTD_IOC_MARK_BAD:
	case MTD_IOC_OTP_LOCK:
	case MTD_IOC_ERASE64:
	case MTD_IOC_WRITE_OOB64:
	case MTD_IOC_WRITE_REQ:
	case MTD_IOC_OTP_ERASE:
		return true;
	default:
		return false;
	}
}

// Where a record at rec of request cmd keeps its user pointers.
void fold_pointers(unsigned long rec, unsigned int cmd)
{
	auto fold32 = [](unsigned long at) {
		u32 v;
		memcpy(&v, (void *)at, 4);
		v = (u32)(HOST_USER_START + v % HOST_USER_SIZE);
		memcpy((void *)at, &v, 4);
	};
	auto fold64 = [](unsigned long at, bool keep_null) {
		u64 v;
		memcpy(&v, (void *)at, 8);
		if (v || !keep_null)
			v = HOST_USER_START + v % HOST_USER_SIZE;
		memcpy((void *)at, &v, 8);
	};
	switch (cmd) {
	case MTD_IOC_WRITE_OOB:
	case MTD_IOC_READ_OOB:
		fold32(rec + offsetof(struct mtd_oob_req, ptr));
		break;
	case MTD_IOC_WRITE_OOB64:
	case MTD_IOC_READ_OOB64:
		fold64(rec + offsetof(struct mtd_oob_req64, ptr), false);
		break;
	case MTD_IOC_WRITE_REQ:
	case MTD_IOC_READ_REQ:
		fold64(rec + offsetof(struct mtd_write_req, usr_data), true);
		fold64(rec + offsetof(struct mtd_write_req, usr_oob), true);
		break;
	case MTD_IOC_PARTITION:
		fold32(rec + offsetof(struct mtd_part_req, data));
		break;
	}
}

mtd_ram *nand, *nor;
struct file *nand_rw, *nand_ro, *nor_rw;

struct file *open_node(const char *path, unsigned int minor, int flags)
{
	fuzz_check(init_mknod(path, S_IFCHR | 0600, (MTD_CHAR_MAJOR << 8) | minor) == 0, "%s", path);
	struct file *f = filp_open(path, flags, 0);
	fuzz_check(!IS_ERR(f), "open %s: %ld", path, PTR_ERR(f));
	return f;
}

// The OTP areas have addresses of their own; every other call is on the main array.
void check_calls(const mtd_ram &m)
{
	for (const auto &c : m.calls) {
		if (c.op.find("prot") != std::string::npos || c.op == "sync" || c.op == "get_device" ||
		    c.op == "put_device")
			continue;
		fuzz_check(c.addr <= m.mtd.size && c.len <= m.mtd.size - c.addr, "%s at 0x%llx+0x%llx on %s",
			   c.op.c_str(), (unsigned long long)c.addr, (unsigned long long)c.len, m.name.c_str());
	}
}

void check_partitions(struct mtd_info *master)
{
	struct mtd_info *part;
	mutex_lock(&master->master.partitions_lock);
	list_for_each_entry(part, &master->partitions, part.node)
		fuzz_check(part->part.offset <= master->size && part->size <= master->size - part->part.offset,
			   "partition %s at 0x%llx+0x%llx", part->name, (unsigned long long)part->part.offset,
			   (unsigned long long)part->size);
	mutex_unlock(&master->master.partitions_lock);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_vfs_boot();
	// /proc/mtd needs the /proc tree.
	ktest_proc_root_boot();
	device_model_init();
	fuzz_check(mtd_core_start() == 0);
	host_user_reset();
	nand = new mtd_ram(mtd_ram::NAND, {.size = 8 * 0x20000, .erasesize = 0x20000, .ecc_strength = 4,
					   .ecc_step_size = 512},
			   "nand");
	nand->set_user_otp({64, 32});
	nand->set_factory_otp({16});
	nand->bitflips[3] = 2;
	nand->uncorrectable.insert(70);
	nor = new mtd_ram(mtd_ram::NOR, {.size = 4 * 0x10000}, "nor");
	fuzz_check(mtd_device_register(&nand->mtd, nullptr, 0) == 0);
	fuzz_check(mtd_device_register(&nor->mtd, nullptr, 0) == 0);
	unsigned int a = (unsigned int)nand->mtd.index * 2, b = (unsigned int)nor->mtd.index * 2;
	nand_rw = open_node("/nand", a, O_RDWR);
	nand_ro = open_node("/nand_ro", a + 1, O_RDONLY);
	nor_rw = open_node("/nor", b, O_RDWR);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 0x4000)
		return 0;
	fuzz::Bytes in(data, size);
	const uint8_t *p = in.data(), *end = p + size;

	while (end - p >= 6) {
		uint8_t sel = *p++;
		uint32_t arg;
		memcpy(&arg, p, 4);
		p += 4;
		unsigned int cmd;
		if ((sel & 31) == 31) {
			if (end - p < 4)
				break;
			memcpy(&cmd, p, 4);
			p += 4;
		} else {
			cmd = requests[(sel & 31) % 27];
		}
		size_t n = p < end ? *p++ : 0;
		n = std::min(n, (size_t)(end - p));
		// The record at the start of user memory; the argument points there unless it is a value.
		memset((void *)HOST_USER_START, 0, 256);
		memcpy((void *)HOST_USER_START, p, n);
		p += n;
		unsigned long uarg = cmd == MTD_IOC_FILE_MODE ? arg : HOST_USER_START + (arg & 0xff);
		if (cmd != MTD_IOC_FILE_MODE)
			fold_pointers(uarg, cmd);

		bool ro = sel & 0x20, on_nor = sel & 0x40;
		struct file *f = on_nor ? nor_rw : ro ? nand_ro : nand_rw;
		mtd_ram *m = on_nor ? nor : nand;
		size_t calls = m->calls.size();
		long ret = vfs_ioctl(f, cmd, uarg);
		fuzz_check(ret <= 1 && ret >= -4095, "request 0x%x answered %ld", cmd, ret);
		if (ret == -EPERM && changes_flash(cmd) && f == nand_ro)
			fuzz_check(m->calls.size() == calls, "a refused request 0x%x reached the device", cmd);
		check_calls(*m);
		check_partitions(&m->mtd);
	}

	for (mtd_ram *m : {nand, nor}) {
		fuzz_check(del_mtd_partitions(&m->mtd) == 0);
		m->calls.clear();
		m->locked.clear();
		m->bad.clear();
	}
	for (struct file *f : {nand_rw, nand_ro, nor_rw}) {
		vfs_ioctl(f, MTD_IOC_FILE_MODE, MTD_FILE_MODE_NORMAL);
		f->f_pos = 0;
	}
	// What deleted partitions leave to deferred work and grace periods goes now.
	ktest_vfs_settle();
	return 0;
}
