// /proc/tty: the registered line disciplines ("ldiscs"), the terminal
// drivers and their device ranges ("drivers"), and one file per driver
// that has something to show under "driver".
#include "internal.h"
#include <zelvo/tty.h>
#include <zelvo/tty_driver.h>
#include <zelvo/tty_ldisc.h>
#include <zelvo/seq_file.h>
#include <zelvo/kdev_t.h>
#include <zelvo/mutex.h>

static struct proc_dir_entry *proc_tty_driver_dir;

static void show_tty_range(struct seq_file *m, struct tty_driver *p, dev_t from, unsigned int num)
{
	seq_printf(m, "%-20s ", p->driver_name ? p->driver_name : "unknown");
	seq_printf(m, "/dev/%-8s ", p->name);
	if (p->num > 1)
		seq_printf(m, "%3d %d-%d ", MAJOR(from), MINOR(from), MINOR(from) + num - 1);
	else
		seq_printf(m, "%3d %7d ", MAJOR(from), MINOR(from));
	switch (p->type) {
	case TTY_DRIVER_TYPE_SYSTEM:
		seq_puts(m, "system");
		if (p->subtype == 1)
			seq_puts(m, ":/dev/tty");
		else if (p->subtype == 3)
			seq_puts(m, ":console");
		else if (p->subtype == 2)
			seq_puts(m, ":vtmaster");
		break;
	case TTY_DRIVER_TYPE_CONSOLE:
		seq_puts(m, "console");
		break;
	case TTY_DRIVER_TYPE_SERIAL:
		seq_puts(m, "serial");
		break;
	case TTY_DRIVER_TYPE_PTY:
		if (p->subtype == PTY_TYPE_MASTER)
			seq_puts(m, "pty:master");
		else if (p->subtype == PTY_TYPE_SLAVE)
			seq_puts(m, "pty:slave");
		else
			seq_puts(m, "pty");
		break;
	default:
		seq_printf(m, "type:%d.%d", p->type, p->subtype);
	}
	seq_putc(m, '\n');
}

static int show_tty_driver(struct seq_file *m, void *v)
{
	struct tty_driver *p = list_entry((struct list_head *)v, struct tty_driver, list_node);
	dev_t from = MKDEV(p->major, p->minor_start);
	dev_t to = from + p->num;

	if (&p->list_node == tty_driver_list.next) {
		seq_printf(m, "%-20s /dev/%-8s ", "/dev/tty", "tty");
		seq_printf(m, "%3d %7d ", TTYAUX_MAJOR, 0);
		seq_puts(m, "system:/dev/tty\n");
		seq_printf(m, "%-20s /dev/%-8s ", "/dev/console", "console");
		seq_printf(m, "%3d %7d ", TTYAUX_MAJOR, 1);
		seq_puts(m, "system:console\n");
		seq_printf(m, "%-20s /dev/%-8s ", "/dev/ptmx", "ptmx");
		seq_printf(m, "%3d %7d ", TTYAUX_MAJOR, 2);
		seq_puts(m, "system\n");
	}
	// A range over a major boundary is shown as one line per major.
	while (MAJOR(from) < MAJOR(to)) {
		dev_t next = MKDEV(MAJOR(from) + 1, 0);
		show_tty_range(m, p, from, next - from);
		from = next;
	}
	if (from != to)
		show_tty_range(m, p, from, to - from);
	return 0;
}

static void *t_start(struct seq_file *m, loff_t *pos)
{
	(void)m;
	mutex_lock(&tty_table_mutex);
	return seq_list_start(&tty_driver_list, *pos);
}

static void *t_next(struct seq_file *m, void *v, loff_t *pos)
{
	(void)m;
	return seq_list_next(v, &tty_driver_list, pos);
}

static void t_stop(struct seq_file *m, void *v)
{
	(void)m;
	(void)v;
	mutex_unlock(&tty_table_mutex);
}

static const struct seq_operations tty_drivers_op = {
	.start = t_start,
	.stop = t_stop,
	.next = t_next,
	.show = show_tty_driver,
};

// Positions are discipline numbers; empty slots print nothing.
static void *tty_ldiscs_seq_start(struct seq_file *m, loff_t *pos)
{
	(void)m;
	return *pos < NR_LDISCS ? pos : nullptr;
}

static void *tty_ldiscs_seq_next(struct seq_file *m, void *v, loff_t *pos)
{
	(void)m;
	(void)v;
	(*pos)++;
	return *pos < NR_LDISCS ? pos : nullptr;
}

static void tty_ldiscs_seq_stop(struct seq_file *m, void *v)
{
	(void)m;
	(void)v;
}

static int tty_ldiscs_seq_show(struct seq_file *m, void *v)
{
	tty_ldisc_show(m, (int)*(loff_t *)v);
	return 0;
}

static const struct seq_operations tty_ldiscs_seq_ops = {
	.start = tty_ldiscs_seq_start,
	.stop = tty_ldiscs_seq_stop,
	.next = tty_ldiscs_seq_next,
	.show = tty_ldiscs_seq_show,
};

void proc_tty_register_driver(struct tty_driver *driver)
{
	struct proc_dir_entry *ent;

	if (!driver->driver_name || driver->proc_entry || !driver->ops->proc_show)
		return;
	ent = proc_create_single_data(driver->driver_name, 0, proc_tty_driver_dir, driver->ops->proc_show, driver);
	driver->proc_entry = ent;
}

void proc_tty_unregister_driver(struct tty_driver *driver)
{
	struct proc_dir_entry *ent = driver->proc_entry;

	if (!ent)
		return;
	remove_proc_entry(driver->driver_name, proc_tty_driver_dir);
	driver->proc_entry = nullptr;
}

void proc_tty_init(void)
{
	if (!proc_mkdir("tty", nullptr))
		return;
	proc_mkdir("tty/ldisc", nullptr);
	// Driver files may show addresses: only the owner enters.
	proc_tty_driver_dir = proc_mkdir_mode("tty/driver", S_IRUSR | S_IXUSR, nullptr);
	proc_create_seq("tty/ldiscs", 0, nullptr, &tty_ldiscs_seq_ops);
	proc_create_seq("tty/drivers", 0, nullptr, &tty_drivers_op);
}
