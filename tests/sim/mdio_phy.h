// A register model of PHYs on a test MDIO bus, for tests of the MDIO bus,
// the PHY library and PHY drivers.
//
// The bus (mdio_sim_bus) is a real mii_bus whose clause-22 and clause-45
// callbacks reach the model at each address; an address without a model
// answers all ones, as an empty bus does. Each model (mdio_phy_model)
// holds:
//   - 32 clause-22 registers; the identifier is registers 2 and 3;
//   - control (0): a write with the reset bit set keeps it set for
//     reset_reads more reads of register 0, then clears it;
//   - status (1): the link bit is latched low, as the standard says: a
//     drop (set_link(false), or flap()) reads 0 once even if the link came
//     back; the next read shows the present state;
//   - the partner registers (5, 10) are plain registers the test fills;
//   - optionally (paged) register 0x1f selects a page: registers 0x10 to
//     0x1e of every page but 0 are separate; and (debug_regs) register
//     0x1d is an address and 0x1e the data of a debug register file;
//   - the MMD register files (clause 45), reached by clause-45 frames when
//     the model answers them, and through the clause-22 indirection
//     registers 13 and 14 when it answers clause 22; a register never set
//     reads mmd_default;
//   - per-chip behaviour a driver test asks for: registers that clear
//     when read (clear_on_read22 by page << 5 | register, page 0 for an
//     unpaged access; clear_on_read45 by mmd << 16 | register); a status
//     register that reads back the control value for status_echo more
//     reads; extension pages (ext_pages: on page 7, register 0x1e selects
//     an extension page of registers 0x10 to 0x1d); busy bits that stay
//     set for a number of reads after a write sets them (busy22, busy45,
//     keyed as above; a count of ~0u never clears);
//   - an interrupt line into one input of a fake_pic.
// Every access is logged in order: "r22 <reg> <value>", "w22 <reg>
// <value>", "r45 <mmd>.<reg> <value>", "w45 <mmd>.<reg> <value>" (values
// in hex, a failed access with its error instead). A test may make any
// access fail through fault.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <zelvo/types.h>

struct fake_pic;
struct mii_bus;

struct mdio_phy_model {
	bool c22 = true;
	bool c45 = false;
	u16 regs[32] = {};
	unsigned int reset_reads = 1;
	// Register 0x1f selects a page of 0x10..0x1e; 0x1d/0x1e reach debug registers.
	bool paged = false;
	bool debug_regs = false;
	u16 page = 0;
	std::map<u32, u16> paged_regs;
	u16 debug_addr = 0;
	std::map<u16, u16> debug;
	// Clause-45 registers by (mmd << 16 | register).
	std::map<u32, u16> mmd;
	u16 mmd_default = 0;
	std::set<u32> clear_on_read22;
	std::set<u32> clear_on_read45;
	unsigned int status_echo = 0;
	bool ext_pages = false;
	u16 ext_page = 0;
	std::map<u32, u16> ext_regs;
	struct busy_bits {
		u16 mask;
		unsigned int reads;
		unsigned int left = 0;
	};
	std::map<u32, busy_bits> busy22;
	std::map<u32, busy_bits> busy45;
	static constexpr u32 key45(int devad, u32 reg) { return (u32)devad << 16 | reg; }
	static constexpr u32 key22(u16 page, u32 reg) { return (u32)page << 5 | reg; }
	// A fault: the error to answer instead (negative), or 0 to go on.
	// devad is -1 for clause-22 accesses.
	std::function<int(bool write, int devad, u32 reg)> fault;
	std::vector<std::string> log;
	// The interrupt output.
	fake_pic *pic = nullptr;
	unsigned int pic_input = 0;

	mdio_phy_model() = default;
	explicit mdio_phy_model(u32 phy_id) { set_id(phy_id); }
	void set_id(u32 phy_id);
	// The link state; a drop latches the status bit low until it is read.
	void set_link(bool up);
	// A drop and a return between two reads.
	void flap();
	bool link() const { return link_up; }
	// Makes the PHY a clause-45 one: each MMD of devs gets the identifier
	// given for it (0xffffffff: none) and reports devs in registers 5 and 6;
	// vendor MMDs 30 and 31 report themselves present in register 8.
	void c45_package(u32 devs, const std::map<int, u32> &ids);
	u16 &mmd_reg(int devad, u32 reg) { return mmd[(u32)devad << 16 | reg]; }
	u16 mmd_value(int devad, u32 reg) const;
	// The values written to a clause-22 register (or an MMD register), in order.
	std::vector<u16> writes22(u32 reg) const;
	std::vector<u16> writes45(int devad, u32 reg) const;
	// Whether any access of this kind happened.
	bool wrote22(u32 reg) const { return !writes22(reg).empty(); }
	void clear_log() { log.clear(); }
	// Raises or drops the interrupt line.
	void set_irq(bool asserted);

	// The bus side.
	int read22(u32 reg);
	int write22(u32 reg, u16 val);
	int read45(int devad, u32 reg);
	int write45(int devad, u32 reg, u16 val);

private:
	bool link_up = false;
	bool link_dropped = false;
	unsigned int reset_left = 0;
	u16 mmd_ctrl = 0;
	u16 mmd_addr[32] = {};
	void status_read_done();
	// The register a clause-22 access reaches, and the key of its page.
	u16 *reg22(u32 reg, u32 *key);
	static int after_read(u16 &stored, u32 key, const std::set<u32> &clear, std::map<u32, busy_bits> &busy);
	static void after_write(u32 key, u16 val, std::map<u32, busy_bits> &busy);
};

struct mdio_sim_bus {
	struct mii_bus *bus = nullptr;
	std::unique_ptr<mdio_phy_model> phys[32];
	// Counts every callback, also at empty addresses: all of them, per
	// address, and the clause-45 ones.
	unsigned int callbacks = 0;
	unsigned int calls_at[32] = {};
	unsigned int c45_calls = 0;

	// An allocated, unregistered bus named id that speaks the clauses asked for.
	explicit mdio_sim_bus(const char *id, bool c22 = true, bool c45 = false);
	// Unregisters the bus when registered, then frees it.
	~mdio_sim_bus();
	mdio_sim_bus(const mdio_sim_bus &) = delete;
	mdio_sim_bus &operator=(const mdio_sim_bus &) = delete;
	mdio_phy_model &add(int addr, u32 phy_id);
	mdio_phy_model &add(int addr);
	mdio_phy_model *at(int addr) { return (unsigned int)addr < 32 ? phys[addr].get() : nullptr; }
	static mdio_sim_bus *of(struct mii_bus *bus);
};
