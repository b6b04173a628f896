// A serial NOR flash chip as a slave of an SPI controller model: ID
// bytes, status and configuration registers with write enable and busy
// (for a number of status reads), Quad Enable bits that stick or not,
// page programs wrapping within their page, sector, block and chip
// erase, 3- and 4-byte address modes (enter/exit commands and the bank
// register), an SFDP space the test supplies, soft reset and several
// banks. Each command the chip saw is recorded. The same chip can be
// driven through a serial NOR controller's own operations.
// Vendor extras: three 256-byte security registers at 0x1000, 0x2000 and
// 0x3000 (read 0x48, program 0x42, erase 0x44) locked for good by
// status-register-2 bits 3-5, a flag status register (0x70, cleared by
// 0x50), byte-pair (AAI, 0xad) programming, volatile registers read and
// written by address (0x65, 0x71), the extended address register (0xc5),
// the global unlock (0x98) and a second status read (0xd7).
#pragma once

#include <map>
#include <vector>

#include "sim/spi_test_ctrl.h"

#include <zelvo/mtd/spi-nor.h>

struct spi_nor_chip : spi_test_slave {
	struct cmd {
		u8 opcode;
		u32 addr;
		unsigned int naddr;
		unsigned int len; // data bytes in or out
		bool busy;	  // arrived while the chip was busy
	};

	std::vector<u8> id;
	std::vector<u8> array;
	std::vector<u8> sfdp;
	u32 page_size = 256;
	// Erase opcodes the chip knows, with the bytes each erases.
	std::map<u8, u32> erases = {{0x20, 4096}, {0x21, 4096}, {0x52, 32768}, {0x5c, 32768}, {0xd8, 65536}, {0xdc, 65536}};
	// Status reads that answer busy after a program, erase or register write.
	unsigned int busy_reads = 1;
	// Register bits a write can change.
	u8 sr_writable = 0xfc, cr_writable = 0xff;
	// Banks of equal size; reads of a bank other than the busy one are not busy.
	unsigned int banks = 1;
	bool four_byte = false;

	// Status-register-2 bits that, once set, stay set (the security-register locks).
	u8 cr_sticky = 0x38;
	// What the flag status register reads after the next erase or program (0x80: ready, no error).
	u8 fsr_after = 0x80;
	u8 fsr = 0x80;
	// Status-register error bits the next erase or program sets (cleared by 0x30 or 0x82).
	u8 sr_error_after = 0;
	// The second status read's answer (bit 7 ready, bit 0 power-of-two pages).
	u8 xsr = 0x80;
	// Volatile registers by address; an address without one reads 0xff.
	std::map<u32, u8> vregs;
	// Security registers: 0x1000 + 0x1000 * i, 256 bytes each.
	std::vector<u8> secr = std::vector<u8>(0x4000, 0xff);
	u8 ear = 0;
	bool aai = false;

	u8 sr = 0, cr = 0;
	unsigned int busy_left = 0;
	bool reset_enabled = false;
	unsigned int resets = 0;
	std::vector<cmd> log;

	spi_nor_chip(std::vector<u8> jedec_id, u64 size);

	void exchange(const u8 *tx, u8 *rx, unsigned int len) override;
	void deselect() override;

	// The commands with this opcode, in order.
	std::vector<cmd> with(u8 opcode) const;
	unsigned int count(u8 opcode) const { return (unsigned int)with(opcode).size(); }
	bool wel() const { return sr & 0x02; }

private:
	std::vector<u8> hdr_;
	unsigned int rx_pos_ = 0;
	bool rx_seen_ = false;
	bool status_busy_ = false;
	unsigned int busy_bank_ = 0;
	u32 aai_addr_ = 0;
	unsigned int bank_of(u32 addr) const;
	unsigned int addr_bytes(u8 opcode) const;
	u32 address(unsigned int n) const;
	bool secr_locked(u32 addr) const;
	void program(u32 addr, const u8 *d, unsigned int n);
	void read_bytes(u8 *rx, unsigned int len);
	// Full duplex: whether the command so far has reached the bytes the chip drives.
	bool answering() const;
	void finish();
	void start_busy();
};

// A serial NOR controller with its own operations that drives a chip
// model: the record embeds the spi_nor it serves.
struct spi_nor_chip_host {
	struct spi_nor nor;
	spi_nor_chip *chip;
	// Data reads answer this many bytes (negative: as asked); more than
	// asked is claimed while only the asked bytes are filled.
	int read_answer = -1;
};
extern const struct spi_nor_controller_ops spi_nor_chip_ops;

// SFDP images for tests: a header with parameter headers and their tables.
struct sfdp_table {
	u16 id;
	u8 minor, major;
	std::vector<u32> words;
	u32 ptr = 0; // 0: placed after the previous table
	int length = -1; // the header's length in words; negative: the words' count
};
std::vector<u8> sfdp_image(const std::vector<sfdp_table> &tables, u8 nph_override = 0xff);
// A BFPT of n words for a uniform chip of size bytes with 4 KiB (0x20) and 64 KiB (0xd8) erase types.
std::vector<u32> sfdp_bfpt(u64 size, unsigned int n = 16);
