/*
 * The module loader: checks a relocatable object, lays its sections out in
 * seven regions, resolves its symbols against the export tables, applies
 * its relocations, publishes it and runs its init.
 *
 * The image is read as stored (big-endian, as on the target); words the
 * relocations wrote into the record and the tables the kernel walks
 * (exports, parameters, exception entries) are turned into the processor's
 * order once relocated, which is no work at all on the target.
 */
#define MODULE_PARAM_PREFIX "module."
#include <zelvo/module.h>
#include <zelvo/module_ref.h>
#include <zelvo/moduleloader.h>
#include <zelvo/moduleparam.h>
#include <zelvo/atomic.h>
#include <zelvo/async.h>
#include <zelvo/bug.h>
#include <zelvo/byteorder.h>
#include <zelvo/capability.h>
#include <zelvo/dump_stack.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/extable.h>
#include <zelvo/init.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/kstrtox.h>
#include <zelvo/list.h>
#include <zelvo/llist.h>
#include <zelvo/mutex.h>
#include <zelvo/notifier.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/sort.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>
#include <zelvo/uaccess.h>
#include <zelvo/vmalloc.h>
#include <zelvo/wait.h>
#include <zelvo/workqueue.h>
#include <arch/cacheflush.h>
#include "internal.h"

// Changes to the list are made under module_mutex with the RCU list calls. A record joins in
// module_add_unformed and leaves in module_free or on a failed load, and a grace period passes
// before its memory is freed, since a walker may still stand on it.
LIST_HEAD(modules);
DEFINE_MUTEX(module_mutex);
// Two kinds of sleeper wait here: a load whose name is taken by a copy still loading, and a load
// that needs a symbol from a module still coming up. Both recheck their condition on every
// wake-up, so whatever settles or removes a module must wake the queue afterwards.
DECLARE_WAIT_QUEUE_HEAD(module_wq);
BLOCKING_NOTIFIER_HEAD(module_notify_list);
int modules_disabled;

// Every module region lies within these bounds: address lookups outside
// them answer at once.
unsigned long mod_addr_min = 0xffffffffUL, mod_addr_max;

// The default for every load: module_load copies it into the record before the arguments are
// parsed, so a module's own async_probe argument wins over it.
static bool async_probe;
module_param(async_probe, bool, 0644);
// A comma-separated list of module names, compared whole by blacklisted().
static char *module_blacklist;
core_param(module_blacklist, module_blacklist, charp, 0400);

// The loader user space runs for module requests.
char modprobe_path[256] = "/sbin/modprobe";


// /proc/modules: whether addresses show is the opener's credentials' affair.
static int modules_proc_show(struct seq_file *m, void *v)
{
	char *buf;
	size_t room = seq_get_buf(m, &buf);
	// The test below leaves a spare byte: with a room of 4096, a result of 4094 is accepted, while
	// 4095 gives n + 1 >= room and commits -1. A missing buffer commits -1 as well.
	size_t n = buf ? module_proc_show(buf, room, cred_may_see_kernel_addresses(m->file->f_cred)) : 0;

	// A full buffer may have cut the text: the sequence file retries with more room.
	seq_commit(m, !buf || n + 1 >= room ? -1 : (int)n);
	return 0;
}

static int proc_modules_init(void)
{
	proc_create_single("modules", 0, nullptr, modules_proc_show);
	return 0;
}
device_initcall(proc_modules_init);

// Both helpers must be applied exactly once to a stored value: on a little-endian processor a
// second call would swap it back. Values written back into the image go through cpu_to_be32 for
// the same reason.
static u32 ew(u32 v) { return be32_to_cpu(v); }
static u16 eh(u16 v) { return be16_to_cpu(v); }

static u32 sec_type(const struct load_info *info, unsigned int i) { return ew(info->sechdrs[i].sh_type); }
static u32 sec_flags(const struct load_info *info, unsigned int i) { return ew(info->sechdrs[i].sh_flags); }
static u32 sec_size(const struct load_info *info, unsigned int i) { return ew(info->sechdrs[i].sh_size); }
// The answer changes during a load: module_load first points every sh_addr at the section's bytes
// in the image, then move_module overwrites it for the sections it places. The same call therefore
// gives the final address later on.
static unsigned long sec_addr(const struct load_info *info, unsigned int i) { return ew(info->sechdrs[i].sh_addr); }
static const char *sec_name(const struct load_info *info, unsigned int i)
{
	// Nothing is checked here. elf_validity_check must first have shown that sh_name lies below
	// the table's size and that the table ends in a zero byte, otherwise the string could run out
	// of the image.
	return info->secstrings + ew(info->sechdrs[i].sh_name);
}
static unsigned int sec_count(const struct load_info *info) { return eh(info->hdr->e_shnum); }

/* ---- ELF checks ---- */

// Whether [offset, offset + size) lies inside the image without wrapping.
static bool inside_image(const struct load_info *info, u32 offset, u32 size)
{
	// Subtracting avoids the wrap a sum could have: offset 0xfffffff0 plus size 0x20 would come
	// out as 0x10 and look small. With len 100 and offset 96, a size of 4 passes and 8 fails. An
	// empty range at the very end passes.
	return offset <= info->len && size <= info->len - offset;
}

// The caller must have checked the range with inside_image. An empty section counts as
// unterminated, and testing the size first also keeps size - 1 from wrapping.
static bool ends_in_zero(const struct load_info *info, const Elf32_Shdr *s)
{
	u32 size = ew(s->sh_size);

	return size && ((const char *)info->hdr)[ew(s->sh_offset) + size - 1] == '\0';
}

// Every symbol's name lies inside the string table and its section index
// is special or names a section: the tables are read unchecked later.
static int check_symbols(struct load_info *info)
{
	const Elf32_Shdr *symsec = &info->sechdrs[info->symindex];
	const Elf32_Shdr *strsec = &info->sechdrs[info->strindex];
	const Elf32_Sym *sym = (const Elf32_Sym *)((const char *)info->hdr + ew(symsec->sh_offset));
	unsigned int num = ew(symsec->sh_size) / sizeof(Elf32_Sym);

	// The linked section can be of any type, and the loop in elf_validity_check skips no-bits
	// sections, so its range is established here before its last byte is read.
	if (ew(strsec->sh_type) == SHT_NOBITS || !inside_image(info, ew(strsec->sh_offset), ew(strsec->sh_size)) ||
	    !ends_in_zero(info, strsec)) {
		pr_err("ELF Spec violation: symbol string table isn't null terminated\n");
		return -ENOEXEC;
	}
	info->strtab_size = ew(strsec->sh_size);
	// Entry 0 is the reserved null symbol in ELF, so this loop and the one in simplify_symbols
	// both start at 1.
	for (unsigned int i = 1; i < num; i++) {
		u16 shndx = eh(sym[i].st_shndx);

		if (ew(sym[i].st_name) >= info->strtab_size) {
			pr_err("Invalid ELF symbol name offset in module (symbol %u)\n", i);
			return -ENOEXEC;
		}
		// SHN_UNDEF is 0 and so passes as an index below the section count; simplify_symbols gives
		// it its own case. The special values lie above any ordinary index and have to be let
		// through by name.
		if (shndx >= sec_count(info) && shndx != SHN_ABS && shndx != SHN_COMMON && shndx != SHN_LIVEPATCH) {
			pr_err("Invalid ELF symbol section index in module (symbol %u section %u)\n", i, shndx);
			return -ENOEXEC;
		}
	}
	return 0;
}

static const char *get_modinfo_from(const struct load_info *info, const char *tag, const char *prev)
{
	// Index 0 is the null section, so it can stand for "no .modinfo found".
	if (!info->info_idx)
		return nullptr;
	const char *p = (const char *)info->hdr + ew(info->sechdrs[info->info_idx].sh_offset);
	const char *end = p + sec_size(info, info->info_idx);
	size_t taglen = strlen(tag);

	// Here prev is the start of a whole "tag=value" entry, not of its value, so that adding its
	// length and one lands on the entry that follows.
	if (prev)
		p = prev + strlen(prev) + 1;
	// Entries are zero-terminated strings laid end to end. A stray zero byte reads as an empty
	// string and is stepped over one byte at a time. The check that the section ends in zero keeps
	// strlen inside it.
	for (; p < end; p += strlen(p) + 1) {
		// Requiring '=' right after the tag keeps "name" from matching an entry such as
		// "namespace=x". When strncmp matches, the entry has at least taglen characters, so
		// p[taglen] is still part of it or its final zero.
		if (!strncmp(p, tag, taglen) && p[taglen] == '=')
			return p + taglen + 1;
	}
	return nullptr;
}

