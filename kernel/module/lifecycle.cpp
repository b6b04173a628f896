/*
 * Loaded modules after linking: unloading, symbol references taken by
 * name, address lookups, the module list in reports, /proc/modules and
 * the files of /sys/module/<name>, and the two system calls.
 */
#include <zelvo/module.h>
#include <zelvo/module_ref.h>
#include <zelvo/moduleparam.h>
#include <zelvo/kobject.h>
#include <zelvo/slab.h>
#include <zelvo/sysfs.h>
#include <zelvo/async.h>
#include <zelvo/bug.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/extable.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/completion.h>
#include <zelvo/kernel_read_file.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/kernel.h>
#include <zelvo/mutex.h>
#include <zelvo/notifier.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/syscalls.h>
#include <zelvo/uaccess.h>
#include <zelvo/vmalloc.h>
#include <zelvo/wait.h>
#include <arch/ptrace.h>
#include "internal.h"

// The last module unloaded, for reports.
static char last_unloaded_module_name[MODULE_NAME_LEN + 1];
// Filled by module_delete just before the module is freed, so that reports need not touch its
// memory. strscpy cuts the text to 22 characters.
static char last_unloaded_module_taints[23];

// Writes the taint letters in brackets, with '-' for a module going and '+' for one coming if
// show_state is set. A coming module with two letters X and Y gives "(XY+)"; an untainted live one
// gives an empty string. The caller supplies the buffer, which is also the return value, so the
// call can stand directly among print arguments.
char *module_flags(const struct module *mod, char *buf, bool show_state)
{
	size_t l = 0;

	// Unformed modules are a caller's error here, so walkers of the module list skip them before
	// asking for flags.
	BUG_ON(mod->state == MODULE_STATE_UNFORMED);
	if (mod->taints || (show_state && (mod->state == MODULE_STATE_GOING || mod->state == MODULE_STATE_COMING))) {
		buf[l++] = '(';
		for (unsigned int bit = 0; bit < BITS_PER_LONG; bit++) {
			char c = (mod->taints & (1UL << bit)) ? taint_module_letter(bit) : 0;

			if (c)
				buf[l++] = c;
		}
		if (show_state && mod->state == MODULE_STATE_GOING)
			buf[l++] = '-';
		if (show_state && mod->state == MODULE_STATE_COMING)
			buf[l++] = '+';
		buf[l++] = ')';
	}
	buf[l] = '\0';
	return buf;
}

void module_print_loaded_list(void)
{
	struct module *mod;
	char buf[32];

	printk(KERN_DEFAULT "Modules linked in:");
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		pr_cont(" %s%s", mod->name, module_flags(mod, buf, true));
	}
	if (last_unloaded_module_name[0])
		pr_cont(" [last unloaded: %s%s]", last_unloaded_module_name, last_unloaded_module_taints);
	pr_cont("\n");
}

// Finds the module one of whose memory regions holds addr, or null. No reference is taken, so the
// caller must keep the module from going away while it uses the result.
struct module *module_find_by_address(unsigned long addr)
{
	struct module *mod;

	// The bounds over module memory reject most foreign addresses without walking the list.
	if (addr < READ_ONCE(mod_addr_min) || addr > READ_ONCE(mod_addr_max))
		return nullptr;
	list_for_each_entry_rcu(mod, &modules, list) {
		for (int t = 0; t < MOD_MEM_NUM_TYPES; t++) {
			unsigned long base = (unsigned long)mod->mem[t].base;

			// One unsigned comparison tests both ends. With base 0x1000 and size 0x200, 0x11ff
			// gives 0x1ff and matches, 0x1200 gives 0x200 and fails, and 0xfff wraps to a huge
			// value and fails. Empty regions are skipped by the size test.
			if (mod->mem[t].size && addr - base < mod->mem[t].size)
				return mod->state == MODULE_STATE_UNFORMED ? nullptr : mod;
		}
	}
	return nullptr;
}

bool is_module_address(unsigned long addr) { return module_find_by_address(addr) != nullptr; }

