/*
 * The tests' own reference executor for BPF programs: plain semantics of
 * the instruction set, plus the object every pointer designates. Each
 * access is checked against that object, stack bytes never written are
 * caught, and pointers stored where others could read them are caught,
 * so a program the verifier accepted can be shown to stay in bounds.
 */
#pragma once

#include <string>
#include <vector>

#include <zelvo/bpf.h>
#include <zelvo/filter.h>

namespace refx {

constexpr int SCALAR = -1;
constexpr int STACK = -2;
/* A map pointer; its value is the map's index. */
constexpr int MAP_PTR = -3;

/* Memory a program may reach: real host memory, read and written in place. */
struct object {
	unsigned long base;
	u32 size;
	bool writable;
};

/* A 4-byte load at obj + off yields a pointer into target (its base + target_off). */
struct ptr_field {
	int obj;
	u32 off;
	int target;
};

struct config {
	std::vector<object> objs;
	std::vector<ptr_field> fields;
	/* R1's object at entry. */
	int ctx_obj = 0;
	/* Object of map value i in a 64-bit immediate load (imm = i). */
	std::vector<int> map_objs;
	/*
	 * Helpers: lookup (1) and update (2) of key 0 reach object lookup_obj;
	 * ring-buffer reserve (131) hands out object ringbuf_obj while no record
	 * is outstanding, submit (132) takes it back. -1: not offered.
	 */
	int lookup_obj = -1;
	int ringbuf_obj = -1;
	bool allow_uninit_stack = false;
	bool allow_ptr_leaks = false;
	u64 max_steps = 100000;
};

struct outcome {
	/* Empty: the run kept every rule. */
	std::string fault;
	u64 r0 = 0;
	/* False when R0 depends on what differs between executors (unwritten stack, stack addresses). */
	bool r0_comparable = true;
};

outcome run(const std::vector<struct bpf_insn> &prog, const config &cfg);

} // namespace refx
