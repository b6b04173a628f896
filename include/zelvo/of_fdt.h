/*
 * The flattened device tree: expanding a blob into the live tree, and the
 * start-up scan that reads the boot loader's blob before memory management
 * exists (command line, memory, initial RAM disk, seed, reserved regions).
 */
#pragma once

#include <zelvo/types.h>

struct device_node;

/* The boot loader's blob in use, its physical address and its CRC. */
extern void *fdt_boot_blob;
extern phys_addr_t fdt_boot_blob_phys;
extern u32 fdt_boot_blob_crc;
/* The root's "#address-cells" and "#size-cells" (1 and 1 until read). */
extern u32 fdt_root_addr_cells;
extern u32 fdt_root_size_cells;
/* Cells of one root (address, size) pair; 0 when the root's counts are unusable. */
u32 fdt_root_pair_cells(void);
/* Blob offset of /chosen, negative when there is none. */
extern int fdt_chosen_offset;

/* Expanding blobs into nodes. */
void *of_fdt_expand(const void *blob, struct device_node *dad, struct device_node **mynodes,
		    void *(*dt_alloc)(u64 size, u64 align), bool detached);
void *of_fdt_unflatten_tree(const void *blob, struct device_node *dad,
			    struct device_node **mynodes);
void of_unflatten_boot_tree(void);
void of_unflatten_boot_tree_copy(void);
void *early_init_dt_alloc_memory_arch(u64 size, u64 align);
/* libfdt's header check, and the alignment of the blocks: 0 or -FDT_ERR_*. */
int of_fdt_check_header(const void *blob);
bool of_fdt_is_available(const void *blob, int node);
int of_fdt_compatible_score(const void *blob, int node, const char *compat);

/* The early scan. */
bool fdt_early_verify(void *blob, phys_addr_t phys);
int fdt_early_scan_root(void);
int early_init_dt_scan_chosen(char *cmdline);
bool early_init_dt_scan_memory(void);
void fdt_early_usable_memory(void);
void early_init_fdt_scan_reserved_mem(void);
void fdt_early_reserve_blob(void);
void fdt_early_scan_nodes(void);
bool fdt_early_scan(void *blob, phys_addr_t phys);
u64 of_flat_dt_translate_address(int node);
/* Starts the early console of /chosen's "stdout-path": 0, -ENOENT or -ENODEV. */
int fdt_early_stdout_console(void);
int fdt_early_walk_nodes(int (*it)(int node, const char *uname, int depth, void *data), void *data);
int fdt_early_walk_subnodes(int parent, int (*it)(int node, const char *uname, void *data),
			    void *data);
int of_get_flat_dt_subnode_by_name(int node, const char *uname);
int of_get_flat_dt_root(void);
const void *of_get_flat_dt_prop(int node, const char *name, int *size);
u32 of_get_flat_dt_phandle(int node);
int fdt_early_is_compatible(int node, const char *compat);
u64 fdt_read_cells(int n, const __be32 **cellp);
const char *fdt_early_machine_name(void);
const void *fdt_early_match_machine(const void *default_match,
				    const void *(*get_next_compat)(const char *const **));
void fdt_early_limit_memory(int limit);

/* The platform's step that adds one memory range found in the tree. */
void platform_add_memory_range(u64 base, u64 size);

/* /sys/firmware/fdt, when the blob is as the early scan left it (late start-up). */
int of_fdt_raw_file_init(void);
