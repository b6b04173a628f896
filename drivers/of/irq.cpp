// Interrupt specifiers: reading a device's n-th specifier and walking the
// interrupt tree through nexus maps to the controller that owns it.
#define pr_fmt(fmt) "OF: " fmt

#include <zelvo/of_irq.h>
#include <zelvo/bug.h>
#include <zelvo/ioport.h>
#include <zelvo/irqdomain.h>
#include <zelvo/list.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// Parent links ("interrupt-parent" or the tree parent) may form a loop in a
// malformed tree; a walk longer than any sound tree allows gives up.
#define OF_IRQ_WALK_MAX 256

/*
 * Cell counts beyond the match buffer come from the tree itself: they are
 * reported through the warning reporter, without a trap, and the walk
 * fails, so that a bad board tree costs one device its interrupt and never
 * the machine.
 */
#define of_irq_warn_on(condition)                                                        \
	({                                                                               \
		bool __bad = !!(condition);                                              \
		if (unlikely(__bad)) {                                                   \
			printk("------------[ cut here ]------------\n");              \
			warn_report(__FILE__, __LINE__, __builtin_return_address(0),     \
				    TAINT_WARN, nullptr, nullptr);                       \
		}                                                                        \
		__bad;                                                                   \
	})

struct device_node *of_irq_find_parent(struct device_node *child)
{
	struct device_node *p;
	phandle parent;

	if (!child)
		return nullptr;
	for (int steps = 0; steps < OF_IRQ_WALK_MAX; steps++) {
		if (of_property_read_u32(child, "interrupt-parent", &parent))
			p = of_get_parent(child);
		else
			p = of_find_node_by_phandle(parent);
		of_node_put(child);
		child = p;
		if (!p || of_get_property(p, "#interrupt-cells", nullptr))
			return p;
	}
	return nullptr;
}

// Controllers that carry an "interrupt-map" for their own use: their map is
// not a nexus.
static const char *const of_irq_imap_abusers[] = {
	"CBEA,platform-spider-pic",
	"sti,platform-spider-pic",
	"realtek,rtl-intc",
	"fsl,ls1021a-extirq",
	"fsl,ls1043a-extirq",
	"fsl,ls1088a-extirq",
	"renesas,rza1-irqc",
	"pasemi,rootbus",
	nullptr,
};

// The parent part of one "interrupt-map" entry: phandle, parent unit
// address, parent specifier. Returns the position after the entry.
static const __be32 *of_irq_imap_parent(const __be32 *imap, int len, struct of_phandle_args *out_irq)
{
	u32 intsize, addrsize;
	struct device_node *np;

	np = of_find_node_by_phandle(get_unaligned_be32(imap));
	imap++;
	len--;
	if (!np)
		return nullptr;
	if (of_property_read_u32(np, "#interrupt-cells", &intsize))
		return nullptr;
	if (of_property_read_u32(np, "#address-cells", &addrsize))
		addrsize = 0;
	if (of_irq_warn_on((u64)addrsize + intsize > MAX_PHANDLE_ARGS))
		return nullptr;
	if (len < (int)(addrsize + intsize))
		return nullptr;

	out_irq->np = np;
	for (u32 i = 0; i < intsize; i++)
		out_irq->args[i] = get_unaligned_be32(imap + addrsize + i);
	out_irq->args_count = (int)intsize;
	return imap + addrsize + intsize;
}

static const __be32 of_irq_dummy_imask[MAX_PHANDLE_ARGS + 1] = {
	0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff,
	0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff,
	0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff,
};

