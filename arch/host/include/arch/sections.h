/*
 * The host has no kernel image: the section bounds the processor layer
 * reads are fixed addresses of the kernel window (arch/host/kernel/
 * sections.cpp), laid out as the image would be, text at 0xc0000000 and
 * init text at the 16 MiB boundary.
 */
#pragma once

#include <e500/sections.h>

/* The host link leaves the exception table in link order: start-up sorts it. */
#define ARCH_EXTABLE_SORTED_BY_BUILD 0