// The value of a ".modinfo" entry (the section ends in a zero byte), or null.
static const char *get_modinfo(const struct load_info *info, const char *tag)
{
	const char *v = get_modinfo_from(info, tag, nullptr);

	return v;
}

// The next value of a repeated entry after the one found before.
static const char *get_next_modinfo(const struct load_info *info, const char *tag, const char *prev)
{
	// Steps back from the value to the start of its entry. For "import_ns=FOO" the value lies 10
	// bytes in, so 9 + 1 is taken off; the whole entry is then 13 characters long and the search
	// resumes 14 bytes after its start.
	return get_modinfo_from(info, tag, prev - strlen(tag) - 1);
}

struct file_range {
	u32 start, end;
};

static int cmp_file_range(const void *a, const void *b)
{
	u32 x = ((const struct file_range *)a)->start, y = ((const struct file_range *)b)->start;

	// Compared rather than subtracted: the difference of two u32 offsets need not fit in an int,
	// and its sign could come out wrong.
	return x < y ? -1 : x > y;
}

// No two sections' contents overlap each other or the headers: the loader
// writes some of them in place (the record, the symbols) after checking
// others. Every section with contents lies inside the image.
static int check_no_overlap(const struct load_info *info, u32 shoff)
{
	unsigned int shnum = sec_count(info), n = 0;
	// Room for the ELF header, the section header table and sections 1 to shnum - 1, which makes
	// shnum + 1 entries. The caller has already refused a count of zero.
	auto *r = (struct file_range *)kmalloc_array(shnum + 1, sizeof(struct file_range), GFP_KERNEL);
	int err = 0;

	if (!r)
		return -ENOMEM;
	r[n++] = {0, (u32)sizeof(Elf32_Ehdr)};
	r[n++] = {shoff, shoff + shnum * (u32)sizeof(Elf32_Shdr)};
	for (unsigned int i = 1; i < shnum; i++) {
		// A section that takes no bytes of the file cannot overlap anything, whatever its offset
		// says.
		if (sec_type(info, i) == SHT_NOBITS || !sec_size(info, i))
			continue;
		u32 off = ew(info->sechdrs[i].sh_offset);
		r[n++] = {off, off + sec_size(info, i)};
	}
	sort(r, n, sizeof(*r), cmp_file_range, nullptr);
	// Once sorted by start, comparing neighbours is enough: if no range starts before its
	// predecessor ends, the ends rise too. Ranges that touch are fine: [0, 52) may be followed by
	// one starting at 52, but not by one starting at 51.
	for (unsigned int i = 1; i < n && !err; i++) {
		if (r[i].start < r[i - 1].end) {
			pr_err("Invalid ELF section overlap in module (at offset %u)\n", r[i].start);
			err = -ENOEXEC;
		}
	}
	kfree(r);
	return err;
}

// Besides checking, this fills in what the rest of the load relies on: the section headers and
// name table, the indices of the symbol, string, .modinfo and record sections, the module's name
// and the record pointer. The section helpers trust those checks, so nothing else may read the
// image first. Returns 0 or a negative error and allocates nothing that outlives the call.
static int elf_validity_check(struct load_info *info)
{
	unsigned int num_this = 0, num_info = 0, num_sym = 0;
	Elf32_Ehdr *hdr = info->hdr;
	const Elf32_Shdr *strhdr;
	u32 shoff, shnum, shstrndx, strsize;

	if (info->len < sizeof(*hdr)) {
		pr_err("Invalid ELF header len %lu\n", info->len);
		return -ENOEXEC;
	}
	if (memcmp(hdr->e_ident, "\177ELF", 4)) {
		char magic[5] = {(char)hdr->e_ident[0], (char)hdr->e_ident[1], (char)hdr->e_ident[2],
				 (char)hdr->e_ident[3], 0};
		pr_err("Invalid ELF header magic: != %s\n", magic);
		return -ENOEXEC;
	}
	if (eh(hdr->e_type) != ET_REL) {
		pr_err("Invalid ELF header type: %u != %u\n", eh(hdr->e_type), ET_REL);
		return -ENOEXEC;
	}
	if (eh(hdr->e_machine) != EM_PPC) {
		pr_err("Invalid architecture in ELF header: %u\n", eh(hdr->e_machine));
		return -ENOEXEC;
	}
	if (eh(hdr->e_shentsize) != sizeof(Elf32_Shdr)) {
		pr_err("Invalid ELF section header size\n");
		return -ENOEXEC;
	}
	shoff = ew(hdr->e_shoff);
	shnum = eh(hdr->e_shnum);
	// The count is a 16-bit field, so the product is at most 65535 * 40 and cannot overflow. The
	// first test makes the subtraction in the second one valid.
	if (shoff >= info->len || shnum * sizeof(Elf32_Shdr) > info->len - shoff) {
		pr_err("Invalid ELF section header overflow\n");
		return -ENOEXEC;
	}
	// Records are read in place from the image: each must be aligned for its type.
	if (shoff % alignof(Elf32_Shdr)) {
		pr_err("Invalid ELF section header alignment\n");
		return -ENOEXEC;
	}
	info->sechdrs = (Elf32_Shdr *)((char *)hdr + shoff);
	shstrndx = eh(hdr->e_shstrndx);
	// Index 0 means that the object has no section name table. The range test must come before the
	// index is used on the headers.
	if (shstrndx == 0 || shstrndx >= shnum) {
		pr_err("Invalid ELF section name index: %d || e_shstrndx (%d) >= e_shnum (%d)\n", shstrndx, shstrndx,
		       shnum);
		return -ENOEXEC;
	}
	strhdr = &info->sechdrs[shstrndx];
	if (!inside_image(info, ew(strhdr->sh_offset), ew(strhdr->sh_size))) {
		pr_err("Invalid ELF section hdr(type %u)\n", ew(strhdr->sh_type));
		return -ENOEXEC;
	}
	strsize = ew(strhdr->sh_size);
	if (!strsize) {
		pr_err("empty section name table\n");
		return -ENOEXEC;
	}
	if (!ends_in_zero(info, strhdr)) {
		pr_err("ELF Spec violation: section name table isn't null terminated\n");
		return -ENOEXEC;
	}
	info->secstrings = (char *)hdr + ew(strhdr->sh_offset);
	if (ew(info->sechdrs[0].sh_type) != SHT_NULL || ew(info->sechdrs[0].sh_size) || ew(info->sechdrs[0].sh_addr)) {
		pr_err("ELF Spec violation: section 0 type(%d)!=SH_NULL or non-zero len or addr\n",
		       ew(info->sechdrs[0].sh_type));
		return -ENOEXEC;
	}

	for (unsigned int i = 1; i < shnum; i++) {
		const Elf32_Shdr *s = &info->sechdrs[i];
		u32 type = ew(s->sh_type);

		// An inactive header is skipped, unless it claims memory: layout
		// and the copy into the regions read such a section's bytes too.
		if (type == SHT_NOBITS || (type == SHT_NULL && !(ew(s->sh_flags) & SHF_ALLOC)))
			continue;
		// A later table would overwrite these indices, but the load goes on only if exactly one
		// was counted, so after the checks they belong to that one.
		if (type == SHT_SYMTAB) {
			u32 link = ew(s->sh_link);

			if (link == SHN_UNDEF || link >= shnum) {
				pr_err("Invalid ELF sh_link!=SHN_UNDEF(%d) or (sh_link(%d) >= hdr->e_shnum(%d)\n", link,
				       link, shnum);
				return -ENOEXEC;
			}
			num_sym++;
			info->symindex = i;
			info->strindex = link;
		}
		if (!inside_image(info, ew(s->sh_offset), ew(s->sh_size))) {
			pr_err("Invalid ELF section in module (section %u type %u)\n", i, type);
			return -ENOEXEC;
		}
		if ((type == SHT_SYMTAB || type == SHT_REL || type == SHT_RELA) && ew(s->sh_offset) % 4) {
			pr_err("Invalid ELF section alignment in module (section %u type %u)\n", i, type);
			return -ENOEXEC;
		}
		// Names of every section are compared (here and by the
		// processor's hooks), allocated or not.
		if (ew(s->sh_name) >= strsize) {
			pr_err("Invalid ELF section name in module (section %u type %u)\n", i, type);
			return -ENOEXEC;
		}
		if (!strcmp(sec_name(info, i), ".gnu.linkonce.this_module")) {
			num_this++;
			info->index_mod = i;
		} else if (!strcmp(sec_name(info, i), ".modinfo")) {
			num_info++;
			info->info_idx = i;
		}
	}
	// No-bits sections were skipped above; their names are compared too.
	for (unsigned int i = 1; i < shnum; i++) {
		if (ew(info->sechdrs[i].sh_name) >= strsize) {
			pr_err("Invalid ELF section name in module (section %u type %u)\n", i,
			       ew(info->sechdrs[i].sh_type));
			return -ENOEXEC;
		}
		// A no-bits record is counted here so that it gets the message about its missing size
		// further down, instead of being reported as absent.
		if (ew(info->sechdrs[i].sh_type) == SHT_NOBITS &&
		    !strcmp(sec_name(info, i), ".gnu.linkonce.this_module")) {
			num_this++;
			info->index_mod = i;
		}
	}

	int err = check_no_overlap(info, shoff);
	if (err)
		return err;
	if (num_info > 1) {
		pr_err("Only one .modinfo section must exist.\n");
		return -ENOEXEC;
	}
	// An object without .modinfo is let through at this point; its name is then taken from the
	// record. An empty section is accepted as well, because the search in it stops before reading
	// a byte.
	if (num_info == 1) {
		if (sec_size(info, info->info_idx) &&
		    !ends_in_zero(info, &info->sechdrs[info->info_idx])) {
			pr_err("ELF Spec violation: .modinfo section isn't null terminated\n");
			return -ENOEXEC;
		}
		info->name = get_modinfo(info, "name");
	}
	if (num_sym != 1) {
		pr_warn("%s: module has no symbols (stripped?)\n",
			info->name ? info->name : "(missing .modinfo section or name field)");
		return -ENOEXEC;
	}
	// Runs after the count of symbol tables has been settled, since symindex and strindex mean
	// nothing when there is none.
	err = check_symbols(info);
	if (err)
		return err;

	const char *modname = info->name ? info->name : "(missing .modinfo name field)";
	if (num_this != 1) {
		pr_err("module %s: Only one .gnu.linkonce.this_module section must exist.\n", modname);
		return -ENOEXEC;
	}
	if (sec_type(info, info->index_mod) == SHT_NOBITS) {
		pr_err("module %s: .gnu.linkonce.this_module section must have a size set\n", modname);
		return -ENOEXEC;
	}
	if (!(sec_flags(info, info->index_mod) & SHF_ALLOC)) {
		pr_err("module %s: .gnu.linkonce.this_module must occupy memory during process execution\n", modname);
		return -ENOEXEC;
	}
	// The record is written for the module's whole life: it belongs in the
	// data region, never in text or in data made read-only after init.
	if ((sec_flags(info, info->index_mod) & (SHF_WRITE | SHF_EXECINSTR | SHF_RO_AFTER_INIT)) != SHF_WRITE) {
		pr_err("module %s: .gnu.linkonce.this_module must be writable data\n", modname);
		return -ENOEXEC;
	}
	// The record is used in place as the kernel's own struct module, so the size has to match
	// exactly: a larger or smaller one means the object was built with another layout of the
	// structure.
	if (sec_size(info, info->index_mod) != sizeof(struct module)) {
		pr_err("module %s: .gnu.linkonce.this_module section size must match the kernel's built struct module size at run time\n",
		       modname);
		return -ENOEXEC;
	}
	if (ew(info->sechdrs[info->index_mod].sh_offset) % alignof(struct module)) {
		pr_err("module %s: .gnu.linkonce.this_module section is misaligned\n", modname);
		return -ENOEXEC;
	}
	// For now this points into the image. module_load switches to the copy in the data region once
	// move_module has made it.
	info->mod = (struct module *)((char *)hdr + ew(info->sechdrs[info->index_mod].sh_offset));
	// The record's name is used as a string from here on.
	info->mod->name[MODULE_NAME_LEN - 1] = '\0';
	if (!info->name)
		info->name = info->mod->name;
	// With the ignore flag set index_vers stays 0, so drop_alloc_flag leaves the section alone and
	// an allocated one is laid out like any other.
	if (!(info->flags & MODULE_INIT_IGNORE_MODVERSIONS)) {
		for (unsigned int i = 1; i < shnum; i++)
			if (!strcmp(sec_name(info, i), "__versions"))
				info->index_vers = i;
	}
	return 0;
}

