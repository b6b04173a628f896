// A model of CFI NOR flash behind a map: one or two interleaved x8 or x16
// chips per chip set, one or more chip sets one after another, or one set
// repeating through a larger window (address lines not decoded).
//
// Each chip answers the CFI query (its regions, ids, timings and an Intel
// extended table of version 1.0 to 1.5, with partition regions from 1.3),
// the auto-select identification, and the Intel command set: array,
// status and identifier modes, block erase lasting erase_polls status
// reads with suspend (0xB0) and resume (0xD0), word and buffer programs,
// status error bits on request, and block locks; with hardware partitions
// each partition has its own read mode and reads on while another erases.
// The model sits on the host's device-memory hooks at base, so the simple
// map accessors reach it; map() gives a map_info already set up for it.
//
// A chip whose command set is the AMD/Fujitsu one (0x0002, 0x0006, 0x0701)
// answers that set instead: commands behind the unlock cycles at word
// 0x555/0x2AA (0x5555/0x2AAA for 0x0701), programs and erases that stay
// busy for some reads (DQ6 toggling, DQ7 inverted) or for good, the status
// register after 0x70 (minor version '5' on, software features 01), the
// write buffer (0x25, count, data, 0x29), sector (0x30/0x50) and chip
// (0x10) erase, the secure silicon area (0x88), persistent protection
// bits (0xC0) and the OTP lock register (0x40).
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <arch/io.h>
#include <zelvo/mtd/map.h>

struct cfi_flash_geometry {
	int bankwidth = 2;
	int interleave = 1;
	// Bytes of one chip's data port: 1 (x8) or 2 (x16).
	int device_type = 2;
	// log2 of one chip's size.
	unsigned dev_size = 17;
	// Per chip: (block size, block count), in address order.
	std::vector<std::pair<unsigned, unsigned>> regions = {{0x4000, 8}};
	int chipsets = 1;
	// Window size; 0: the chip sets exactly. Larger: the sets repeat.
	unsigned window = 0;
	u16 primary_id = 0x0001, alternate_id = 0x0000;
	u16 mfr = 0x0089, id = 0x0018;
	// Query timing exponents (0x1F..0x26) and the write-buffer exponent (0x2A).
	u8 word_typ = 4, buf_typ = 0, erase_typ = 0, chip_erase_typ = 0;
	u8 word_max = 4, buf_max = 4, erase_max = 4, chip_erase_max = 0;
	u8 max_buf_write_size = 5;
	// The Intel extended table; ext_minor '0'..'5' (or anything, to test refusal).
	bool ext = true;
	char ext_major = '1', ext_minor = '0';
	u32 feature_support = 0x2;
	u8 suspend_cmd_support = 0;
	u8 num_protection_fields = 1;
	// Bytes of burst-read information after its two header bytes (version 1.1 on).
	u8 burst_bytes = 0;
	// Identical partitions of each partition region (version 1.3 on); empty: one region of one.
	std::vector<u16> partition_regions;
	u8 prog_reg_shift = 0;
	// False: the chips ignore the query command (no CFI chip there).
	bool answers_query = true;
	// Status reads an erase stays busy (0: done at once).
	unsigned erase_polls = 0;
	// AMD/Fujitsu table bytes: boot-block location, protection scheme, polling features.
	u8 top_bottom = 2, blk_prot_unprot = 0, software_features = 0;
	// Query byte 3 (an OTP part's factory lock in bit 7).
	u8 query_byte3 = 0;
	// Reads a program stays busy (AMD/Fujitsu set).
	unsigned program_polls = 0;
};

struct cfi_flash {
	enum mode { ARRAY, QUERY, STATUS, IDENT };
	enum pending { NONE, PROGRAM, ERASE_SETUP, BUF_COUNT, BUF_DATA, BUF_CONFIRM, LOCK_SETUP };
	// The AMD/Fujitsu set's further modes and its pending second commands.
	enum amd_mode { AMD_ARRAY, AMD_SECSI, AMD_PPB, AMD_LOCKREG };
	enum amd_pending { A_NONE, A_PROGRAM, A_ERASE_SETUP, A_ERASE, A_BUF_COUNT, A_BUF_DATA, A_BUF_CONFIRM,
			   A_PPB_PROGRAM, A_PPB_ERASE, A_LOCKREG_PROGRAM };

