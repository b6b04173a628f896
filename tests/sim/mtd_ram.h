// A RAM-backed MTD master for host tests: the flash driver that MTD,
// UBI and flash file-system tests register and read through the MTD
// entry points.
//
// NOR-like: writesize 1, read, write, point and panic-write slots,
// programming only clears bits, an erase sets a whole eraseblock to 0xff.
// NAND-like: pages with a spare area of oobsize bytes per page described
// by an OOB layout (ECC bytes and free bytes), read_oob and write_oob
// slots in the three OOB modes, page- or sub-page-aligned programming,
// ECC reporting (ecc_strength per ecc_step_size bytes) with injected
// corrected-bitflip counts and uncorrectable pages (-EBADMSG), bad and
// reserved eraseblocks, an MLC pairing scheme when asked for.
// Both kinds: locking, an erase that fails at a chosen address, reads
// and writes that fail at chosen addresses, OTP regions (user and factory),
// get_device/put_device slots that count and can fail, and a record of
// every call with master offsets.
//
// Every slot a device of the kind has is installed; a test takes away what
// its device lacks (m.mtd.block_isbad = nullptr) or sets fields of m.mtd
// before registering it. The model's memory is host memory.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <zelvo/mtd/mtd.h>

struct mtd_ram_geometry {
	u64 size = 1u << 20;
	u32 erasesize = 0x10000;
	// 0: 1 for NOR, 2048 for NAND.
	u32 writesize = 0;
	// 0 for NOR; 0: 64 for NAND.
	u32 oobsize = 0;
	int subpage_sft = 0;
	u32 ecc_strength = 0;
	u32 ecc_step_size = 0;
	// Pages of one MLC cell; 0: no pairing scheme.
	int pairing_groups = 0;
};

struct mtd_ram {
	enum chip { NOR, NAND };

	struct mtd_info mtd {};
	enum chip kind;
	std::string name;
	// The main array, and the spare areas one after another (NAND).
	std::vector<u8> data, oob;

	// The layout NAND masters get unless a test sets mtd.ooblayout: ECC
	// bytes {ecc_offset, ecc_length} at the end of the spare area, free
	// bytes from 2 (the bad-block marker is 0-1) up to the ECC bytes.
	u32 ecc_offset = 0, ecc_length = 0;

	// Reads of a page report this many corrected bitflips (the largest
	// per ECC step), or -EBADMSG for an uncorrectable page. Raw reads see
	// neither.
	std::map<u32, int> bitflips;
	std::set<u32> uncorrectable;
	// A read covering one of these master addresses fails with err after
	// delivering `delivered` bytes (all of them when negative), `times`
	// times (every time when negative). Raw and OOB-only reads too.
	struct read_fault {
		int err;
		int times = -1;
		long delivered = -1;
	};
	std::map<u64, read_fault> read_faults;
	// Eraseblocks marked bad, and those holding a bad-block table.
	std::set<u32> bad, reserved;
	// An erase covering this master address fails there with erase_fail_err.
	u64 erase_fail_at = MTD_FAIL_ADDR_UNKNOWN;
	int erase_fail_err = -EIO;
	// A write covering one of these master addresses fails with its error, writing nothing.
	std::map<u64, int> write_faults;
	// Results of the unlock and get_device slots.
	int unlock_result = 0, get_device_result = 0;
	// Locked eraseblocks: writes and erases there fail with -EROFS.
	std::set<u32> locked;

	// OTP: the regions listed and their bytes; the listing slots answer
	// otp_info_result instead when it is set (-ENODATA: no OTP).
	std::vector<struct otp_info> user_regions, factory_regions;
	std::vector<u8> user_otp, factory_otp;
	int otp_info_result = 0;
	// The factory area reads this many bytes less than asked.
	size_t factory_short_read = 0;

	// What the core called, with master offsets.
	struct call {
		std::string op;
		u64 addr, len;
	};
	std::vector<call> calls;
	unsigned int get_device_calls = 0, put_device_calls = 0, sync_calls = 0, reboot_calls = 0;

	mtd_ram(enum chip kind, const mtd_ram_geometry &geometry = {}, const char *name = "ram0");
	~mtd_ram();
	mtd_ram(const mtd_ram &) = delete;
	mtd_ram &operator=(const mtd_ram &) = delete;

	// OTP regions of the given lengths, one after another, filled with a byte pattern.
	void set_user_otp(const std::vector<u32> &lengths);
	void set_factory_otp(const std::vector<u32> &lengths);
	// Slots a device of either kind may have: a vector write, a reboot hook.
	void add_writev();
	void add_reboot();
	// The calls of one operation.
	std::vector<call> calls_of(const std::string &op) const;
	u32 pages_per_block() const { return mtd.erasesize / mtd.writesize; }
	static mtd_ram *of(struct mtd_info *mtd) { return (mtd_ram *)mtd->priv; }
};

// Fills a zeroed record as the partition code fills a partition of parent
// at offset: the parent's geometry, flags and ECC settings, empty lists.
void mtd_ram_fill_partition(struct mtd_info *part, struct mtd_info *parent, u64 offset, u64 size);