/* ---- Module list, references and use links ---- */

struct module *find_module_all(const char *name, size_t len, bool even_unformed)
{
	// Takes no lock and no reference: the caller needs the module mutex or an RCU read section,
	// and the result holds only that long. With even_unformed false, records still being built or
	// torn down are passed over.
	struct module *mod;

	list_for_each_entry_rcu(mod, &modules, list) {
		if (!even_unformed && mod->state == MODULE_STATE_UNFORMED)
			continue;
		if (strlen(mod->name) == len && !memcmp(mod->name, name, len))
			return mod;
	}
	return nullptr;
}

// The count carries one base reference for as long as the module is loaded, which is taken off
// here. After a successful init the stored 1 is therefore reported as 0 users.
int module_refcount(const struct module *mod) { return atomic_read(&mod->refcnt) - 1; }

// Null stands for the kernel itself, which cannot go away, so it succeeds with nothing to hold. A
// module on its way out is refused by its state, and one whose count has reached zero by the
// increment, so a dead count is not revived.
bool try_module_get(struct module *mod)
{
	if (!mod)
		return true;
	if (READ_ONCE(mod->state) == MODULE_STATE_GOING)
		return false;
	return atomic_inc_not_zero(&mod->refcnt);
}

// Looks at neither the state nor a count of zero, so the caller must already hold a reference that
// keeps the module in place.
void __module_get(struct module *mod)
{
	if (mod)
		atomic_inc(&mod->refcnt);
}

void module_put(struct module *mod)
{
	if (!mod)
		return;
	int old = atomic_read(&mod->refcnt);
	// A failed exchange reloads old with the current count, so the loop retries against fresh
	// values. It stops at zero without storing, which keeps an unbalanced put from driving the
	// count negative; the warning reports it instead.
	while (old > 0 && !atomic_try_cmpxchg(&mod->refcnt, &old, old - 1))
		;
	WARN_ON_ONCE(old == 0);
}

// Whether a uses b already; under the module mutex.
static bool already_uses(const struct module *a, const struct module *b)
{
	struct module_use *use;

	// The list headed in b holds the links whose target is b, that is, its users. The target_list
	// of a holds the links to what a uses.
	list_for_each_entry(use, &b->source_list, source_list)
		if (use->source == a)
			return true;
	return false;
}

// a uses b: a reference on b and a link both ways; under the module mutex.
static int ref_module(struct module *a, struct module *b)
{
	// A null b is the kernel as owner and needs no link. A repeated use returns before another
	// reference is taken, so however many symbols a takes from b, it holds one reference, matched
	// by the one put in module_unload_free.
	if (!b || already_uses(a, b))
		return 0;
	// The exporter's init has not finished. This particular error makes module_resolve_symbol_wait
	// sleep and try again, while the others end the search.
	if (b->state == MODULE_STATE_COMING)
		return -EBUSY;
	if (!try_module_get(b))
		return -ENOENT;
	struct module_use *use = (struct module_use *)kmalloc(sizeof(*use), GFP_ATOMIC);
	if (!use) {
		module_put(b);
		return -ENOMEM;
	}
	use->source = a;
	use->target = b;
	list_add(&use->source_list, &b->source_list);
	list_add(&use->target_list, &a->target_list);
	return 0;
}

// Drops every link and reference this module holds on others. It takes the module mutex itself, so
// the caller must not hold it.
static void module_unload_free(struct module *mod)
{
	struct module_use *use, *tmp;

	mutex_lock(&module_mutex);
	list_for_each_entry_safe(use, tmp, &mod->target_list, target_list) {
		// Read before the link is freed, because the reference is put after that.
		struct module *target = use->target;

		list_del(&use->source_list);
		list_del(&use->target_list);
		kfree(use);
		module_put(target);
	}
	mutex_unlock(&module_mutex);
}

/* ---- Export tables ---- */

static int cmp_export_name(const void *key, const void *elt)
{
	return strcmp((const char *)key, ((const struct export_entry *)elt)->name);
}

// Binary search, correct only if the table is sorted by strcmp on the names. With 5 entries it
// tries index 2, then 4 for a greater name. An empty table returns null without touching start, so
// a null pointer with a count of 0 is fine.
static const struct export_entry *search_table(const struct export_entry *start, unsigned int num, const char *name)
{
	unsigned int lo = 0, hi = num;

	while (lo < hi) {
		unsigned int mid = lo + (hi - lo) / 2;
		int c = cmp_export_name(name, &start[mid]);

		if (!c)
			return &start[mid];
		if (c < 0)
			hi = mid;
		else
			lo = mid + 1;
	}
	return nullptr;
}

static unsigned int kernel_table_count(const struct export_entry *start, const struct export_entry *stop)
{
	// A null start is taken as an absent table with no entries.
	return start ? (unsigned int)(stop - start) : 0;
}

