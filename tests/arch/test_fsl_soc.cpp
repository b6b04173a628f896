// SoC services on the project's board tree, edited per case: the cached
// facts about the SoC, the reset through the reset control register, and
// the CMOS clock device. The answers are cached for the life of the system,
// so each case that reads one runs in a child process of its own.
#include <functional>

#include "support/in_child.h"
#include "drivers/of/of_test.h"

#include "platform_test.h"
#include <zelvo/ioport.h>
#include <zelvo/irqflags.h>
#include <zelvo/notifier.h>
#include <zelvo/platform_device.h>
#include <zelvo/reboot.h>
#include <arch/fsl_soc.h>
#include <arch/io.h>

// The reset case sets this to 1 in a child process, so that the mapping made there fails while the
// parent's count keeps its value.
extern unsigned int host_ioremap_fail_count;

using namespace oftest;

namespace {

// The global utilities block: records what is written to it.
struct guts_model {
	host_mmio_model mmio{};
	std::vector<std::pair<unsigned long, u32>> writes;
	// Registers the address of a member and stores its own address in priv, so the object must
	// stay where it was built until the destructor unregisters it. Reads answer 0 and leave no
	// record, so the length of writes counts stores alone.
	explicit guts_model(unsigned long base)
	{
		mmio.base = base;
		mmio.size = 0x1000;
		mmio.read = [](host_mmio_model *, unsigned long, int) -> u32 { return 0; };
		mmio.write = [](host_mmio_model *m, unsigned long off, int width, u32 v) {
			static_cast<guts_model *>(m->priv)->writes.push_back({off, v});
		};
		mmio.priv = this;
		host_mmio_register(&mmio);
	}
	~guts_model() { host_mmio_unregister(&mmio); }
};

struct FslSoc : ::testing::Test {
	Blob blob;
	void SetUp() override
	{
		ktest_boot();
		platform_core_init();
		log_capture();
	}
	void TearDown() override { reset_tree(); }
	// Starts again from the board file on each call, so edits made by an earlier call do not add
	// up. A failed ASSERT in here ends this helper alone, and the calling case runs on.
	void tree(const std::function<void(void *)> &fn = nullptr)
	{
		blob = edit(load(DTB_QEMU), [&](void *fdt) {
			if (fn)
				fn(fdt);
		});
		ASSERT_NE(unflatten_live(blob), nullptr);
	}
	// Looked up afresh for each edit, because a libfdt offset holds only until something ahead of
	// it in the blob grows or shrinks.
	static int soc(void *fdt) { return fdt_path_offset(fdt, "/soc@e0000000"); }
};

TEST_F(FslSoc, facts_read_from_the_tree)
{
	tree();
	EXPECT_EQ(in_child([] { return (u32)get_immrbase(); }), 0xe0000000u) << "the SoC's first range";
	EXPECT_EQ(in_child(get_baudrate), 115200u);
	EXPECT_EQ(in_child(get_brgfreq), 0xffffffffu) << "no baud-rate generator";

	// The system clock: "clock-frequency", or when that is 0, "bus-frequency".
	EXPECT_EQ(in_child(fsl_get_sys_freq), 400000000u);
	tree([](void *fdt) {
		fdt_setprop_u32(fdt, soc(fdt), "clock-frequency", 0);
		fdt_setprop_u32(fdt, soc(fdt), "bus-frequency", 266000000);
	});
	EXPECT_EQ(in_child(fsl_get_sys_freq), 266000000u);

	// The node keeps its path and its frequencies and loses only its type, so both failures below
	// come from the search by device_type.
	tree([](void *fdt) { fdt_setprop_string(fdt, soc(fdt), "device_type", "bus"); });
	EXPECT_EQ(in_child(fsl_get_sys_freq), 0xffffffffu) << "no \"soc\" node";
	EXPECT_EQ(in_child([] { return (u32)get_immrbase(); }), 0xffffffffu);
}

TEST_F(FslSoc, baud_rate_generator_frequency)
{
	// A null type or compatible leaves that property out, so each row is found by the other one
	// alone. The brg row takes clock-frequency. In the first qe row brg-frequency wins over half
	// the bus clock, 100000000 and not 200000000, while in the "fsl,qe" row a brg-frequency of 0
	// counts as missing and 333000000 / 2 gives 166500000.
	struct {
		const char *node, *type, *compatible;
		std::vector<std::pair<const char *, u32>> props;
		u32 freq;
	} cases[] = {
		{"brg", nullptr, "fsl,cpm-brg", {{"clock-frequency", 133000000}}, 133000000},
		{"qe", "qe", nullptr, {{"brg-frequency", 100000000}, {"bus-frequency", 400000000}}, 100000000},
		// Half the bus frequency without a frequency of its own.
		{"qe", "qe", nullptr, {{"bus-frequency", 400000000}}, 200000000},
		{"qe", nullptr, "fsl,qe", {{"brg-frequency", 0}, {"bus-frequency", 333000000}}, 166500000},
		{"cpm", "cpm", nullptr, {{"brg-frequency", 50000000}}, 50000000},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.freq);
		tree([&](void *fdt) {
			// The offset n stays good through the calls below, since properties are inserted
			// behind the start of their node.
			int n = fdt_add_subnode(fdt, soc(fdt), c.node);
			if (c.type)
				fdt_setprop_string(fdt, n, "device_type", c.type);
			if (c.compatible)
				fdt_setprop_string(fdt, n, "compatible", c.compatible);
			for (auto &p : c.props)
				fdt_setprop_u32(fdt, n, p.first, p.second);
		});
		EXPECT_EQ(in_child(get_brgfreq), c.freq);
	}
}