const struct exception_table_entry *module_search_extables(unsigned long addr)
{
	const struct exception_table_entry *e = nullptr;

	// The read section spans both the list walk and the search of the module's table, since the
	// module found is held by nothing else.
	rcu_read_lock();
	struct module *mod = module_find_by_address(addr);
	if (mod && mod->num_exentries)
		e = search_extable(mod->extable, mod->num_exentries, addr);
	rcu_read_unlock();
	return e;
}

/* ---- References by symbol name ---- */

void *__symbol_get(const char *symbol)
{
	// Returns the symbol's address with a reference on its module, or null when the name is
	// unknown, the owner is still coming up, or try_module_get refuses. A symbol of the kernel
	// itself has no owner and takes no reference.
	struct find_symbol_arg fsa = {symbol, nullptr, nullptr};
	void *value = nullptr;

	// Preemption stays off from the lookup until the reference is taken, because until then the
	// owner is a bare pointer.
	preempt_disable();
	if (find_symbol(&fsa) &&
	    (!fsa.owner || (fsa.owner->state != MODULE_STATE_COMING && try_module_get(fsa.owner))))
		value = (void *)fsa.sym->value;
	preempt_enable();
	return value;
}

void __symbol_put(const char *symbol)
{
	struct find_symbol_arg fsa = {symbol, nullptr, nullptr};

	preempt_disable();
	// The caller holds a reference from __symbol_get, so the name must still resolve; a miss means
	// unbalanced calls.
	BUG_ON(!find_symbol(&fsa));
	module_put(fsa.owner);
	preempt_enable();
}

static bool within_text(const struct module *mod, unsigned long addr)
{
	static const int text_types[] = {MOD_TEXT, MOD_INIT_TEXT};

	for (int t : text_types) {
		unsigned long base = (unsigned long)mod->mem[t].base;

		if (mod->mem[t].size && addr - base < mod->mem[t].size)
			return true;
	}
	return false;
}

// Drops a reference by address instead of by name. It works for function addresses only: anything
// outside the kernel's text and a module's two text regions stops at the BUG_ON.
void symbol_put_addr(void *addr)
{
	unsigned long a = (unsigned long)addr;

	// Kernel symbols took no reference in __symbol_get, so there is none to drop.
	if (kernel_core_text_address(a))
		return;
	preempt_disable();
	struct module *mod = module_find_by_address(a);
	BUG_ON(!mod || !within_text(mod, a));
	module_put(mod);
	preempt_enable();
}

/* ---- Unloading ---- */

// Takes the base reference away when it is the only one left.
static int try_stop_module(struct module *mod)
{
	// A count of 1 is the base reference alone: it drops to 0 and the module is going. A count of
	// 3 drops to 2, is put back to 3, and the caller gets -EWOULDBLOCK.
	int ret = atomic_sub_return(1, &mod->refcnt);

	BUG_ON(ret < 0);
	if (ret) {
		// If the last user lets go between the subtraction and this line, the count is already 0,
		// the increment fails and the unload goes ahead.
		if (atomic_inc_not_zero(&mod->refcnt))
			return -EWOULDBLOCK;
	}
	mod->state = MODULE_STATE_GOING;
	return 0;
}

// Checks and the change to the going state happen under module_mutex; the teardown runs after it
// is released. A second caller arriving meanwhile finds the state no longer live and gets -EBUSY.
int module_delete(const char *name)
{
	struct module *mod;
	char buf[32];
	int ret;

	if (mutex_lock_interruptible(&module_mutex))
		return -EINTR;
	mod = find_module_all(name, strlen(name), false);
	if (!mod) {
		ret = -ENOENT;
		goto out;
	}
	// Other modules use this one; they must be unloaded first.
	if (!list_empty(&mod->source_list)) {
		ret = -EWOULDBLOCK;
		goto out;
	}
	if (mod->state != MODULE_STATE_LIVE) {
		ret = -EBUSY;
		goto out;
	}
	// A module with an init function but no exit function cannot undo its setup, so it is
	// permanent; module_proc_show marks the same case.
	if (mod->init && !mod->exit) {
		ret = -EBUSY;
		goto out;
	}
	ret = try_stop_module(mod);
	if (ret)
		goto out;
	mutex_unlock(&module_mutex);

	// The order matters: the module's own exit runs first, then the notifiers hear of it, then
	// outstanding asynchronous calls finish, and only then is the memory given up.
	if (mod->exit)
		mod->exit();
	blocking_notifier_call_chain(&module_notify_list, MODULE_EVENT_GOING, mod);
	async_synchronize_full();

	// Name and taints are copied while the module still exists. The state sign is left out, as the
	// module would otherwise be shown as going forever.
	strscpy(last_unloaded_module_name, mod->name, sizeof(last_unloaded_module_name));
	strscpy(last_unloaded_module_taints, module_flags(mod, buf, false), sizeof(last_unloaded_module_taints));

	module_free(mod);
	wake_up_all(&module_wq);
	return 0;
out:
	mutex_unlock(&module_mutex);
	return ret;
}

