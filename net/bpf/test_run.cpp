/*
 * The BPF test-run facility's kernel functions: the sets programs may call
 * or whose return values they may change, and the table of destructors.
 * All of them are empty here; registering them gives the type-format
 * registry the same entries it will later check.
 */
#include <zelvo/bpf.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>

static const struct btf_kfunc_id_set bpf_test_modify_return_set = { nullptr, nullptr };
static const struct btf_kfunc_id_set bpf_prog_test_kfunc_set = { nullptr, nullptr };
static const struct btf_id_dtor_kfunc bpf_prog_test_dtor_kfunc[2] = {};

/* The program types that may call the test-run functions, in registration order. */
static const int bpf_prog_test_kfunc_types[] = { 3, 26, 31 };

static int bpf_prog_test_run_init(void)
{
	int ret = register_btf_fmodret_id_set(&bpf_test_modify_return_set);

	for (unsigned int i = 0; !ret && i < ARRAY_SIZE(bpf_prog_test_kfunc_types); i++)
		ret = register_btf_kfunc_id_set(bpf_prog_test_kfunc_types[i], &bpf_prog_test_kfunc_set);
	if (ret)
		return ret;
	return register_btf_id_dtor_kfuncs(bpf_prog_test_dtor_kfunc, ARRAY_SIZE(bpf_prog_test_dtor_kfunc), nullptr);
}
late_initcall(bpf_prog_test_run_init);
