// What start-up learns about the machine and keeps for later: the board
// description chosen by the machine probe, the hardware description, the
// early debug console, /proc/cpuinfo, the legacy ISA port query, the
// speculation-mitigation settings, and the architecture's start-up switches
// and board initcall.
#include <zelvo/console.h>
#include <zelvo/cmdline.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/cpumask.h>
#include <zelvo/dump_stack.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/initrd.h>
#include <zelvo/kernel.h>
#include <zelvo/memblock.h>
#include <zelvo/of.h>
#include <zelvo/proc_fs.h>
#include <zelvo/of_irq.h>
#include <zelvo/printk.h>
#include <zelvo/seq_buf.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>
#include <arch/cputable.h>
#include <arch/feature-fixups.h>
#include <arch/layout.h>
#include <arch/machdep.h>
#include <arch/reg.h>
#include <arch/setup.h>
#include <arch/time.h>
#include <arch/udbg.h>
#include <zelvo/debugfs.h>

// ppc_md and boot_cpuid_phys belong to each layer (setup.cpp in the image).
const struct machine_desc *machine_id;
int boot_cpuid = -1;

// The records, in link order. Weak, so that a host test program that links
// no board still links (the walk is then empty).
extern const struct machine_desc __start___machine_desc[] __attribute__((weak));
extern const struct machine_desc __stop___machine_desc[] __attribute__((weak));

// One byte stays free for the terminating NUL the sequence buffer omits.
static char hw_description_buf[128];
struct seq_buf hw_description = {hw_description_buf, sizeof(hw_description_buf) - 1, 0};

const char *hw_description_text(void)
{
	hw_description_buf[seq_buf_used(&hw_description)] = 0;
	return hw_description_buf;
}

int machine_probe(void)
{
	const struct machine_desc *end = __stop___machine_desc;
	uintptr_t slots[MACHINE_DESC_SLOTS];

	// Only the probe may fill the record: anything already there is a bug
	// somewhere earlier in start-up, reported slot by slot.
	memcpy(slots, &ppc_md, sizeof(slots));
	for (int i = 0; i < MACHINE_DESC_SLOTS; i++)
		if (slots[i])
			pr_err("Entry %d in ppc_md non empty before machine probe !\n", i);

	for (machine_id = __start___machine_desc; machine_id < end; machine_id++) {
		if (machine_id->compatible && !of_machine_is_compatible(machine_id->compatible))
			continue;
		memcpy(&ppc_md, machine_id, sizeof(ppc_md));
		if (!ppc_md.probe || ppc_md.probe())
			break;
	}
	if (!machine_id || machine_id >= end) {
		machine_id = nullptr;
		pr_err("No suitable machine description found !\n");
		return -ENODEV;
	}

	seq_buf_puts(&hw_description, ppc_md.name);
	const char *text = hw_description_text();
	dump_stack_set_hw_desc("%s", text);
	pr_info("Hardware name: %s\n", text);
	return 0;
}

// A RAM disk address below the kernel's base is a physical address passed
// as a virtual one: nothing there can be trusted, so it is forgotten.
void initrd_check(void)
{
	if (initrd_virt_start >= KERNELBASE && initrd_virt_end >= KERNELBASE &&
	    initrd_virt_end > initrd_virt_start) {
		pr_info("Found initrd at 0x%lx:0x%lx\n", initrd_virt_start, initrd_virt_end);
		root_dev_number = ROOT_DEV_RAM0;
		return;
	}
	initrd_virt_start = 0;
	initrd_virt_end = 0;
}

/* Early debug output. */

void early_console_write(struct console *con, const char *s, unsigned int count)
{
	for (unsigned int i = 0; i < count && s[i]; i++)
		if (early_putc_hook)
			early_putc_hook(s[i]);
	if (early_flush_hook)
		early_flush_hook();
}

// The boards' progress printer. A step's name goes to the log as an info
// record, so that it reaches the console with its time stamp like every
// other boot line (the early debug console is registered before any board
// reports progress); written raw through the early UART it would stand
// bare among the records. A text of spaces only blanks a front-panel
// display, which a log does not have: it is dropped.
void early_progress(char *s, unsigned short code)
{
	if (!s)
		return;
	for (const char *c = s; *c; c++)
		if (*c != ' ') {
			pr_info("%s\n", s);
			return;
		}
}

void printk_progress(char *s, unsigned short code) { pr_info("%s\n", s); }

struct console early_debug_console = {
	.name = "udbg",
	.write = early_console_write,
	.flags = CON_PRINTBUFFER | CON_ENABLED | CON_BOOT | CON_ANYTIME,
	.index = 0,
};