// Kernel tables first, then each formed module's, newest first.
bool find_symbol(struct find_symbol_arg *fsa)
{
	struct module *mod;

	fsa->owner = nullptr;
	fsa->sym = search_table(__start___ksymtab, kernel_table_count(__start___ksymtab, __stop___ksymtab), fsa->name);
	if (!fsa->sym)
		fsa->sym = search_table(__start___ksymtab_gpl,
					kernel_table_count(__start___ksymtab_gpl, __stop___ksymtab_gpl), fsa->name);
	if (fsa->sym)
		return true;
	list_for_each_entry_rcu(mod, &modules, list) {
		// An unformed module's tables may still be unrelocated and unsorted, so a search could
		// follow bad name pointers. A module still coming up is searched, and ref_module then
		// answers -EBUSY for it.
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		fsa->sym = search_table(mod->syms, mod->num_syms, fsa->name);
		if (!fsa->sym)
			fsa->sym = search_table(mod->gpl_syms, mod->num_gpl_syms, fsa->name);
		if (fsa->sym) {
			fsa->owner = mod;
			return true;
		}
	}
	return false;
}

static bool module_imports_ns(const struct load_info *info, const char *ns)
{
	// The entry may appear several times, one namespace in each, so all are tried until one
	// matches.
	for (const char *v = get_modinfo(info, "import_ns"); v; v = get_next_modinfo(info, "import_ns", v))
		if (!strcmp(v, ns))
			return true;
	return false;
}

// The export for name, or null (not found) or an error pointer; under the module mutex.
static const struct export_entry *module_resolve_symbol(struct module *mod, const struct load_info *info,
							const char *name, char *ownername)
{
	struct find_symbol_arg fsa = {name, nullptr, nullptr};
	int err;

	if (!find_symbol(&fsa))
		return nullptr;
	if (fsa.sym->ns && fsa.sym->ns[0] && !module_imports_ns(info, fsa.sym->ns)) {
		pr_err("%s: module uses symbol (%s) from namespace %s, but does not import it.\n", mod->name, name,
		       fsa.sym->ns);
		return (const struct export_entry *)ERR_PTR(-EINVAL);
	}
	// Copied before ref_module is tried, so that the caller can name the module it is waiting for
	// when the answer is -EBUSY.
	strscpy(ownername, fsa.owner ? fsa.owner->name : "kernel", MODULE_NAME_LEN);
	err = ref_module(mod, fsa.owner);
	if (err)
		return (const struct export_entry *)ERR_PTR(err);
	return fsa.sym;
}

#define SYMBOL_WAIT_TICKS (30 * HZ)

static const struct export_entry *module_resolve_symbol_wait(struct module *mod, const struct load_info *info,
							     const char *name)
{
	const struct export_entry *ksym;
	char owner[MODULE_NAME_LEN];

	owner[0] = '\0';
	// The condition is evaluated afresh on each wake-up and takes the mutex inside itself, so the
	// mutex is not held while sleeping and the exporter can finish its load. A symbol found, a
	// null for an unknown name and any error but -EBUSY all end the wait.
	long left = wait_event_interruptible_timeout(module_wq,
		({
			mutex_lock(&module_mutex);
			ksym = module_resolve_symbol(mod, info, name, owner);
			mutex_unlock(&module_mutex);
			!IS_ERR(ksym) || PTR_ERR(ksym) != -EBUSY;
		}),
		SYMBOL_WAIT_TICKS);
	// The wait gives 0 on a timeout and a negative value on a signal. In both cases ksym still
	// holds the -EBUSY of the last try and is returned as the error.
	if (left <= 0 && PTR_ERR(ksym) == -EBUSY)
		pr_warn("%s: gave up waiting for init of module %s.\n", mod->name, owner[0] ? owner : name);
	return ksym;
}

/* ---- Layout ---- */

#define INIT_OFFSET_MASK (1UL << 28)
// Cannot be mistaken for a real placement: its top four bits would be region 15, and there are
// seven regions.
#define PLACEMENT_UNSET 0xffffffffU

// The header's sh_entsize is reused during a load to hold the placement: the region number in the
// top four bits and the offset in the lower 28. 0x10000010 is offset 0x10 in region 1.
static u32 placement(const struct load_info *info, unsigned int i) { return ew(info->sechdrs[i].sh_entsize); }
static void set_placement(struct load_info *info, unsigned int i, u32 v) { info->sechdrs[i].sh_entsize = cpu_to_be32(v); }

// Where a section goes in a region, or PLACEMENT_UNSET when it cannot go
// anywhere: an alignment that is no power of two, or a region that would
// outgrow the placement's 28-bit offset. Every section starts at least on
// the boundary of a 64-bit field: the record and the tables are read from
// theirs in place, whatever alignment the object claims.
static u32 module_place_section(struct module *mod, enum mod_mem_type type, const Elf32_Shdr *s)
{
	// Suppose u64 aligns to 8, the region holds 10 bytes and the section claims alignment 4. Then
	// align becomes 8 and offset (10 + 7) & ~7 = 16; a section of 20 bytes leaves the region at
	// size 36. An alignment of 0 or 1 is raised in the same way.
	u64 align = ew(s->sh_addralign) > alignof(u64) ? ew(s->sh_addralign) : alignof(u64);
	u64 offset = ((u64)mod->mem[type].size + align - 1) & ~(align - 1);

	// The sum is done in 64 bits, so a huge sh_size cannot wrap below the limit. On failure the
	// region's size is left as it was.
	if ((align & (align - 1)) || offset + ew(s->sh_size) >= INIT_OFFSET_MASK)
		return PLACEMENT_UNSET;
	mod->mem[type].size = (unsigned int)(offset + ew(s->sh_size));
	return ((u32)type << 28) | (u32)offset;
}

static int module_layout_sections(struct module *mod, struct load_info *info)
{
	// The first column lists flags a section must have, the second flags it must not have. Rows
	// are tried in order and the first match keeps the section. Plain .rodata fails the text row
	// and goes to the second; writable .data is refused there and taken by the fourth.
	static const u32 masks[][2] = {
		{SHF_EXECINSTR | SHF_ALLOC, 0},
		{SHF_ALLOC, SHF_WRITE},
		{SHF_RO_AFTER_INIT | SHF_ALLOC, 0},
		{SHF_WRITE | SHF_ALLOC, 0},
		{SHF_ALLOC, 0},
	};
	// Both arrays run parallel to the rows of masks, so a row added there needs an entry in each.
	// The -1 marks a row with no region of its own in init memory.
	static const int core_types[] = {MOD_TEXT, MOD_RODATA, MOD_RO_AFTER_INIT, MOD_DATA, MOD_DATA};
	static const int init_types[] = {MOD_INIT_TEXT, MOD_INIT_RODATA, -1, MOD_INIT_DATA, MOD_INIT_DATA};
	unsigned int shnum = sec_count(info);

	for (unsigned int i = 1; i < shnum; i++) {
		// Protection is set for a whole region at a time, and no region is both writable and
		// executable, so such a section would have nowhere to go.
		if ((sec_flags(info, i) & (SHF_WRITE | SHF_EXECINSTR)) == (SHF_WRITE | SHF_EXECINSTR)) {
			pr_err("%s: section %s (index %d) has invalid WRITE|EXEC flags\n", mod->name, sec_name(info, i), i);
			return -ENOEXEC;
		}
	}
	for (unsigned int i = 1; i < shnum; i++) {
		const char *n = sec_name(info, i);

		// The flag is written into the header itself, so the matching below sees it. It must be
		// set before the passes begin.
		if ((sec_flags(info, i) & SHF_ALLOC) && (!strcmp(n, ".data..ro_after_init") || !strcmp(n, "__jump_table")))
			info->sechdrs[i].sh_flags = cpu_to_be32(sec_flags(info, i) | SHF_RO_AFTER_INIT);
		set_placement(info, i, PLACEMENT_UNSET);
	}
	// The first pass places what stays for the module's life, the second what is released after
	// init. A section belongs to the second if its name begins with ".init".
	for (int pass = 0; pass < 2; pass++) {
		for (unsigned int m = 0; m < ARRAY_SIZE(masks); m++) {
			int type = pass ? init_types[m] : core_types[m];

			for (unsigned int i = 1; i < shnum; i++) {
				u32 f = sec_flags(info, i);
				bool is_init = !strncmp(sec_name(info, i), ".init", 5);

				if ((f & masks[m][0]) != masks[m][0] || (f & masks[m][1]) || placement(info, i) != PLACEMENT_UNSET ||
				    is_init != (bool)pass)
					continue;
				// The section is left unplaced here, so a later row can still take it: a writable
				// one ends up in the init data region.
				if (type < 0) {
					WARN_ONCE(1, "%s: section %s is ro_after_init in init memory\n", mod->name,
						  sec_name(info, i));
					continue;
				}
				u32 place = module_place_section(mod, (enum mod_mem_type)type, &info->sechdrs[i]);
				if (place == PLACEMENT_UNSET) {
					pr_err("%s: section %s (index %d) cannot be placed\n", mod->name, sec_name(info, i), i);
					return -ENOEXEC;
				}
				set_placement(info, i, place);
			}
		}
	}
	return 0;
}

