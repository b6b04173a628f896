/*
 * A program type for verifier tests, in the traffic-classifier slot until
 * the networking types bring their own operations: its context hands out
 * packet, packet-end and flow-keys pointers. Also binds hand-made maps to
 * the 64-bit immediate loads of a program (imm = index in the list).
 */
#pragma once

#include <vector>
#include <zelvo/bpf.h>

/* The slot the test type occupies: packet reads and writes are allowed there. */
constexpr u32 BPF_TEST_PROG_TYPE = 3;

/* The context: pointers are 32 bits on the target and on the host. */
struct bpf_test_ctx {
	u32 data;	// 0: packet start
	u32 data_end;	// 4: packet end
	u32 a, b;	// 8, 12: read-only scalars
	u32 scratch[4]; // 16-31: scalars programs may write
	u32 flow_keys;	// 32: the 56-byte flow-keys record
	u32 object;	// 36: a typed object pointer whose type object is missing
};
static_assert(sizeof(struct bpf_test_ctx) == 40);

/*
 * The helpers the type offers: map lookup (1) and update (2) on key 0
 * only, ring-buffer reserve (131, one record outstanding at a time) and
 * submit (132). A lookup returns bpf_test_lookup_value when it is set,
 * else the map's own value; a reservation returns bpf_test_ringbuf_rec.
 */
constexpr u32 BPF_TEST_RINGBUF_REC = 16;
extern void *bpf_test_lookup_value;
extern void *bpf_test_ringbuf_rec;
/* No reservation outstanding. */
void bpf_test_helpers_reset();
const struct bpf_func_proto *bpf_test_func_proto(int func_id, const struct bpf_prog *prog);

/* Installs the type's operations (idempotent). */
void bpf_test_prog_type_install();
/* The maps the next checks bind, by index; empty: none. */
void bpf_test_bind_maps(const std::vector<struct bpf_map *> &maps);

/* A one-entry map whose value lives in value[], with the direct-address operation. */
struct bpf_test_map {
	struct bpf_map map;
	alignas(8) u8 value[512];
};
void bpf_test_map_init(struct bpf_test_map *m, u32 value_size, u32 map_flags = 0, bool frozen = false,
		       struct btf_record *rec = nullptr);
