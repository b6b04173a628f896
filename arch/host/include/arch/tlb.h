/*
 * The host's TLB1: the entries that tlb1_write_entry loads are kept here so
 * that tests see what the processor would hold.
 */
#pragma once

struct host_tlb1_entry {
	unsigned long mas1, mas2, mas3;
	unsigned int writes;
};

#define HOST_TLB1_ENTRIES 16

extern struct host_tlb1_entry host_tlb1[HOST_TLB1_ENTRIES];