static bool may_change_modules(void) { return capable(CAP_SYS_MODULE) && !READ_ONCE(modules_disabled); }

long sys_delete_module(struct pt_regs *regs)
{
	const char __user *uname = (const char __user *)regs->gpr[3];
	char name[MODULE_NAME_LEN];
	long len;

	if (!may_change_modules())
		return -EPERM;
	len = strncpy_from_user(name, uname, MODULE_NAME_LEN);
	if (len < 0)
		return len;
	// A length equal to MODULE_NAME_LEN means no terminator was found within the buffer; such a
	// name, like an empty one, can match no module.
	if (len == 0 || len >= MODULE_NAME_LEN)
		return -ENOENT;
	return module_delete(name);
}

#define INIT_MODULE_CHUNK 65536

long sys_init_module(struct pt_regs *regs)
{
	const void __user *umod = (const void __user *)regs->gpr[3];
	unsigned long len = regs->gpr[4];
	const char __user *uargs = (const char __user *)regs->gpr[5];

	if (!may_change_modules())
		return -EPERM;
	if (len < sizeof(Elf32_Ehdr))
		return -ENOEXEC;
	char *image = (char *)__vmalloc(len, GFP_KERNEL | __GFP_NOWARN);
	if (!image)
		return -ENOMEM;
	// Copies in pieces of 64 KiB with a chance to reschedule after each, so a large image does not
	// hog the processor. For 150000 bytes the pieces are 65536, 65536 and 18928.
	for (unsigned long done = 0; done < len;) {
		unsigned long n = len - done < INIT_MODULE_CHUNK ? len - done : INIT_MODULE_CHUNK;

		if (copy_from_user(image + done, (const char __user *)umod + done, n)) {
			vfree(image);
			return -EFAULT;
		}
		done += n;
		cond_resched();
	}
	// The image is passed on for good: nothing here frees it after this call, whatever the result.
	return module_load(image, len, uargs, 0);
}

/*
 * Loads of one file by several callers at once are merged: the first reads
 * and loads it, the others wait for its result. One record per caller, in
 * 256 buckets keyed by the file's inode.
 */
struct idempotent {
	// Only compared, never followed: the inode pointer serves as the file's identity.
	const void *cookie;
	// Being on the list also means that no result has arrived yet; idempotent_wait relies on this.
	struct hlist_node entry;
	struct completion complete;
	// Written under idem_lock before complete is signalled, so a woken waiter reads the final
	// value.
	int ret;
};

#define IDEM_HASH_BITS 8
static struct hlist_head idem_hash[1 << IDEM_HASH_BITS];
static DEFINE_SPINLOCK(idem_lock);

static unsigned int idem_bucket(const void *cookie)
{
	// The top 8 bits of the 32-bit product pick the bucket: cookie 1 gives 0x61C88647 and bucket
	// 0x61, cookie 2 gives 0xC3910C8E and bucket 0xC3.
	return (unsigned int)((u32)(unsigned long)cookie * 0x61C88647u) >> (32 - IDEM_HASH_BITS);
}

