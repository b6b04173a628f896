// The interrupt information files: /proc/interrupts rows and header,
// /proc/irq line and handler directories, and /sys/kernel/irq attributes,
// on lines of the fake controller and on lines outside any domain.
#include <cstdio>

#include "../../fs/proc/proc_env.h"
#include "support/kboot.h"
#include "support/ksysfs.h"
#include "sim/fake_pic.h"

#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>
#include <zelvo/kobject.h>
#include <zelvo/sprintf.h>

#include "../../../fs/proc/internal.h"
#include "../../../kernel/irq/internals.h"

namespace {

// Builds lines with a known chip, flow name, trigger and handlers, then reads the proc and sysfs
// files through the file layer and compares the text. The controller and the registered files are
// made once and shared by the suite, while each test gets its own mount. Tests therefore use
// different hardware inputs, since a count left on a line keeps its row in the table. No interrupt
// is raised: the handlers are there to be listed, and counts are stepped with irq_desc_count.
irqreturn_t quiet_handler(int, void *) { return IRQ_RET_HANDLED; }

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> out;
	size_t at = 0;
	// An empty text gives no lines, and a last line without a newline is kept.
	while (at < text.size()) {
		size_t nl = text.find('\n', at);
		// Without a newline the length comes out larger than the rest of the text, and substr
		// stops at its end.
		out.push_back(text.substr(at, nl - at));
		at = nl == std::string::npos ? text.size() : nl + 1;
	}
	return out;
}

// The row of line irq, or "" when the table has none.
std::string row_of(const std::string &table, unsigned int irq)
{
	char prefix[16];
	snprintf(prefix, sizeof(prefix), "%3u:", irq);
	for (const std::string &l : lines_of(table))
		if (l.rfind(prefix, 0) == 0)
			return l;
	return "";
}

struct IrqProc : ::testing::Test {
	// Static because the files registered once keep showing its lines from test to test.
	static std::unique_ptr<fake_pic> pic;
	struct vfsmount *mnt = nullptr;

	static void SetUpTestSuite()
	{
		proc_test_boot();
		ktest_boot_irq();
		// A second run of the suite stops here: the files are already registered, and the
		// controller is kept.
		if (pic)
			return;
		pic = std::make_unique<fake_pic>(0xf0300000, 16);
		ASSERT_EQ(interrupts_proc_init(), 0);
		// The irq directory lies below the kernel one, so that object has to exist before
		// irq_sysfs_setup runs.
		if (!kernel_kobj)
			ASSERT_EQ(kernel_sysfs_init(), 0);
		ASSERT_EQ(irq_sysfs_setup(), 0);
		irq_proc_init();
	}
	void SetUp() override
	{
		mnt = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt));
	}
	void TearDown() override { proc_test_umount(mnt); }

	// A mapped line with a named flow, level or edge.
	unsigned int line(unsigned int hw, bool level)
	{
		unsigned int virq = irq_create_mapping(pic->domain, hw);
		EXPECT_GT(virq, 0u);
		// Replaces the flow set by the mapping with a named one, since the table and the name
		// attribute print that name.
		irq_set_chip_and_handler_name(virq, &pic->chip, handle_level_irq, "level");
		struct irq_desc *desc = irq_desc_lookup(virq);
		// The trigger is written straight into the line's state, which is where the files take
		// "level" or "edge" from.
		if (level)
			desc->common.line_state |= IRQLS_LEVEL;
		else
			desc->common.line_state &= ~(u32)IRQLS_LEVEL;
		return virq;
	}
	std::string read(const char *name) { return proc_test_read(mnt, name); }
	bool exists(const std::string &name)
	{
		// An error pointer from the open counts as absent; a file that opens is closed again at
		// once.
		struct file *f = proc_test_open(mnt, name.c_str(), O_RDONLY);
		if (IS_ERR(f))
			return false;
		proc_test_close(f);
		return true;
	}
};
std::unique_ptr<fake_pic> IrqProc::pic;

