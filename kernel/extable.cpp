// Exception fix-up lookup for a faulting kernel instruction: the kernel's
// own table first, then each loaded module's, then the table of the
// compiled BPF program the address lies in. Also the test whether an
// address is kernel text.
#include <zelvo/extable.h>
#include <zelvo/bpf.h>
#include <zelvo/module.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <arch/sections.h>

// The linker gathers the entries between these; a build without any has none.
extern "C" const struct exception_table_entry __start___ex_table[] __attribute__((weak));
extern "C" const struct exception_table_entry __stop___ex_table[] __attribute__((weak));

// A table the build did not sort is sorted once at start-up.
static bool main_extable_sort_needed = !ARCH_EXTABLE_SORTED_BY_BUILD;

void exception_table_sort_boot(void)
{
	if (!main_extable_sort_needed || +__stop___ex_table <= +__start___ex_table)
		return;
	pr_notice("Sorting __ex_table...\n");
	sort_extable((struct exception_table_entry *)__start___ex_table,
		     (struct exception_table_entry *)__stop___ex_table);
}

static const struct exception_table_entry *search_kernel_exception_table(unsigned long addr)
{
	if (!__start___ex_table || +__stop___ex_table <= +__start___ex_table)
		return nullptr;
	return search_extable(__start___ex_table, (size_t)(__stop___ex_table - __start___ex_table), addr);
}

const struct exception_table_entry *exception_table_search(unsigned long addr)
{
	const struct exception_table_entry *e = search_kernel_exception_table(addr);
	if (!e)
		e = module_search_extables(addr);
	if (!e)
		e = bpf_prog_search_extable(addr);
	return e;
}

bool kernel_core_text_address(unsigned long addr)
{
	if (is_kernel_text(addr))
		return true;
	// Init text is still text until it is freed.
	return system_state < SYSTEM_FREEING_INITMEM && addr >= (unsigned long)_sinittext &&
	       addr < (unsigned long)_einittext;
}
