/*
 * Bounds of the image's sections, from the linker script: text and
 * read-only data from _stext, then init text and data from __init_begin
 * (on the 16 MiB boundary where the second low-memory CAM entry starts).
 */
#pragma once

extern "C" char _stext[], _etext[], __init_begin[], _sinittext[], _einittext[], __init_end[];

static inline bool is_kernel_text(unsigned long addr)
{
	return addr >= (unsigned long)_stext && addr < (unsigned long)_etext;
}
