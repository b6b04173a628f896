// /proc/interrupts: one position per interrupt number, then one for the
// processor's own rows; the interrupt core formats each position.
#include "internal.h"
#include <zelvo/init.h>
#include <zelvo/seq_file.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>

// The cursor is the position plus one, so position 0 is not a null cursor.
static void *interrupts_start(struct seq_file *, loff_t *pos)
{
	return *pos <= (loff_t)nr_irqs ? (void *)(uintptr_t)(*pos + 1) : nullptr;
}

static void *interrupts_next(struct seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	return *pos <= (loff_t)nr_irqs ? (void *)(uintptr_t)(*pos + 1) : nullptr;
}

static void interrupts_stop(struct seq_file *, void *) {}

static int interrupts_show(struct seq_file *p, void *v)
{
	return irq_proc_show_interrupts(p, (loff_t)((uintptr_t)v - 1));
}

const struct seq_operations proc_interrupts_iter = {
	.start = interrupts_start,
	.stop = interrupts_stop,
	.next = interrupts_next,
	.show = interrupts_show,
};

int interrupts_proc_init(void)
{
	pde_make_permanent(proc_create_seq("interrupts", 0, nullptr, &proc_interrupts_iter));
	return 0;
}
fs_initcall(interrupts_proc_init);
