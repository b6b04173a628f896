/*
 * Pointer extensions that print addresses: hashed and restricted pointers
 * (%p, %pK; the raw %px is the engine's), code addresses (%pS), resources (%pR),
 * physical and DMA addresses (%pa) and error pointers (%pe).
 */
#include <zelvo/sprintf.h>
#include "vsprintf_internal.h"
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errname.h>
#include <zelvo/ioport.h>
#include <zelvo/module.h>
#include <zelvo/notifier.h>
#include <zelvo/preempt.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/siphash.h>
#include <arch/barrier.h>
#include <zelvo/init.h>

/* ---- Hashed and restricted pointers ---------------------------------- */

siphash_key_t pointer_hash_key;
bool pointer_hash_key_ready;
bool no_hash_pointers;
int debug_boot_weak_hash;

char *render_hashed_pointer(char *buf, char *end, const void *ptr, struct format_spec spec)
{
	if (unlikely(no_hash_pointers))
		return render_raw_pointer(buf, end, ptr, spec);
	/* A null or error pointer is no address: it prints as it is. */
	if (!ptr || IS_ERR_VALUE(ptr))
		return render_raw_pointer(buf, end, ptr, spec);
	if (unlikely(debug_boot_weak_hash))
		return render_raw_pointer(buf, end, (const void *)((unsigned long)ptr * 0x61C88647UL),
					  spec);
	if (!READ_ONCE(pointer_hash_key_ready)) {
		spec.field_width = 2 * sizeof(ptr);
		return render_error_string(buf, end, "(ptrval)", spec);
	}
	/* The ready flag is read before the key it guards. */
	smp_rmb();
	u32 hash = (u32)siphash_1u32((u32)(unsigned long)ptr, &pointer_hash_key);
	return render_raw_pointer(buf, end, (const void *)(unsigned long)hash, spec);
}

char *render_restricted_pointer(char *buf, char *end, const void *ptr, struct format_spec spec)
{
	switch (kptr_restrict) {
	case 0:
		return render_hashed_pointer(buf, end, ptr, spec);
	case 1: {
		const struct cred *cred;

		/* Interrupt context has no meaningful credentials to test. */
		if (in_hardirq() || in_serving_softirq() || in_nmi()) {
			if (spec.field_width == -1)
				spec.field_width = 2 * sizeof(ptr);
			return render_error_string(buf, end, "pK-error", spec);
		}
		cred = current_cred();
		if (!has_capability_noaudit(current, CAP_SYSLOG) || cred->euid != cred->uid ||
		    cred->egid != cred->gid)
			ptr = nullptr;
		break;
	}
	default:
		ptr = nullptr;
		break;
	}
	return render_raw_pointer(buf, end, ptr, spec);
}

static int fill_pointer_hash_key(struct notifier_block *nb, unsigned long action, void *data)
{
	get_random_bytes(&pointer_hash_key, sizeof(pointer_hash_key));
	/* The key is complete before anyone can see it as ready. */
	smp_wmb();
	WRITE_ONCE(pointer_hash_key_ready, true);
	return 0;
}

static struct notifier_block pointer_hash_key_nb = {fill_pointer_hash_key, nullptr, 0};

int init_pointer_hash_key(void)
{
	int ret = random_run_when_ready(&pointer_hash_key_nb);

	return ret < 0 ? ret : 0;
}
subsys_initcall(init_pointer_hash_key);

int no_hash_pointers_enable(char *str)
{
	if (no_hash_pointers)
		return 0;
	no_hash_pointers = true;

	pr_warn("**********************************************************\n");
	pr_warn("**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n");
	pr_warn("**                                                      **\n");
	pr_warn("** This system shows unhashed kernel memory addresses   **\n");
	pr_warn("** via the console, logs, and other interfaces. This    **\n");
	pr_warn("** might reduce the security of your system.            **\n");
	pr_warn("**                                                      **\n");
	pr_warn("** If you see this message and you are not debugging    **\n");
	pr_warn("** the kernel, report this immediately to your system   **\n");
	pr_warn("** administrator!                                       **\n");
	pr_warn("**                                                      **\n");
	pr_warn("**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n");
	pr_warn("**********************************************************\n");
	return 0;
}

int debug_boot_weak_hash_enable(char *str)
{
	debug_boot_weak_hash = 1;
	pr_info("debug_boot_weak_hash enabled\n");
	return 0;
}

/* ---- Code addresses ---------------------------------------------------- */