TEST_F(IrqProc, header_width_follows_the_number_of_lines)
{
	std::vector<std::string> rows = lines_of(read("interrupts"));
	ASSERT_FALSE(rows.empty());
	EXPECT_EQ(rows[0], std::string(11, ' ') + "CPU0       ") << "nr_irqs 512: a column of 3";

	unsigned int saved = nr_irqs;
	// The column is as wide as the digits of nr_irqs, but at least 3: 999 gives 3, 1000 gives 4
	// and 10000 gives 5. The header starts with that width plus 8 spaces.
	for (auto [n, width] : {std::pair{999u, 3}, {1000u, 4}, {10000u, 5}}) {
		nr_irqs = n;
		rows = lines_of(read("interrupts"));
		ASSERT_FALSE(rows.empty());
		EXPECT_EQ(rows[0], std::string(width + 8, ' ') + "CPU0       ") << n;
	}
	// The number is global and sizes the table for later tests too.
	nr_irqs = saved;
}

TEST_F(IrqProc, a_row_shows_count_chip_hwirq_trigger_flow_and_handlers)
{
	unsigned int virq = line(3, true);
	int a, b;
	ASSERT_EQ(request_irq(virq, quiet_handler, IRQREQ_SHARED, "eth0", &a), 0);
	ASSERT_EQ(request_irq(virq, quiet_handler, IRQREQ_SHARED, "eth1", &b), 0);
	struct irq_desc *desc = irq_desc_lookup(virq);
	// Two steps stand in for two interrupts and give the 2 in the row.
	irq_desc_count(desc);
	irq_desc_count(desc);

	char want[160];
	// Number and hwirq are right-aligned to 3, the count to 10 and the chip to 8; trigger and flow
	// are padded to 8 each. The handler names follow in order of request.
	snprintf(want, sizeof(want), "%*d: %10u  %8s %*lu %-8s-%-8s  %s", 3, (int)virq, 2u, "fake-pic", 3, 3ul, "Level",
		 "level", "eth0, eth1");
	std::string table = read("interrupts");
	EXPECT_EQ(row_of(table, virq), want);
	// The processor's rows close the table.
	EXPECT_NE(table.find("SPU:"), std::string::npos) << table;

	free_irq(virq, &b);
	free_irq(virq, &a);
}

TEST_F(IrqProc, lines_without_activity_or_handlers)
{
	// Never fired, no handler: absent.
	unsigned int idle = line(4, false);
	EXPECT_EQ(row_of(read("interrupts"), idle), "");

	// A cascade's line holds only the chained action: absent until it counts.
	unsigned int cascade = line(5, true);
	irq_set_chained_handler(cascade, handle_level_irq);
	// A cascade carries this one shared action in place of a driver's, so the table can tell it
	// from a line with a real handler.
	ASSERT_EQ(irq_desc_lookup(cascade)->action, &chained_action);
	EXPECT_EQ(row_of(read("interrupts"), cascade), "");

	// Fired once and lost its handler: listed, without names.
	unsigned int orphan = line(6, false);
	int cookie;
	ASSERT_EQ(request_irq(orphan, quiet_handler, 0, "gone", &cookie), 0);
	// The count has to be above 0 before the handler goes, since it alone keeps the row in the
	// table afterwards.
	irq_desc_count(irq_desc_lookup(orphan));
	free_irq(orphan, &cookie);
	char want[120];
	// With no handler left the row ends after the padded flow name, without the two spaces that
	// come before names.
	snprintf(want, sizeof(want), "%*d: %10u  %8s %*lu %-8s-%-8s", 3, (int)orphan, 1u, "fake-pic", 3, 6ul, "Edge",
		 "level");
	EXPECT_EQ(row_of(read("interrupts"), orphan), want);
}

