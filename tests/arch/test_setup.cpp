// Architecture set-up on the project's board tree, edited per case: the
// machine probe over the five board records and the boards' hooks,
// /proc/cpuinfo, the early debug console, the legacy ISA port query, the
// RAM-disk check and the board initcall.
#include "arch/mpic_test.h"
#include "sim/uart16550.h"

#include "platform_test.h"
#include <zelvo/console.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/initrd.h>
#include <zelvo/platform_device.h>
#include <zelvo/seq_buf.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>
#include <arch/cputable.h>
#include <arch/machdep.h>
#include <arch/reg.h>
#include <arch/setup.h>
#include <arch/udbg.h>

#include "../../arch/powerpc/platforms/85xx/mpc85xx.h"
#include "support/kwarn.h"

extern const struct machine_desc mach_br200_wp, mach_wsap3715i, mach_firebox_t10, mach_red_15w_rev1,
	mach_tl_dad4900_v1;
extern struct console *console_list;

using namespace mpictest;

namespace {

// The text is copied into a std::string, so a record stays valid whatever the caller does with its
// buffer afterwards.
std::vector<std::pair<std::string, unsigned short>> progress_calls;
void record_progress(char *s, unsigned short code) { progress_calls.push_back({s, code}); }

struct Setup : Mpic {
	void SetUp() override
	{
		Mpic::SetUp();
		platform_core_init();
		forget_board();
		progress_calls.clear();
	}
	void TearDown() override
	{
		forget_board();
		Mpic::TearDown();
	}
	// ppc_md, machine_id and the hardware description are globals that a probe fills in. Clearing
	// them before and after a test keeps one board from showing up in the next case.
	static void forget_board()
	{
		ppc_md = {};
		machine_id = nullptr;
		seq_buf_clear(&hw_description);
	}
	// The board tree with its root naming another board.
	void board(const char *compatible)
	{
		tree([&](void *fdt) { fdt_setprop_string(fdt, 0, "compatible", compatible); });
	}
};

TEST_F(Setup, each_board_compatible_selects_its_record)
{
	struct {
		const char *compatible;
		const struct machine_desc *record;
		const char *name, *routine, *banner;
	} boards[] = {
		{"aerohive,br200-wp", &mach_br200_wp, "P1020 RDB", "br200_wp_setup_arch()", "br200-wp board from Aerohive"},
		{"enterasys,ws-ap3715i", &mach_wsap3715i, "P1010 RDB", "wsap3715i_setup_arch()", "WS-AP3715i from Enterasys"},
		{"watchguard,firebox-t10", &mach_firebox_t10, "P1010 RDB", "firebox_t10_setup_arch()",
		 "Firebox T10 from Watchguard"},
		{"sophos,red-15w-rev1", &mach_red_15w_rev1, "P1010 RDB", "red_15w_rev1_setup_arch()",
		 "RED 15w Rev.1 from Sophos"},
		{"dedozo,tl-dad4900-v1", &mach_tl_dad4900_v1, "Freescale P1014", "tl_dad4900_v1_setup_arch()",
		 "VI-VIV4900 e1 board from TP-Link"},
	};
	for (auto &b : boards) {
		SCOPED_TRACE(b.compatible);
		restart();
		forget_board();
		progress_calls.clear();
		board(b.compatible);
		ASSERT_EQ(machine_probe(), 0);
		// Three of the five boards share the name "P1010 RDB", so the name cannot tell which
		// record was chosen; the pointer can.
		EXPECT_EQ(machine_id, b.record);
		EXPECT_EQ(memcmp(&ppc_md, b.record, sizeof(ppc_md)), 0) << "the whole record is copied";
		EXPECT_STREQ(ppc_md.name, b.name);
		EXPECT_EQ(std::string(hw_description_text()), b.name);
		EXPECT_TRUE(log_has(std::string("Hardware name: ") + b.name + "\n")) << log_text();
		EXPECT_EQ(ppc_md.get_irq, mpic_get_irq);
		EXPECT_EQ(ppc_md.progress, early_progress);
		EXPECT_NE(ppc_md.init_IRQ, nullptr);

		// The set-up reports progress through the hook when there is one.
		ppc_md.progress = record_progress;
		// The capture starts afresh so that the log can be compared whole: the progress text must
		// go to the hook and not into the log as well.
		log_capture();
		ppc_md.setup_arch();
		ASSERT_EQ(progress_calls.size(), 1u);
		EXPECT_EQ(progress_calls[0].first, b.routine);
		EXPECT_EQ(progress_calls[0].second, 0);
		EXPECT_EQ(log_text(), std::string(b.banner) + "\n");
		// Without the hook, setup_arch must skip the call instead of jumping through a null
		// pointer. The count stays at the 1 from the first run.
		ppc_md.progress = nullptr;
		log_capture();
		ppc_md.setup_arch();
		EXPECT_EQ(progress_calls.size(), 1u);
		EXPECT_EQ(log_text(), std::string(b.banner) + "\n") << "without the hook only the banner";
	}
	// The P1014 board has no PCI bridge fix-up.
	EXPECT_EQ(mach_tl_dad4900_v1.pcibios_fixup_phb, nullptr);
}

TEST_F(Setup, probe_without_a_board_and_with_slots_already_set)
{
	board("acme,unknown-board");
	EXPECT_EQ(machine_probe(), -ENODEV);
	EXPECT_TRUE(log_has("No suitable machine description found !\n"));
	EXPECT_EQ(machine_id, nullptr);
	EXPECT_FALSE(log_has("Hardware name"));

	restart();
	board("aerohive,br200-wp");
	// Slot 22 is the progress hook, slot 53 the last of the 54.
	ppc_md.progress = record_progress;
	// Slot 53 is entry 15 of unused_slots, so that array begins at slot 38. The lambda captures
	// nothing and so converts to a plain function pointer.
	ppc_md.unused_slots[15] = [] {};
	ASSERT_EQ(machine_probe(), 0);
	EXPECT_EQ(log_count("non empty before machine probe"), 2u) << log_text();
	EXPECT_TRUE(log_has("Entry 22 in ppc_md non empty before machine probe !\n"));
	EXPECT_TRUE(log_has("Entry 53 in ppc_md non empty before machine probe !\n"));
	EXPECT_EQ(machine_id, &mach_br200_wp) << "the probe goes on";
	// The preset hook is reported but not kept, because the chosen record is copied over the whole
	// of ppc_md.
	EXPECT_EQ(ppc_md.progress, early_progress);
}

TEST_F(Setup, board_interrupt_setup_makes_the_mpic)
{
	board("aerohive,br200-wp");
	ASSERT_EQ(machine_probe(), 0);
	// The register model must exist before init_IRQ runs, since the set-up takes the controller's
	// properties from its registers.
	model = std::make_unique<mpic_model>(mpic_base, 0x0200);
	ppc_md.init_IRQ();
	ASSERT_NE(track(mpic_primary), nullptr);
	mpic = mpic_primary;
	EXPECT_EQ(mpic->num_sources, 256u);
	// Masking first lets the controller carry further flags, as long as those of the board are all
	// there.
	EXPECT_EQ(mpic->flags & board_flags, board_flags);
	EXPECT_STREQ(mpic->name, board_name);
	EXPECT_TRUE(log_has("mpic: Initializing for 256 sources\n"));
}

// Takes away the devices made from tree nodes and leaves those without a node alone.
void unregister_tree_devices()
{
	for (struct platform_device *pdev : platform_devices_now())
		if (pdev->dev.of_node)
			platform_device_unregister(pdev);
}

TEST_F(Setup, devices_are_published_only_for_the_chosen_board)
{
	ktest_expect_warning("arch/powerpc/platforms/85xx/common.cpp:");
	board("aerohive,br200-wp");
	ASSERT_EQ(machine_probe(), 0);
	struct device_node *soc = node("/soc@e0000000");

	// A call for a board that was not chosen still returns 0, since being on other hardware is no
	// error. It has to come before the matching call, whose devices would hide a wrong result.
	EXPECT_EQ(mpc85xx_board_publish_devices(&mach_wsap3715i), 0);
	EXPECT_EQ(of_find_device_by_node(soc), nullptr) << "another board's call creates nothing";

	EXPECT_EQ(mpc85xx_board_publish_devices(&mach_br200_wp), 0);
	EXPECT_NE(of_find_device_by_node(soc), nullptr);
	// Children of a bus the table names, and matches at the top level.
	EXPECT_NE(of_find_device_by_node(node("/soc@e0000000/serial@4500")), nullptr);
	EXPECT_NE(of_find_device_by_node(node("/soc@e0000000/i2c@3000")), nullptr);
	EXPECT_NE(of_find_device_by_node(node("/pci@e0008000")), nullptr);
	// Below a node that is no bus, and outside the table.
	EXPECT_EQ(of_find_device_by_node(node("/soc@e0000000/i2c@3000/rtc@68")), nullptr);
	EXPECT_EQ(of_find_device_by_node(node("/memory@0")), nullptr);
	EXPECT_EQ(of_find_device_by_node(node("/cpus")), nullptr);
	// The devices must go before the last check, which expects that no device is found for the
	// same soc node.
	unregister_tree_devices();

	// Before any probe the check warns and publishes nothing.
	forget_board();
	// The count is cumulative, so the test compares it with its value just before the call.
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(mpc85xx_board_publish_devices(&mach_br200_wp), 0);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(of_find_device_by_node(soc), nullptr);
}

// Drives the sequence operations by hand: start, then show and next until next returns null, then
// stop. An overflow would cut the text short, so it is checked before the string is built from
// m.count.
std::string cpuinfo_text()
{
	char buf[1024];
	struct seq_file m = {.buf = buf, .size = sizeof(buf)};
	loff_t pos = 0;

	for (void *v = cpuinfo_op.start(&m, &pos); v; v = cpuinfo_op.next(&m, v, &pos))
		EXPECT_EQ(cpuinfo_op.show(&m, v), 0);
	cpuinfo_op.stop(&m, nullptr);
	EXPECT_FALSE(seq_has_overflowed(&m));
	return std::string(buf, m.count);
}

// Gives the text from the first match of key up to the newline, or an empty string without a
// match. On a last line without a newline, substr stops at the end of the text.
std::string line_of(const std::string &text, const std::string &key)
{
	size_t at = text.find(key);
	if (at == std::string::npos)
		return "";
	return text.substr(at, text.find('\n', at) - at);
}

TEST_F(Setup, cpuinfo_text)
{
	board("aerohive,br200-wp");
	ASSERT_EQ(machine_probe(), 0);
	host_sprs[SPRN_PVR] = 0x80211051;
	// A first identification: nothing kept from an earlier row. The caches
	// read as enabled, so the processor set-up leaves them alone.
	if (cur_cpu_spec)
		*cur_cpu_spec = {};
	host_sprs[SPRN_L1CSR0] = host_sprs[SPRN_L1CSR1] = 1;
	identify_cpu_spec(0, 0x80211051);
	// Bogomips are loops_per_jiffy * HZ / 500000, so 5000000 gives the 1000.00 below at an HZ of
	// 100.
	loops_per_jiffy = 5000000;

	char memory[64];
	snprintf(memory, sizeof(memory), "Memory\t\t: %d MB\n", (int)(memblock_memory_total() >> 20));
	EXPECT_EQ(cpuinfo_text(), std::string("processor\t: 0\n"
					      "cpu\t\t: e500v2\n"
					      "clock\t\t: 1000.000000MHz\n"
					      "revision\t: 5.1 (pvr 8021 1051)\n"
					      "bogomips\t: 1000.00\n"
					      "\n"
					      "timebase\t: 1000000000\n"
					      "platform\t: P1020 RDB\n"
					      "model\t\t: QEMU MPC8544DS (Zelvo board tree)\n") +
					  memory);

	// The board's clock; the generic row has no name to show.
	ppc_md.get_proc_freq = [](unsigned int cpu) -> unsigned long { return 533333333; };
	// The argument picks the table row, but the number printed after "unknown" comes from the PVR
	// register, which still holds 0x80211051.
	identify_cpu_spec(0, 0x0f000004);
	std::string text = cpuinfo_text();
	EXPECT_EQ(line_of(text, "cpu\t"), "cpu\t\t: unknown (80211051)");
	EXPECT_EQ(line_of(text, "clock"), "clock\t\t: 533.333333MHz");

	// How the version and revision halves give major and minor.
	struct {
		unsigned long pvr;
		const char *line;
	} revisions[] = {
		{0x80200020, "revision\t: 2.0 (pvr 8020 0020)"}, // e500: nibbles 1 and 0
		{0x80040203, "revision\t: 2.3 (pvr 8004 0203)"}, // byte 1's nibble
		{0x800c1105, "revision\t: 1.5 (pvr 800c 1105)"},
		{0x10080300, "revision\t: 2.0 (pvr 1008 0300)"}, // one less than byte 1
		{0x004e0512, "revision\t: 5.18 (pvr 004e 0512)"},
		{0x00700312, "revision\t: 3.18 (pvr 0070 0312)"}, // byte 1, byte 0
	};
	// Only the register changes between rows. The halves are printed in decimal, so 0x0512 gives
	// 5.18, while 0x1105 takes just the low nibble of 0x11 and gives 1.5.
	for (auto &r : revisions) {
		host_sprs[SPRN_PVR] = r.pvr;
		EXPECT_EQ(line_of(cpuinfo_text(), "revision"), r.line);
	}
	host_sprs[SPRN_PVR] = 0;
}

std::string console_out;
void capture_write(struct console *con, const char *s, unsigned int n) { console_out.append(s, n); }
struct tty_driver *capture_device(struct console *con, int *index) { return nullptr; }

struct console make_real_console()
{
	struct console c = {};
	strscpy(c.name, "ttyT", sizeof(c.name));
	c.write = capture_write;
	// A device makes it the console device, which removes boot consoles.
	c.device = capture_device;
	return c;
}

// Compares addresses and not names, so a copy of the console would not count as registered.
bool on_console_list(const struct console *c)
{
	for (struct console *con = console_list; con; con = con->next)
		if (con == c)
			return true;
	return false;
}

struct EarlyConsole : ::testing::Test {
	uart16550_model uart{0xe0004500, 1};
	struct console real = make_real_console();
	void SetUp() override
	{
		ktest_boot();
		// Registration and the immortal switch change these flags, so each test starts again from
		// the full set.
		early_debug_console.flags = CON_PRINTBUFFER | CON_ENABLED | CON_BOOT | CON_ANYTIME;
		boot_cmdline[0] = 0;
	}
	void TearDown() override
	{
		// The list must not keep a pointer to real, which dies with the fixture. The UART hooks
		// are cleared below so that the next test starts with no early output.
		unregister_console(&early_debug_console);
		unregister_console(&real);
		early_console_ptr = nullptr;
		early_uart_in = nullptr;
		early_uart_out = nullptr;
		early_putc_hook = nullptr;
		early_flush_hook = nullptr;
		boot_cmdline[0] = 0;
	}
};

TEST_F(EarlyConsole, replays_the_log_and_gives_way_to_a_real_console)
{
	// No UART set up: nothing to register.
	early_debug_console_setup();
	// With no output hook in place, the set-up returns without registering anything.
	EXPECT_EQ(early_console_ptr, nullptr);

	pr_info("logged before any console\n");
	early_uart_mmio_init((void *)0xe0004500, 1);
	early_debug_console_setup();
	EXPECT_EQ(early_console_ptr, &early_debug_console);
	EXPECT_STREQ(early_debug_console.name, "udbg");
	// 0x1d is 1 + 4 + 8 + 16, the four flags given in SetUp. CON_CONSDEV is masked out because
	// registration may add it.
	EXPECT_EQ(early_debug_console.flags & ~CON_CONSDEV, 0x1d) << "the console core adds only its device mark";
	EXPECT_NE(uart.tx.find("logged before any console\r\n"), std::string::npos) << uart.tx;
	// The write stops at the count and at a NUL.
	uart.tx.clear();
	// The count allows five characters but the NUL ends this write after "ab". The next write has
	// no NUL within its count of 2 and ends after "ef".
	early_console_write(&early_debug_console, "ab\0cd", 5);
	early_console_write(&early_debug_console, "efgh", 2);
	EXPECT_EQ(uart.tx, "abef");

	register_console(&real);
	EXPECT_FALSE(on_console_list(&early_debug_console));
	EXPECT_EQ(early_console_ptr, nullptr);
}

TEST_F(EarlyConsole, board_progress_is_a_log_record_and_blanking_prints_nothing)
{
	early_uart_mmio_init((void *)0xe0004500, 1);
	early_debug_console_setup();
	ASSERT_EQ(early_console_ptr, &early_debug_console);
	char step[] = "br200_wp_setup_arch()";
	char blank[] = "             ";

	// Registration replayed the earlier log to the UART, so that output is dropped before the
	// progress text is looked for.
	uart.tx.clear();
	KlogCapture log;
	early_progress(step, 0);
	EXPECT_EQ(log.texts(), std::vector<std::string>{step});
	ASSERT_EQ(log.lines().size(), 1u);
	EXPECT_EQ(log.lines()[0].level, LOGLEVEL_INFO);
	// On the console once, as the record: its time stamp first.
	size_t at = uart.tx.find(step);
	ASSERT_NE(at, std::string::npos) << uart.tx;
	EXPECT_EQ(uart.tx.find(step, at + 1), std::string::npos) << uart.tx;
	// The nearest '[' before the text is the very first character sent, so one time stamp and
	// nothing else precedes it.
	EXPECT_EQ(uart.tx.rfind('[', at), 0u) << uart.tx;

	uart.tx.clear();
	log.clear();
	early_progress(blank, 0xffff);
	early_progress(nullptr, 0);
	EXPECT_TRUE(log.texts().empty());
	EXPECT_EQ(uart.tx, "");
}

TEST_F(EarlyConsole, immortal_stays_after_a_real_console)
{
	// The command line has to be in place before the set-up, which looks for udbg-immortal there
	// and then clears CON_BOOT.
	strscpy(boot_cmdline, "console=ttyS0 udbg-immortal", sizeof(boot_cmdline));
	early_uart_mmio_init((void *)0xe0004500, 1);
	KlogCapture log;
	early_debug_console_setup();
	EXPECT_TRUE(log.contains("early console immortal !"));
	EXPECT_FALSE(early_debug_console.flags & CON_BOOT);

	register_console(&real);
	EXPECT_TRUE(on_console_list(&early_debug_console));
	// Cleared so that a match can only come from the message logged after the real console was
	// registered.
	uart.tx.clear();
	pr_info("after the real console\n");
	EXPECT_NE(uart.tx.find("after the real console"), std::string::npos);
}

TEST_F(Setup, legacy_isa_ports)
{
	// An ISA bus with a keyboard below its controller and a floppy
	// controller; a floppy controller outside any ISA bus does not count.
	auto isa = [](bool fdc_on_isa) {
		// Captures by value because the edit runs after the outer lambda has returned and its
		// parameter is gone.
		return [=](void *fdt) {
			int bus = fdt_add_subnode(fdt, 0, "isa");
			fdt_setprop_string(fdt, bus, "device_type", "isa");
			int ctl = fdt_add_subnode(fdt, bus, "8042");
			int kbd = fdt_add_subnode(fdt, ctl, "keyboard");
			fdt_setprop_string(fdt, kbd, "compatible", "pnpPNP,303");
			// Adding a node shifts the offsets behind it, so the keyboard's property is set before
			// this one goes in. The offset of bus lies ahead of the insertion and stays valid.
			int fdc = fdt_add_subnode(fdt, fdc_on_isa ? bus : 0, "floppy");
			fdt_setprop_string(fdt, fdc, "device_type", "fdc");
		};
	};

	tree();
	EXPECT_EQ(check_legacy_ioport(0x60), -ENODEV);
	EXPECT_EQ(check_legacy_ioport(0x3f0), -ENODEV);

	restart();
	tree(isa(true));
	// Zeroed first, so that 1 and 12 can only come from the keyboard query.
	of_i8042_kbd_irq = of_i8042_aux_irq = 0;
	EXPECT_EQ(check_legacy_ioport(0x60), 0);
	EXPECT_EQ(of_i8042_kbd_irq, 1) << "the controller has no interrupts of its own";
	EXPECT_EQ(of_i8042_aux_irq, 12);
	EXPECT_EQ(check_legacy_ioport(0x3f0), 0);
	EXPECT_EQ(check_legacy_ioport(0x2f8), -ENODEV);

	restart();
	tree(isa(false));
	EXPECT_EQ(check_legacy_ioport(0x3f0), -ENODEV);
}

TEST(initrd, a_physical_address_passed_as_virtual_is_forgotten)
{
	struct {
		unsigned long start, end;
		bool kept;
	} cases[] = {
		{0xc1000000, 0xc1100000, true},
		{0x01000000, 0x01100000, false}, // below the kernel's base
		{0xbff00000, 0xc0100000, false}, // starts below it
		{0xc1000000, 0xc1000000, false}, // empty
	};
	for (auto &c : cases) {
		initrd_virt_start = c.start;
		initrd_virt_end = c.end;
		root_dev_number = 0;
		KlogCapture log;
		initrd_check();
		if (c.kept) {
			EXPECT_EQ(initrd_virt_start, c.start);
			// 0x00100000 is major 1, minor 0 with 20 minor bits, the first RAM disk, which becomes
			// the root device when the image is kept.
			EXPECT_EQ(root_dev_number, 0x00100000u);
			EXPECT_EQ(log.joined(), "Found initrd at 0xc1000000:0xc1100000\n");
		} else {
			EXPECT_EQ(initrd_virt_start, 0ul) << std::hex << c.start;
			EXPECT_EQ(initrd_virt_end, 0ul);
			EXPECT_EQ(root_dev_number, 0u);
			EXPECT_EQ(log.joined(), "") << "nothing is reported";
		}
	}
	initrd_virt_start = initrd_virt_end = 0;
	root_dev_number = 0;
}

TEST(switches, mem_takes_a_size_rounded_up_to_pages)
{
	char big[] = "64M", odd[] = "1000";

	EXPECT_EQ(early_parse_mem(nullptr), 1) << "no value is malformed";
	EXPECT_EQ(early_parse_mem(big), 0);
	EXPECT_EQ(mem_limit_bytes, 64ull << 20);
	// 1000 bytes round up to one page of 4096.
	EXPECT_EQ(early_parse_mem(odd), 0);
	EXPECT_EQ(mem_limit_bytes, 4096ull);
	mem_limit_bytes = 0;
}

TEST(speculation, switches_and_mitigations_decide_barrier_and_flush)
{
	struct {
		u8 v1, v2;
		int mitigations;
		u8 barrier, flush;
	} cases[] = {
		{0, 0, CPU_MITIGATIONS_AUTO, 1, 1}, // both feature bits of the default set
		{1, 0, CPU_MITIGATIONS_AUTO, 0, 1},
		{0, 1, CPU_MITIGATIONS_AUTO, 1, 0},
		{0, 0, CPU_MITIGATIONS_OFF, 0, 0},
	};
	for (auto &c : cases) {
		nospectre_v1_given = c.v1;
		nospectre_v2_given = c.v2;
		cpu_mitigations = c.mitigations;
		speculation_barrier_on = btb_flush_on = 0;
		speculation_setup();
		EXPECT_EQ(speculation_barrier_on, c.barrier);
		EXPECT_EQ(btb_flush_on, c.flush);
	}
	cpu_mitigations = CPU_MITIGATIONS_AUTO;
	nospectre_v1_given = nospectre_v2_given = 0;
	security_feature_bits = 0x1c2c0; // without 0x100
	// Preset to 1 so that the 0 checked below must have been written by speculation_setup.
	speculation_barrier_on = 1;
	speculation_setup();
	EXPECT_EQ(speculation_barrier_on, 0);
	security_feature_bits = 0x1c3c0;
}

TEST(board_init, blanks_the_progress_display_and_runs_the_board_hook)
{
	static int inits;
	progress_calls.clear();
	ppc_md = {};
	ppc_md.progress = record_progress;
	// The hook returns 1 here, yet ppc_board_init must still return 0: the hook's result is not
	// passed on. The counter is static because a lambda used as a function pointer cannot capture.
	ppc_md.init = [] { return ++inits; };
	EXPECT_EQ(ppc_board_init(), 0);
	ASSERT_EQ(progress_calls.size(), 1u);
	EXPECT_EQ(progress_calls[0].first, std::string(13, ' '));
	EXPECT_EQ(progress_calls[0].second, 0xffff);
	EXPECT_EQ(inits, 1);
	ppc_md = {};
	EXPECT_EQ(ppc_board_init(), 0) << "without hooks";
}

} // namespace