// Registered once the legacy serial scan set up a UART; it replays the
// log from the first message.
void early_debug_console_setup(void)
{
	if (early_console_ptr || !early_putc_hook)
		return;
	if (strstr(boot_cmdline, "udbg-immortal")) {
		pr_info("early console immortal !\n");
		// Not a boot console: the first real console leaves it in place.
		early_debug_console.flags &= ~CON_BOOT;
	}
	register_console(&early_debug_console);
	early_console_ptr = &early_debug_console;
}

// Every row of the processor table has the same kernel features, so the
// features any row may have and those all rows have are one set.
static constexpr unsigned long cpu_features_possible = 0x10010108;
static constexpr unsigned long cpu_features_always = 0x10010108;

void system_info_print(void)
{
	static const char line[] = "-----------------------------------------------------";

	static_assert(sizeof(line) == 54, "a line of 53 dashes");
	pr_info("%s\n", line);
	pr_info("phys_mem_size     = 0x%llx\n", (unsigned long long)memblock_memory_total());
	pr_info("dcache_bsize      = 0x%x\n", cur_cpu_spec->dcache_bsize);
	pr_info("icache_bsize      = 0x%x\n", cur_cpu_spec->icache_bsize);
	pr_info("cpu_features      = 0x%016lx\n", cur_cpu_spec->cpu_features);
	pr_info("  possible        = 0x%016lx\n", cpu_features_possible);
	pr_info("  always          = 0x%016lx\n", cpu_features_always);
	pr_info("cpu_user_features = 0x%08x 0x%08x\n", cur_cpu_spec->cpu_user_features,
		cur_cpu_spec->cpu_user_features2);
	pr_info("mmu_features      = 0x%08x\n", cur_cpu_spec->mmu_features);
	pr_info("%s\n", line);
}

/* /proc/cpuinfo: one record, processor 0, with the summary after it. */

static void *c_start(struct seq_file *m, loff_t *pos)
{
	return *pos == 0 && cpu_online(0) ? (void *)1 : nullptr;
}

static void *c_next(struct seq_file *m, void *v, loff_t *pos)
{
	++*pos;
	return c_start(m, pos);
}

static void c_stop(struct seq_file *m, void *v) {}

static void show_cpuinfo_revision(struct seq_file *m, u32 pvr)
{
	unsigned int version = pvr >> 16, revision = pvr & 0xffff;
	unsigned short maj, min;

	if (version & 0x8000) {
		if (version <= 0x8004 || version == 0x800c)
			maj = (pvr >> 8) & 0xf;
		else
			maj = (pvr >> 4) & 0xf; // e500 cores
		min = pvr & 0xf;
	} else {
		if (version == 0x1008)
			maj = ((pvr >> 8) & 0xff) - 1;
		else if (version == 0x004e || version == 0x0080)
			maj = (pvr >> 8) & 0xf;
		else
			maj = (pvr >> 8) & 0xff;
		min = pvr & 0xff;
	}
	seq_printf(m, "revision\t: %hd.%hd (pvr %04x %04x)\n", maj, min, version, revision);
}

static void show_cpuinfo_summary(struct seq_file *m)
{
	const char *model = nullptr;

	seq_printf(m, "timebase\t: %lu\n", tb_ticks_per_sec);
	if (ppc_md.name)
		seq_printf(m, "platform\t: %s\n", ppc_md.name);
	if (of_root)
		model = (const char *)of_get_property(of_root, "model", nullptr);
	if (model)
		seq_printf(m, "model\t\t: %s\n", model);
	if (ppc_md.show_cpuinfo)
		ppc_md.show_cpuinfo(m);
	seq_printf(m, "Memory\t\t: %d MB\n", (int)(memblock_memory_total() >> 20));
}

static int show_cpuinfo(struct seq_file *m, void *v)
{
	u32 pvr = (u32)mfspr(SPRN_PVR);
	unsigned long freq;

	seq_printf(m, "processor\t: %lu\ncpu\t\t: ", 0UL);
	if (cur_cpu_spec->pvr_mask && cur_cpu_spec->cpu_name)
		seq_puts(m, cur_cpu_spec->cpu_name);
	else
		seq_printf(m, "unknown (%08x)", pvr);
	seq_putc(m, '\n');

	freq = ppc_md.get_proc_freq ? ppc_md.get_proc_freq(0) : ppc_proc_freq;
	if (freq)
		seq_printf(m, "clock\t\t: %lu.%06luMHz\n", freq / 1000000, freq % 1000000);
	show_cpuinfo_revision(m, pvr);
	seq_printf(m, "bogomips\t: %lu.%02lu\n", loops_per_jiffy / 5000, (loops_per_jiffy / 50) % 100);
	seq_putc(m, '\n');

	// Processor 0 is the last one.
	show_cpuinfo_summary(m);
	return 0;
}