TEST_F(IrqProc, proc_irq_directories)
{
	unsigned int virq = line(7, true);
	int a, b, c;
	ASSERT_EQ(request_irq(virq, quiet_handler, IRQREQ_SHARED, "dup", &a), 0);
	ASSERT_EQ(request_irq(virq, quiet_handler, IRQREQ_SHARED, "dup", &b), 0);
	ASSERT_EQ(request_irq(virq, quiet_handler, IRQREQ_SHARED, "other", &c), 0);
	std::string dir = "irq/" + std::to_string(virq);

	// Nothing has been counted on this line, so all three values are 0.
	EXPECT_EQ(read((dir + "/spurious").c_str()), "count 0\nunhandled 0\nlast_unhandled 0 ms\n");
	std::vector<std::string> names = proc_test_list(mnt, dir.c_str());
	EXPECT_EQ(std::count(names.begin(), names.end(), "dup"), 1) << "one directory for one name";
	EXPECT_EQ(std::count(names.begin(), names.end(), "other"), 1);
	// The first handler's directory stays when the second of the name goes.
	struct irq_desc *desc = irq_desc_lookup(virq);
	EXPECT_NE(desc->action->proc_dir, nullptr);
	// The name was taken when the second handler came, so it holds no directory, and freeing it
	// leaves the first one's alone.
	EXPECT_EQ(desc->action->next->proc_dir, nullptr);

	free_irq(virq, &c);
	names = proc_test_list(mnt, dir.c_str());
	EXPECT_EQ(std::count(names.begin(), names.end(), "other"), 0) << "removed with its handler";
	free_irq(virq, &b);
	free_irq(virq, &a);

	// Lines on the none chip get no directory; a fixed line 0..15 is one.
	ASSERT_EQ(irq_desc_lookup(2)->irq_data.chip, &no_irq_chip);
	EXPECT_FALSE(exists("irq/2"));
	// All three handlers are freed by now: the directory belongs to the line and stays when they
	// go.
	EXPECT_TRUE(exists(dir + "/spurious"));
}

TEST_F(IrqProc, sysfs_attributes)
{
	unsigned int virq = line(8, true);
	int a, b;
	ASSERT_EQ(request_irq(virq, quiet_handler, IRQREQ_SHARED, "a", &a), 0);
	ASSERT_EQ(request_irq(virq, quiet_handler, IRQREQ_SHARED, "b", &b), 0);
	irq_desc_count(irq_desc_lookup(virq));
	std::string dir = "kernel/irq/" + std::to_string(virq) + "/";
	auto attr = [&](const char *name) { return ksysfs_read((dir + name).c_str()); };

	EXPECT_EQ(attr("per_cpu_count"), "1\n");
	EXPECT_EQ(attr("chip_name"), "fake-pic\n");
	EXPECT_EQ(attr("hwirq"), "8\n");
	EXPECT_EQ(attr("type"), "level\n");
	EXPECT_EQ(attr("wakeup"), "disabled\n");
	EXPECT_EQ(attr("name"), "level\n");
	EXPECT_EQ(attr("actions"), "a,b\n");
	// Changed in the descriptor alone, so the next read shows that the text is made anew each
	// time.
	irq_desc_lookup(virq)->common.line_state &= ~(u32)IRQLS_LEVEL;
	EXPECT_EQ(attr("type"), "edge\n");
	free_irq(virq, &b);
	free_irq(virq, &a);
	// Not even a newline is printed, unlike the list with handlers above.
	EXPECT_EQ(attr("actions"), "") << "no handler, no text";

	// A preallocated line: no domain, no flow name, registered by the set-up.
	EXPECT_EQ(ksysfs_read("kernel/irq/2/hwirq"), "");
	EXPECT_EQ(ksysfs_read("kernel/irq/2/name"), "");
	EXPECT_EQ(ksysfs_read("kernel/irq/2/chip_name"), "none\n");
	EXPECT_TRUE(irq_desc_lookup(2)->core_state & IRQS_IN_SYSFS);
}

} // namespace
