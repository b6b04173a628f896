/*
 * Bug and warning sites: finding a trap's record and reporting it. The trap
 * handler calls report_bug and resumes after a warning; a bug is fatal and
 * the handler's oops report follows. Modules bring tables of their own,
 * linked newest first into module_bug_list.
 */
#include <zelvo/bug.h>
#include <zelvo/byteorder.h>
#include <zelvo/list.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/panic.h>
#include <zelvo/string.h>
#include <uapi/elf.h>

/* The built-in table, between the linker's section bounds. */
extern struct bug_entry __start___bug_table[] __attribute__((weak));
extern struct bug_entry __stop___bug_table[] __attribute__((weak));

LIST_HEAD(module_bug_list);

static struct bug_entry *find_in_table(struct bug_entry *start, unsigned int count, unsigned long bugaddr)
{
	for (unsigned int i = 0; i < count; i++)
		if (bug_addr(&start[i]) == bugaddr)
			return &start[i];
	return nullptr;
}

static unsigned int builtin_count(void)
{
	if (!__start___bug_table)
		return 0;
	return (unsigned int)(__stop___bug_table - __start___bug_table);
}

struct bug_entry *find_bug_entry(unsigned long bugaddr)
{
	struct bug_entry *bug = find_in_table(__start___bug_table, builtin_count(), bugaddr);
	if (bug)
		return bug;

	struct module *mod;
	list_for_each_entry(mod, &module_bug_list, bug_list) {
		bug = find_in_table(mod->bug_table, mod->num_bugs, bugaddr);
		if (bug)
			return bug;
	}
	return nullptr;
}

enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs)
{
	if (!is_valid_bugaddr(bugaddr))
		return BUG_TRAP_NONE;

	struct bug_entry *bug = find_bug_entry(bugaddr);
	if (!bug)
		return BUG_TRAP_NONE;

	const char *file = bug_file(bug);
	unsigned int line = bug->line;
	unsigned int flags = bug->flags;

	if (flags & BUG_FLAG_WARNING) {
		if (flags & BUG_FLAG_ONCE) {
			if (flags & BUG_FLAG_DONE)
				return BUG_TRAP_WARN;
			/* The only store into the table. */
			WRITE_ONCE(bug->flags, (u16)(flags | BUG_FLAG_DONE));
		}
		if (!(flags & BUG_FLAG_NO_CUT_HERE))
			printk("------------[ cut here ]------------\n");
		warn_report(file, (int)line, (void *)bugaddr, flags >> 8, regs, nullptr);
		return BUG_TRAP_WARN;
	}

	if (!(flags & BUG_FLAG_NO_CUT_HERE))
		printk("------------[ cut here ]------------\n");
	if (file)
		pr_crit("kernel BUG at %s:%u!\n", file, line);
	else
		pr_crit("Kernel BUG at %pB [verbose debug info unavailable]\n", (void *)bugaddr);
	return BUG_TRAP_BUG;
}

void module_bug_attach(const void *hdr, const void *sechdrs, struct module *mod)
{
	const Elf32_Ehdr *ehdr = (const Elf32_Ehdr *)hdr;
	const Elf32_Shdr *shdr = (const Elf32_Shdr *)sechdrs;

	mod->bug_table = nullptr;
	mod->num_bugs = 0;

	// The object's records are read as stored (big-endian, as on the target).
	const char *secstrings = (const char *)hdr + be32_to_cpu(shdr[be16_to_cpu(ehdr->e_shstrndx)].sh_offset);
	for (unsigned int i = 1; i < be16_to_cpu(ehdr->e_shnum); i++) {
		if (strcmp(secstrings + be32_to_cpu(shdr[i].sh_name), "__bug_table") != 0)
			continue;
		mod->bug_table = (struct bug_entry *)(unsigned long)be32_to_cpu(shdr[i].sh_addr);
		mod->num_bugs = be32_to_cpu(shdr[i].sh_size) / sizeof(struct bug_entry);
		break;
	}

	/* Newest first; readers walking the list concurrently see whole entries. */
	list_add_rcu(&mod->bug_list, &module_bug_list);
}

void module_bug_cleanup(struct module *mod)
{
	list_del_rcu(&mod->bug_list);
}

static void clear_table_once(struct bug_entry *start, unsigned int count)
{
	for (unsigned int i = 0; i < count; i++)
		start[i].flags &= (u16)~BUG_FLAG_DONE;
}

void bug_clear_once_marks(void)
{
	struct module *mod;
	list_for_each_entry(mod, &module_bug_list, bug_list)
		clear_table_once(mod->bug_table, mod->num_bugs);
	clear_table_once(__start___bug_table, builtin_count());
}

void clear_once_marks(void)
{
	if (__start___data_once)
		memset(__start___data_once, 0, (size_t)(__stop___data_once - __start___data_once));
}