TEST_F(FslSoc, reset_through_the_reset_control_register)
{
	guts_model guts{0xe00e0000};
	tree();

	// Without the marking property the block is not used; a failed
	// mapping is reported. Neither registers a handler.
	tree([](void *fdt) { fdt_delprop(fdt, fdt_path_offset(fdt, "/soc@e0000000/global-utilities@e0000"), "fsl,has-rstcr"); });
	// The child works on its own copy of guts, so the number of writes has to come back as its
	// result. A handler registered there would vanish with it too.
	EXPECT_EQ(in_child([&] {
			  setup_rstcr();
			  do_restart_handlers(nullptr);
			  return (u32)guts.writes.size();
		  }),
		  0u);
	tree();
	// Packs two facts into one number: the log match is the lowest bit and each write adds 2. The
	// expected 1 thus means that the message was logged and nothing was written.
	EXPECT_EQ(in_child([&] {
			  host_ioremap_fail_count = 1;
			  setup_rstcr();
			  do_restart_handlers(nullptr);
			  return (u32)(guts.writes.size() * 2 + log_has("Error: reset control register not mapped!\n"));
		  }),
		  1u);

	// Runs in this process, unlike the two above, so that the recorded offset and value can be
	// compared directly. The model only notes the write, which is why the restart call returns.
	ASSERT_EQ(setup_rstcr(), 0);
	do_restart_handlers(nullptr);
	ASSERT_EQ(guts.writes.size(), 1u);
	EXPECT_EQ(guts.writes[0], (std::pair<unsigned long, u32>(0xb0, 0x2))) << "hard reset request";
	EXPECT_TRUE(irqs_disabled());
	// The restart path left interrupts off, and later cases in this process would inherit that.
	local_irq_enable();
}

TEST_F(FslSoc, communication_processor_ram_starts_only_with_one)
{
	tree();
	EXPECT_EQ(cpm_init(), -ENODEV);
	// The node gets a compatible string and neither a type nor registers, so that string alone is
	// enough for cpm_init() to succeed.
	tree([](void *fdt) {
		int cpm = fdt_add_subnode(fdt, soc(fdt), "cpm");
		fdt_setprop_string(fdt, cpm, "compatible", "fsl,cpm2");
	});
	EXPECT_EQ(cpm_init(), 0);
}


struct platform_device *find_device(const char *name)
{
	for (struct platform_device *pdev : platform_devices_now())
		if (!strcmp(pdev->name, name))
			return pdev;
	return nullptr;
}

TEST_F(FslSoc, cmos_clock_device)
{
	// Builds an edit for tree(). The inner lambda copies port and i8259, as the outer call has
	// returned by the time the edit runs. The reg property is a start and a length: 0x70 with 2
	// covers 0x70 to 0x71.
	auto rtc = [](u32 port, bool i8259) {
		return [=](void *fdt) {
			int n = fdt_add_subnode(fdt, 0, "rtc");
			fdt_setprop_string(fdt, n, "compatible", "pnpPNP,b00");
			const fdt32_t reg[] = {cpu_to_fdt32(port), cpu_to_fdt32(2)};
			fdt_setprop(fdt, n, "reg", reg, sizeof(reg));
			if (i8259) {
				int pic = fdt_add_subnode(fdt, 0, "i8259");
				fdt_setprop_string(fdt, pic, "compatible", "pnpPNP,000");
			}
		};
	};

	tree();
	EXPECT_EQ(add_rtc(), -ENODEV);
	tree(rtc(0x71, false));
	EXPECT_EQ(add_rtc(), -EINVAL) << "not at the standard port";
	EXPECT_EQ(find_device("rtc_cmos"), nullptr);

	struct {
		bool i8259;
		unsigned int resources;
	} cases[] = {{false, 1}, {true, 2}};
	for (auto &c : cases) {
		tree(rtc(0x70, c.i8259));
		ASSERT_EQ(add_rtc(), 0);
		struct platform_device *pdev = find_device("rtc_cmos");
		ASSERT_NE(pdev, nullptr);
		EXPECT_EQ(pdev->id, -1);
		ASSERT_EQ(pdev->resource_count, c.resources);
		EXPECT_EQ(pdev->resources[0].start, 0x70u);
		EXPECT_EQ(pdev->resources[0].end, 0x71u);
		if (c.i8259) {
			EXPECT_EQ(pdev->resources[1].start, 8u);
			EXPECT_EQ(pdev->resources[1].flags, 0x400ul);
		}
		// Removed before the next row, or find_device() could return this device again, with its
		// single resource.
		platform_device_unregister(pdev);
	}
}

} // namespace
