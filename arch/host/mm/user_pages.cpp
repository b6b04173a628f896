// User pages backed by kernel frames on the host. The simulated user range
// is plain process memory; mapping a frame at a user page replaces that
// page with a second mapping of the frame's place in the RAM file, so that
// the user copies and the frame's linear address reach the same bytes.
// The page keeps the access state the test gave it.
#define _GNU_SOURCE 1
#include <sys/mman.h>

#include <arch/uaccess.h>
#include <zelvo/gup.h>
#include <zelvo/mm.h>
#include <zelvo/errno.h>

int arch_user_page_probe(unsigned long addr, bool write)
{
	unsigned long left;

	allow_user_access();
	if (write) {
		// Reads and writes back the same byte: the content stays as it was.
		left = __copy_tofrom_user((void __user *)addr, (const void __user *)addr, 1);
	} else {
		u8 v;
		left = __arch_get_user_u8(&v, (const void __user *)addr) ? 1 : 0;
	}
	prevent_user_access();
	return left ? -EFAULT : 0;
}

int arch_user_page_map(unsigned long addr, struct page *page)
{
	bool writable = !arch_user_page_probe(addr, true);
	void *p;

	if (addr < HOST_USER_START || addr >= TASK_SIZE)
		return -EFAULT;
	addr &= PAGE_MASK;
	p = mremap(page_address(page), 0, PAGE_SIZE, MREMAP_MAYMOVE | MREMAP_FIXED, (void *)addr);
	if (p != (void *)addr)
		return -ENOMEM;
	host_user_set_pages(addr, PAGE_SIZE, writable ? HOST_USER_RW : HOST_USER_RO);
	return 0;
}
