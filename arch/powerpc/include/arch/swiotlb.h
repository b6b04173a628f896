/*
 * Whether the board needs bounce buffers (its devices cannot reach all of
 * RAM) and the set-up flags it wants; the memory set-up passes both on.
 */
#pragma once

extern bool ppc_swiotlb_enable;
extern unsigned int ppc_swiotlb_flags;
