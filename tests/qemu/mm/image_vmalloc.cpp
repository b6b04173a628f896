// Test image: virtually contiguous memory and I/O mappings on the real
// MMU. A 1 MiB vmalloc is written and read back through its mapping, each
// page a frame of its own; an ioremap of the UART sends a line through the
// mapped transmit register; /proc/vmallocinfo's text then lists both.
#include <zelvo/init.h>
#include <zelvo/io.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>
#include <arch/io.h>

#define UART_PHYS 0xe0004500
#define UART_THR 0
#define UART_LSR 5
#define UART_LSR_THRE 0x20

static void *big;
static void *uart;

static void vmalloc_one_mib(void)
{
	const unsigned long size = 1 << 20, pages = size / PAGE_SIZE;

	big = vmalloc(size);
	if (!big) {
		pr_info("test vmalloc: allocation failed\n");
		return;
	}
	u32 *words = (u32 *)big;
	for (unsigned long i = 0; i < size / 4; i++)
		words[i] = (u32)i * 2654435761u;
	unsigned long bad = 0, same_frame = 0;
	for (unsigned long i = 0; i < size / 4; i++)
		bad += words[i] != (u32)i * 2654435761u;
	for (unsigned long p = 1; p < pages; p++)
		same_frame += vmalloc_to_page((char *)big + p * PAGE_SIZE) ==
			      vmalloc_to_page((char *)big + (p - 1) * PAGE_SIZE);
	pr_info("test vmalloc: 1 MiB at %s address, %lu words wrong, %lu pages sharing a frame\n",
		is_vmalloc_addr(big) ? "a vmalloc" : "an outside", bad, same_frame);
}

static void ioremap_uart(void)
{
	uart = ioremap(UART_PHYS, 0x100);
	if (!uart) {
		pr_info("test ioremap: failed\n");
		return;
	}
	// Everything logged so far has left the transmitter first.
	const char *line = "test ioremap: written through the mapping\r\n";
	for (const char *c = line; *c; c++) {
		while (!(in_8((volatile u8 *)uart + UART_LSR) & UART_LSR_THRE))
			;
		out_8((volatile u8 *)uart + UART_THR, (u8)*c);
	}
	pr_info("test ioremap: UART at %s address\n", is_vmalloc_addr((void *)uart) ? "a vmalloc" : "an outside");
	// The area names who asked for it: a return address in this function.
	struct vm_struct *area = vmap_find_area((void *)((unsigned long)uart & PAGE_MASK));
	unsigned long caller = area ? (unsigned long)area->caller : 0, here = (unsigned long)ioremap_uart;
	pr_info("test ioremap: mapped from %08lx, %s\n", caller,
		caller > here && caller < here + 1024 ? "this test" : "elsewhere");
}

static void print_vmallocinfo(void)
{
	struct seq_file m = {};

	m.size = 16384;
	m.buf = (char *)kmalloc(m.size, GFP_KERNEL);
	if (!m.buf || seq_render(&m, &vmallocinfo_seq_ops)) {
		pr_info("test vmallocinfo: not rendered\n");
		return;
	}
	pr_info("test vmallocinfo: begin\n");
	for (char *line = m.buf, *end = m.buf + m.count; line < end;) {
		char *nl = (char *)memchr(line, '\n', (size_t)(end - line));
		if (!nl)
			nl = end;
		pr_info("%.*s\n", (int)(nl - line), line);
		line = nl + 1;
	}
	pr_info("test vmallocinfo: end\n");
	kfree(m.buf);
}

static int vmalloc_tests(void)
{
	vmalloc_one_mib();
	ioremap_uart();
	print_vmallocinfo();
	vfree(big);
	iounmap(uart);
	return 0;
}
late_initcall(vmalloc_tests);