static void module_memory_free_all(struct module *mod)
{
	// The record lies in one of the regions (the data region, unless the
	// object's flags put it elsewhere): read every base before freeing any.
	void *bases[MOD_MEM_NUM_TYPES];

	for (int t = 0; t < MOD_MEM_NUM_TYPES; t++)
		bases[t] = mod->mem[t].base;
	for (int t = MOD_MEM_NUM_TYPES - 1; t >= 0; t--)
		if (bases[t])
			vfree(bases[t]);
}

// Allocates the regions, copies the placed sections in and points their headers at the copies. On
// failure the regions are released again; the image stays with the caller.
static int move_module(struct module *mod, struct load_info *info)
{
	// Collected locally until every allocation has succeeded, so that a failure halfway leaves no
	// base in the record.
	void *bases[MOD_MEM_NUM_TYPES] = {};

	for (int t = 0; t < MOD_MEM_NUM_TYPES; t++) {
		if (!mod->mem[t].size)
			continue;
		unsigned long size = PAGE_ALIGN(mod->mem[t].size);
		void *p = module_alloc(size);

		if (!p) {
			for (int u = 0; u < t; u++)
				if (bases[u])
					vfree(bases[u]);
			return -ENOMEM;
		}
		// Gives no-bits sections their zero contents, since the loop below copies nothing for
		// them, and clears the gaps between sections.
		memset(p, 0, size);
		bases[t] = p;
	}
	// Here mod is still the record inside the image, and that record is itself one of the sections
	// copied below. The bases must be stored first, or the copy in the data region would lack
	// them.
	for (int t = 0; t < MOD_MEM_NUM_TYPES; t++)
		mod->mem[t].base = bases[t];

	for (unsigned int i = 1; i < sec_count(info); i++) {
		Elf32_Shdr *s = &info->sechdrs[i];
		u32 place = placement(info, i);

		if (!(ew(s->sh_flags) & SHF_ALLOC) || place == PLACEMENT_UNSET)
			continue;
		char *dest = (char *)mod->mem[place >> 28].base + (place & (INIT_OFFSET_MASK - 1));
		if (ew(s->sh_type) != SHT_NOBITS) {
			// The size was checked earlier, but the headers have since been handed to the
			// processor's module_size_plt_sections, so it is compared again before the copy
			// becomes the live record.
			if (i == info->index_mod && WARN_ON_ONCE(ew(s->sh_size) != sizeof(struct module))) {
				module_memory_free_all(mod);
				return -ENOEXEC;
			}
			memcpy(dest, (char *)info->hdr + ew(s->sh_offset), ew(s->sh_size));
		}
		// Done for no-bits sections too: symbols and relocations find every placed section through
		// this address.
		s->sh_addr = cpu_to_be32((u32)(unsigned long)dest);
	}
	return 0;
}

/* ---- Symbols and relocations ---- */

static int simplify_symbols(struct module *mod, const struct load_info *info)
{
	// Turns each st_value into a final address, which the relocation code then reads. An error
	// does not stop the loop, so every unresolved name gets its message; later successes leave ret
	// alone, and the last error is the one returned.
	Elf32_Sym *sym = (Elf32_Sym *)sec_addr(info, info->symindex);
	unsigned int num = sec_size(info, info->symindex) / sizeof(Elf32_Sym);
	int ret = 0;

	for (unsigned int i = 1; i < num; i++) {
		const char *name = info->strtab + ew(sym[i].st_name);
		u16 shndx = eh(sym[i].st_shndx);
		const struct export_entry *ksym;

		switch (shndx) {
		case SHN_COMMON:
			if (!strncmp(name, "__gnu_lto", 9))
				break;
			pr_warn("%s: please compile with -fno-common\n", mod->name);
			ret = -ENOEXEC;
			break;
		case SHN_ABS:
		// The stored value is already final and gets no section address added.
		case SHN_LIVEPATCH:
			break;
		case SHN_UNDEF:
			ksym = module_resolve_symbol_wait(mod, info, name);
			if (ksym && !IS_ERR(ksym)) {
				sym[i].st_value = cpu_to_be32((u32)(unsigned long)ksym->value);
				break;
			}
			// A weak symbol that nobody exports keeps its stored value and is no error. An error
			// pointer still fails the load, even for a weak symbol.
			if (!ksym && ELF32_ST_BIND(sym[i].st_info) == STB_WEAK)
				break;
			ret = ksym ? (int)PTR_ERR(ksym) : -ENOENT;
			pr_warn("%s: Unknown symbol %s (err %d)\n", mod->name, name, ret);
			break;
		default:
			// For an ordinary symbol the stored value is an offset in its section: 0x20 in a
			// section at 0xd1000000 becomes 0xd1000020. This must run once per symbol, or the
			// address would be added twice.
			sym[i].st_value = cpu_to_be32(ew(sym[i].st_value) + (u32)sec_addr(info, shndx));
			break;
		}
	}
	return ret;
}

// Every relocation names a symbol of the table and a word inside its
// target section: the processor's code writes where they point.
static int check_relocations(const struct module *mod, const struct load_info *info, unsigned int relsec)
{
	const Elf32_Rela *rela = (const Elf32_Rela *)sec_addr(info, relsec);
	unsigned int num = sec_size(info, relsec) / sizeof(Elf32_Rela);
	unsigned int nsyms = sec_size(info, info->symindex) / sizeof(Elf32_Sym);
	u32 target = ew(info->sechdrs[relsec].sh_info);
	u32 target_size = sec_size(info, target);

	for (unsigned int i = 0; i < num; i++) {
		u32 off = ew(rela[i].r_offset);

		// Testing target_size < 4 first keeps the subtraction from wrapping. A target of 8 bytes
		// accepts offsets 0 to 4, so the whole word lies inside.
		if (ELF32_R_SYM(ew(rela[i].r_info)) >= nsyms || target_size < 4 || off > target_size - 4) {
			pr_err("module %s: relocation %u of section %u out of range\n", mod->name, i, relsec);
			return -ENOEXEC;
		}
		// The object fills in only its entry points; the kernel owns the rest of the record.
		if (target == info->index_mod && off != offsetof(struct module, init) &&
		    off != offsetof(struct module, exit)) {
			pr_err("module %s: relocation %u of section %u writes the module record\n", mod->name, i, relsec);
			return -ENOEXEC;
		}
	}
	return 0;
}

static int apply_relocations(struct module *mod, const struct load_info *info)
{
	for (unsigned int i = 1; i < sec_count(info); i++) {
		// Other section types use sh_info for other things, so a value out of range just means
		// that the section is skipped. The range test has to come before sec_flags is asked about
		// that index.
		u32 infosec = ew(info->sechdrs[i].sh_info);
		u32 type = sec_type(info, i);
		int err;

		// Only sections that were placed in module memory are written.
		if (infosec >= sec_count(info) || !(sec_flags(info, infosec) & SHF_ALLOC) ||
		    placement(info, infosec) == PLACEMENT_UNSET)
			continue;
		if (type != SHT_RELA && type != SHT_REL)
			continue;
		if (sec_flags(info, i) & SHF_RELA_LIVEPATCH)
			continue;
		if (type == SHT_REL) {
			pr_err("module %s: REL relocation unsupported\n", mod->name);
			return -ENOEXEC;
		}
		err = check_relocations(mod, info, i);
		if (!err)
			err = apply_relocate_add(info->sechdrs, info->strtab, info->symindex, i, mod);
		if (err)
			return err;
	}
	return 0;
}

// Finds the first allocated section of the name and counts whole objects, rounding down: 26 bytes
// of 12-byte entries count as 2. The pointer leads into module memory only after move_module has
// rewritten the addresses. A missing section gives null and a count of 0.
static void *section_objs(const struct load_info *info, const char *name, size_t object_size, unsigned int *num)
{
	for (unsigned int i = 1; i < sec_count(info); i++) {
		if ((sec_flags(info, i) & SHF_ALLOC) && !strcmp(sec_name(info, i), name)) {
			*num = sec_size(info, i) / object_size;
			return (void *)sec_addr(info, i);
		}
	}
	*num = 0;
	return nullptr;
}

// Must order names exactly as cmp_export_name compares them, or the binary search would miss
// entries.
static int cmp_export_entries(const void *a, const void *b)
{
	return strcmp(((const struct export_entry *)a)->name, ((const struct export_entry *)b)->name);
}

