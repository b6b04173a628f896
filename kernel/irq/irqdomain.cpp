// Interrupt domains: the translation from each controller's hardware
// numbers to virtual interrupt numbers. Domains sit on one list, newest
// first; each keeps its reverse map in an array for numbers below its
// linear size and in a radix tree above, read under RCU from the interrupt
// path and changed under the domain's own mutex.
#define pr_fmt(fmt) "irq: " fmt

#include <zelvo/irqdomain.h>
#include <zelvo/irqdesc.h>
#include <zelvo/interrupt.h>
#include <zelvo/atomic.h>
#include <zelvo/bug.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/property.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>

// Works only for a node embedded in an irqchip_named_node; __irq_domain_alloc_fwnode installs the
// operations table on such nodes.
static const char *irqchip_fwnode_get_name(const struct fwnode_handle *fwnode)
{
	return container_of(fwnode, struct irqchip_named_node, fwnode)->name;
}

const struct fwnode_operations irqchip_fwnode_ops = {
	.get_name = irqchip_fwnode_get_name,
};

// Makes a firmware node for a controller that has none of its own. The type picks the name:
// IRQNODE_NAMED_ID with "gic" and 2 gives "gic-2", and a type other than the two named ones prints
// the address pa points to. The text is copied, but pa itself is kept as a pointer.
struct fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name,
						phys_addr_t *pa)
{
	struct irqchip_named_node *fwid =
		(struct irqchip_named_node *)kzalloc(sizeof(*fwid), GFP_KERNEL);
	char *n;

	switch (type) {
	case IRQNODE_NAMED:
		n = kasprintf(GFP_KERNEL, "%s", name);
		break;
	case IRQNODE_NAMED_ID:
		n = kasprintf(GFP_KERNEL, "%s-%d", name, id);
		break;
	default:
		n = kasprintf(GFP_KERNEL, "irqchip@%pa", pa);
		break;
	}
	// Both allocations are checked together: kfree accepts null, so one path undoes whichever of
	// them succeeded.
	if (!fwid || !n) {
		kfree(n);
		kfree(fwid);
		return nullptr;
	}
	fwid->type = (int)type;
	fwid->name = n;
	fwid->pa = pa;
	fwnode_init(&fwid->fwnode, &irqchip_fwnode_ops);
	return &fwid->fwnode;
}

// Frees the name along with the node. A domain made from a node of the address type borrows that
// name instead of copying it, so such a domain must be removed first.
void irq_domain_free_fwnode(struct fwnode_handle *fwnode)
{
	struct irqchip_named_node *fwid;

	if (!fwnode || WARN_ON(!is_irqchip_named_node(fwnode)))
		return;
	fwid = container_of(fwnode, struct irqchip_named_node, fwnode);
	kfree(fwid->name);
	kfree(fwid);
}

static LIST_HEAD(irq_domain_list);
static DEFINE_MUTEX(irq_domain_mutex);
static struct irq_domain *irq_default_domain;
static atomic_t unknown_domains;

// A name for a domain of a device-tree node: the node's path, with every
// '/' turned into ':' so that it can name a directory.
static char *irq_domain_node_name(struct fwnode_handle *fwnode)
{
	char *name = kasprintf(GFP_KERNEL, "%pfw", fwnode);

	for (char *p = name; p && *p; p++)
		if (*p == '/')
			*p = ':';
	return name;
}