// Files the caller's record under cookie: true when it is the first, which does the load.
static bool idempotent(struct idempotent *u, const void *cookie)
{
	struct hlist_head *head = idem_hash + idem_bucket(cookie);
	struct idempotent *existing;
	bool first = true;

	// The record must be complete before it is hashed, since from then on another caller may write
	// its result and signal it.
	u->ret = 0;
	u->cookie = cookie;
	init_completion(&u->complete);
	// Search and insertion share one hold of the lock; otherwise two callers could both find
	// nothing and both load the file.
	spin_lock(&idem_lock);
	hlist_for_each_entry(existing, head, entry) {
		if (existing->cookie == cookie) {
			first = false;
			break;
		}
	}
	// Later callers are added as well, because idempotent_complete delivers the result by walking
	// the records.
	hlist_add_head(&u->entry, head);
	spin_unlock(&idem_lock);
	return first;
}

// The first caller's result goes to every record of the cookie, its own included.
static int idempotent_complete(struct idempotent *u, int ret)
{
	struct hlist_head *head = idem_hash + idem_bucket(u->cookie);
	struct idempotent *pos;
	struct hlist_node *next;

	spin_lock(&idem_lock);
	// The safe walk fetches the next record beforehand. Once complete is signalled, the waiter may
	// return and its stack record vanish, so pos must not be touched after that.
	hlist_for_each_entry_safe(pos, next, head, entry) {
		if (pos->cookie != u->cookie)
			continue;
		// All records of the cookie leave the list here, so a caller arriving later starts a new
		// load instead of sharing this result.
		hlist_del_init(&pos->entry);
		pos->ret = ret;
		complete(&pos->complete);
	}
	spin_unlock(&idem_lock);
	return ret;
}

// A waiter's result; one interrupted takes its record off the list itself
// (its record lives on its stack) unless the result came first.
static int idempotent_wait(struct idempotent *u)
{
	if (wait_for_completion_interruptible(&u->complete)) {
		spin_lock(&idem_lock);
		// An unhashed record means the result arrived before the lock was taken; it is then
		// returned in spite of the signal. Taking the lock also ensures that idempotent_complete
		// has finished with the record.
		bool pending = !hlist_unhashed(&u->entry);
		if (pending)
			hlist_del_init(&u->entry);
		spin_unlock(&idem_lock);
		if (pending)
			return -EINTR;
	}
	return u->ret;
}

static int init_module_from_file(struct file *f, const char __user *uargs, int flags)
{
	void *buf = nullptr;
	// On success buf holds the whole file. It is freed below if the load is refused and otherwise
	// goes to module_load.
	ssize_t len = kernel_read_file(f, 0, &buf, INT_MAX, nullptr, READING_MODULE);

	if (len < 0)
		return (int)len;
	// Compressed images would need an in-kernel decompressor.
	if (flags & MODULE_INIT_COMPRESSED_FILE) {
		vfree(buf);
		return -EOPNOTSUPP;
	}
	return module_load(buf, (unsigned long)len, uargs, flags);
}

static int idempotent_init_module(struct file *f, const char __user *uargs, int flags)
{
	struct idempotent idem;

	// Opening the same file twice gives the same inode and so the same cookie. A waiter receives
	// the first caller's result; its own arguments and flags are not used.
	if (!idempotent(&idem, file_inode(f)))
		return idempotent_wait(&idem);
	return idempotent_complete(&idem, init_module_from_file(f, uargs, flags));
}

long sys_finit_module(struct pt_regs *regs)
{
	int fd = (int)regs->gpr[3];
	const char __user *uargs = (const char __user *)regs->gpr[4];
	int flags = (int)regs->gpr[5];

	if (!may_change_modules())
		return -EPERM;
	if (flags & ~(MODULE_INIT_IGNORE_MODVERSIONS | MODULE_INIT_IGNORE_VERMAGIC | MODULE_INIT_COMPRESSED_FILE))
		return -EINVAL;
	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	// A descriptor not open for reading keeps this error, and still passes through fdput.
	int ret = -EBADF;
	if (fd_file(f)->f_mode & FMODE_READ)
		ret = idempotent_init_module(fd_file(f), uargs, flags);
	fdput(f);
	return ret;
}

/* ---- /proc/modules and /sys/module/<name> ---- */