	struct chip {
		std::vector<u8> data;
		// Each hardware partition has its own read mode (one without partitions).
		std::map<u32, enum mode> modes;
		enum pending pending = NONE;
		u8 status = 0x80;
		// The erase in progress: its block's chip byte address and size.
		bool erasing = false, suspended = false;
		u32 erase_addr = 0, erase_size = 0;
		unsigned polls_left = 0;
		u32 buf_addr = 0;
		unsigned buf_words = 0;
		std::vector<std::pair<u32, u32>> buf;
		std::set<u32> locked;
		// AMD/Fujitsu: unlock cycles seen, mode, pending command, the next read a status read.
		unsigned unlock = 0;
		enum mode amd_query = ARRAY;
		enum amd_mode amode = AMD_ARRAY;
		enum amd_pending apending = A_NONE;
		bool status_next = false;
		// The operation in progress: reads left (stuck: forever), its word's address and final value.
		bool busy = false, stuck = false;
		unsigned busy_left = 0;
		u32 busy_addr = 0, busy_value = 0;
		u8 toggle = 0;
		std::vector<u8> secsi = std::vector<u8>(256, 0xff);
		std::set<u32> ppb;
		u8 lockreg = 0xff;
		u8 sr_errors = 0;
		// What the operation does when it ends: words to program (into the secure area), a range to erase.
		std::vector<std::pair<u32, u32>> apply;
		bool apply_secsi = false, erase_op = false;
	};

	// One bus write: window offset and value.
	struct bus_write {
		u32 ofs, val;
	};

	cfi_flash_geometry g;
	host_mmio_model mmio{};
	std::vector<chip> chips;
	std::vector<u8> query;
	std::vector<bus_write> writes;
	// The next erase_failures erases end with the erase-error bit.
	unsigned erase_failures = 0;
	// Status bits the next program ends with.
	u8 program_error = 0;
	// Buffer programs whose words did not lie in one write buffer.
	unsigned buffer_violations = 0;
	unsigned buffer_programs = 0, word_programs = 0;
	// AMD/Fujitsu: the next programs that store nothing, that never end; the next erases that never end.
	unsigned program_failures = 0, stuck_programs = 0, stuck_erases = 0;
	unsigned chip_erases = 0;

	explicit cfi_flash(const cfi_flash_geometry &geometry, unsigned long base = 0xe8000000ul);
	~cfi_flash();
	cfi_flash(const cfi_flash &) = delete;
	cfi_flash &operator=(const cfi_flash &) = delete;

	// A map over the model with the simple accessors.
	struct map_info map(const char *name = "cfi0");
	unsigned long base() const { return mmio.base; }
	u32 window() const { return (u32)mmio.size; }
	u32 chip_size() const { return 1u << g.dev_size; }
	u32 set_span() const { return chip_size() * (u32)g.interleave; }

	// The bytes of the array as the bus sees them, from window offset ofs.
	std::vector<u8> array(u32 ofs, u32 len) const;
	void fill(u32 ofs, const std::vector<u8> &bytes);
	// Status bits set on every chip, as a failed earlier operation would leave them.
	void set_status_bits(u8 bits);
	// Whether a command byte was written (to any chip lane) at the bus offset, in order.
	std::vector<u8> commands_at(u32 ofs) const;
	void lock_block(u32 ofs);
	bool locked(u32 ofs) const;
	// AMD/Fujitsu persistent protection bit of the block holding ofs (every chip of the set).
	void ppb_lock(u32 ofs);
	bool ppb_locked(u32 ofs) const;
	bool amd() const;
	// The secure silicon bytes of the chip set at ofs (lane 0's chip).
	std::vector<u8> &secsi(u32 ofs) { return chip_of(ofs, 0).secsi; }
	chip &chip_at(u32 ofs, int lane = 0) { return chip_of(ofs, lane); }

	u32 read(unsigned long ofs, int width);
	void write(unsigned long ofs, int width, u32 value);

private:
	void build_query();
	// Which chip and which of its bytes a window byte is.
	chip &chip_of(u32 ofs, int lane);
	u32 chip_byte(u32 ofs) const;
	u32 lane_value(chip &c, u32 chip_addr);
	void chip_write(chip &c, u32 chip_addr, u32 value);
	u8 read_byte(u32 ofs);
	u32 block_of(u32 chip_addr, u32 *size) const;
	u32 partition_of(u32 chip_addr) const;
	void finish_erase(chip &c);
	u32 amd_lane_value(chip &c, u32 chip_addr);
	void amd_chip_write(chip &c, u32 chip_addr, u32 value);
	void amd_start(chip &c, u32 value, unsigned polls, bool stuck);
	void amd_finish(chip &c);
	bool amd_status_mode() const;
	bool programmed_ = false;
};