// size is the number of array slots, hwirq_limit the first hardware number refused. Numbers from
// size up to the limit go to the radix tree. The caller's ops and host_private are kept as
// pointers and must outlive the domain.
struct irq_domain *__irq_domain_add(struct fwnode_handle *fwnode, unsigned int size,
				    unsigned long hwirq_limit, int direct_max,
				    const struct irq_domain_ops *ops, void *host_private)
{
	struct irq_domain *domain;
	size_t bytes;

	if (WARN_ON(direct_max))
		return nullptr;
	// The reverse map's array is allocated in one block behind the structure. With 8-byte
	// pointers, size 64 adds 512 bytes; a size whose product or sum overflows fails instead of
	// giving a block that is too short.
	if (__builtin_mul_overflow((size_t)size, sizeof(struct irq_data *), &bytes) ||
	    __builtin_add_overflow(bytes, sizeof(*domain), &bytes))
		return nullptr;
	domain = (struct irq_domain *)kzalloc(bytes, GFP_KERNEL);
	if (!domain)
		return nullptr;

	if (is_irqchip_named_node(fwnode)) {
		struct irqchip_named_node *fwid = container_of(fwnode, struct irqchip_named_node, fwnode);

		// IRQ_DOMAIN_NAME_OWNED records who frees the name. It is set for each copy made here and
		// left clear for a borrowed one, so irq_domain_remove neither leaks the first nor frees
		// the second.
		if (fwid->type == IRQNODE_NAMED || fwid->type == IRQNODE_NAMED_ID) {
			domain->name = kstrdup(fwid->name, GFP_KERNEL);
			if (!domain->name)
				goto fail;
			domain->flags |= IRQ_DOMAIN_NAME_OWNED;
		} else {
			domain->name = fwid->name;
		}
	} else if (is_of_node(fwnode)) {
		domain->name = irq_domain_node_name(fwnode);
		if (!domain->name)
			goto fail;
		domain->flags |= IRQ_DOMAIN_NAME_OWNED;
	}
	// Reached without a name when there is no firmware node or its kind is not recognised; only
	// the latter is reported. The counter keeps the made-up names distinct.
	if (!domain->name) {
		if (fwnode)
			pr_err("Invalid fwnode type for irqdomain\n");
		domain->name = kasprintf(GFP_KERNEL, "unknown-%d", atomic_inc_return(&unknown_domains));
		if (!domain->name)
			goto fail;
		domain->flags |= IRQ_DOMAIN_NAME_OWNED;
	}

	domain->fwnode = fwnode_handle_get(fwnode);
	if (fwnode)
		fwnode->flags |= FWNODE_FLAG_INITIALIZED;

	INIT_RADIX_TREE(&domain->radix_map, GFP_KERNEL);
	domain->ops = ops;
	domain->host_private = host_private;
	domain->hwirq_limit = hwirq_limit;
	domain->linear_size = size;
	mutex_init(&domain->mutex);
	// Mapping changes lock mutex_domain->mutex rather than mutex directly; for a domain made here
	// the two are the same lock.
	domain->mutex_domain = domain;

	// Listed last, since irq_find_matching_fwspec may pick the domain up as soon as the mutex is
	// released.
	mutex_lock(&irq_domain_mutex);
	list_add(&domain->list_node, &irq_domain_list);
	mutex_unlock(&irq_domain_mutex);
	return domain;

fail:
	kfree(domain);
	return nullptr;
}

// The limit equals the array size, so hardware numbers from size upward are refused and the radix
// tree stays unused. With first_irq 0 nothing is mapped yet and virtual numbers come on demand;
// otherwise hardware number i is bound to first_irq + i at once.
struct irq_domain *irq_domain_create_simple(struct fwnode_handle *fwnode, unsigned int size,
					    unsigned int first_irq, const struct irq_domain_ops *ops,
					    void *host_private)
{
	struct irq_domain *domain = __irq_domain_add(fwnode, size, size, 0, ops, host_private);

	if (!domain)
		return nullptr;
	if (first_irq > 0) {
		// A failure here is not fatal: the descriptors may already exist. If they do not, each
		// association below warns and fails by itself.
		if (irq_alloc_descs((int)first_irq, first_irq, size, NUMA_NO_NODE) < 0)
			pr_info("Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n", first_irq);
		irq_domain_associate_many(domain, first_irq, 0, (int)size);
	}
	return domain;
}

// Binds a fixed range to numbers whose descriptors must already exist, as none are allocated here.
// The array starts at hardware number 0: first_hwirq 32 and size 16 make 48 slots, of which 32 to
// 47 are filled.
struct irq_domain *irq_domain_create_legacy(struct fwnode_handle *fwnode, unsigned int size,
					    unsigned int first_irq, unsigned long first_hwirq,
					    const struct irq_domain_ops *ops, void *host_private)
{
	struct irq_domain *domain = __irq_domain_add(fwnode, (unsigned int)first_hwirq + size,
						     first_hwirq + size, 0, ops, host_private);

	if (domain)
		irq_domain_associate_many(domain, first_irq, first_hwirq, (int)size);
	return domain;
}

struct irq_domain *irq_domain_add_legacy(struct device_node *of_node, unsigned int size,
					 unsigned int first_irq, unsigned long first_hwirq,
					 const struct irq_domain_ops *ops, void *host_private)
{
	return irq_domain_create_legacy(of_node ? of_fwnode_handle(of_node) : nullptr, size,
					first_irq, first_hwirq, ops, host_private);
}

