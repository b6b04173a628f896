// The PHY model first: its standard headers must precede the kernel's.
#include "sim/mdio_phy.h"
#include "sim/etsec_mdio.h"

static u32 etsec_mdio_mmio_read(host_mmio_model *m, unsigned long offset, int)
{
	return static_cast<etsec_mdio_model *>(m->priv)->read(offset);
}

static void etsec_mdio_mmio_write(host_mmio_model *m, unsigned long offset, int, u32 value)
{
	static_cast<etsec_mdio_model *>(m->priv)->write(offset, value);
}

etsec_mdio_model::etsec_mdio_model(unsigned long base, unsigned long size, unsigned long off) : mii_offset(off)
{
	mmio.base = base;
	mmio.size = size;
	mmio.read = etsec_mdio_mmio_read;
	mmio.write = etsec_mdio_mmio_write;
	mmio.priv = this;
	host_mmio_register(&mmio);
}

etsec_mdio_model::~etsec_mdio_model() { host_mmio_unregister(&mmio); }

// A held indicator counts down once per read; -1 never does.
static bool indicator_step(long &left)
{
	if (!left)
		return false;
	if (left > 0)
		left--;
	return true;
}

u32 etsec_mdio_model::read(unsigned long offset)
{
	if (offset < mii_offset || offset >= mii_offset + 0x18) {
		auto it = other.find(offset);
		return it == other.end() ? 0 : it->second;
	}
	switch (offset - mii_offset) {
	case CFG:
		return cfg;
	case COM:
		return com;
	case ADD:
		return add;
	case CON:
		return con;
	case STAT:
		return stat;
	default: {
		indicator_reads++;
		u32 v = indicator_step(busy_left) ? IND_BUSY : 0;
		if (indicator_step(notvalid_left))
			v |= IND_NOTVALID;
		return v;
	}
	}
}

void etsec_mdio_model::write(unsigned long offset, u32 value)
{
	if (offset < mii_offset || offset >= mii_offset + 0x18) {
		other[offset] = value;
		other_writes.emplace_back(offset, value);
		return;
	}
	mdio_phy_model *phy = phys[(add >> 8) & 31];
	switch (offset - mii_offset) {
	case CFG:
		if (value & 0x80000000) {
			resets++;
			busy_left = reset_busy_polls;
		}
		cfg = value;
		break;
	case COM:
		if ((value & 1) && !(com & 1)) {
			int v = phy ? phy->read22(add & 0x1f) : 0xffff;
			stat = v < 0 ? 0xffff : (u32)v;
			busy_left = busy_polls;
			notvalid_left = notvalid_polls;
		}
		com = value;
		break;
	case ADD:
		add = value;
		break;
	case CON:
		con = value;
		if (phy)
			phy->write22(add & 0x1f, (u16)value);
		busy_left = busy_polls;
		break;
	default:
		break;
	}
}
