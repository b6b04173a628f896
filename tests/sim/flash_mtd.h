// Flash rules over the RAM-backed MTD master (mtd_ram.h), for the flash
// file-system tests: the kinds of flash those file systems meet, and the
// faults they must survive.
//
// NOR: programming only clears bits (MTD_FLAG_BIT_WRITEABLE). ECC NOR:
// 16-byte write units; a byte is programmed once between erases. NAND: 2048-byte pages
// programmed once between erases, 64-byte spare areas, bad blocks.
// DataFlash: 1056-byte erase units and pages.
//
// Injectable: a write that fails (-EIO, once) when a budget of programmed
// bytes is spent, the bytes before it programmed; an erase failing at an address
// (mtd_ram::erase_fail_at); every erase answering an error as it is (e.g.
// -EAGAIN, nothing erased); bytes stuck at a value after every erase; and a
// power cut: once a budget of programmed bytes is spent every operation
// fails with -EIO, the partial write left as programmed, so that a second
// model over the same contents (contents()) shows what a remount sees.
// Counted: every write and erase that reaches the model (op_count); the
// power can go during operation number cut_at_op: a write leaves its first
// cut_prefix bytes programmed and, with cut_random_tail, random bytes from
// there to the end of that write unit; an erase leaves the first half of
// its block erased; then every operation is refused. The power can also go
// in the Nth erase (erase_power_budget), leaving its block untouched or with
// bits set at random (cut_mid_erase).
// The master is registered through the MTD core.
#pragma once

#include <map>
#include <vector>

#include "sim/mtd_ram.h"

struct flash_mtd {
	enum kind { NOR, ECC_NOR, NAND, DATAFLASH };

	mtd_ram ram;
	enum kind kind;

	// Programmed bytes left before a write fails (once); -1: no limit.
	long write_budget = -1;
	// Every erase answers this (0: erase normally).
	int erase_result = 0;
	// Bytes that read this value after an erase of their block.
	std::map<u64, u8> stuck;
	// Programmed bytes left before the power goes; -1: never. Once gone, every operation fails.
	long power_budget = -1;
	bool power_lost = false;
	// Writes and erases that reached the model, refused ones included.
	long op_count = 0;
	// The operation (counted from 1) the power goes during; -1: never.
	long cut_at_op = -1;
	size_t cut_prefix = 0;
	bool cut_random_tail = false;
	unsigned int cut_seed = 1;
	// Erases left before the power goes in the next one; -1: never. With
	// cut_mid_erase that erase leaves its block with bits set at random, else untouched.
	long erase_power_budget = -1;
	bool cut_mid_erase = false;
	// Erases done, for a test to find its cut points.
	long erases = 0;

	flash_mtd(enum kind kind, u64 size, u32 erasesize = 0, const char *name = "flash0");
	~flash_mtd();
	flash_mtd(const flash_mtd &) = delete;
	flash_mtd &operator=(const flash_mtd &) = delete;

	struct mtd_info *mtd() { return &ram.mtd; }
	std::vector<u8> &contents() { return ram.data; }
	static flash_mtd *of(struct mtd_info *mtd);

	// The slots of the model underneath.
	int (*ram_write)(struct mtd_info *, loff_t, size_t, size_t *, const u8 *) = nullptr;
	int (*ram_write_oob)(struct mtd_info *, loff_t, struct mtd_oob_ops *) = nullptr;
	int (*ram_read)(struct mtd_info *, loff_t, size_t, size_t *, u8 *) = nullptr;
	int (*ram_read_oob)(struct mtd_info *, loff_t, struct mtd_oob_ops *) = nullptr;
	int (*ram_erase)(struct mtd_info *, struct erase_info *) = nullptr;
};
