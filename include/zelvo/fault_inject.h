/*
 * Allocation-failure injection (mm/fault_inject.cpp). Off unless armed: a
 * test can make the Nth allocation from now fail, or every allocation whose
 * flags include given bits. Every allocator asks alloc_fault_inject_check
 * before it takes memory.
 */
#pragma once

#include <zelvo/types.h>

/* Fails the nth allocation from now (1 = the next one), then disarms. */
void alloc_fault_inject_nth(unsigned long nth);
/* Fails every allocation whose GFP mask contains all of gfp_bits (0 = off). */
void alloc_fault_inject_flags(gfp_t gfp_bits);
/* Fails every allocation while on. */
void alloc_fault_inject_all(bool on);
/*
 * Runs fn(arg) once, at the next allocation, before it takes memory: the
 * point where a real allocation may sleep and let another task run.
 */
void alloc_fault_inject_callback(void (*fn)(void *arg), void *arg);
/*
 * Asks fn(gfp, order, arg) at every allocation until reset: true fails it.
 * It sees every request, so it can also record them.
 */
void alloc_fault_inject_filter(bool (*fn)(gfp_t gfp, unsigned int order, void *arg), void *arg);
void alloc_fault_inject_reset(void);
/* Allocations that failed by injection since the last reset. */
unsigned long alloc_fault_inject_count(void);