static unsigned int module_total_size(const struct module *mod, int first, int last)
{
	// Both ends of the range are included, so the caller names the first and last region type it
	// wants summed.
	unsigned int size = 0;

	for (int t = first; t <= last; t++)
		size += mod->mem[t].size;
	return size;
}

static const char *module_state_word(const struct module *mod)
{
	return mod->state == MODULE_STATE_GOING ? "Unloading" : mod->state == MODULE_STATE_COMING ? "Loading" : "Live";
}

// Writes one line per formed module: name, total size, reference count, users, state, text address
// and taints if any. Returns the number of characters stored, without the terminator.
size_t module_proc_show(char *buf, size_t size, bool show_addresses)
{
	struct module *mod;
	size_t n = 0;
	char flags[32];

// scnprintf returns what it really stored, so n stays below a nonzero size and the remaining space
// never wraps. When the buffer is full, further pieces add nothing.
#define emit(...) (n += scnprintf(buf + n, size - n, __VA_ARGS__))
	mutex_lock(&module_mutex);
	list_for_each_entry(mod, &modules, list) {
		struct module_use *use;
		bool printed = false;

		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		emit("%s %u", mod->name, module_total_size(mod, 0, MOD_MEM_NUM_TYPES - 1));
		emit(" %i ", module_refcount(mod));
		// These are the modules that use this one, each followed by a comma; a lone "-" stands for
		// no users and not permanent.
		list_for_each_entry(use, &mod->source_list, source_list) {
			emit("%s,", use->source->name);
			printed = true;
		}
		if (mod->init && !mod->exit) {
			emit("[permanent],");
			printed = true;
		}
		if (!printed)
			emit("-");
		emit(" %s", module_state_word(mod));
		// Without show_addresses the field is kept but printed from a null pointer, so the columns
		// stay in place.
		emit(" 0x%px", show_addresses ? mod->mem[MOD_TEXT].base : nullptr);
		if (mod->taints)
			emit(" %s", module_flags(mod, flags, true));
		emit("\n");
	}
	mutex_unlock(&module_mutex);
#undef emit
	return n;
}

// Serves the readable files by name through modinfo_show. The result is the length written, or
// -ENOENT for an unknown name or a version string the module lacks.
ssize_t module_attr_show(struct module *mod, const char *attr, char *buf)
{
	char flags[32];

	if (!strcmp(attr, "version"))
		return mod->version ? sprintf(buf, "%s\n", mod->version) : -ENOENT;
	if (!strcmp(attr, "srcversion"))
		return mod->srcversion ? sprintf(buf, "%s\n", mod->srcversion) : -ENOENT;
	if (!strcmp(attr, "initstate")) {
		const char *s = mod->state == MODULE_STATE_LIVE	  ? "live"
				: mod->state == MODULE_STATE_COMING ? "coming"
								    : "going";
		return sprintf(buf, "%s\n", s);
	}
	if (!strcmp(attr, "coresize"))
		return sprintf(buf, "%u\n", module_total_size(mod, MOD_TEXT, MOD_RO_AFTER_INIT));
	if (!strcmp(attr, "initsize"))
		return sprintf(buf, "%u\n", module_total_size(mod, MOD_INIT_TEXT, MOD_INIT_RODATA));
	if (!strcmp(attr, "taint")) {
		// The letters alone: the flags text without its brackets.
		module_flags(mod, flags, false);
		size_t l = strlen(flags);
		// "(XY)" has length 4: the closing bracket becomes the terminator and printing starts
		// after the opening one, giving "XY". An untainted module has length 0 and yields a bare
		// newline.
		if (l >= 2) {
			flags[l - 1] = '\0';
			return sprintf(buf, "%s\n", flags + 1);
		}
		return sprintf(buf, "\n");
	}
	if (!strcmp(attr, "refcnt"))
		return sprintf(buf, "%i\n", module_refcount(mod));
	return -ENOENT;
}

/* ---- /sys/module/<name> of a loaded module ---- */

static struct module *attr_module(struct module_sysfs_obj *mk)
{
	// The cast relies on mk being the address of the module_kobject itself, as module_sysfs_setup
	// registers it with mod filled in.
	return reinterpret_cast<struct module_kobject *>(mk)->mod;
}