// The caller must have disposed of the mappings beforehand; the warning covers those in the radix
// tree, not those in the array. The domain is off the list and no longer the default before its
// memory goes.
void irq_domain_remove(struct irq_domain *domain)
{
	mutex_lock(&irq_domain_mutex);
	WARN_ON(!radix_tree_empty(&domain->radix_map));
	list_del(&domain->list_node);
	if (irq_default_domain == domain)
		irq_default_domain = nullptr;
	mutex_unlock(&irq_domain_mutex);

	if (domain->fwnode) {
		domain->fwnode->flags &= ~FWNODE_FLAG_INITIALIZED;
		fwnode_handle_put(domain->fwnode);
	}
	if (domain->flags & IRQ_DOMAIN_NAME_OWNED)
		kfree(domain->name);
	kfree(domain);
}

void irq_domain_update_bus_token(struct irq_domain *domain, enum irq_domain_bus_token bus_token)
{
	char *name;

	if (domain->bus_kind == (u32)bus_token)
		return;
	mutex_lock(&irq_domain_mutex);
	domain->bus_kind = bus_token;
	// The token is appended to the current name, so "intc" with token 3 becomes "intc-3". The old
	// name is an input here and may be freed only afterwards. If the allocation fails, the token
	// still changes and the old name stays.
	name = kasprintf(GFP_KERNEL, "%s-%d", domain->name, bus_token);
	if (name) {
		if (domain->flags & IRQ_DOMAIN_NAME_OWNED)
			kfree(domain->name);
		domain->name = name;
		domain->flags |= IRQ_DOMAIN_NAME_OWNED;
	}
	mutex_unlock(&irq_domain_mutex);
}

void irq_set_default_host(struct irq_domain *domain) { irq_default_domain = domain; }

struct irq_domain *irq_get_default_host(void) { return irq_default_domain; }

// Asks each domain in turn, and the first to accept wins, so a newer domain takes precedence over
// an older one. A select callback is used for a specific token, then match, then a comparison of
// node and token. No reference is taken on the result, so the caller has to know that the domain
// stays.
struct irq_domain *irq_find_matching_fwspec(struct irq_spec *fwspec,
					    enum irq_domain_bus_token bus_token)
{
	struct fwnode_handle *fwnode = fwspec->fwnode;
	struct irq_domain *h, *found = nullptr;
	int rc;

	mutex_lock(&irq_domain_mutex);
	list_for_each_entry(h, &irq_domain_list, list_node) {
		if (h->ops && h->ops->select && bus_token != IRQ_BUS_ANY)
			rc = h->ops->select(h, fwspec, bus_token);
		else if (h->ops && h->ops->match)
			rc = h->ops->match(h, to_of_node(fwnode), bus_token);
		else
			rc = fwnode && h->fwnode == fwnode &&
			     (bus_token == IRQ_BUS_ANY || h->bus_kind == (u32)bus_token);
		if (rc) {
			found = h;
			break;
		}
	}
	mutex_unlock(&irq_domain_mutex);
	return found;
}

// Fills the array only. The radix tree is written in irq_domain_associate_locked, because an
// insertion there can fail and has to be undone, while this store cannot.
static void irq_domain_set_mapping(struct irq_domain *domain, unsigned long hwirq,
				   struct irq_data *irq_data)
{
	if (hwirq < domain->linear_size)
		rcu_assign_pointer(domain->linear_map[hwirq], irq_data);
}

static void irq_domain_clear_mapping(struct irq_domain *domain, unsigned long hwirq)
{
	if (hwirq < domain->linear_size)
		rcu_assign_pointer(domain->linear_map[hwirq], nullptr);
	else
		radix_tree_delete(&domain->radix_map, hwirq);
}

