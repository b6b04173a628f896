// Every program the verifier accepts from the grammar stays inside its
// objects and computes the same R0 in the reference executor and in the
// interpreter. The seed is printed on failure; ZELVO_INVARIANT_SEED
// replays one.
#include <random>
#include "ktest.h"
#include "kernel/bpf/verifier_invariant.h"
#include "support/kboot.h"
#include "support/kbpf.h"
#include "support/ktask.h"
#include "support/kcred.h"
#include "support/bpf_test_prog_type.h"
#include <zelvo/bpf_verifier.h>
#include <zelvo/workqueue.h>

using namespace kbpf;

namespace {

constexpr kernel_cap_t BPF_ONLY = cap(CAP_BPF), PERFMON_BPF = cap(CAP_BPF) | cap(CAP_PERFMON);

int verify(const prog &p, kernel_cap_t caps)
{
	struct bpf_prog *fp = make(p);
	fp->type = BPF_TEST_PROG_TYPE;
	union bpf_attr attr = {};
	attr.prog_type = BPF_TEST_PROG_TYPE;
	int err;
	{
		as_user who(0, 0, caps);
		err = bpf_check(&fp, &attr, KERNEL_BPFPTR(&attr), BPF_ATTR_SIZE);
	}
	bpf_prog_free(fp);
	// Programs are freed from the system workqueue.
	flush_scheduled_work();
	return err;
}

TEST(verifier_invariant, accepted_programs_stay_in_bounds)
{
	ktest_process_boot();
	invariant::setup();
	const char *env = getenv("ZELVO_INVARIANT_SEED");
	u64 seed = env ? strtoull(env, nullptr, 0) : 0x5eed0395;
	std::mt19937_64 rng(seed);
	const char *count = getenv("ZELVO_INVARIANT_PROGRAMS");
	const int programs = count ? atoi(count) : 20000;
	int accepted[2] = {}, total = 0;
	for (int i = 0; i < programs; i++) {
		prog p = invariant::generate(rng);
		u64 input_seed = rng();
		for (int l = 0; l < 2; l++) {
			bool perfmon = l == 0;
			total++;
			if (verify(p, perfmon ? PERFMON_BPF : BPF_ONLY))
				continue;
			accepted[l]++;
			std::string f = invariant::check(p, perfmon, input_seed, 16);
			ASSERT_EQ(f, "") << "seed 0x" << std::hex << seed << std::dec << ", program " << i
					 << (perfmon ? " with" : " without") << " CAP_PERFMON\n"
					 << invariant::dump(p);
		}
	}
	invariant::teardown();
	EXPECT_GE(3 * (accepted[0] + accepted[1]), total)
		<< "the generator is weak: " << accepted[0] << " and " << accepted[1] << " of " << programs << " accepted";
	// Both loaders refuse some and accept some: the grammar reaches both sides.
	EXPECT_GT(accepted[1], 0);
	EXPECT_LT(accepted[0], programs);
	std::cout << "accepted " << accepted[0] << " with CAP_PERFMON, " << accepted[1] << " without, of " << programs
		  << "\n";
}

} // namespace
