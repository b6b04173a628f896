/*
 * Simulates PHYs on an MDIO bus by routing the bus callbacks to one register model per address. A
 * callback finds the simulator through a pointer in the bus's private area, counts the call and
 * passes it to the model, if there is one. The model asks the fault hook first, then applies its
 * special registers, then its stored ones, where busy bits and clear-on-read take effect.
 * Clause-45 frames and the clause-22 indirection registers work on the same MMD map, and both
 * status registers share one link latch. The access log is also the source from which the lists of
 * written values are rebuilt.
 */
#include "sim/mdio_phy.h"
#include "sim/fake_pic.h"

#include <zelvo/sprintf.h>

#include <zelvo/mii_bus.h>
#include <zelvo/string.h>
#include <uapi/mdio.h>
#include <uapi/mii.h>

// Errors are printed in decimal and start with a minus sign, while values start with 0x.
// writes22() and writes45() rely on that difference.
static std::string hex(int v)
{
	char b[16];
	snprintf(b, sizeof(b), v < 0 ? "%d" : "0x%04x", v);
	return b;
}

void mdio_phy_model::set_id(u32 phy_id)
{
	regs[MII_PHYSID1] = (u16)(phy_id >> 16);
	regs[MII_PHYSID2] = (u16)phy_id;
}

void mdio_phy_model::set_link(bool up)
{
	// Only a change from up to down arms the latch; bringing the link up again does not release
	// it, so the drop is still seen by the next status read.
	if (link_up && !up)
		link_dropped = true;
	link_up = up;
}

void mdio_phy_model::flap()
{
	link_dropped = true;
}

void mdio_phy_model::c45_package(u32 devs, const std::map<int, u32> &ids)
{
	c45 = true;
	for (int devad = 1; devad < 32; devad++) {
		if (!(devs & (1u << devad)))
			continue;
		mmd_reg(devad, MDIO_DEVS1) = (u16)devs;
		mmd_reg(devad, MDIO_DEVS2) = (u16)(devs >> 16);
		auto it = ids.find(devad);
		// An MMD that is in devs but has no entry in ids reads all ones as its identifier.
		u32 id = it == ids.end() ? 0xffffffff : it->second;
		mmd_reg(devad, MDIO_DEVID1) = (u16)(id >> 16);
		mmd_reg(devad, MDIO_DEVID2) = (u16)id;
		if (devad == MDIO_MMD_VEND1 || devad == MDIO_MMD_VEND2)
			mmd_reg(devad, MDIO_STAT2) |= MDIO_STAT2_PRESENT;
	}
}

u16 mdio_phy_model::mmd_value(int devad, u32 reg) const
{
	// Looks up without side effects: nothing is logged, cleared or counted, and no entry is
	// created as mmd_reg() would do.
	auto it = mmd.find((u32)devad << 16 | reg);
	return it == mmd.end() ? mmd_default : it->second;
}

std::vector<u16> mdio_phy_model::writes22(u32 reg) const
{
	std::vector<u16> out;
	// The trailing space keeps register 1 from matching register 10. The check for a 0 after it
	// skips writes that failed.
	std::string prefix = "w22 " + std::to_string(reg) + " ";
	for (const auto &l : log)
		if (!l.compare(0, prefix.size(), prefix) && l[prefix.size()] == '0')
			out.push_back((u16)std::stoul(l.substr(prefix.size()), nullptr, 16));
	return out;
}

std::vector<u16> mdio_phy_model::writes45(int devad, u32 reg) const
{
	std::vector<u16> out;
	std::string prefix = "w45 " + std::to_string(devad) + "." + std::to_string(reg) + " ";
	for (const auto &l : log)
		if (!l.compare(0, prefix.size(), prefix) && l[prefix.size()] == '0')
			out.push_back((u16)std::stoul(l.substr(prefix.size()), nullptr, 16));
	return out;
}

void mdio_phy_model::set_irq(bool asserted)
{
	if (!pic)
		return;
	if (asserted)
		pic->raise(pic_input);
	else
		pic->drop(pic_input);
}

// The latch lets go once its drop was seen.
void mdio_phy_model::status_read_done() { link_dropped = false; }

// Plain, paged and extension-page registers; null for the special ones.
u16 *mdio_phy_model::reg22(u32 reg, u32 *key)
{
	*key = key22(0, reg);
	if (paged && (reg == 0x1f || (debug_regs && (reg == 0x1d || reg == 0x1e))))
		return nullptr;
	// Must come before the general page case, which would also match page 7. The top key bit keeps
	// these registers apart from paged ones: extension page 3, register 0x10 has key 0x80000070.
	if (paged && ext_pages && page == 7 && reg >= 0x10 && reg < 0x1e) {
		*key = 0x80000000u | key22(ext_page, reg);
		return &ext_regs[key22(ext_page, reg)];
	}
	if (paged && page && reg >= 0x10) {
		*key = key22(page, reg);
		return &paged_regs[key22(page, reg)];
	}
	// Registers below 0x10 are shared by all pages, so they end up here with the page 0 key.
	return &regs[reg & 31];
}