// Binds virq to hwirq; the domain's mutex is held.
static int irq_domain_associate_locked(struct irq_domain *domain, unsigned int virq,
				       unsigned long hwirq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);
	int ret;

	if (WARN(hwirq >= domain->hwirq_limit, "error: hwirq 0x%x is too large for %s\n",
		 (unsigned int)hwirq, domain->name))
		return -EINVAL;
	if (WARN(!irq_data, "error: virq%i is not allocated", virq))
		return -EINVAL;
	if (WARN(irq_data->domain, "error: virq%i is already associated", virq))
		return -EINVAL;

	// Set before the map callback so that it sees the line already bound. Each failure below
	// clears both again: a domain pointer left behind would make a later attempt fail as already
	// associated.
	irq_data->hwirq = hwirq;
	irq_data->domain = domain;
	if (domain->ops && domain->ops->map) {
		ret = domain->ops->map(domain, virq, hwirq);
		if (ret != 0) {
			// -EPERM: the firmware keeps the line for itself.
			if (ret != -EPERM)
				pr_info("%s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n",
					domain->name, hwirq, virq, ret);
			irq_data->domain = nullptr;
			irq_data->hwirq = 0;
			return ret;
		}
	}

	if (hwirq >= domain->linear_size) {
		ret = radix_tree_insert(&domain->radix_map, hwirq, irq_data);
		if (ret) {
			// No reverse map, no mapping: undo it all.
			if (domain->ops && domain->ops->unmap)
				domain->ops->unmap(domain, virq);
			irq_data->domain = nullptr;
			irq_data->hwirq = 0;
			return ret;
		}
	}
	domain->map_count++;
	irq_domain_set_mapping(domain, hwirq, irq_data);
	// Opened to drivers last, once the callback has accepted the line and the reverse map can find
	// it. Earlier, a request could succeed on a line whose interrupts would not be resolved.
	irq_clear_status_flags(virq, IRQ_NOREQUEST);
	return 0;
}

int irq_domain_associate(struct irq_domain *domain, unsigned int virq, unsigned long hwirq)
{
	int ret;

	mutex_lock(&domain->mutex_domain->mutex);
	ret = irq_domain_associate_locked(domain, virq, hwirq);
	mutex_unlock(&domain->mutex_domain->mutex);
	return ret;
}

// Each pair is bound separately and its result dropped: one refused number does not stop the rest,
// and the caller is not told.
void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base,
			       unsigned long hwirq_base, int count)
{
	for (int i = 0; i < count; i++)
		irq_domain_associate(domain, irq_base + i, hwirq_base + i);
}

// The lookup on the interrupt path: a null domain means the default one. *irq is written only when
// a mapping exists, so a caller has to test the returned descriptor before using it.
struct irq_desc *__irq_resolve_mapping(struct irq_domain *domain, unsigned long hwirq,
				       unsigned int *irq)
{
	struct irq_data *data;
	struct irq_desc *desc = nullptr;

	if (!domain)
		domain = irq_default_domain;
	if (!domain)
		return nullptr;

	rcu_read_lock();
	// The same split as in the functions that set and clear a mapping. With linear size 64, number
	// 63 is read from the array and 64 from the tree.
	if (hwirq < domain->linear_size)
		data = rcu_dereference(domain->linear_map[hwirq]);
	else
		data = (struct irq_data *)radix_tree_lookup(&domain->radix_map, hwirq);
	if (data) {
		desc = irq_data_to_desc(data);
		if (irq)
			*irq = data->irq;
	}
	rcu_read_unlock();
	return desc;
}

// A new virtual number for hwirq, near it where possible; the domain's
// mutex is held.
static unsigned int irq_create_mapping_locked(struct irq_domain *domain, unsigned long hwirq,
					      const struct irq_affinity_desc *affinity)
{
	// Keeps the virtual number near the hardware one: with nr_irqs 256, hwirq 300 searches from 44
	// up. A remainder of 0 becomes 1, because virtual number 0 means no mapping.
	unsigned int hint = (unsigned int)(hwirq % nr_irqs);
	int virq;

	if (hint == 0)
		hint = 1;
	virq = __irq_alloc_descs(-1, hint, 1, NUMA_NO_NODE, nullptr, affinity);
	// Nothing free from the hint upward, so search again from 1; with a hint of 1 that would only
	// repeat the first search.
	if (virq <= 0 && hint > 1)
		virq = __irq_alloc_descs(-1, 1, 1, NUMA_NO_NODE, nullptr, affinity);
	if (virq <= 0)
		return 0;
	// The descriptor was made for this mapping alone, so a refused association gives it back.
	if (irq_domain_associate_locked(domain, (unsigned int)virq, hwirq)) {
		irq_free_descs((unsigned int)virq, 1);
		return 0;
	}
	return (unsigned int)virq;
}

