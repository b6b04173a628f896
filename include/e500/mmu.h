/*
 * The e500 memory-management unit as the kernel programs it: the fields of
 * the MMU assist registers (MAS0-MAS7) through which every TLB entry is
 * read, searched and written, the configuration registers, and the
 * per-address-space context record.
 */
#pragma once

/* MAS0: which array and entry tlbwe/tlbre address. */
#define MAS0_TLBSEL1 0x10000000
#define MAS0_ESEL_SHIFT 16
#define MAS0_ESEL_MASK 0x0fff0000
#define MAS0_NV_MASK 0x00000fff

/* MAS1: valid, protected from flash invalidation, context, space, size. */
#define MAS1_VALID 0x80000000
#define MAS1_IPROT 0x40000000
#define MAS1_TID_MASK 0x3fff0000
#define MAS1_TID_SHIFT 16
#define MAS1_TS 0x00001000
#define MAS1_TSIZE_MASK 0x00000f80
#define MAS1_TSIZE_SHIFT 7

/* MAS2: effective page and the storage attributes W, I, M, G, E. */
#define MAS2_EPN_MASK 0xfffff000
#define MAS2_WIMGE_MASK 0x1f

/* MAS3: real page and the permission bits. */
#define MAS3_RPN_MASK 0xfffff000
#define MAS3_SR 0x01
#define MAS3_UR 0x02
#define MAS3_SW 0x04
#define MAS3_UW 0x08
#define MAS3_SX 0x10
#define MAS3_UX 0x20

/* MAS6: search context (bits 16-23), search size, search space. */
#define MAS6_SPID_SHIFT 16
#define MAS6_ISIZE_4K 0x00000100
#define MAS6_SAS 0x00000001

/* MMUCSR0: flash invalidation of both arrays; the bits clear when done. */
#define MMUCSR0_FLASH_ALL 0x66

/* MMUCFG: the MMU architecture version (0 is version 1.0). */
#define MMUCFG_MAVN_MASK 0x3
/* TLB1CFG: entry count and, on version 1.0, the largest entry size. */
#define TLB1CFG_N_ENTRY_MASK 0xfff
#define TLB1CFG_MAXSIZE_SHIFT 16
#define TLB1CFG_MAXSIZE_MASK 0xf

/* BUCSR value that invalidates the branch target buffer and keeps prediction on. */
#define BUCSR_FLUSH 0x01400201

/* TLB1 slots of the low-memory CAM entries and the one they switch through. */
#define CAM_MAX_ENTRIES 9
#define CAM_TEMP_ENTRY CAM_MAX_ENTRIES

#ifndef __ASSEMBLY__
#include <zelvo/types.h>

typedef unsigned long pgd_t;
typedef unsigned long pte_t;

/* The hardware context of an address space (a TID and PID value). */
typedef struct {
	unsigned int context_id;
	/* Tasks running on the space; must be 0 when it is released. */
	unsigned int context_active;
} mm_context_t;

/* An address space that has not run yet, or whose id was stolen. */
#define MMU_NO_CONTEXT 0xffffffffU
/* Ids 1..255 go to user spaces; 0 marks kernel translations. */
#define NR_CONTEXT_IDS 256
#define FIRST_CONTEXT_ID 1

/* Low memory: the linear map of RAM at 0xc0000000 and its CAM entries. */
extern unsigned long memstart_addr;
extern unsigned long kernstart_addr;
extern unsigned long total_ram_size;
extern unsigned long lowmem_mapped_size;
extern unsigned long lowmem_end_phys;
extern unsigned long lowmem_limit;
extern unsigned int next_free_cam_index;

/* The MMU assist register images of one CAM entry, as tlbwe loads them. */
struct tlb1_cam_image {
	u32 mas0, mas1, mas2, mas3, mas7;
};
/* What one CAM entry maps: virtual [start, limit] at phys. */
struct cam_block {
	unsigned long start;
	unsigned long limit;
	unsigned long phys;
};
extern struct tlb1_cam_image tlb1_cam_images[CAM_MAX_ENTRIES];
extern struct cam_block cam_block_table[CAM_MAX_ENTRIES];
extern unsigned int tlb1_cam_count;

unsigned long cam_entry_size(unsigned long remaining, unsigned long virt, unsigned long phys);
void cam_entry_set(unsigned int index, unsigned long virt, unsigned long phys, unsigned long size,
		   unsigned long prot);
void cam_entries_load(unsigned int first, unsigned int count, unsigned int temp);
unsigned long map_lowmem_in_cams(unsigned long phys, unsigned long ram, unsigned int max_entries, bool dry_run,
				 bool init);
void lowmem_cams_remap_final(void);
/* The CAM translation of an address, or 0 when no CAM entry covers it. */
unsigned long block_mapped_virt_to_phys(unsigned long va);
unsigned long block_mapped_phys_to_virt(unsigned long pa);

/* Device mappings with a chosen protection; null for RAM and failures. */
void *__ioremap_caller(phys_addr_t addr, unsigned long size, unsigned long prot, const void *caller);
extern unsigned long isa_mem_base;

/* Kernel user-access protection and execution prevention. */
extern bool kuap_disabled;
extern bool kuep_disabled;
void kup_setup(void);
void kuap_setup(bool disabled);
void kuep_setup(bool disabled);
int nosmap_setup(char *str);
int nosmep_setup(char *str);

/* Start-up: the entry code's steps and the early device-tree scan's limit. */
extern "C" void mmu_start_up(void);
void initial_memory_limit_set(unsigned long first_base, unsigned long first_size);

/* Memory layout steps of architecture set-up (mem.cpp, ram_resources.cpp). */
extern unsigned long max_page_frame;
void early_mmu_devtree_init(void);
void memory_topology_hook(void);
int system_ram_resources_add(void);

/* Head routines (head_85xx.S). */
extern "C" unsigned int switch_to_space1(void);
extern "C" void restore_to_space0(unsigned int slot, unsigned long offset, unsigned long dt, int boot_cpu);
extern "C" void temp_tlb1_map(unsigned int slot, unsigned long virt, unsigned long phys);
extern "C" __attribute__((noreturn)) void enter_at_address(unsigned long addr);
extern "C" unsigned long tlb_lookup_phys(unsigned long ea);
#endif
