// Register-level model of the MII management block of the eTSEC and QUICC
// Engine UCC MDIO controllers, for tests of their MDIO bus driver. It
// claims a window of the address space: the six MII registers (32-bit
// big-endian) at mii_offset in it, every other word of it plain storage
// whose writes are kept (where a driver puts the TBI PHY address).
//
//   +0x00 configuration  0x80000000 resets the block; its busy indicator is
//                        then held for reset_busy_polls polls
//   +0x04 command        bit 0 going from 0 to 1 starts a read cycle
//   +0x08 address        PHY address << 8 | register
//   +0x0c control        a write starts a write cycle of its low 16 bits
//   +0x10 status         the last read cycle's value
//   +0x14 indicators     0x1 busy, 0x4 read data not valid
//
// Cycles reach the PHY register models attached at each address (absent:
// reads answer 0xffff, writes go nowhere). After a cycle starts, the
// indicators show busy for busy_polls reads and not-valid (read cycles)
// for notvalid_polls reads; -1 holds them for ever. Every indicator read
// is counted.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include <arch/io.h>

struct mdio_phy_model;

struct etsec_mdio_model {
	static constexpr unsigned long CFG = 0x00, COM = 0x04, ADD = 0x08, CON = 0x0c, STAT = 0x10, IND = 0x14;
	static constexpr u32 IND_BUSY = 0x1, IND_NOTVALID = 0x4;

	host_mmio_model mmio{};
	unsigned long mii_offset;
	mdio_phy_model *phys[32] = {};
	u32 cfg = 0, com = 0, add = 0, con = 0, stat = 0;
	long busy_polls = 0, notvalid_polls = 0, reset_busy_polls = 0;
	unsigned long indicator_reads = 0;
	unsigned int resets = 0;
	// The words outside the MII registers, by offset from the window's start.
	std::map<unsigned long, u32> other;
	// Every write outside the MII registers, in order.
	std::vector<std::pair<unsigned long, u32>> other_writes;

	etsec_mdio_model(unsigned long base, unsigned long size, unsigned long mii_offset);
	~etsec_mdio_model();
	etsec_mdio_model(const etsec_mdio_model &) = delete;
	etsec_mdio_model &operator=(const etsec_mdio_model &) = delete;
	void attach(int addr, mdio_phy_model &phy) { phys[addr & 31] = &phy; }

	u32 read(unsigned long offset);
	void write(unsigned long offset, u32 value);

private:
	long busy_left = 0, notvalid_left = 0;
};