unsigned int irq_create_mapping_affinity(struct irq_domain *domain, unsigned long hwirq,
					 const struct irq_affinity_desc *affinity)
{
	unsigned int virq;

	if (!domain)
		domain = irq_default_domain;
	if (WARN(!domain, "%s(, %lx) called with NULL domain\n", "irq_create_mapping_affinity",
		 hwirq))
		return 0;

	// Held across both the search and the creation: otherwise two callers with the same hwirq
	// could each find nothing and allocate two virtual numbers for it.
	mutex_lock(&domain->mutex_domain->mutex);
	virq = irq_find_mapping(domain, hwirq);
	if (!virq)
		virq = irq_create_mapping_locked(domain, hwirq, affinity);
	mutex_unlock(&domain->mutex_domain->mutex);
	return virq;
}

// Turns a firmware specifier into a virtual number: find the domain, translate the cells into
// hwirq and trigger type, then reuse the mapping or create one. Every failure returns 0, including
// a trigger type that conflicts with one already recorded.
unsigned int irq_create_fwspec_mapping(struct irq_spec *fwspec)
{
	struct irq_domain *domain;
	struct irq_data *irq_data;
	unsigned long hwirq;
	unsigned int type = IRQ_TYPE_NONE;
	unsigned int virq;

	if (fwspec->fwnode) {
		// A domain for wired interrupts is preferred; only if the node has none will a domain of
		// another kind do.
		domain = irq_find_matching_fwspec(fwspec, IRQ_BUS_WIRED);
		if (!domain)
			domain = irq_find_matching_fwspec(fwspec, IRQ_BUS_ANY);
	} else {
		domain = irq_default_domain;
	}
	if (!domain) {
		pr_warn("no irq domain found for %s !\n", of_node_full_name(to_of_node(fwspec->fwnode)));
		return 0;
	}

	if (domain->ops && domain->ops->xlate) {
		if (domain->ops->xlate(domain, to_of_node(fwspec->fwnode), fwspec->param,
				       (unsigned int)fwspec->param_count, &hwirq, &type))
			return 0;
	} else {
		// Without a translator the first cell is the hardware number itself and the type stays
		// IRQ_TYPE_NONE.
		hwirq = fwspec->param[0];
	}

	if (WARN_ON(type & ~IRQ_TYPE_SENSE_MASK))
		type &= IRQ_TYPE_SENSE_MASK;

	mutex_lock(&domain->mutex_domain->mutex);
	virq = irq_find_mapping(domain, hwirq);
	if (virq) {
		irq_data = irq_get_irq_data(virq);
		// A specifier without a type, or with the line's own, reuses it;
		// a line without a type takes the specifier's.
		if (type == IRQ_TYPE_NONE || type == irqd_get_trigger_type(irq_data))
			goto out;
		if (irqd_get_trigger_type(irq_data) == IRQ_TYPE_NONE) {
			irqd_set_trigger_type(irq_data, type);
			goto out;
		}
		pr_warn("type mismatch, failed to map hwirq-%lu for %s!\n", hwirq,
			of_node_full_name(to_of_node(fwspec->fwnode)));
		virq = 0;
		goto out;
	}

	virq = irq_create_mapping_locked(domain, hwirq, nullptr);
	if (virq)
		irqd_set_trigger_type(irq_get_irq_data(virq), type);
out:
	mutex_unlock(&domain->mutex_domain->mutex);
	return virq;
}

// Cells beyond IRQ_DOMAIN_IRQ_SPEC_PARAMS are dropped, and param_count holds the reduced number,
// so it never exceeds what param can hold. Entries of param past the count are left unwritten.
void of_phandle_args_to_fwspec(struct device_node *np, const u32 *args, unsigned int count,
			       struct irq_spec *fwspec)
{
	fwspec->fwnode = of_fwnode_handle(np);
	if (count > IRQ_DOMAIN_IRQ_SPEC_PARAMS)
		count = IRQ_DOMAIN_IRQ_SPEC_PARAMS;
	fwspec->param_count = (int)count;
	for (unsigned int i = 0; i < count; i++)
		fwspec->param[i] = args[i];
}

unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data)
{
	struct irq_spec fwspec;

	of_phandle_args_to_fwspec(irq_data->np, irq_data->args, (unsigned int)irq_data->args_count,
				  &fwspec);
	return irq_create_fwspec_mapping(&fwspec);
}