static ssize_t modinfo_show(struct module_attribute *mattr, struct module_sysfs_obj *mk, char *buf)
{
	return module_attr_show(attr_module(mk), mattr->name, buf);
}

static ssize_t modinfo_uevent_store(struct module_attribute *, struct module_sysfs_obj *mk, const char *buf,
				    size_t len)
{
	int err = kobject_synth_uevent(&reinterpret_cast<struct module_kobject *>(mk)->kobj, buf, len);

	// Success reports the whole input as consumed, so the writer does not send a remainder again.
	return err ? err : (ssize_t)len;
}

static int modinfo_version_exists(struct module *mod) { return mod->version != nullptr; }
static int modinfo_srcversion_exists(struct module *mod) { return mod->srcversion != nullptr; }

static void modinfo_version_free(struct module *mod)
{
	kfree(mod->version);
	// Clearing the pointer makes the existence test fail from now on and module_attr_show answer
	// -ENOENT, instead of either using freed memory.
	mod->version = nullptr;
}

static void modinfo_srcversion_free(struct module *mod)
{
	kfree(mod->srcversion);
	mod->srcversion = nullptr;
}

// Each module gets its own copy: the files' records live while it does.
static const struct module_attribute modinfo_attrs[] = {
	{"uevent", 0200, nullptr, modinfo_uevent_store, nullptr, nullptr},
	{"version", 0444, modinfo_show, nullptr, modinfo_version_exists, modinfo_version_free},
	{"srcversion", 0444, modinfo_show, nullptr, modinfo_srcversion_exists, modinfo_srcversion_free},
	{"initstate", 0444, modinfo_show, nullptr, nullptr, nullptr},
	{"coresize", 0444, modinfo_show, nullptr, nullptr, nullptr},
	{"initsize", 0444, modinfo_show, nullptr, nullptr, nullptr},
	{"taint", 0444, modinfo_show, nullptr, nullptr, nullptr},
	{"refcnt", 0444, modinfo_show, nullptr, nullptr, nullptr},
};

// Removes the first count files of the module's copy, running their free operations.
static void module_remove_modinfo_attrs(struct module *mod, size_t count)
{
	struct module_attribute *attrs = mod->modinfo_attrs;

	// Nothing to do if the copy was never made or is already gone, as the pointer is cleared at
	// the end.
	if (!attrs)
		return;
	for (size_t i = 0; i < count; i++) {
		// The same test as at creation skips files that were never made. It must run before the
		// free operation, which clears the string the test looks at.
		if (attrs[i].test && !attrs[i].test(mod))
			continue;
		sysfs_remove_file(&mod->mkobj.kobj, (struct attribute *)&attrs[i]);
		if (attrs[i].free)
			attrs[i].free(mod);
	}
	kfree(attrs);
	mod->modinfo_attrs = nullptr;
}

static int module_add_modinfo_attrs(struct module *mod)
{
	struct module_attribute *attrs =
		(struct module_attribute *)kmemdup(modinfo_attrs, sizeof(modinfo_attrs), GFP_KERNEL);

	if (!attrs)
		return -ENOMEM;
	// Stored before any file is made, because the cleanup on failure finds the copy through this
	// field.
	mod->modinfo_attrs = attrs;
	for (size_t i = 0; i < ARRAY_SIZE(modinfo_attrs); i++) {
		if (attrs[i].test && !attrs[i].test(mod))
			continue;
		int err = sysfs_create_file(&mod->mkobj.kobj, (struct attribute *)&attrs[i]);
		if (err) {
			// Entry i itself failed, so only those before it are removed; this also frees the
			// copy, and the caller must not remove the files again.
			module_remove_modinfo_attrs(mod, i);
			return err;
		}
	}
	return 0;
}

// Under the module mutex: the first count links this module put in the
// holders of the modules it uses.
static void module_remove_holder_links(struct module *mod, size_t count)
{
	struct module_use *use;
	size_t i = 0;

	list_for_each_entry(use, &mod->target_list, target_list) {
		// With a count of 2, entries 0 and 1 lose their links and the third visit stops. A count
		// of 0 removes nothing.
		if (i++ == count)
			break;
		sysfs_remove_link(use->target->holders_dir, mod->name);
	}
}

