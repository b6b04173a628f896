// RAM in the resource tree: one busy "System RAM" range per boot-memory
// range, which is what tells RAM from device memory later on (ioremap
// refuses it, /dev/mem maps it cached).
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/ioport.h>
#include <zelvo/memblock.h>
#include <zelvo/slab.h>
#include <arch/mmu.h>

int system_ram_resources_add(void)
{
	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		const struct memblock_range *r = &memblock.memory.regions[i];
		struct resource *res = (struct resource *)kzalloc(sizeof(*res), GFP_KERNEL);

		if (WARN_ON(!res))
			break;
		res->name = "System RAM";
		res->start = r->base;
		res->end = r->base + r->size - 1;
		res->flags = IORESOURCE_BUSY | IORESOURCE_SYSRAM | IORESOURCE_MEM;
		WARN_ON(request_resource(&iomem_resource, res) < 0);
	}
	return 0;
}
subsys_initcall(system_ram_resources_add);
