// Interrupt specifiers: reading a device's n-th specifier and walking the
// interrupt tree through nexus maps to the controller that owns it.
#define pr_fmt(fmt) "OF: " fmt

#include <zelvo/of_irq.h>
#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

// Parent links ("interrupt-parent" or the tree parent) may form a loop in a
// malformed tree; a walk longer than any sound tree allows gives up.
#define OF_IRQ_WALK_MAX 256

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
	if (WARN_ON((u64)addrsize + intsize > MAX_PHANDLE_ARGS))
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

	if (WARN_ON((u64)addrsize + intsize > MAX_PHANDLE_ARGS))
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
	__be32 addr_buf[3] = {0};

	// The unit address: at most the first three cells of "reg".
	addr = (const __be32 *)of_get_property(device, "reg", &addr_len);
	if (addr_len > (int)sizeof(addr_buf))
		addr_len = sizeof(addr_buf);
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
	if (WARN_ON(intsize > MAX_PHANDLE_ARGS))
		return -EINVAL;

	out_irq->np = p;
	out_irq->args_count = (int)intsize;
	for (i = 0; i < (int)intsize; i++) {
		res = of_property_read_u32_index(device, "interrupts", (index * intsize) + i,
						 out_irq->args + i);
		if (res)
			return res;
	}
	return of_irq_parse_raw(addr_buf, out_irq);
}