int of_irq_parse_raw(const __be32 *addr, struct of_phandle_args *out_irq)
{
	struct device_node *ipar, *tnode, *old, *newpar = nullptr;
	__be32 initial_match_array[MAX_PHANDLE_ARGS];
	const __be32 *match_array = initial_match_array;
	const __be32 *imap, *imask;
	u32 intsize = 1, addrsize;
	int i, imaplen, imasklen, steps = 0;
	bool found_cells = false;

	ipar = of_node_get(out_irq->np);

	// The specifier is read with the "#interrupt-cells" of the first node
	// up the interrupt tree that has one.
	do {
		if (!of_property_read_u32(ipar, "#interrupt-cells", &intsize)) {
			found_cells = true;
			break;
		}
		tnode = ipar;
		ipar = of_irq_find_parent(ipar);
		of_node_put(tnode);
	} while (ipar && ++steps < OF_IRQ_WALK_MAX);
	if (!ipar || !found_cells)
		return -EINVAL;
	if (out_irq->args_count < 0 || (u32)out_irq->args_count != intsize)
		return -EINVAL;

	// "#address-cells" of that node or its nearest ancestor, 2 by default.
	addrsize = 2;
	for (old = ipar; old; old = old->parent) {
		if (!of_property_read_u32(old, "#address-cells", &addrsize))
			break;
	}

	if (of_irq_warn_on((u64)addrsize + intsize > MAX_PHANDLE_ARGS))
		return -EFAULT;

	for (i = 0; i < (int)addrsize; i++)
		initial_match_array[i] = addr ? addr[i] : 0;
	for (i = 0; i < (int)intsize; i++)
		initial_match_array[addrsize + i] = cpu_to_be32(out_irq->args[i]);

	for (steps = 0; ipar && steps < OF_IRQ_WALK_MAX; steps++) {
		bool intc = of_property_read_bool(ipar, "interrupt-controller");

		imap = (const __be32 *)of_get_property(ipar, "interrupt-map", &imaplen);
		if (intc && (!imap || of_device_compatible_match(ipar, of_irq_imap_abusers)))
			return 0;

		// A map cannot be matched without the device's unit address.
		if (addrsize && !addr)
			return -EINVAL;

		if (!imap) {
			newpar = of_irq_find_parent(ipar);
			goto skiplevel;
		}
		imaplen /= sizeof(u32);

		imask = (const __be32 *)of_get_property(ipar, "interrupt-map-mask", &imasklen);
		if (!imask)
			imask = of_irq_dummy_imask;
		else if (imasklen < (int)((addrsize + intsize) * sizeof(u32)))
			return -EINVAL;

		{
			bool match = false;
			const __be32 *oldimap = nullptr;

			while (imaplen > (int)(addrsize + intsize + 1)) {
				match = true;
				for (i = 0; i < (int)(addrsize + intsize); i++, imaplen--)
					match &= !((match_array[i] ^ *imap++) & imask[i]);

				oldimap = imap;
				imap = of_irq_imap_parent(oldimap, imaplen, out_irq);
				if (!imap)
					return -EINVAL;

				match &= of_device_is_available(out_irq->np);
				if (match)
					break;
				imaplen -= (int)(imap - oldimap);
			}
			if (!match)
				return -EINVAL;

			// The matched entry's parent unit address and specifier
			// are what the next level matches against.
			match_array = oldimap + 1;
			newpar = out_irq->np;
			intsize = (u32)out_irq->args_count;
			addrsize = (u32)(imap - match_array) - intsize;
		}

		if (ipar == newpar)
			return 0;

	skiplevel:
		out_irq->np = newpar;
		of_node_put(ipar);
		ipar = newpar;
		newpar = nullptr;
	}
	return -ENOENT;
}

int of_irq_parse_one(struct device_node *device, int index, struct of_phandle_args *out_irq)
{
	struct device_node *p;
	const __be32 *addr;
	u32 intsize;
	int i, res, addr_len;
	// The raw walk reads as many unit-address cells as the controller's
	// "#address-cells" says (up to the whole match buffer): the buffer is
	// that long, and what "reg" does not give stays zero.
	__be32 addr_buf[MAX_PHANDLE_ARGS] = {0};

	// The unit address: at most the first three cells of "reg".
	addr = (const __be32 *)of_get_property(device, "reg", &addr_len);
	if (addr_len > (int)(3 * sizeof(__be32)))
		addr_len = 3 * sizeof(__be32);
	if (addr && addr_len > 0)
		memcpy(addr_buf, addr, addr_len);

	res = of_parse_phandle_with_args(device, "interrupts-extended", "#interrupt-cells", index,
					 out_irq);
	if (!res)
		return of_irq_parse_raw(addr_buf, out_irq);

	p = of_irq_find_parent(device);
	if (!p)
		return -EINVAL;
	if (of_property_read_u32(p, "#interrupt-cells", &intsize))
		return -EINVAL;
	if (of_irq_warn_on(intsize > MAX_PHANDLE_ARGS))
		return -EINVAL;
	// An index past every possible cell must not wrap to a small one.
	if (index < 0 || (u64)index * intsize + intsize > U32_MAX)
		return -EOVERFLOW;

	out_irq->np = p;
	out_irq->args_count = (int)intsize;
	for (i = 0; i < (int)intsize; i++) {
		res = of_property_read_u32_index(device, "interrupts", (u32)index * intsize + i,
						 out_irq->args + i);
		if (res)
			return res;
	}
	return of_irq_parse_raw(addr_buf, out_irq);
}

/* Mapping specifiers to interrupt numbers through the interrupt domains. */

unsigned int irq_of_parse_and_map(struct device_node *dev, int index)
{
	struct of_phandle_args oirq;

	if (of_irq_parse_one(dev, index, &oirq))
		return 0;
	return irq_create_of_mapping(&oirq);
}

static struct irq_domain *of_irq_find_host(struct device_node *node, enum irq_domain_bus_token token)
{
	return irq_find_matching_fwnode(of_fwnode_handle(node), token);
}

int of_irq_get(struct device_node *dev, int index)
{
	struct of_phandle_args oirq;
	struct irq_domain *domain;
	int rc;

	rc = of_irq_parse_one(dev, index, &oirq);
	if (rc)
		return rc;
	domain = of_irq_find_host(oirq.np, IRQ_BUS_WIRED);
	if (!domain)
		domain = of_irq_find_host(oirq.np, IRQ_BUS_ANY);
	// The controller's driver has not registered its domain yet.
	if (!domain)
		return -EPROBE_DEFER;
	return (int)irq_create_of_mapping(&oirq);
}

