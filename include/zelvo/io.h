/*
 * Kernel mappings of device registers: ioremap gives an uncached, guarded
 * mapping of a physical I/O range (the architecture's mm/ioremap.cpp), and
 * the register accessors of <arch/io.h> reach the registers through it.
 */
#pragma once

#include <zelvo/types.h>
#include <arch/io.h>

/* A kernel address for [phys, phys + size), or null when none can be made. */
void *ioremap(phys_addr_t phys, unsigned long size);
/* Removes a mapping made by ioremap; null is ignored. */
void iounmap(volatile void *addr);

/* The kernel address at which port 0 of the processor's I/O space is mapped. */
extern unsigned long isa_io_base;