static void words_to_cpu(void *p, unsigned int words)
{
	u32 *w = (u32 *)p;

	for (unsigned int i = 0; i < words; i++)
		w[i] = ew(w[i]);
}

// The relocated record and tables in the processor's order, exports sorted
// by name for the binary search (an object's table is in source order).
static void module_tables_to_cpu(struct module *mod)
{
	// Relocations stored these pointers in the image's order. A zero stays zero, so a module
	// without init or exit still shows null here.
	mod->init = (int (*)(void))(unsigned long)ew((u32)(unsigned long)mod->init);
	mod->exit = (void (*)(void))(unsigned long)ew((u32)(unsigned long)mod->exit);
	// The factors are the sizes in 32-bit words of an export entry (3) and an exception entry (2),
	// and must follow any change to those structures. Sorting comes after the conversion because
	// it reads through the name pointers.
	words_to_cpu((void *)mod->syms, mod->num_syms * 3);
	words_to_cpu((void *)mod->gpl_syms, mod->num_gpl_syms * 3);
	sort((void *)mod->syms, mod->num_syms, sizeof(struct export_entry), cmp_export_entries, nullptr);
	sort((void *)mod->gpl_syms, mod->num_gpl_syms, sizeof(struct export_entry), cmp_export_entries, nullptr);
	words_to_cpu(mod->extable, mod->num_exentries * 2);
	for (unsigned int i = 0; i < mod->num_kp; i++) {
		struct kernel_param *kp = &mod->kp[i];

		// The permission field is 16 bits wide and sits between the words, so the entry is
		// converted in pieces; a plain run of words would swap it wrongly.
		words_to_cpu(&kp->name, 3);
		kp->perm = eh(kp->perm);
		words_to_cpu(&kp->arg, 1);
		kp->mod = mod;
	}
}

// Only locates the tables. Their contents are still in the image's order and not relocated, so
// they may not be searched until module_tables_to_cpu has run.
static void find_module_sections(struct module *mod, struct load_info *info)
{
	unsigned int n;

	mod->kp = (struct kernel_param *)section_objs(info, "__param", sizeof(struct kernel_param), &mod->num_kp);
	mod->syms = (const struct export_entry *)section_objs(info, "__ksymtab", sizeof(struct export_entry),
							      &mod->num_syms);
	mod->crcs = (const u32 *)section_objs(info, "__kcrctab", sizeof(u32), &n);
	mod->gpl_syms = (const struct export_entry *)section_objs(info, "__ksymtab_gpl", sizeof(struct export_entry),
								  &mod->num_gpl_syms);
	mod->gpl_crcs = (const u32 *)section_objs(info, "__kcrctab_gpl", sizeof(u32), &n);
	mod->noinstr_text_start = section_objs(info, ".noinstr.text", 1, &mod->noinstr_text_size);
	mod->extable = (struct exception_table_entry *)section_objs(info, "__ex_table",
								     sizeof(struct exception_table_entry),
								     &mod->num_exentries);
	if (section_objs(info, "__obsparm", 1, &n) && n)
		pr_warn("%s: Ignoring obsolete parameters\n", mod->name);
}

/* ---- Publication ---- */

static bool module_name_settled(const char *name)
{
	struct module *mod;
	bool ret;

	// Used as a wait condition with the mutex dropped, so it takes the mutex itself. A name is
	// settled when its holder is gone, live or going.
	mutex_lock(&module_mutex);
	mod = find_module_all(name, strlen(name), true);
	ret = !mod || mod->state == MODULE_STATE_LIVE || mod->state == MODULE_STATE_GOING;
	mutex_unlock(&module_mutex);
	return ret;
}

// With the module mutex held: 0 when no module of the name exists, else
// -EEXIST for a live one and -EBUSY for anything else, after waiting out a
// copy still loading (the mutex is dropped while waiting).
static int module_wait_unique(const char *name)
{
	struct module *old;
	bool existed = false;

	for (;;) {
		old = find_module_all(name, strlen(name), true);
		// After a wait, a name that has become free still gives -EBUSY: the other copy failed or
		// went away in the meantime, and this load does not take its place.
		if (!old)
			return existed ? -EBUSY : 0;
		existed = true;
		if (old->state != MODULE_STATE_COMING && old->state != MODULE_STATE_UNFORMED)
			return old->state == MODULE_STATE_LIVE ? -EEXIST : -EBUSY;
		mutex_unlock(&module_mutex);
		int err = wait_event_interruptible(module_wq, module_name_settled(name));
		// Taken again before the error is looked at, since callers unlock on every return.
		mutex_lock(&module_mutex);
		if (err)
			return err;
	}
}

// The bounds are inclusive and only grow: a region of 0x1000 bytes at 0xd1000000 raises the upper
// one to 0xd1000fff. Empty regions are passed over, because their null base would pull the lower
// bound to 0 and size - 1 would wrap.
void module_bounds_widen(const struct module *mod)
{
	for (int t = 0; t < MOD_MEM_NUM_TYPES; t++) {
		unsigned long base = (unsigned long)mod->mem[t].base;

		if (!mod->mem[t].size)
			continue;
		if (base < mod_addr_min)
			mod_addr_min = base;
		if (base + mod->mem[t].size - 1 > mod_addr_max)
			mod_addr_max = base + mod->mem[t].size - 1;
	}
}

// Repeats the uniqueness check made early in module_load, since the mutex was released in between.
// Check and insertion share one hold of the mutex, so two copies of a name cannot both get in. On
// error the record is not on the list, and the caller must not unlink it.
static int module_add_unformed(struct module *mod)
{
	int err;

	mod->state = MODULE_STATE_UNFORMED;
	mutex_lock(&module_mutex);
	err = module_wait_unique(mod->name);
	if (!err) {
		// Widened before the module is linked, so that an address in a listed module does not fall
		// outside the bounds.
		module_bounds_widen(mod);
		list_add_rcu(&mod->list, &modules);
	}
	mutex_unlock(&module_mutex);
	return err;
}

static bool blacklisted(const char *name)
{
	const char *p = module_blacklist;
	size_t len = strlen(name);

	if (!p)
		return false;
	while (*p) {
		size_t n = 0;

		while (p[n] && p[n] != ',')
			n++;

		// The lengths must agree too: with the list "foo,bar" the name "fo" matches nothing, as
		// its length 2 differs from 3.
		if (n == len && !memcmp(p, name, len))
			return true;
		p += n;
		if (*p == ',')
			p++;
	}
	return false;
}

// Marks both the running kernel and the module's own record. Where test_taint is asked, it comes
// before add_taint, so the warning appears only if the kernel did not carry that taint yet.
static void module_taint_on_load(struct module *mod, const struct load_info *info)
{
	if (!get_modinfo(info, "intree")) {
		if (!test_taint(TAINT_OOT_MODULE))
			pr_warn("%s: loading out-of-tree module taints kernel.\n", mod->name);
		add_taint(TAINT_OOT_MODULE, LOCKDEP_STILL_OK);
		mod->taints |= 1UL << TAINT_OOT_MODULE;
	}
	if (get_modinfo(info, "staging")) {
		add_taint(TAINT_CRAP, LOCKDEP_STILL_OK);
		mod->taints |= 1UL << TAINT_CRAP;
		pr_warn("%s: module is from the staging directory, the quality is unknown, you have been warned.\n",
			mod->name);
	}
	if (get_modinfo(info, "test")) {
		if (!test_taint(TAINT_TEST))
			pr_warn("%s: loading test module taints kernel.\n", mod->name);
		add_taint(TAINT_TEST, LOCKDEP_STILL_OK);
		mod->taints |= 1UL << TAINT_TEST;
	}
	(void)get_modinfo(info, "retpoline");
}

// On success mod->args is a private, zero-terminated copy, freed with kfree. A null uargs becomes
// an empty string, so the parser always has something to read.
static int copy_module_args(struct module *mod, const char __user *uargs)
{
	if (!uargs) {
		mod->args = kstrdup("", GFP_KERNEL);
		return mod->args ? 0 : -ENOMEM;
	}
	// The length counts the closing zero: "a=1" gives 4, so 3 bytes are copied and memdup_user_nul
	// adds its own terminator. Zero means the string could not be read.
	long len = strnlen_user(uargs, 0x7fffffffL);
	if (len <= 0)
		return -EFAULT;
	mod->args = (char *)memdup_user_nul(uargs, (size_t)len - 1);
	if (IS_ERR(mod->args)) {
		int err = (int)PTR_ERR(mod->args);

		// Leaves no error pointer behind in the record, where it could later be taken for a
		// string.
		mod->args = nullptr;
		return err;
	}
	return 0;
}