const struct seq_operations cpuinfo_op = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = show_cpuinfo,
};

/* Legacy ISA devices. */

int of_i8042_kbd_irq;
int of_i8042_aux_irq;

static int i8042_irq_or(struct device_node *np, int index, int fallback)
{
	int irq = (int)irq_of_parse_and_map(np, index);

	return irq ? irq : fallback;
}

int check_legacy_ioport(unsigned long port)
{
	struct device_node *np = nullptr, *parent;
	int ret = -ENODEV;

	switch (port) {
	case 0x60:
		np = of_find_compatible_node(nullptr, nullptr, "pnpPNP,303");
		if (!np)
			np = of_find_compatible_node(nullptr, nullptr, "pnpPNP,f03");
		if (np) {
			// The keyboard node sits under its controller, which has the interrupts.
			parent = of_get_parent(np);
			of_i8042_kbd_irq = i8042_irq_or(parent, 0, 1);
			of_i8042_aux_irq = i8042_irq_or(parent, 1, 12);
			of_node_put(np);
			np = parent;
			break;
		}
		np = of_find_node_by_type(nullptr, "8042");
		if (!np)
			np = of_find_node_by_name(nullptr, "8042");
		if (np) {
			of_i8042_kbd_irq = 1;
			of_i8042_aux_irq = 12;
		}
		break;
	case 0x3f0:
		np = of_find_node_by_type(nullptr, "fdc");
		break;
	default:
		return -ENODEV;
	}
	if (!np)
		return -ENODEV;
	parent = of_get_parent(np);
	if (parent) {
		if (of_node_is_type(parent, "isa"))
			ret = 0;
		of_node_put(parent);
	}
	of_node_put(np);
	return ret;
}

/* Speculation mitigations. */

u8 nospectre_v1_given;
u8 nospectre_v2_given;
// What the processor is known to need; the speculation barrier needs both
// of its bits (0x200, 0x100).
u64 security_feature_bits = 0x1c3c0;
u8 btb_flush_on;
// The barrier switch; module loading patches each module's sites to match.
u8 speculation_barrier_on;

// The barrier and flush sites are patched by the feature fix-ups.
void speculation_setup(void)
{
	if (!nospectre_v1_given && !cpu_mitigations_off()) {
		speculation_barrier_on = (security_feature_bits & 0x300) == 0x300;
		barrier_nospec_fixups_apply(speculation_barrier_on);
	}
	if (nospectre_v2_given || cpu_mitigations_off()) {
		btb_flush_fixups_apply();
	} else {
		btb_flush_on = 1;
	}
}

/* Start-up switches. */

int early_parse_mem(char *p)
{
	if (!p)
		return 1;
	mem_limit_bytes = ALIGN(memparse(p, &p), 4096ULL);
	return 0;
}

int nospectre_v1_setup(char *p)
{
	nospectre_v1_given = 1;
	return 0;
}

int nospectre_v2_setup(char *p)
{
	nospectre_v2_given = 1;
	return 0;
}

// This processor has no such cache control registers.
int l2cr_setup(char *p) { return 1; }
int l3cr_setup(char *p) { return 1; }

// /proc/powerpc, with the firmware's "rtas" directory (and /proc/rtas
// pointing at it) only on a machine whose tree has an /rtas node.
static int proc_powerpc_init(void)
{
	if (!proc_mkdir("powerpc", nullptr))
		return 1;
	struct device_node *rtas = of_find_node_by_path("/rtas");
	if (!rtas)
		return 0;
	of_node_put(rtas);
	if (!proc_mkdir("powerpc/rtas", nullptr) || !proc_symlink("rtas", nullptr, "powerpc/rtas"))
		return 1;
	return 0;
}
core_initcall(proc_powerpc_init);

// The architecture's debugging directory, "powerpc" in the debugfs root.
struct dentry *arch_debugfs_dir;

static int arch_debugfs_init(void)
{
	arch_debugfs_dir = debugfs_create_dir("powerpc", nullptr);
	return 0;
}
arch_initcall(arch_debugfs_init);

int ppc_board_init(void)
{
	// Blanks a progress display.
	static char blank[] = "             ";

	if (ppc_md.progress)
		ppc_md.progress(blank, 0xffff);
	if (ppc_md.init)
		ppc_md.init();
	return 0;
}
arch_initcall(ppc_board_init);

// Start-up switches.
boot_switch(mem, early_parse_mem);
boot_switch(nospectre_v2, nospectre_v2_setup);
boot_switch(nospectre_v1, nospectre_v1_setup);
boot_switch(l3cr, l3cr_setup);
boot_switch(l2cr, l2cr_setup);