static int module_add_holder_links(struct module *mod)
{
	struct module_use *use;
	size_t done = 0;
	int err = 0;

	// The mutex stays held through a rollback, so the list keeps its order and the first done
	// entries are exactly those that got links.
	mutex_lock(&module_mutex);
	list_for_each_entry(use, &mod->target_list, target_list) {
		err = sysfs_create_link(use->target->holders_dir, &mod->mkobj.kobj, mod->name);
		if (err) {
			module_remove_holder_links(mod, done);
			break;
		}
		done++;
	}
	mutex_unlock(&module_mutex);
	return err;
}

// The record holding the directory is freed after this: wait for its release.
static void module_kobject_drop(struct module *mod)
{
	DECLARE_COMPLETION_ONSTACK(released);

	// The completion must be in place before the put, which may drop the last reference at once.
	// It lives on this stack, so the function cannot return before it is signalled.
	mod->mkobj.kobj_completion = &released;
	kobject_put(&mod->mkobj.kobj);
	wait_for_completion(&released);
	mod->mkobj.kobj_completion = nullptr;
}

// Builds the directory from the outside in: the module's kobject, holders, parameters, information
// files, then links in the modules it uses. Each failure jumps to the label that undoes the steps
// already finished, in reverse order.
int module_sysfs_setup(struct module *mod)
{
	struct kobject *existing;
	int err;

	if (!module_kset) {
		pr_err("%s: module sysfs not initialized\n", mod->name);
		return -EINVAL;
	}
	existing = kset_find_obj(module_kset, mod->name);
	if (existing) {
		pr_err("%s: module is already loaded\n", mod->name);
		// The lookup returned a reference, which is dropped even though the find is an error.
		kobject_put(existing);
		return -EINVAL;
	}
	// The two failures above leave before this point and so do not touch the module's kobject.
	memset(&mod->mkobj, 0, sizeof(mod->mkobj));
	mod->mkobj.mod = mod;
	mod->mkobj.kobj.kset = module_kset;
	err = kobject_init_and_add(&mod->mkobj.kobj, &module_ktype, nullptr, "%s", mod->name);
	// A failed add still goes through module_kobject_drop, because the kobject was initialised and
	// holds a reference.
	if (err)
		goto put_kobj;
	mod->holders_dir = kobject_create_and_add("holders", &mod->mkobj.kobj);
	if (!mod->holders_dir) {
		err = -ENOMEM;
		goto put_kobj;
	}
	err = module_param_sysfs_add(&mod->mkobj, mod->kp, mod->num_kp);
	if (err)
		goto put_holders;
	err = module_add_modinfo_attrs(mod);
	if (err)
		goto del_params;
	err = module_add_holder_links(mod);
	if (err)
		goto del_attrs;
	return 0;

del_attrs:
	module_remove_modinfo_attrs(mod, ARRAY_SIZE(modinfo_attrs));
del_params:
	module_param_sysfs_del(&mod->mkobj);
put_holders:
	kobject_put(mod->holders_dir);
	mod->holders_dir = nullptr;
put_kobj:
	module_kobject_drop(mod);
	return err;
}

void module_sysfs_teardown(struct module *mod)
{
	// A module freed before its directory was made has none.
	if (!mod->mkobj.kobj.state_in_sysfs)
		return;
	mutex_lock(&module_mutex);
	// The largest count means every link. They go first, while the module's own directory, their
	// target, still exists.
	module_remove_holder_links(mod, SIZE_MAX_K);
	mutex_unlock(&module_mutex);
	module_remove_modinfo_attrs(mod, ARRAY_SIZE(modinfo_attrs));
	module_param_sysfs_del(&mod->mkobj);
	kobject_put(mod->mkobj.drivers_dir);
	mod->mkobj.drivers_dir = nullptr;
	kobject_put(mod->holders_dir);
	mod->holders_dir = nullptr;
	// Last, because everything above lives under this kobject; after it returns the module's
	// memory may be freed.
	module_kobject_drop(mod);
}