/* No symbol table is built in: a code address prints as numbers. */
char *render_symbol(char *buf, char *end, void *ptr, struct format_spec spec, const char *fmt)
{
	char sym[650];
	unsigned long addr = (unsigned long)ptr;
	int len = scnprintf(sym, sizeof(sym), "0x%lx", addr);
	struct module *mod = module_find_by_address(addr);

	if (mod)
		scnprintf(sym + len, sizeof(sym) - len, " [%s@%p+0x%x]", mod->name,
			  mod->mem[0].base, mod->mem[0].size);
	return render_string(buf, end, sym, spec);
}

/* ---- Resources ----------------------------------------------------------- */

static constexpr format_spec resource_io_spec =
	make_spec(6, FMT_SPECIAL | FMT_SMALL | FMT_ZEROPAD, 16, -1);
static constexpr format_spec resource_mem_spec =
	make_spec(10, FMT_SPECIAL | FMT_SMALL | FMT_ZEROPAD, 16, -1);
static constexpr format_spec resource_bus_spec = make_spec(2, FMT_SMALL | FMT_ZEROPAD, 16, -1);
static constexpr format_spec resource_label_spec = make_spec(-1, FMT_LEFT, 0, 10);

char *render_resource(char *buf, char *end, const struct resource *res, struct format_spec spec,
		      const char *fmt)
{
	char sym[59];
	char *p = sym, *pend = sym + sizeof(sym);
	bool decode = fmt[0] == 'R';
	const struct format_spec *specp;
	const char *label;

	if (check_pointer_text(&buf, end, res, spec))
		return buf;

	resource_size_t start = READ_ONCE(res->start);
	resource_size_t rend = READ_ONCE(res->end);
	unsigned long flags = READ_ONCE(res->flags);

	put(p, pend, '[');
	if (flags & IORESOURCE_IO) {
		label = "io  ";
		specp = &resource_io_spec;
	} else if (flags & IORESOURCE_MEM) {
		label = "mem ";
		specp = &resource_mem_spec;
	} else if (flags & IORESOURCE_IRQ) {
		label = "irq ";
		specp = &decimal_spec;
	} else if (flags & IORESOURCE_DMA) {
		label = "dma ";
		specp = &decimal_spec;
	} else if (flags & IORESOURCE_BUS) {
		label = "bus ";
		specp = &resource_bus_spec;
	} else {
		label = "??? ";
		specp = &resource_mem_spec;
		decode = false;
	}
	p = render_string(p, pend, label, resource_label_spec);

	if (decode && (flags & IORESOURCE_UNSET)) {
		p = put_text(p, pend, "size ");
		p = render_number(p, pend, (unsigned long long)(rend - start + 1), *specp);
	} else {
		p = render_number(p, pend, start, *specp);
		if (start != rend) {
			put(p, pend, '-');
			p = render_number(p, pend, rend, *specp);
		}
	}
	if (decode) {
		if (flags & IORESOURCE_MEM_64)
			p = put_text(p, pend, " 64bit");
		if (flags & IORESOURCE_PREFETCH)
			p = put_text(p, pend, " pref");
		if (flags & IORESOURCE_WINDOW)
			p = put_text(p, pend, " window");
		if (flags & IORESOURCE_DISABLED)
			p = put_text(p, pend, " disabled");
	} else {
		p = put_text(p, pend, " flags ");
		p = render_number(p, pend, flags, hex_flags_spec);
	}
	put(p, pend, ']');
	end_scratch(p, pend);
	return render_string(buf, end, sym, spec);
}

char *render_address_value(char *buf, char *end, const void *addr, struct format_spec spec,
			   const char *fmt)
{
	u32 value;

	if (check_pointer_text(&buf, end, addr, spec))
		return buf;
	/* Physical and DMA addresses are both 32 bits wide here. */
	static_assert(sizeof(phys_addr_t) == 4 && sizeof(dma_addr_t) == 4);
	__builtin_memcpy(&value, addr, sizeof(value));
	return render_hex_prefixed(buf, end, value, sizeof(value));
}

char *render_error_pointer(char *buf, char *end, void *ptr, struct format_spec spec)
{
	if (!IS_ERR(ptr))
		return render_hashed_pointer(buf, end, ptr, spec);

	int err = (int)PTR_ERR(ptr);
	const char *name = errno_name(err);

	if (name)
		return render_string(buf, end, name, spec);
	spec.flags |= FMT_SIGN;
	spec.base = 10;
	return render_number(buf, end, (unsigned long long)(long long)err, spec);
}

// Start-up switches.
boot_switch(no_hash_pointers, no_hash_pointers_enable);
boot_switch(debug_boot_weak_hash, debug_boot_weak_hash_enable);