// The name returned lives in the owner's record, so it is good only while the module mutex is
// held, as it is in complete_formation.
static const char *owner_of_export(const struct module *self, const char *name)
{
	struct find_symbol_arg fsa = {name, nullptr, nullptr};

	if (search_table(__start___ksymtab, kernel_table_count(__start___ksymtab, __stop___ksymtab), name) ||
	    search_table(__start___ksymtab_gpl, kernel_table_count(__start___ksymtab_gpl, __stop___ksymtab_gpl), name))
		return "kernel";
	struct module *mod;
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod == self || mod->state == MODULE_STATE_UNFORMED)
			continue;
		if (search_table(mod->syms, mod->num_syms, name) || search_table(mod->gpl_syms, mod->num_gpl_syms, name))
			return mod->name;
	}
	(void)fsa;
	return nullptr;
}

// An export's name is one of the module's own strings: it lies inside one
// of its regions and ends there (a table left unrelocated points anywhere).
static bool name_in_module(const struct module *mod, const char *name)
{
	unsigned long p = (unsigned long)name;

	for (int t = 0; t < MOD_MEM_NUM_TYPES; t++) {
		unsigned long base = (unsigned long)mod->mem[t].base;
		unsigned long size = mod->mem[t].size;

		// Comparing p - base with the size avoids a sum that could wrap. The search for the zero
		// covers just the rest of the region: for a name 0xf0 bytes into a region of 0x100, that
		// is 16 bytes.
		if (size && p >= base && p - base < size)
			return memchr(name, '\0', size - (p - base)) != nullptr;
	}
	return false;
}

static int verify_exported_symbols(const struct module *mod)
{
	const struct {
		const struct export_entry *sym;
		unsigned int num;
	} tables[] = {{mod->syms, mod->num_syms}, {mod->gpl_syms, mod->num_gpl_syms}};

	for (const auto &t : tables) {
		for (unsigned int i = 0; i < t.num; i++) {
			// Has to come before the duplicate check, which reads the name as a string.
			if (!name_in_module(mod, t.sym[i].name)) {
				pr_err("%s: export %u has no name inside the module\n", mod->name, i);
				return -ENOEXEC;
			}
			const char *owner = owner_of_export(mod, t.sym[i].name);

			if (owner) {
				pr_err("%s: exports duplicate symbol %s (owned by %s)\n", mod->name, t.sym[i].name, owner);
				return -ENOEXEC;
			}
		}
	}
	return 0;
}

// The check for duplicate exports and the change to COMING share one hold of the mutex. From that
// state on other loads find this module's exports, so two modules with the same export cannot both
// pass. On error the module stays unformed.
static int complete_formation(struct module *mod, const struct load_info *info)
{
	int err;

	mutex_lock(&module_mutex);
	err = verify_exported_symbols(mod);
	if (!err) {
		module_bug_attach(info->hdr, info->sechdrs, mod);
		// Text executes and is not written; read-only data stays so
		// with read-only protection on; nothing else executes.
		for (int t = 0; t < MOD_MEM_NUM_TYPES; t++) {
			bool text = t == MOD_TEXT || t == MOD_INIT_TEXT;
			bool ro = text || t == MOD_RODATA || t == MOD_INIT_RODATA;

			// The last two arguments are writable and executable. The region for data read-only
			// after init stays writable here, because init still has to fill it; module_do_init
			// closes it.
			if (mod->mem[t].size)
				module_region_protect(mod->mem[t].base, mod->mem[t].size, !(ro && rodata_protect), text);
		}
		mod->state = MODULE_STATE_COMING;
	}
	mutex_unlock(&module_mutex);
	return err;
}

// Called for arguments that match none of the module's parameters. It returns 0 in each case, so
// an unknown one does not fail the load.
static int unknown_module_param_cb(char *param, char *val, const char *modname, void *arg)
{
	struct module *mod = (struct module *)arg;

	if (!strcmp(param, "async_probe")) {
		bool v;

		// A bare "async_probe" or a value that is no boolean turns it on; "async_probe=0" turns it
		// off.
		mod->async_probe_requested = (!val || kstrtobool(val, &v)) ? true : v;
		return 0;
	}
	if (!strcmp(param, "dyndbg")) {
		pr_warn("dyndbg param is supported only in CONFIG_DYNAMIC_DEBUG builds\n");
		return 0;
	}
	pr_warn("%s: unknown parameter '%s' ignored\n", modname, param);
	return 0;
}

/* ---- Start-up and teardown ---- */

struct mod_initfree {
	struct llist_node node;
	void *init_text, *init_data, *init_rodata;
};

// Init regions waiting to be freed. module_do_init adds entries and do_free_init takes the whole
// list at once.
static LLIST_HEAD(init_free_list);
static void do_free_init(struct work_struct *w);
static DECLARE_WORK(init_free_wq, do_free_init);

static void do_free_init(struct work_struct *w)
{
	(void)w;
	// Detached before the grace period, so one wait covers the whole batch; entries added later
	// schedule the work again. Regions a module does not have are null, which vfree ignores.
	struct llist_node *list = llist_del_all(&init_free_list);
	struct mod_initfree *initfree, *next;

	synchronize_rcu();
	llist_for_each_entry_safe(initfree, next, list, node) {
		WARN_ON_ONCE(in_interrupt());
		vfree(initfree->init_text);
		vfree(initfree->init_data);
		vfree(initfree->init_rodata);
		kfree(initfree);
	}
}

// Returns once queued freeing of init regions has finished.
void flush_module_init_free(void) { flush_work(&init_free_wq); }

int register_module_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&module_notify_list, nb);
}

int unregister_module_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&module_notify_list, nb);
}

// Takes over a module in state COMING with its loading reference. On success it is live with its
// init memory queued for freeing. On failure the module is torn down and its record freed, so the
// caller must not touch mod after an error.
int module_do_init(struct module *mod)
{
	// Allocated before init runs: once init has succeeded the module can no longer be backed out,
	// so nothing after it may fail.
	struct mod_initfree *freeinit = (struct mod_initfree *)kmalloc(sizeof(*freeinit), GFP_KERNEL);
	int ret = 0;

	if (!freeinit) {
		ret = -ENOMEM;
		goto fail;
	}
	freeinit->init_text = mod->mem[MOD_INIT_TEXT].base;
	freeinit->init_data = mod->mem[MOD_INIT_DATA].base;
	freeinit->init_rodata = mod->mem[MOD_INIT_RODATA].base;

	if (mod->init)
		ret = do_one_initcall(mod->init);
	if (ret < 0)
		goto fail_free;
	if (ret > 0) {
		pr_warn("%s: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n%s: loading module anyway...\n",
			"do_init_module", mod->name, ret, "do_init_module");
		dump_stack();
	}

	mod->state = MODULE_STATE_LIVE;
	blocking_notifier_call_chain(&module_notify_list, MODULE_EVENT_LIVE, mod);
	kobject_uevent(&mod->mkobj.kobj, KOBJ_ADD);

	// Waits for asynchronous calls already queued, which may include some started by the module's
	// init, before its init memory is given up. A module that asked for asynchronous probing skips
	// the wait.
	if (!mod->async_probe_requested)
		async_synchronize_full();

	mutex_lock(&module_mutex);
	// Drops the loading reference from the 2 set in module_load. The remaining 1 is the base
	// reference, which module_refcount reports as 0.
	module_put(mod);
	module_extable_trim_init(mod);
	if (rodata_protect && mod->mem[MOD_RO_AFTER_INIT].size)
		module_region_protect(mod->mem[MOD_RO_AFTER_INIT].base, mod->mem[MOD_RO_AFTER_INIT].size, false, false);
	// Relies on the three init types being consecutive in the enumeration. Clearing the bases
	// hands the memory to the queued entry alone; otherwise module_memory_free_all would free it a
	// second time on unload.
	for (int t = MOD_INIT_TEXT; t <= MOD_INIT_RODATA; t++) {
		mod->mem[t].base = nullptr;
		mod->mem[t].size = 0;
	}
	// llist_add returns true if the list was empty. If it was not, the work has already been
	// scheduled and will pick this entry up too.
	if (llist_add(&freeinit->node, &init_free_list))
		schedule_work(&init_free_wq);
	mutex_unlock(&module_mutex);
	// Loads waiting for a symbol of this module can now take their reference, and a load of the
	// same name gets its answer.
	wake_up_all(&module_wq);
	return 0;

fail_free:
	kfree(freeinit);
fail:
	// The state comes first, so that try_module_get refuses new users before the loading reference
	// is dropped. The result is kept in ret because the record is gone after module_free.
	mod->state = MODULE_STATE_GOING;
	synchronize_rcu();
	module_put(mod);
	blocking_notifier_call_chain(&module_notify_list, MODULE_EVENT_GOING, mod);
	module_free(mod);
	wake_up_all(&module_wq);
	return ret;
}

