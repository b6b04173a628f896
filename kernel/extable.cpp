// Fix-up lookup for a faulting kernel instruction. The image's table is not
// sorted yet, so the lookup walks it; module tables come with module loading.
#include <zelvo/extable.h>

extern "C" const struct exception_table_entry __start___ex_table[] __attribute__((weak));
extern "C" const struct exception_table_entry __stop___ex_table[] __attribute__((weak));

const struct exception_table_entry *exception_table_search(unsigned long addr)
{
	for (const struct exception_table_entry *e = __start___ex_table; e < __stop___ex_table; e++)
		if (ex_to_insn(e) == addr)
			return e;
	return nullptr;
}