static void irq_domain_disassociate(struct irq_domain *domain, unsigned int irq)
{
	struct irq_data *irq_data = irq_get_irq_data(irq);
	unsigned long hwirq;

	if (WARN(!irq_data || irq_data->domain != domain,
		 "virq%i doesn't exist; cannot disassociate\n", irq))
		return;

	// Kept in a local because the field is cleared below before the reverse map entry, which is
	// found by this number, is removed.
	hwirq = irq_data->hwirq;
	mutex_lock(&domain->mutex_domain->mutex);
	irq_set_status_flags(irq, IRQ_NOREQUEST);
	// Without a chip and a flow handler nothing of the line runs any more.
	irq_set_chip_and_handler(irq, nullptr, nullptr);
	// Waits for running handlers before the unmap callback, which may take away what they still
	// use. The wait can sleep, so this must not be called from interrupt context.
	synchronize_irq(irq);
	if (domain->ops && domain->ops->unmap)
		domain->ops->unmap(domain, irq);
	irq_data->domain = nullptr;
	irq_data->hwirq = 0;
	domain->map_count--;
	irq_domain_clear_mapping(domain, hwirq);
	mutex_unlock(&domain->mutex_domain->mutex);
}

// Undoes a mapping: unbind, then free the descriptor. The order matters, since
// irq_domain_disassociate looks the line up by its number. Number 0 and unallocated numbers are
// ignored, while an allocated line without a domain gives a warning and keeps its descriptor.
void irq_dispose_mapping(unsigned int virq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);
	struct irq_domain *domain;

	if (!virq || !irq_data)
		return;
	domain = irq_data->domain;
	if (WARN_ON(!domain))
		return;
	irq_domain_disassociate(domain, virq);
	irq_free_desc(virq);
}

// Null also when the line exists but belongs to another domain, so a non-null result confirms
// both.
struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);

	return (irq_data && irq_data->domain == domain) ? irq_data : nullptr;
}

// Resets the fields a controller sets but leaves irq and domain alone. The chip becomes
// no_irq_chip rather than null, so code that follows the pointer still finds a chip.
void irq_domain_reset_irq_data(struct irq_data *irq_data)
{
	irq_data->hwirq = 0;
	irq_data->chip = &no_irq_chip;
	irq_data->chip_private = nullptr;
}

/* Translations of the usual one- and two-cell specifiers. */

int irq_domain_xlate_onecell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = IRQ_TYPE_NONE;
	return 0;
}

// The first cell is the hardware number, the second the trigger; bits outside IRQ_TYPE_SENSE_MASK
// are dropped without complaint. With fewer than two cells the outputs stay unwritten.
int irq_domain_translate_twocell(struct irq_domain *d, struct irq_spec *fwspec,
				 unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(fwspec->param_count < 2))
		return -EINVAL;
	*out_hwirq = fwspec->param[0];
	*out_type = fwspec->param[1] & IRQ_TYPE_SENSE_MASK;
	return 0;
}

int irq_domain_xlate_twocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
	struct irq_spec fwspec;

	// Goes through a specifier so that the check for two cells and the masking exist in one place
	// only.
	of_phandle_args_to_fwspec(ctrlr, intspec, intsize, &fwspec);
	return irq_domain_translate_twocell(d, &fwspec, out_hwirq, out_type);
}

// Takes either form: one cell leaves the trigger open as IRQ_TYPE_NONE, and cells after the second
// are ignored. This is the translator of irq_domain_simple_ops.
int irq_domain_xlate_onetwocell(struct irq_domain *d, struct device_node *ctrlr,
				const u32 *intspec, unsigned int intsize, unsigned long *out_hwirq,
				unsigned int *out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = intsize > 1 ? (intspec[1] & IRQ_TYPE_SENSE_MASK) : (u32)IRQ_TYPE_NONE;
	return 0;
}

int irq_domain_translate_onecell(struct irq_domain *d, struct irq_spec *fwspec,
				 unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(fwspec->param_count < 1))
		return -EINVAL;
	*out_hwirq = fwspec->param[0];
	*out_type = IRQ_TYPE_NONE;
	return 0;
}

const struct irq_domain_ops irq_domain_simple_ops = {
	.xlate = irq_domain_xlate_onetwocell,
};
