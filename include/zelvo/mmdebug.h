/* Names of memory flags for the %pG formats (mm/debug.cpp). */
#pragma once

struct format_spec;

struct trace_print_flags {
	unsigned long mask;
	const char *name;
};
typedef struct trace_print_flags flag_name_entry;

/* One field packed into the page-flag word; width 0: not in this build. */
struct page_flag_field {
	unsigned int width;
	unsigned int shift;
	unsigned int mask;
	const struct format_spec *spec;
	const char *name;
};

/* Each table ends with an entry whose name is null. */
extern const struct trace_print_flags page_flag_names[];
extern const struct trace_print_flags page_type_names[];
extern const struct trace_print_flags vma_flag_names[];
extern const struct trace_print_flags gfp_flag_names[];

/* section, node, zone, lastcpupid, kasantag: only the zone exists here. */
extern const struct page_flag_field page_flag_fields[5];

/* Prints what the descriptor holds (counts, mapping, flags, raw words) and the reason. */
struct page;
void dump_page(const struct page *page, const char *reason);