// A busy bit set by a write reads set until its count runs out; a
// register that clears on reading is 0 afterwards.
int mdio_phy_model::after_read(u16 &stored, u32 key, const std::set<u32> &clear, std::map<u32, busy_bits> &busy)
{
	int val = stored;
	auto b = busy.find(key);

	if (b != busy.end() && (stored & b->second.mask)) {
		// With reads = 2, two reads still show the bit and the third clears it and returns the
		// cleared value.
		if (b->second.left == 0) {
			stored &= (u16)~b->second.mask;
			val = stored;
		} else if (b->second.left != ~0u) {
			b->second.left--;
		}
	}
	// The value was taken above, so this read returns it and only later ones see 0.
	if (clear.count(key))
		stored = 0;
	return val;
}

void mdio_phy_model::after_write(u32 key, u16 val, std::map<u32, busy_bits> &busy)
{
	auto b = busy.find(key);

	// Each write that sets a busy bit starts the count afresh.
	if (b != busy.end() && (val & b->second.mask))
		b->second.left = b->second.reads;
}

int mdio_phy_model::read22(u32 reg)
{
	// Asked before any state is touched, so a failed read uses up no latch, count or clear-on-read
	// value.
	int err = fault ? fault(false, -1, reg) : 0;
	int val;
	u32 key;
	u16 *r;

	if (err) {
		log.push_back("r22 " + std::to_string(reg) + " " + hex(err));
		return err;
	}
	if (!c22)
		return 0xffff;
	// With reset_reads = 1, the first read after the reset still shows the bit and the second
	// shows it cleared.
	if (reg == MII_BMCR && (regs[MII_BMCR] & BMCR_RESET)) {
		if (reset_left)
			reset_left--;
		else
			regs[MII_BMCR] &= (u16)~BMCR_RESET;
		val = regs[MII_BMCR];
	} else if (reg == MII_BMSR && status_echo) {
		status_echo--;
		val = regs[MII_BMCR];
	} else if (reg == MII_BMSR) {
		// The stored link bit is ignored and computed from the link state. The latch is released
		// only after the value is formed, so a drop shows once.
		val = (regs[MII_BMSR] & ~BMSR_LINK) | (link_up && !link_dropped ? BMSR_LINK : 0);
		status_read_done();
	} else if (reg == MII_MMD_DATA) {
		int devad = mmd_ctrl & MMD_CTRL_DEVAD_MASK;
		u32 key = key45(devad, mmd_addr[devad]);
		// The top two bits of the control register choose between data (not zero) and address
		// (zero). To reach a register, write the MMD to 13, the address to 14, 0x4000 | MMD to 13,
		// then use 14 for data. The address does not advance between accesses.
		if (mmd_ctrl & 0xc000)
			val = mmd.count(key) ? after_read(mmd[key], key, clear_on_read45, busy45) : mmd_default;
		else
			val = mmd_addr[devad];
	} else if (reg == MII_MMD_CTRL) {
		val = mmd_ctrl;
	} else if (debug_regs && reg == 0x1d) {
		val = debug_addr;
	} else if (debug_regs && reg == 0x1e) {
		val = debug[debug_addr];
	} else if (paged && reg == 0x1f) {
		val = page;
	} else if (ext_pages && paged && page == 7 && reg == 0x1e) {
		val = ext_page;
	} else if ((r = reg22(reg, &key))) {
		val = after_read(*r, key, clear_on_read22, busy22);
	} else {
		val = regs[reg & 31];
	}
	log.push_back("r22 " + std::to_string(reg) + " " + hex(val));
	return val;
}

int mdio_phy_model::write22(u32 reg, u16 val)
{
	int err = fault ? fault(true, -1, reg) : 0;
	u32 key;
	u16 *r;

	log.push_back("w22 " + std::to_string(reg) + " " + hex(err ? err : val));
	if (err)
		return err;
	if (!c22)
		return 0;
	if (reg == MII_MMD_CTRL) {
		mmd_ctrl = val;
	} else if (reg == MII_MMD_DATA) {
		int devad = mmd_ctrl & MMD_CTRL_DEVAD_MASK;
		if (mmd_ctrl & 0xc000) {
			mmd_reg(devad, mmd_addr[devad]) = val;
			after_write(key45(devad, mmd_addr[devad]), val, busy45);
		} else {
			mmd_addr[devad] = val;
		}
	} else if (debug_regs && reg == 0x1d) {
		debug_addr = val;
	} else if (debug_regs && reg == 0x1e) {
		debug[debug_addr] = val;
	} else if (paged && reg == 0x1f) {
		page = val;
	} else if (ext_pages && paged && page == 7 && reg == 0x1e) {
		ext_page = val;
	} else if ((r = reg22(reg, &key))) {
		// Loads the count that read22() runs down; the reset bit itself is stored with the value.
		if (reg == MII_BMCR && (val & BMCR_RESET))
			reset_left = reset_reads;
		*r = val;
		after_write(key, val, busy22);
	}
	return 0;
}

