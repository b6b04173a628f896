// The registry of logical port ranges: ranges follow each other in port
// space, fwnodes and memory-mapped windows are never registered twice,
// ports translate back to CPU addresses, and the PCI core's registration.
#include "ktest.h"
#include "support/klog.h"
#include "support/ktask.h"

#include <zelvo/errno.h>
#include <zelvo/fwnode.h>
#include <zelvo/logic_pio.h>
#include <zelvo/pci.h>

namespace {

// The handles serve only as identities: their addresses are the lookup keys. The tests share one
// registry and nothing here unregisters, so each uses its own slots, 0 to 3 in the first test and
// 4 and 5 in the PCI one.
struct fwnode_handle fw[8];

struct logic_pio_hwaddr mmio(int node, u64 start, u64 size)
{
	struct logic_pio_hwaddr r = {};
	r.fwnode = &fw[node];
	r.hw_start = start;
	r.size = size;
	r.flags = LOGIC_PIO_CPU_MMIO;
	return r;
}

TEST(logic_pio, ranges_take_consecutive_ports)
{
	// The lookup below returns &a itself, so the registry keeps the caller's object; it is static
	// to outlive the test.
	static struct logic_pio_hwaddr a = mmio(0, 0xe1000000, 0x10000), b, c;
	ASSERT_EQ(logic_pio_register_range(&a), 0);
	EXPECT_EQ(find_io_range_by_fwnode(&fw[0]), &a);

	KlogCapture log;
	struct {
		struct logic_pio_hwaddr r;
		int ret;
	} refused[] = {
		{mmio(0, 0xf0000000, 0x1000), -EEXIST},		 // the same fwnode
		{mmio(1, 0xe100ffff, 0x1000), -EFAULT},		 // starts inside
		{mmio(1, 0xe0fff000, 0x1001), -EFAULT},		 // ends inside
		{mmio(1, 0xe0ff0000, 0x10000), -EFAULT},	 // ends where the window starts
		{mmio(1, 0xe1000000, 0), -EINVAL},		 // empty
		{{{}, nullptr, 0xe2000000, 0, 0x10, 1, nullptr, nullptr}, -EINVAL}, // no fwnode
	};
	for (auto &c : refused) {
		// Each request is registered from a local copy that dies with the iteration, so a refused
		// range must not stay linked.
		struct logic_pio_hwaddr r = c.r;
		EXPECT_EQ(logic_pio_register_range(&r), c.ret) << std::hex << r.hw_start;
	}
	EXPECT_EQ(logic_pio_register_range(nullptr), -EINVAL);
	struct logic_pio_hwaddr ind = mmio(2, 0, 0x100);
	ind.flags = LOGIC_PIO_INDIRECT;
	EXPECT_EQ(logic_pio_register_range(&ind), -EINVAL) << "no operations";
	static const struct logic_pio_host_ops ops = {};
	ind.ops = &ops;
	EXPECT_EQ(logic_pio_register_range(&ind), -ENOSPC) << "no port numbers are kept for indirect hosts";
	struct logic_pio_hwaddr odd = mmio(2, 0xe3000000, 0x100);
	odd.flags = 2;
	EXPECT_EQ(logic_pio_register_range(&odd), -EINVAL);
	EXPECT_EQ(find_io_range_by_fwnode(&fw[1]), nullptr);

	// Just below and just above the first window: both fit.
	b = mmio(1, 0xe0fe0000, 0x10000);
	// b ends at 0xe0fe0000 + 0x10000 = 0xe0ff0000, short of the first window, since a range that
	// touches its start was refused above. c starts at 0xe1010000, exactly where a ends, and is
	// accepted.
	ASSERT_EQ(logic_pio_register_range(&b), 0);
	EXPECT_EQ(b.io_start, a.io_start + a.size);
	c = mmio(3, 0xe1010000, 0x100);
	ASSERT_EQ(logic_pio_register_range(&c), 0);
	EXPECT_EQ(c.io_start, b.io_start + b.size);

	EXPECT_EQ(logic_pio_to_hwaddr((unsigned long)a.io_start + 5), 0xe1000005ull);
	EXPECT_EQ(logic_pio_to_hwaddr((unsigned long)b.io_start), 0xe0fe0000ull);
	EXPECT_EQ(logic_pio_cpu_port(0xe0fe0010), (unsigned long)b.io_start + 0x10);
	EXPECT_EQ(logic_pio_cpu_port(0xe1010100), ~0UL) << "one past the last window";
	// Nothing has been logged up to here: the refusals and the failed CPU address lookup are
	// silent, while the bad port below is reported.
	EXPECT_TRUE(log.lines().empty()) << log.joined();
	EXPECT_EQ(logic_pio_to_hwaddr(0xfffffff0), ~0ull);
	EXPECT_TRUE(log.contains("LOGIC PIO: PIO entry token 0xfffffff0 invalid")) << log.joined();
	log.clear();
	EXPECT_EQ(logic_pio_trans_hwaddr(&fw[0], 0xe1000000, 0x10), ~0UL) << "memory-mapped, not indirect";
	EXPECT_TRUE(log.contains("LOGIC PIO: IO range not found or invalid")) << log.joined();
}

TEST(logic_pio, the_pci_core_registers_host_windows)
{
	ktest_sched_boot();
	EXPECT_EQ(pci_add_io_range(&fw[4], 0xe4000000, 0), -EINVAL);
	// 0xffff0000 + 0x10001 passes the 32-bit top by one byte; with 0x10000 the last byte is
	// 0xffffffff, which still fits.
	EXPECT_EQ(pci_add_io_range(&fw[4], 0xffff0000, 0x10001), -EINVAL) << "wraps past the top";
	ASSERT_EQ(pci_add_io_range(&fw[4], 0xffff0000, 0x10000), 0) << "ends at the top";
	EXPECT_EQ(pci_add_io_range(&fw[4], 0xffff0000, 0x10000), 0) << "a second parse keeps its ports";
	// 0xffff8000 lies inside the window just added for fw[4], so another handle cannot have it.
	EXPECT_EQ(pci_add_io_range(&fw[5], 0xffff8000, 0x100), -EFAULT);
	struct logic_pio_hwaddr *r = find_io_range_by_fwnode(&fw[4]);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(pci_pio_to_address((unsigned long)r->io_start + 0x20), 0xffff0020u);
	EXPECT_EQ(pci_address_to_pio(0xffff0020), (unsigned long)r->io_start + 0x20);
	EXPECT_EQ(pci_pio_to_address(0xffffffff), 0xffffffffu);
}

} // namespace
