/*
 * The exception table: {faulting instruction, fix-up} pairs through which
 * user-memory accessors recover from faults (lib/extable.cpp). Both fields
 * are self-relative, so the table needs no relocation.
 */
#pragma once

#include <zelvo/types.h>
#include <stddef.h>

struct exception_table_entry {
	int insn;  /* the instruction's address minus the address of this field */
	int fixup; /* the resume address minus the address of this field */
};
static_assert(sizeof(struct exception_table_entry) == 8);
static_assert(offsetof(struct exception_table_entry, insn) == 0);
static_assert(offsetof(struct exception_table_entry, fixup) == 4);

static inline unsigned long ex_to_insn(const struct exception_table_entry *x)
{
	return (unsigned long)&x->insn + (unsigned long)(long)x->insn;
}

static inline unsigned long ex_to_fixup(const struct exception_table_entry *x)
{
	return (unsigned long)&x->fixup + (unsigned long)(long)x->fixup;
}

struct module;

void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish);
const struct exception_table_entry *search_extable(const struct exception_table_entry *base,
						   size_t num, unsigned long value);
void module_extable_trim_init(struct module *m);

/* Fix-up lookup for a faulting kernel instruction (kernel/extable.cpp). */
const struct exception_table_entry *exception_table_search(unsigned long addr);
