/*
 * TLB invalidation after page-table changes. The kernel is uniprocessor,
 * so every flush is local. Low-memory CAM entries carry IPROT and survive
 * every invalidation.
 */
#pragma once

struct mm_struct;
struct vm_area_struct;
struct mmu_gather;

void tlb_invalidate_all(void);
/* Patched for the core at start-up: tlbilx where it exists, else the flash or a search. */
extern "C" void tlb_invalidate_pid(unsigned int pid);
extern "C" void tlb_invalidate_va(unsigned long addr, unsigned int pid);

void local_flush_tlb_mm(struct mm_struct *mm);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
void local_flush_tlb_page(struct vm_area_struct *vma, unsigned long addr);
void local_flush_tlb_page_psize(struct mm_struct *mm, unsigned long addr, unsigned int psize);
void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
/* After a batch of unmaps of the gather's address space. */
void tlb_flush(struct mmu_gather *tlb);

#define flush_tlb_mm local_flush_tlb_mm
#define flush_tlb_page local_flush_tlb_page