// Takes the module mutex several times, so it must be called without it. The record lies in the
// memory freed last, and the strings it points to must go before that.
void module_free(struct module *mod)
{
	module_sysfs_teardown(mod);
	mutex_lock(&module_mutex);
	// Hides the module from symbol lookups while its links and parameters are taken apart; it
	// stays on the list, so its name remains taken.
	mod->state = MODULE_STATE_UNFORMED;
	mutex_unlock(&module_mutex);

	module_unload_free(mod);
	params_destroy(mod->kp, mod->num_kp);

	mutex_lock(&module_mutex);
	list_del_rcu(&mod->list);
	module_bug_cleanup(mod);
	mutex_unlock(&module_mutex);
	// Walkers that found the record before it was unlinked must finish before its memory goes.
	synchronize_rcu();

	kfree(mod->args);
	kfree(mod->version);
	kfree(mod->srcversion);
	module_memory_free_all(mod);
}

/* ---- Loading ---- */

// The loader fills the record: of the object's own bytes only the name
// and the words the relocations write (init, exit) count.
static void module_record_reset(struct module *mod)
{
	// Clearing also sets the region sizes to zero, from which the layout counts up, so this must
	// run before any section is placed.
	char name[MODULE_NAME_LEN];

	memcpy(name, mod->name, sizeof(name));
	memset(mod, 0, sizeof(*mod));
	memcpy(mod->name, name, sizeof(name));
}

// Keeps a section out of module memory: layout and move_module pass over sections without the
// flag. Its contents remain readable in the image, where get_modinfo looks. Index 0 means the
// object has no such section.
static void drop_alloc_flag(struct load_info *info, unsigned int idx)
{
	if (idx)
		info->sechdrs[idx].sh_flags = cpu_to_be32(sec_flags(info, idx) & ~SHF_ALLOC);
}

// Takes ownership of image, which must come from vmalloc: it is modified in place and freed on
// success and failure alike. Returns 0 or a negative error. The labels at the end undo the steps
// in reverse order, each entered at the point matching what has been set up.
int module_load(void *image, unsigned long len, const char __user *uargs, int flags)
{
	struct load_info info_store = {}, *info = &info_store;
	struct module *mod;
	char *after_dashes;
	long err;

	info->hdr = (Elf32_Ehdr *)image;
	info->len = len;
	info->flags = flags;

	err = elf_validity_check(info);
	if (err)
		goto free_copy;
	if (blacklisted(info->name)) {
		pr_err("Module %s is blacklisted\n", info->name);
		err = -EPERM;
		goto free_copy;
	}
	// Sections without contents get their address when placed; theirs is
	// only arithmetic until then.
	for (unsigned int i = 1; i < sec_count(info); i++)
		info->sechdrs[i].sh_addr = cpu_to_be32((u32)((unsigned long)image + ew(info->sechdrs[i].sh_offset)));
	// Read here, never kept.
	drop_alloc_flag(info, info->index_vers);
	drop_alloc_flag(info, info->info_idx);
	if (get_modinfo(info, "livepatch")) {
		pr_err("%s: module is marked as livepatch module, but livepatch support is disabled", info->name);
		err = -ENOEXEC;
		goto free_copy;
	}
	// An early answer, before any memory is allocated for a duplicate. It is not final, since the
	// mutex is released; module_add_unformed checks again.
	mutex_lock(&module_mutex);
	err = module_wait_unique(info->mod->name);
	mutex_unlock(&module_mutex);
	if (err)
		goto free_copy;

	mod = info->mod;
	module_record_reset(mod);
	// Runs before layout, because placement fixes the section sizes and offsets.
	err = module_size_plt_sections(info->hdr, info->sechdrs, info->secstrings, mod);
	if (!err)
		err = module_layout_sections(mod, info);
	if (!err)
		err = move_module(mod, info);
	if (err)
		goto free_copy;
	// From here on the module is the copy in its data region.
	mod = (struct module *)sec_addr(info, info->index_mod);
	info->mod = mod;
	// Taken from the header's address, so it follows the string table into module memory if that
	// was placed, and points into the image otherwise.
	info->strtab = (char *)sec_addr(info, info->strindex);

	// Once this succeeds others can see the module, so every later failure has to unlink it, wake
	// the waiters and let a grace period pass.
	err = module_add_unformed(mod);
	if (err)
		goto free_module;

	module_taint_on_load(mod, info);
	// One base reference and one for the load itself; module_do_init drops the second.
	atomic_set(&mod->refcnt, 2);
	INIT_LIST_HEAD(&mod->source_list);
	INIT_LIST_HEAD(&mod->target_list);
	INIT_LIST_HEAD(&mod->bug_list);
	mutex_init(&mod->param_lock);
	find_module_sections(mod, info);
	mod->version = get_modinfo(info, "version") ? kstrdup(get_modinfo(info, "version"), GFP_KERNEL) : nullptr;
	mod->srcversion = get_modinfo(info, "srcversion") ? kstrdup(get_modinfo(info, "srcversion"), GFP_KERNEL)
							   : nullptr;

	// May sleep while another module finishes its init, so the mutex is not held here. It must
	// come before the relocations, which use the symbol values it writes.
	err = simplify_symbols(mod, info);
	if (err < 0)
		goto free_modinfo;
	err = apply_relocations(mod, info);
	if (err < 0)
		goto free_modinfo;
	// Not before the relocations, which write in the image's order, and not after anything that
	// reads the tables: the exception sort, parameter parsing and publication all expect converted
	// words.
	module_tables_to_cpu(mod);
	sort_extable(mod->extable, mod->extable + mod->num_exentries);
	err = module_finalize(info->hdr, info->sechdrs, mod);
	if (err < 0)
		goto free_modinfo;
	// Comes after the last writes to code above and before any of it can run, so the processor
	// does not fetch stale instructions.
	for (int t = 0; t < MOD_MEM_NUM_TYPES; t++)
		if (mod->mem[t].size)
			flush_icache_range((unsigned long)mod->mem[t].base,
					   (unsigned long)mod->mem[t].base + mod->mem[t].size);

	err = copy_module_args(mod, uargs);
	if (err < 0)
		goto free_modinfo;
	err = complete_formation(mod, info);
	if (err)
		goto free_args;

	// If a listener refuses, the chain itself sends GOING to those that had already accepted. That
	// is why coming_cleanup sends no event of its own.
	err = blocking_notifier_call_chain_robust(&module_notify_list, MODULE_EVENT_COMING, MODULE_EVENT_GOING, mod);
	err = notifier_to_errno((int)err);
	if (err)
		goto coming_cleanup;

	mod->async_probe_requested = async_probe;
	after_dashes = params_parse_args(mod->name, mod->args, mod->kp, mod->num_kp, -32768, 32767, mod,
					 unknown_module_param_cb);
	if (IS_ERR(after_dashes)) {
		err = PTR_ERR(after_dashes);
		goto coming_cleanup_params;
	}
	if (after_dashes)
		pr_warn("%s: parameters '%s' after `--' ignored\n", mod->name, after_dashes);
	err = module_sysfs_setup(mod);
	if (err)
		goto coming_cleanup_params;

	// Nothing reached through info may be used from here on: its headers and names lay in the
	// image. The init call needs only the record in module memory.
	vfree(image);
	return module_do_init(mod);

// All listeners have accepted COMING by now, so GOING has to be sent explicitly.
coming_cleanup_params:
	mod->state = MODULE_STATE_GOING;
	params_destroy(mod->kp, mod->num_kp);
	blocking_notifier_call_chain(&module_notify_list, MODULE_EVENT_GOING, mod);
	goto bug_cleanup;
coming_cleanup:
	mod->state = MODULE_STATE_GOING;
bug_cleanup:
	mutex_lock(&module_mutex);
	module_bug_cleanup(mod);
	mutex_unlock(&module_mutex);
free_args:
	synchronize_rcu();
	kfree(mod->args);
free_modinfo:
	kfree(mod->version);
	kfree(mod->srcversion);
	// Returns the references that resolving symbols took on other modules; without this they could
	// not be unloaded.
	module_unload_free(mod);
	mutex_lock(&module_mutex);
	list_del_rcu(&mod->list);
	mutex_unlock(&module_mutex);
	// A load waiting for this name can now see that it is gone.
	wake_up_all(&module_wq);
	synchronize_rcu();
free_module:
	// Frees the record too, so mod is not used after this. Reached directly when the module was
	// not linked, where no grace period is needed.
	module_memory_free_all(mod);
free_copy:
	vfree(image);
	return (int)err;
}