int mdio_phy_model::read45(int devad, u32 reg)
{
	int err = fault ? fault(false, devad, reg) : 0;
	std::string where = std::to_string(devad) + "." + std::to_string(reg);
	int val;

	if (err) {
		log.push_back("r45 " + where + " " + hex(err));
		return err;
	}
	if (!c45)
		return 0xffff;
	// The presence check comes first because mmd_reg() would create an entry of 0 and hide
	// mmd_default from then on.
	val = mmd.count(key45(devad, reg)) ? after_read(mmd_reg(devad, reg), key45(devad, reg), clear_on_read45, busy45)
					   : mmd_default;
	// The PMA's link bit latches low as the clause-22 one does.
	if (devad == MDIO_MMD_PMAPMD && reg == MDIO_STAT1) {
		// Reading the link here releases the latch for the clause-22 status register as well.
		val = (val & ~MDIO_STAT1_LINK) | (link_up && !link_dropped ? MDIO_STAT1_LINK : 0);
		status_read_done();
	}
	log.push_back("r45 " + where + " " + hex(val));
	return val;
}

int mdio_phy_model::write45(int devad, u32 reg, u16 val)
{
	int err = fault ? fault(true, devad, reg) : 0;

	log.push_back("w45 " + std::to_string(devad) + "." + std::to_string(reg) + " " + hex(err ? err : val));
	if (err)
		return err;
	// A model without clause 45 still logs the write and reports success, but stores nothing.
	if (c45) {
		mmd_reg(devad, reg) = val;
		after_write(key45(devad, reg), val, busy45);
	}
	return 0;
}

/* The bus. */

mdio_sim_bus *mdio_sim_bus::of(struct mii_bus *bus) { return *(mdio_sim_bus **)bus->priv; }

static mdio_sim_bus *count(struct mii_bus *bus, int addr, bool c45)
{
	mdio_sim_bus *s = mdio_sim_bus::of(bus);
	s->callbacks++;
	// The address indexes fixed arrays of 32, so it must be 0 to 31.
	s->calls_at[addr]++;
	s->c45_calls += c45;
	return s;
}

static int sim_read(struct mii_bus *bus, int addr, int regnum)
{
	mdio_sim_bus *s = count(bus, addr, false);
	return s->phys[addr] ? s->phys[addr]->read22((u32)regnum) : 0xffff;
}

static int sim_write(struct mii_bus *bus, int addr, int regnum, u16 val)
{
	mdio_sim_bus *s = count(bus, addr, false);
	return s->phys[addr] ? s->phys[addr]->write22((u32)regnum, val) : 0;
}

static int sim_read_c45(struct mii_bus *bus, int addr, int devnum, int regnum)
{
	mdio_sim_bus *s = count(bus, addr, true);
	return s->phys[addr] ? s->phys[addr]->read45(devnum, (u32)regnum) : 0xffff;
}

static int sim_write_c45(struct mii_bus *bus, int addr, int devnum, int regnum, u16 val)
{
	mdio_sim_bus *s = count(bus, addr, true);
	return s->phys[addr] ? s->phys[addr]->write45(devnum, (u32)regnum, val) : 0;
}

mdio_sim_bus::mdio_sim_bus(const char *id, bool c22, bool c45)
{
	// The private area holds just a pointer back to this object, which must therefore stay at its
	// address while the bus exists.
	bus = mdiobus_alloc_size(sizeof(mdio_sim_bus *));
	*(mdio_sim_bus **)bus->priv = this;
	bus->name = "MDIO model";
	strscpy(bus->id, id, sizeof(bus->id));
	if (c22) {
		bus->read = sim_read;
		bus->write = sim_write;
	}
	if (c45) {
		bus->read_c45 = sim_read_c45;
		bus->write_c45 = sim_write_c45;
	}
}

mdio_sim_bus::~mdio_sim_bus()
{
	// A registered bus has to be unregistered before it is freed. The models are destroyed only
	// after this body, so callbacks made while unregistering still find them.
	if (bus->state == MDIOBUS_REGISTERED)
		mdiobus_unregister(bus);
	mdiobus_free(bus);
}

mdio_phy_model &mdio_sim_bus::add(int addr, u32 phy_id)
{
	// Adding at an occupied address destroys the model there, and references returned for it
	// earlier become invalid.
	phys[addr] = std::make_unique<mdio_phy_model>(phy_id);
	return *phys[addr];
}

mdio_phy_model &mdio_sim_bus::add(int addr)
{
	phys[addr] = std::make_unique<mdio_phy_model>();
	return *phys[addr];
}
