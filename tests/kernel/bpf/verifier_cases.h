/*
 * The verifier's table of whole programs: each row is a program, its
 * type, the loader's capabilities, the maps it names, the result and the
 * last log line before the statistics. Instructions name the row's maps
 * by slot (map_slot(i)) in the immediate of a map load or in the
 * descriptor array; the runner puts the descriptors in. Rows of the later
 * checks join the table where they are built.
 */
#pragma once

#include <vector>

#include "support/bpf_verifier_fixture.h"

namespace kbpf_verifier {

struct map_spec {
	u32 type, key_size, value_size, max_entries;
	/* The map reports this type after creation (0: its own). */
	u32 present_as = 0;
};

struct verifier_case {
	const char *name;
	prog insns;
	u32 type;
	kernel_cap_t caps;
	std::vector<map_spec> maps;
	int err;
	const char *last;
	/* Further load settings: flags, records, the descriptor array. */
	void (*setup)(load &l) = nullptr;
};

/* The placeholder of the row's map i. */
constexpr s32 map_slot(u32 i) { return 0x7f000000 + (s32)i; }

extern const std::vector<verifier_case> verifier_cases;

/* Loads one row: maps made, slots filled, the program checked, maps closed. */
outcome run_case(const verifier_case &c);

} // namespace kbpf_verifier
