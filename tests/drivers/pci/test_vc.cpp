// Virtual Channel state over the configuration model: the buffer size a
// capability needs, save and restore with the tables loaded and enabled
// channels negotiated with the port above, a channel still enabled, a
// buffer of the wrong size, and tables or negotiations that never finish.
#include "pci_model_fixture.h"
#include "support/kboot.h"

#include <string>
#include <vector>

namespace {

using pcimodel::fm;

constexpr unsigned int exp_cap = 0x40, vc = 0x100;

// A VC capability: channel count, low-priority count, port table entry
// size code, and the VC arbitration table's offset and phase bit.
void add_vc(fm &f, unsigned int evcc, unsigned int lpevcc = 0, unsigned int arb_size = 0, u32 cap2 = 0)
{
	f.add_ext_cap(vc, PCI_EXT_CAP_ID_VC);
	f.put32(vc + PCI_VC_PORT_CAP1, evcc | lpevcc << 4 | arb_size << 10);
	f.put32(vc + PCI_VC_PORT_CAP2, cap2);
	for (unsigned int i = 0; i <= evcc; i++)
		f.put32(vc + PCI_VC_RES_CTRL + 12 * i, i << 24);
}

fm port(unsigned int type, u32 buses)
{
	fm f = pcimodel::bridge(buses);
	f.add_pcie_cap(exp_cap, 2, type);
	return f;
}

class PciVc : public pcimodel::PciModel {
protected:
	// Root port 00:00.0 with two channels above a PCI Express-to-PCI
	// bridge 01:00.0 whose capability the test shapes.
	struct pci_dev *build(const fm &bridge)
	{
		fm rp = port(PCI_EXP_TYPE_ROOT_PORT, 0x020100);
		add_vc(rp, 1);
		model.add(0, 0, rp);
		model.add(1, 0, bridge);
		scan_and_add();
		return found(1, 0);
	}
	fm &dev() { return *model.at(1, 0); }
	fm &partner() { return *model.at(0, 0); }
	void run_in_task(std::function<void()> body)
	{
		struct task_struct *t = ktest_task_create("vc", std::move(body));
		ASSERT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
	}
};

TEST_F(PciVc, the_buffer_holds_control_tables_and_channels)
{
	struct {
		const char *what;
		unsigned int evcc, lpevcc, arb_size;
		u32 cap2, res0_cap;
		u32 want;
	} cases[] = {
		{"one channel", 0, 0, 0, 0, 0, 4 + 4},
		{"two channels", 1, 0, 0, 0, 0, 4 + 4 * 2},
		{"a 32-phase port table of 4-bit entries", 1, 0, 2, 0, 0x04000000 | PCI_VC_RES_CAP_32_PHASE, 4 + 4 * 2 + 16},
		{"a 256-phase port table of 8-bit entries", 0, 0, 3, 0, 0x04000000 | PCI_VC_RES_CAP_256_PHASE, 4 + 4 + 256},
		{"a VC table for one low-priority channel", 1, 1, 0, 0x04000000 | PCI_VC_CAP2_64_PHASE, 0, 4 + 64 + 4 * 2},
		{"a low-priority channel without a table offset", 1, 1, 0, PCI_VC_CAP2_64_PHASE, 0, 4 + 4 * 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		model = pci_bus_model();
		fm b = port(PCI_EXP_TYPE_PCIE_BRIDGE, 0x020201);
		add_vc(b, c.evcc, c.lpevcc, c.arb_size, c.cap2);
		b.put32(vc + PCI_VC_RES_CAP, c.res0_cap);
		struct pci_dev *d = build(b);
		struct pci_cap_save_buffer *buf = pci_find_ext_save_buffer(d, PCI_EXT_CAP_ID_VC);
		ASSERT_NE(buf, nullptr);
		EXPECT_EQ(buf->size, c.want);
		TearDown();
		SetUp();
	}
}

TEST_F(PciVc, restore_loads_tables_and_negotiates_enabled_channels)
{
	fm b = port(PCI_EXP_TYPE_PCIE_BRIDGE, 0x020201);
	add_vc(b, 1, 1, 2, 0x05000000 | PCI_VC_CAP2_32_PHASE);
	b.put32(vc + PCI_VC_RES_CAP, 0x04000000 | PCI_VC_RES_CAP_32_PHASE);
	struct pci_dev *d = build(b);
	fm &m = dev();
	m.put16(vc + PCI_VC_PORT_CTRL, 0x0002);
	m.put32(vc + 0x40, 0x12345678);			     // port table of VC0
	m.put32(vc + 0x50, 0x9abcdef0);			     // VC table
	m.put32(vc + PCI_VC_RES_CTRL + 12, PCI_VC_RES_CTRL_ENABLE | 1 << 24 | 0x02);
	ASSERT_EQ(pci_save_vc_state(d), 0);

	// What a reset loses.
	m.put16(vc + PCI_VC_PORT_CTRL, 0);
	m.put32(vc + 0x40, 0);
	m.put32(vc + 0x50, 0);
	m.put32(vc + PCI_VC_RES_CTRL + 12, 1 << 24);
	model.writes.clear();
	KlogCapture log;
	run_in_task([&] { pci_restore_vc_state(d); });
	EXPECT_EQ(log.texts(), std::vector<std::string>{});
	EXPECT_EQ(m.get16(vc + PCI_VC_PORT_CTRL) & ~PCI_VC_PORT_CTRL_LOAD_TABLE, 0x0002);
	EXPECT_TRUE(m.get16(vc + PCI_VC_PORT_CTRL) & PCI_VC_PORT_CTRL_LOAD_TABLE);
	EXPECT_EQ(m.get32(vc + 0x40), 0x12345678u);
	EXPECT_EQ(m.get32(vc + 0x50), 0x9abcdef0u);
	EXPECT_EQ(m.get32(vc + PCI_VC_RES_CTRL + 12), PCI_VC_RES_CTRL_ENABLE | 1 << 24 | 0x02);
	// The port above enables its channel of the same id.
	EXPECT_TRUE(partner().get32(vc + PCI_VC_RES_CTRL + 12) & PCI_VC_RES_CTRL_ENABLE);

	// Still enabled: kept, and nothing is negotiated, even with the
	// pending bits stuck.
	partner().put32(vc + PCI_VC_RES_CTRL + 12, 1 << 24);
	m.put16(vc + PCI_VC_RES_STATUS + 12, PCI_VC_RES_STATUS_NEGO);
	model.writes.clear();
	run_in_task([&] { pci_restore_vc_state(d); });
	EXPECT_EQ(log.texts(), std::vector<std::string>{});
	EXPECT_EQ(partner().get32(vc + PCI_VC_RES_CTRL + 12), 1u << 24);
	for (const pci_config_write &w : model.writes)
		EXPECT_NE(w.bus, 0u) << "a write to the port above at " << w.where;
}

TEST_F(PciVc, tables_and_negotiations_that_never_finish_are_reported)
{
	fm b = port(PCI_EXP_TYPE_PCIE_BRIDGE, 0x020201);
	add_vc(b, 1, 1, 0, 0x05000000 | PCI_VC_CAP2_32_PHASE);
	struct pci_dev *d = build(b);
	fm &m = dev();
	m.put32(vc + PCI_VC_RES_CTRL + 12, PCI_VC_RES_CTRL_ENABLE | 1 << 24);
	ASSERT_EQ(pci_save_vc_state(d), 0);
	m.put32(vc + PCI_VC_RES_CTRL + 12, 1 << 24);
	m.put16(vc + PCI_VC_PORT_STATUS, PCI_VC_PORT_STATUS_TABLE);
	m.put16(vc + PCI_VC_RES_STATUS + 12, PCI_VC_RES_STATUS_NEGO);
	partner().put16(vc + PCI_VC_RES_STATUS + 12, PCI_VC_RES_STATUS_NEGO);
	KlogCapture log;
	run_in_task([&] { pci_restore_vc_state(d); });
	std::vector<std::string> want = {"pci 0000:01:00.0: VC arbitration table failed to load",
					 "pci 0000:01:00.0: VC1 negotiation stuck pending",
					 "pci 0000:00:00.0: VC1 negotiation stuck pending"};
	EXPECT_EQ(log.texts(), want);
}

TEST_F(PciVc, a_buffer_of_the_wrong_size_touches_nothing)
{
	fm b = port(PCI_EXP_TYPE_PCIE_BRIDGE, 0x020201);
	add_vc(b, 1);
	struct pci_dev *d = build(b);
	struct pci_cap_save_buffer *buf = pci_find_ext_save_buffer(d, PCI_EXT_CAP_ID_VC);
	ASSERT_NE(buf, nullptr);
	ASSERT_EQ(pci_save_vc_state(d), 0);
	buf->size -= 4;
	KlogCapture log;
	model.writes.clear();
	pci_restore_vc_state(d);
	EXPECT_TRUE(model.writes.empty());
	EXPECT_EQ(pci_save_state(d), -ENOMEM);
	std::vector<std::string> want = {"pci 0000:01:00.0: VC save buffer size does not match @0x100",
					 "pci 0000:01:00.0: VC save buffer size does not match @0x100",
					 "pci 0000:01:00.0: VC save unsuccessful pci_save_vc_state"};
	EXPECT_EQ(log.texts(), want);
	buf->size += 4;

	// No buffer at all.
	pci_free_save_buffers(d);
	log.clear();
	EXPECT_EQ(pci_save_vc_state(d), -ENOMEM);
	EXPECT_EQ(log.texts(), std::vector<std::string>{"pci 0000:01:00.0: VC buffer not found in pci_save_vc_state"});
}

} // namespace
