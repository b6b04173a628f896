// Cell lookups of non-volatile memories. No provider exists yet, so a
// cell is never found.
#include <zelvo/nvmem-consumer.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

struct nvmem_cell *nvmem_cell_get(struct device *, const char *) { return (struct nvmem_cell *)ERR_PTR(-ENOENT); }

struct nvmem_cell *of_nvmem_cell_get(struct device_node *, const char *)
{
	return (struct nvmem_cell *)ERR_PTR(-ENOENT);
}

void nvmem_cell_put(struct nvmem_cell *) {}

void *nvmem_cell_read(struct nvmem_cell *, size_t *) { return ERR_PTR(-ENODEV); }