int of_irq_get_byname(struct device_node *dev, const char *name)
{
	int index;

	if (!name)
		return -EINVAL;
	index = of_property_match_string(dev, "interrupt-names", name);
	if (index < 0)
		return index;
	return of_irq_get(dev, index);
}

int of_irq_to_resource(struct device_node *dev, int index, struct resource *r)
{
	int irq = of_irq_get(dev, index);

	if (irq < 0)
		return irq;
	if (r && irq) {
		const char *name = nullptr;
		struct irq_data *data = irq_get_irq_data((unsigned int)irq);

		memset(r, 0, sizeof(*r));
		of_property_read_string_index(dev, "interrupt-names", index, &name);
		r->start = r->end = (resource_size_t)irq;
		r->flags = IORESOURCE_IRQ | (data ? irqd_get_trigger_type(data) : 0);
		r->name = name ? name : of_node_full_name(dev);
	}
	return irq;
}

int of_irq_to_resource_table(struct device_node *dev, struct resource *res, int nr_irqs)
{
	int i;

	for (i = 0; i < nr_irqs; i++, res++)
		if (of_irq_to_resource(dev, i, res) <= 0)
			break;
	return i;
}

struct irq_domain *of_msi_get_domain(struct device *dev, const struct device_node *np,
				     enum irq_domain_bus_token token)
{
	struct of_phandle_iterator it;
	struct irq_domain *d;
	int err;

	of_for_each_phandle(&it, err, np, "msi-parent", "#msi-cells", 0) {
		d = of_irq_find_host(it.node, token);
		if (d)
			return d;
	}
	return nullptr;
}

void of_msi_configure(struct device *dev, const struct device_node *np)
{
	// No MSI domain is kept per device: the lookup is all there is to do.
	of_msi_get_domain(dev, np, IRQ_BUS_PLATFORM_MSI);
}

/* Setting up interrupt controllers described in the tree, parents first. */

struct of_irq_intc_record {
	struct list_head list;
	of_irq_init_cb_t irq_init_cb;
	struct device_node *dev;
	struct device_node *interrupt_parent;
};

void of_irq_init(const struct of_device_id *matches)
{
	const struct of_device_id *match;
	struct device_node *np, *parent = nullptr;
	struct of_irq_intc_record *desc, *temp_desc;
	LIST_HEAD(intc_desc_list);
	LIST_HEAD(intc_parent_list);

	for (np = of_find_matching_node_and_match(nullptr, matches, &match); np;
	     np = of_find_matching_node_and_match(np, matches, &match)) {
		if (!of_property_read_bool(np, "interrupt-controller") || !of_device_is_available(np))
			continue;
		if (WARN(!match->data, "of_irq_init: no init function for %s\n", match->compatible))
			continue;

		desc = (struct of_irq_intc_record *)kzalloc(sizeof(*desc), GFP_KERNEL);
		if (!desc) {
			of_node_put(np);
			goto err;
		}
		desc->irq_init_cb = (of_irq_init_cb_t)match->data;
		desc->dev = of_node_get(np);
		desc->interrupt_parent = of_parse_phandle(np, "interrupts-extended", 0);
		if (!desc->interrupt_parent)
			desc->interrupt_parent = of_irq_find_parent(np);
		if (desc->interrupt_parent == np) {
			of_node_put(desc->interrupt_parent);
			desc->interrupt_parent = nullptr;
		}
		list_add_tail(&desc->list, &intc_desc_list);
	}

	// Root controllers first, then the children of each controller set
	// up, one level at a time.
	while (!list_empty(&intc_desc_list)) {
		list_for_each_entry_safe(desc, temp_desc, &intc_desc_list, list) {
			int ret;

			if (desc->interrupt_parent != parent)
				continue;
			list_del(&desc->list);
			of_node_set_flag(desc->dev, of_flag_populated);
			ret = desc->irq_init_cb(desc->dev, desc->interrupt_parent);
			if (ret) {
				pr_err("%s: Failed to init %pOF (%p), parent %p\n", "of_irq_init",
				       desc->dev, desc->dev, desc->interrupt_parent);
				of_node_clear_flag(desc->dev, of_flag_populated);
				of_node_put(desc->interrupt_parent);
				of_node_put(desc->dev);
				kfree(desc);
				continue;
			}
			list_add_tail(&desc->list, &intc_parent_list);
		}

		desc = list_first_entry_or_null(&intc_parent_list, struct of_irq_intc_record, list);
		if (!desc) {
			pr_err("of_irq_init: children remain, but no parents\n");
			break;
		}
		list_del(&desc->list);
		of_node_put(parent);
		parent = desc->dev;
		of_node_put(desc->interrupt_parent);
		kfree(desc);
	}

	list_for_each_entry_safe(desc, temp_desc, &intc_parent_list, list) {
		list_del(&desc->list);
		kfree(desc);
	}
err:
	list_for_each_entry_safe(desc, temp_desc, &intc_desc_list, list) {
		list_del(&desc->list);
		of_node_put(desc->dev);
		kfree(desc);
	}
}
