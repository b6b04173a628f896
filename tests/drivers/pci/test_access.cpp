// Configuration reads through a bus's operations: what the caller is given
// for an access refused before the bridge, for one the bridge fails, and
// for one that works.
#include "ktest.h"

#include <zelvo/pci.h>

namespace {

int bridge_reads;
// The bridge answers 0x12345678 (cut to the size), except at 0x40.
int bridge_read(struct pci_bus *, unsigned int, int where, int size, u32 *val)
{
	bridge_reads++;
	if (where == 0x40)
		return PCIBIOS_DEVICE_NOT_FOUND;
	*val = size == 4 ? 0x12345678u : 0x12345678u & ((1u << (8 * size)) - 1);
	return PCIBIOS_SUCCESSFUL;
}
int bridge_write(struct pci_bus *, unsigned int, int, int, u32) { return PCIBIOS_SUCCESSFUL; }
struct pci_ops bridge_ops = {.read = bridge_read, .write = bridge_write};

} // namespace

TEST(pci_access, unaligned_and_failed_reads_give_all_ones)
{
	struct pci_bus bus = {};
	bus.ops = &bridge_ops;
	bridge_reads = 0;
	u8 b = 0;
	u16 w = 0;
	u32 d = 0;

	// Refused before the bridge: the caller's value reads as a master abort, never as what was there before.
	struct {
		int where;
		int size;
	} unaligned[] = {{0x01, 2}, {0x07, 2}, {0x02, 4}, {0x03, 4}};
	for (auto &c : unaligned) {
		w = 0x5a5a;
		d = 0x5a5a5a5a;
		int res = c.size == 2 ? pci_bus_read_config_word(&bus, 0, c.where, &w)
				      : pci_bus_read_config_dword(&bus, 0, c.where, &d);
		EXPECT_EQ(res, PCIBIOS_BAD_REGISTER_NUMBER) << c.where;
		if (c.size == 2)
			EXPECT_EQ(w, 0xffff) << c.where;
		else
			EXPECT_EQ(d, 0xffffffffu) << c.where;
	}
	EXPECT_EQ(bridge_reads, 0);

	// The aligned neighbours reach the bridge.
	EXPECT_EQ(pci_bus_read_config_word(&bus, 0, 0x02, &w), PCIBIOS_SUCCESSFUL);
	EXPECT_EQ(w, 0x5678);
	EXPECT_EQ(pci_bus_read_config_dword(&bus, 0, 0x04, &d), PCIBIOS_SUCCESSFUL);
	EXPECT_EQ(d, 0x12345678u);
	EXPECT_EQ(pci_bus_read_config_byte(&bus, 0, 0x03, &b), PCIBIOS_SUCCESSFUL) << "bytes are never unaligned";
	EXPECT_EQ(b, 0x78);
	EXPECT_EQ(bridge_reads, 3);

	// A read the bridge fails gives all ones as well.
	EXPECT_EQ(pci_bus_read_config_dword(&bus, 0, 0x40, &d), PCIBIOS_DEVICE_NOT_FOUND);
	EXPECT_EQ(d, 0xffffffffu);
	EXPECT_EQ(pci_bus_read_config_word(&bus, 0, 0x40, &w), PCIBIOS_DEVICE_NOT_FOUND);
	EXPECT_EQ(w, 0xffff);
}
