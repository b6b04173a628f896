/* Names of memory flags for the %pG formats (mm/debug.cpp). */
#pragma once

struct trace_print_flags {
	unsigned long mask;
	const char *name;
};

/* Each table ends with an entry whose name is null. */
extern const struct trace_print_flags page_flag_names[];
extern const struct trace_print_flags page_type_names[];
extern const struct trace_print_flags vma_flag_names[];
extern const struct trace_print_flags gfp_flag_names[];
