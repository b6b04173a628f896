// PCI error controllers and the parity scan: reports with and without
// scans, the status read-and-clear (devices gone, bridges' secondary
// side, devices with broken parity reporting), the panic on new parity
// errors, the "pci" directory and its switches, registration and polls.
#include "../pci/pci_model_fixture.h"
#include "edac_test.h"

#include <tuple>

using namespace edactest;
using pcimodel::fm;

namespace {

// Bits 15, 14 and 8 of the PCI status word: detected parity error, signaled system error and
// master data parity error. The tests use the first two in a bridge's secondary status word at
// 0x1e as well.
constexpr u16 DPE = 0x8000, SSE = 0x4000, MDPE = 0x0100;

// Keeps what a test creates: ctls holds the registered controllers and pdevs the platform devices.
// A test that frees a controller itself must also take it out of ctls, or TearDown would free it
// again.
struct edac_pci : pcimodel::PciModel {
	KlogCapture log;
	std::vector<struct edac_pci_ctl_info *> ctls;
	std::vector<struct platform_device *> pdevs;
	// Shared by the whole program, so that two controllers, even in different tests, get platform
	// devices with different ids.
	static inline int next_id;

	static void SetUpTestSuite()
	{
		// The kernel services start on the first call alone; a later call goes straight to the PCI
		// model's own suite set-up.
		static bool started;
		if (!started) {
			started = true;
			ktest_vfs_boot();
			device_model_init();
			ktest_boot_irq();
			ktest_workers_boot();
			ktest_time_boot();
			ASSERT_EQ(edac_init(), 0);
		}
		PciModel::SetUpTestSuite();
	}
	void SetUp() override
	{
		PciModel::SetUp();
		local_irq_enable();
		// These switches and counters are globals that tests change, so a test starts with
		// checking and panic off, logging on and both counts at zero.
		check_pci_errors = 0;
		edac_pci_panic_on_pe = 0;
		edac_pci_log_pe = edac_pci_log_npe = 1;
		atomic_set(&pci_parity_count, 0);
		atomic_set(&pci_nonparity_count, 0);
		// In the poll state a controller that has an edac_check comes up polled, while one without
		// it still comes up as interrupt driven.
		edac_op_state = EDAC_OPSTATE_POLL;
		log.clear();
	}
	void TearDown() override
	{
		// Controllers go before the platform devices because c->dev points into one of them. If a
		// test has already deleted the controller, the delete just returns null and the free is
		// still due.
		for (auto *c : ctls) {
			edac_pci_del_device(c->dev);
			edac_pci_free_ctl_info(c);
		}
		for (auto *p : pdevs)
			platform_device_unregister(p);
		PciModel::TearDown();
		edac_op_state = EDAC_OPSTATE_INVAL;
	}

