// Non-volatile memories: cell lookups and provider registration. No
// provider can register yet, so a cell is never found.
#include <zelvo/nvmem-consumer.h>
#include <zelvo/nvmem-provider.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

struct nvmem_cell *nvmem_cell_get(struct device *, const char *) { return (struct nvmem_cell *)ERR_PTR(-ENOENT); }

struct nvmem_cell *of_nvmem_cell_get(struct device_node *, const char *)
{
	return (struct nvmem_cell *)ERR_PTR(-ENOENT);
}

void nvmem_cell_put(struct nvmem_cell *) {}

void *nvmem_cell_read(struct nvmem_cell *, size_t *) { return ERR_PTR(-ENODEV); }

// Providers that find no nvmem layer carry on without one.
struct nvmem_device *nvmem_register(const struct nvmem_provider_config *)
{
	return (struct nvmem_device *)ERR_PTR(-EOPNOTSUPP);
}

void nvmem_unregister(struct nvmem_device *) {}
