// /proc/consoles: each registered console, its operations, its flags and
// the terminal it stands for.
#include "internal.h"
#include <zelvo/init.h>
#include <zelvo/seq_file.h>
#include <zelvo/console.h>
#include <zelvo/tty_driver.h>
#include <zelvo/kdev_t.h>

// Braille consoles are not built; the column keeps its place.
#define CON_BRAILLE 0x20

static const struct {
	u16 flag;
	char name;
} console_flag_letters[] = {
	{CON_ENABLED, 'E'}, {CON_CONSDEV, 'C'}, {CON_BOOT, 'B'}, {CON_PRINTBUFFER, 'p'}, {CON_BRAILLE, 'b'}, {CON_ANYTIME, 'a'},
};

static int show_console_dev(struct seq_file *m, void *v)
{
	struct console *con = (struct console *)v;
	char flags[ARRAY_SIZE(console_flag_letters) + 1];
	dev_t dev = 0;

	if (con->device) {
		int index;
		console_lock();
		struct tty_driver *driver = con->device(con, &index);
		console_unlock();
		if (driver)
			dev = MKDEV(driver->major, driver->minor_start) + (unsigned int)index;
	}
	for (unsigned int i = 0; i < ARRAY_SIZE(console_flag_letters); i++)
		flags[i] = (con->flags & console_flag_letters[i].flag) ? console_flag_letters[i].name : ' ';
	flags[ARRAY_SIZE(console_flag_letters)] = '\0';

	seq_setwidth(m, 20);
	seq_printf(m, "%s%d", con->name, con->index);
	seq_pad(m, ' ');
	seq_printf(m, "%c%c%c (%s)", con->read ? 'R' : '-', con->write ? 'W' : '-', con->unblank ? 'U' : '-', flags);
	if (dev)
		seq_printf(m, " %4d:%d", MAJOR(dev), MINOR(dev));
	seq_putc(m, '\n');
	return 0;
}

static void *c_start(struct seq_file *m, loff_t *pos)
{
	struct console *con;
	loff_t off = 0;

	console_list_lock();
	for_each_console(con)
		if (off++ == *pos)
			break;
	return con;
}

static void *c_next(struct seq_file *m, void *v, loff_t *pos)
{
	++*pos;
	return ((struct console *)v)->next;
}

static void c_stop(struct seq_file *m, void *v) { console_list_unlock(); }

static const struct seq_operations consoles_op = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = show_console_dev,
};

int consoles_proc_init(void)
{
	proc_create_seq("consoles", 0, nullptr, &consoles_op);
	return 0;
}
fs_initcall(consoles_proc_init);
