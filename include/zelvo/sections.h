/* Bounds of the kernel image's sections (from the linker script). */
#pragma once

#include <zelvo/types.h>

/* Whether an address lies in the kernel's read-only data (the architecture knows its image). */
bool is_kernel_rodata(unsigned long addr);

/* Whether an address lies in the kernel's initialised or zero-initialised data (its global variables). */
bool is_kernel_image_data(unsigned long addr);

/* Sizes in bytes of the image's sections, as the linker placed them. */
struct image_section_sizes {
	unsigned long code;
	unsigned long rwdata;
	unsigned long rodata;
	unsigned long init;
	unsigned long bss;
};
void kernel_image_section_sizes(struct image_section_sizes *sizes);

/* The image's ELF notes: the linker's build-id note, then the kernel's own. */
extern "C" const char __start_notes[], __stop_notes[];
#define KERNEL_NOTES_SIZE 84

/* Start-up code and data, freed once start-up is done. */
extern "C" char __init_begin[], __init_end[];

/* Whether [virt, virt + size) overlaps start-up memory. */
static inline bool init_section_contains(const void *virt, size_t size)
{
	unsigned long a = (unsigned long)virt;
	return a < (unsigned long)__init_end && a + size > (unsigned long)__init_begin;
}
