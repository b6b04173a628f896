/*
 * One BPF instruction as one line of text (kernel/bpf/insn_printer.cpp),
 * and the names of the helpers by id. All output goes through the
 * caller's print callback, so the same code serves the verifier log and
 * any other sink.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>
#include <uapi/bpf.h>

/* Highest helper id the name table knows. */
#define BPF_FUNC_ID_MAX 211

typedef __printf(2, 3) void (*bpf_insn_print_fn)(void *private_data, const char *fmt, ...);
/* A name for a call's target, or null for the printer's own naming. */
typedef const char *(*bpf_insn_call_name_fn)(void *private_data, const struct bpf_insn *insn);
/* The text of a 64-bit immediate load's value. */
typedef const char *(*bpf_insn_imm_text_fn)(void *private_data, const struct bpf_insn *insn, u64 full_imm);

struct bpf_insn_cbs {
	bpf_insn_print_fn cb_print;
	bpf_insn_call_name_fn cb_call;
	bpf_insn_imm_text_fn cb_imm;
	void *private_data;
};

/* The helper's name, or "unknown" outside the table. */
const char *func_id_name(int id);
/*
 * Exactly one cb_print call. A 64-bit immediate load reads the slot after
 * insn too: the caller makes sure it is there.
 */
void print_bpf_insn(const struct bpf_insn_cbs *cbs, const struct bpf_insn *insn, bool allow_ptr_leaks);
