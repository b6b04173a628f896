/*
 * Sorting and searching exception tables. Entries hold addresses relative
 * to themselves, so moving an entry means adjusting both fields by the
 * distance it moved.
 */
#include <zelvo/extable.h>
#include <zelvo/sort.h>
#include <zelvo/bsearch.h>
#include <zelvo/module.h>

static int cmp_ex_sort(const void *a, const void *b)
{
	unsigned long x = ex_to_insn((const struct exception_table_entry *)a);
	unsigned long y = ex_to_insn((const struct exception_table_entry *)b);

	if (x > y)
		return 1;
	if (x < y)
		return -1;
	return 0;
}

static void swap_ex(void *a, void *b, int size)
{
	struct exception_table_entry *x = (struct exception_table_entry *)a;
	struct exception_table_entry *y = (struct exception_table_entry *)b;
	struct exception_table_entry tmp = *x;
	u32 delta = (u32)((char *)b - (char *)a);

	x->insn = (int)((u32)y->insn + delta);
	y->insn = (int)((u32)tmp.insn - delta);
	x->fixup = (int)((u32)y->fixup + delta);
	y->fixup = (int)((u32)tmp.fixup - delta);
}

void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish)
{
	sort(start, (size_t)(finish - start), sizeof(struct exception_table_entry), cmp_ex_sort,
	     swap_ex);
}

static int cmp_ex_search(const void *key, const void *elt)
{
	unsigned long k = *(const unsigned long *)key;
	unsigned long insn = ex_to_insn((const struct exception_table_entry *)elt);

	if (k > insn)
		return 1;
	if (k < insn)
		return -1;
	return 0;
}

const struct exception_table_entry *search_extable(const struct exception_table_entry *base,
						   size_t num, unsigned long value)
{
	return (const struct exception_table_entry *)bsearch(
		&value, base, num, sizeof(struct exception_table_entry), cmp_ex_search);
}

static bool within_init(const struct module *m, unsigned long addr)
{
	static const enum mod_mem_type init_types[] = { MOD_INIT_TEXT, MOD_INIT_DATA, MOD_INIT_RODATA };

	for (enum mod_mem_type t : init_types) {
		unsigned long base = (unsigned long)m->mem[t].base;
		if (addr - base < m->mem[t].size)
			return true;
	}
	return false;
}

/*
 * Drops the entries for a module's start-up code once that code is freed.
 * The table is sorted and start-up code is usually linked first or last,
 * so trimming both ends is enough.
 */
void module_extable_trim_init(struct module *m)
{
	while (m->num_exentries && within_init(m, ex_to_insn(&m->extable[0]))) {
		m->extable++;
		m->num_exentries--;
	}
	while (m->num_exentries && within_init(m, ex_to_insn(&m->extable[m->num_exentries - 1])))
		m->num_exentries--;
}