	// A function whose status (and a bridge's secondary status) clears by writing 1s.
	static fm with_status(fm f, u16 status, u16 secondary = 0)
	{
		// 0xf900 covers the six error bits, 15 to 11 and 8, and 0x06ff the remaining ones, so the
		// two masks together fill the 16-bit word.
		f.set_w1c(PCI_STATUS, 2, 0xf900);
		f.set_w1c(0x1e, 2, 0xf900);
		f.set_ro(PCI_STATUS, 2, 0x06ff);
		f.set_ro(0x1e, 2, 0x06ff);
		// 0x10 is the read-only capabilities list bit. It survives the clearing, which is why a
		// cleaned status word reads 0x10 below and not 0.
		f.put16(PCI_STATUS, status | 0x10);
		f.put16(0x1e, secondary);
		return f;
	}
	// Scans the model, then sets the status words the scan left (its own
	// set-up clears them).
	void scan_with(std::vector<std::tuple<unsigned int, u16, u16>> statuses)
	{
		scan_and_add();
		for (auto &[devfn, status, secondary] : statuses) {
			model.at(0, devfn)->put16(PCI_STATUS, status | 0x10);
			model.at(0, devfn)->put16(0x1e, secondary);
		}
		log.clear();
	}
	// idx becomes the number in "pciN". With reg false the controller is not entered in ctls, so
	// the caller must free it; its platform device is still unregistered by TearDown.
	struct edac_pci_ctl_info *ctl(int idx, bool poll = false, bool reg = true)
	{
		struct platform_device *p = platform_device_register_simple("edac-pci-test", next_id++, nullptr, 0);
		pdevs.push_back(p);
		// Four bytes of private data hold the one int that the poll callback below counts in.
		struct edac_pci_ctl_info *c = edac_pci_alloc_ctl_info(4, "test_pci");
		c->dev = &p->dev;
		c->mod_name = "test_pci_mod";
		c->ctl_name = "test_pci";
		c->dev_name = dev_name(&p->dev);
		if (poll)
			c->edac_check = [](struct edac_pci_ctl_info *c) { ++*(int *)c->pvt_info; };
		if (reg) {
			EXPECT_EQ(edac_pci_add_device(c, idx), 0);
			ctls.push_back(c);
		}
		return c;
	}
	// Config writes that went to the status or secondary status word, in the order they were made.
	std::vector<struct pci_config_write> status_writes() const
	{
		std::vector<struct pci_config_write> out;
		for (auto &w : model.writes)
			if (w.where == PCI_STATUS || w.where == 0x1e)
				out.push_back(w);
		return out;
	}
	// Gives the level of the first log line that contains needle. Without such a line the result
	// is -1, which is no log level, so the comparison in the test fails.
	int level_of(const std::string &needle) const
	{
		for (auto &l : log.lines())
			if (l.text.find(needle) != std::string::npos)
				return l.level;
		return -1;
	}
};

TEST_F(edac_pci, reports_without_scans)
{
	model.add(0, 0x08, with_status(pcimodel::endpoint(), DPE));
	// Leaves a parity bit pending, so a scan started by the reports below would show up as a write
	// to the status word.
	scan_with({{0x08, DPE, 0}});
	struct edac_pci_ctl_info *c = ctl(4);
	model.writes.clear();
	log.clear();
	edac_pci_handle_pe(c, "bus 0");
	edac_pci_handle_npe(c, "bus 1");
	EXPECT_EQ(log.texts(), (std::vector<std::string>{"EDAC PCI4: Parity Error ctl: test_pci 4: bus 0",
							 "EDAC PCI4: Non-Parity Error ctl: test_pci 4: bus 1"}));
	// 4 is the kernel's warning level. The needle occurs in the non-parity line too, but the
	// parity line was logged first.
	EXPECT_EQ(level_of("Parity Error ctl"), 4);
	EXPECT_EQ(atomic_read(&c->counters.pe_count), 1);
	EXPECT_EQ(atomic_read(&c->counters.npe_count), 1);
	EXPECT_TRUE(model.writes.empty()) << "no scan while check_pci_errors is 0";
	EXPECT_EQ(ksysfs_read("devices/system/edac/pci/pci4/pe_count"), "1\n");
	EXPECT_EQ(ksysfs_read("devices/system/edac/pci/pci4/npe_count"), "1\n");
	// The log switches silence the messages and not the counting: the parity count still goes from
	// 1 to 2.
	edac_pci_log_pe = edac_pci_log_npe = 0;
	log.clear();
	edac_pci_handle_pe(c, "quiet");
	edac_pci_handle_npe(c, "quiet");
	EXPECT_TRUE(log.texts().empty());
	EXPECT_EQ(atomic_read(&c->counters.pe_count), 2);
}

TEST_F(edac_pci, scan_reads_and_clears_status)
{
	// A devfn holds the slot above three function bits, so 0x08 is 00:01.0, 0x10 is 00:02.0 and
	// 0x18, the bridge, is 00:03.0.
	model.add(0, 0x08, with_status(pcimodel::endpoint(), DPE | MDPE));
	model.add(0, 0x10, with_status(pcimodel::endpoint(), SSE | 0x0800));
	model.add(0, 0x18, with_status(pcimodel::bridge(0x010100), 0, DPE | SSE));
	model.add(0, 0x20, with_status(pcimodel::endpoint(), DPE));
	model.add(0, 0x28, with_status(pcimodel::endpoint(), DPE));
	model.add(0, 0x30, with_status(pcimodel::endpoint(), 0));
	scan_with({{0x08, DPE | MDPE, 0}, {0x10, SSE | 0x0800, 0}, {0x18, 0, DPE | SSE}, {0x20, DPE, 0}, {0x28, DPE, 0}});
	// The scan still clears this device's bits but neither logs nor counts them.
	found(0, 0x20)->broken_parity_status = 1;
	// A device that went away reads all ones.
	model.at(0, 0x28)->inaccessible = true;
	check_pci_errors = 1;
	// Forgets the writes made while the model was set up, so that status_writes() returns those of
	// this scan alone.
	model.writes.clear();
	log.clear();
	edac_pci_do_parity_check();
	EXPECT_EQ(log.texts(), (std::vector<std::string>{
				       "EDAC PCI: Master Data Parity Error on 0000:00:01.0",
				       "EDAC PCI: Detected Parity Error on 0000:00:01.0",
				       "EDAC PCI: Signaled System Error on 0000:00:02.0",
				       "EDAC PCI: Bridge Signaled System Error on 0000:00:03.0",
				       "EDAC PCI: Bridge Detected Parity Error on 0000:00:03.0",
			       }));
	EXPECT_EQ(level_of("Detected Parity"), 2);
	// Two come from 00:01.0 (master data and detected) and one from the bridge's secondary side.
	// The non-parity count is the system errors of 00:02.0 and the bridge.
	EXPECT_EQ(atomic_read(&pci_parity_count), 3);
	EXPECT_EQ(atomic_read(&pci_nonparity_count), 2);
	// Exactly the three bits found go back.
	EXPECT_EQ(status_writes(), (std::vector<struct pci_config_write>{
					   {0, 0x08, PCI_STATUS, 2, DPE | MDPE},
					   {0, 0x10, PCI_STATUS, 2, SSE},
					   {0, 0x18, 0x1e, 2, DPE | SSE},
					   {0, 0x20, PCI_STATUS, 2, DPE},
				   }));
	EXPECT_EQ(model.at(0, 0x08)->get16(PCI_STATUS), 0x10);
	// 0x0800, signaled target abort, is not one of the three bits the scan handles, so it stays
	// set.
	EXPECT_EQ(model.at(0, 0x10)->get16(PCI_STATUS), 0x0810);
	EXPECT_EQ(model.at(0, 0x20)->get16(PCI_STATUS), 0x10) << "cleared though not reported";
	// A second scan finds nothing new.
	log.clear();
	edac_pci_do_parity_check();
	EXPECT_TRUE(log.texts().empty());
}

TEST_F(edac_pci, panics_only_on_new_parity_errors)
{
	model.add(0, 0x08, with_status(pcimodel::endpoint(), SSE));
	scan_with({{0x08, SSE, 0}});
	check_pci_errors = 1;
	// The switch is on from the start, yet a scan that finds just a system error does not panic.
	edac_pci_panic_on_pe = 1;
	std::string msg;
	EXPECT_FALSE(ktest_catch_panic([] { edac_pci_do_parity_check(); }, &msg));
	EXPECT_EQ(atomic_read(&pci_nonparity_count), 1);
	model.at(0, 0x08)->put16(PCI_STATUS, MDPE);
	// The error is counted before the panic: this scan makes the parity count 1, and the last scan
	// below makes it 2.
	EXPECT_TRUE(ktest_catch_panic([] { edac_pci_do_parity_check(); }, &msg));
	EXPECT_EQ(msg.substr(0, 22), "EDAC: PCI Parity Error");
	// Not set: counted, no panic.
	edac_pci_panic_on_pe = 0;
	model.at(0, 0x08)->put16(PCI_STATUS, DPE);
	EXPECT_FALSE(ktest_catch_panic([] { edac_pci_do_parity_check(); }, &msg));
	EXPECT_EQ(atomic_read(&pci_parity_count), 2);
}

TEST_F(edac_pci, start_up_clearing_is_silent)
{
	model.add(0, 0x08, with_status(pcimodel::endpoint(), DPE | SSE | MDPE));
	model.add(0, 0x18, with_status(pcimodel::bridge(0x010100), 0, DPE));
	scan_with({{0x08, DPE | SSE | MDPE, 0}, {0x18, 0, DPE}});
	edac_pci_clear_parity_errors();
	EXPECT_TRUE(log.texts().empty());
	EXPECT_EQ(model.at(0, 0x08)->get16(PCI_STATUS), 0x10);
	EXPECT_EQ(model.at(0, 0x18)->get16(0x1e), 0);
	EXPECT_EQ(atomic_read(&pci_parity_count), 0);
}

TEST_F(edac_pci, switch_files)
{
	EXPECT_EQ(ksysfs_node("devices/system/edac/pci"), nullptr) << "no controller, no directory";
	struct edac_pci_ctl_info *c = ctl(0);
	EXPECT_NE(ksysfs_node("devices/system/edac/pci/pci0/device"), nullptr);
	const std::string f = "devices/system/edac/pci/check_pci_errors";
	// The rows run in order on one variable. A text that does not begin with a digit is accepted
	// in full but leaves the old value: " 0" keeps the 1 of the row before it and "" keeps the 16.
	// "0x10" is read as hexadecimal, and "7z" stops at the 7.
	struct {
		const char *text;
		int value;
	} cases[] = {{"abc", 0}, {"1", 1}, {" 0", 1}, {"0x10", 16}, {"", 16}, {"0", 0}, {"-1", 0}, {"7z", 7}};
	for (auto &w : cases) {
		EXPECT_EQ(ksysfs_write(f.c_str(), w.text), (ssize_t)strlen(w.text));
		EXPECT_EQ(check_pci_errors, w.value) << w.text;
		EXPECT_EQ(ksysfs_read(f.c_str()), std::to_string(w.value) + "\n");
	}
	for (const char *s : {"edac_pci_log_pe", "edac_pci_log_npe", "edac_pci_panic_on_pe"}) {
		std::string p = std::string("devices/system/edac/pci/") + s;
		EXPECT_EQ(ksysfs_write(p.c_str(), "3"), 1);
		EXPECT_EQ(ksysfs_read(p.c_str()), "3\n") << s;
		EXPECT_EQ(ksysfs_write(p.c_str(), "0"), 1);
	}
	atomic_set(&pci_parity_count, 5);
	EXPECT_EQ(ksysfs_read("devices/system/edac/pci/pci_parity_count"), "5\n");
	EXPECT_EQ(ksysfs_read("devices/system/edac/pci/pci_nonparity_count"), "0\n");
	EXPECT_EQ(ksysfs_write("devices/system/edac/pci/pci_parity_count", "1"), -EIO);
	EXPECT_EQ(ksysfs_write("devices/system/edac/pci/pci0/pe_count", "1"), -EIO);
	EXPECT_EQ(ksysfs_node("devices/system/edac/pci/pci_parity_count")->mode & 0777, 0444);
	EXPECT_EQ(ksysfs_node(f.c_str())->mode & 0777, 0644);

	// The directory stays while a controller is registered.
	struct edac_pci_ctl_info *d = ctl(1);
	edac_pci_del_device(c->dev);
	edac_pci_free_ctl_info(c);
	// c was freed just above and is the first entry, so it leaves the list before TearDown could
	// use it.
	ctls.erase(ctls.begin());
	EXPECT_NE(ksysfs_node("devices/system/edac/pci/pci1"), nullptr);
	EXPECT_EQ(ksysfs_node("devices/system/edac/pci/pci0"), nullptr);
	edac_pci_del_device(d->dev);
	edac_pci_free_ctl_info(d);
	ctls.clear();
	EXPECT_EQ(ksysfs_node("devices/system/edac/pci"), nullptr);
}

TEST_F(edac_pci, registration)
{
	struct edac_pci_ctl_info *a = ctl(1);
	EXPECT_TRUE(log.contains(std::string("EDAC PCI1: Giving out device to module test_pci_mod controller test_pci: DEV ") +
				 a->dev_name + " (INTERRUPT)"));
	EXPECT_EQ(a->op_state, OP_RUNNING_INTERRUPT);
	struct edac_pci_ctl_info *b = ctl(0, false, false);
	log.clear();
	// A refused add returns 1, not a negative error code, and leaves b unregistered, so b can be
	// tried again below.
	EXPECT_EQ(edac_pci_add_device(b, 1), 1);
	EXPECT_EQ(log.texts(), std::vector<std::string>{"EDAC PCI: but in low-level driver: attempt to assign\n\t"
							"duplicate pci_idx 1 in add_edac_pci_to_global_list()"});
	EXPECT_EQ(level_of("but in"), 4);
	// Index 2 is free; this time the clash is the device itself, and the message names index 1,
	// under which a holds it.
	b->dev = a->dev;
	log.clear();
	EXPECT_EQ(edac_pci_add_device(b, 2), 1);
	EXPECT_EQ(log.texts(), std::vector<std::string>{std::string("EDAC PCI: ") + dev_name(a->dev) + " (" +
							a->dev_name + ") test_pci_mod test_pci already assigned 1"});
	EXPECT_EQ(ksysfs_node("devices/system/edac/pci/pci2"), nullptr);
	edac_pci_free_ctl_info(b);

	log.clear();
	// Deleting hands the controller back without freeing it. It stays in ctls, so TearDown does
	// the free.
	EXPECT_EQ(edac_pci_del_device(a->dev), a);
	EXPECT_EQ(a->op_state, OP_OFFLINE);
	EXPECT_EQ(log.texts(), std::vector<std::string>{std::string("EDAC PCI: Removed device 1 for test_pci_mod "
								    "test_pci: DEV ") + a->dev_name});
	EXPECT_EQ(edac_pci_del_device(a->dev), nullptr);
	// The first number depends on what was allocated before, so the check compares the two and
	// expects no fixed value.
	int first = edac_pci_alloc_index();
	EXPECT_EQ(edac_pci_alloc_index(), first + 1);
}

TEST_F(edac_pci, polls_once_a_second_when_checking)
{
	struct edac_pci_ctl_info *c = ctl(0, true);
	EXPECT_EQ(c->op_state, OP_RUNNING_POLL);
	EXPECT_EQ(c->work.timer.expires - jiffies, 100u);
	edactest::edac_fixture::run_ticks(112);
	EXPECT_EQ(*(int *)c->pvt_info, 0) << "check_pci_errors 0: nothing checked";
	EXPECT_EQ(c->work.timer.expires % 100, 0u) << "queued again onto a whole second";
	check_pci_errors = 1;
	edactest::edac_fixture::run_ticks(112);
	EXPECT_EQ(*(int *)c->pvt_info, 1);
	edac_pci_del_device(c->dev);
	// More than two seconds pass without another count, so the delete stopped the polling.
	// pvt_info can still be read because the controller is freed afterwards.
	edactest::edac_fixture::run_ticks(212);
	EXPECT_EQ(*(int *)c->pvt_info, 1);
	edac_pci_free_ctl_info(c);
	ctls.clear();
}

TEST_F(edac_pci, generic_controllers)
{
	// The device goes into pdevs, but the controller stays out of ctls because the generic release
	// below disposes of it.
	struct platform_device *p = platform_device_register_simple("edac-pci-generic", 0, nullptr, 0);
	pdevs.push_back(p);
	struct edac_pci_ctl_info *g = edac_pci_create_generic_ctl(&p->dev, "generic_mod");
	ASSERT_NE(g, nullptr);
	EXPECT_EQ(dev_get_drvdata(&p->dev), g);
	EXPECT_EQ(std::string(g->ctl_name), "EDAC PCI controller");
	EXPECT_EQ(std::string(g->name), "EDAC PCI controller");
	EXPECT_EQ(g->pci_idx, *(int *)g->pvt_info);
	EXPECT_NE(g->edac_check, nullptr) << "polled";
	// Its poll is one scan.
	model.add(0, 0x08, with_status(pcimodel::endpoint(), DPE));
	scan_with({{0x08, DPE, 0}});
	check_pci_errors = 1;
	// Called directly instead of through the timer, so the count of 1 comes from a single scan.
	g->edac_check(g);
	EXPECT_EQ(atomic_read(&pci_parity_count), 1);
	edac_pci_release_generic_ctl(g);
	EXPECT_EQ(ksysfs_node("devices/system/edac/pci"), nullptr);
}

} // namespace
