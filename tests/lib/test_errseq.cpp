#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"

#include <zelvo/errseq.h>

TEST(errseq, set_sample_check_advance)
{
	errseq_t e = 0;
	EXPECT_EQ(errseq_sample(&e), 0u);
	EXPECT_EQ(errseq_set(&e, -5), 0u) << "returns the previous value";
	EXPECT_EQ(e, 0x005u);
	EXPECT_EQ(errseq_set(&e, -5), 0x005u) << "unseen and unchanged: nothing moves";
	EXPECT_EQ(e, 0x005u);
	EXPECT_EQ(errseq_sample(&e), 0u) << "an unseen error samples as 0, so it is still reported";

	errseq_t since = 0;
	EXPECT_EQ(errseq_check(&e, since), -5);
	EXPECT_EQ(errseq_check_and_advance(&e, &since), -5);
	EXPECT_EQ(e, 0x1005u);
	EXPECT_EQ(since, 0x1005u);
	EXPECT_EQ(errseq_check_and_advance(&e, &since), 0);
	EXPECT_EQ(errseq_check(&e, since), 0);
	EXPECT_EQ(errseq_sample(&e), 0x1005u);

	// A new error after it was seen advances the counter.
	EXPECT_EQ(errseq_set(&e, -28), 0x1005u);
	EXPECT_EQ(e, 0x201cu);
	EXPECT_EQ(errseq_check(&e, since), -28);

	// The same error again after being seen still counts as a change.
	errseq_check_and_advance(&e, &since);
	errseq_set(&e, -28);
	EXPECT_EQ(e, 0x401cu);

	// The counter wraps within its 19 bits.
	e = 0xffffe000u | ERRSEQ_SEEN | 5;
	errseq_set(&e, -5);
	EXPECT_EQ(e, 0x005u);
}

TEST(errseq, check_of_a_change_without_error_number)
{
	errseq_t e = 0x2000u; // counter moved, no error recorded
	EXPECT_EQ(errseq_check(&e, 0), 0);
	errseq_t since = 0;
	EXPECT_EQ(errseq_check_and_advance(&e, &since), 0);
	EXPECT_EQ(since, 0x3000u);
}

TEST(errseq, out_of_range_errors_warn_and_change_nothing)
{
	ktest_boot();
	const int bad[] = {0, -4096, 1, 5, INT_MIN};
	for (int err : bad) {
		KlogCapture log;
		errseq_t e = 0x1005;
		unsigned int before = ktest_warning_count();
		EXPECT_EQ(errseq_set(&e, err), 0x1005u) << err;
		EXPECT_EQ(e, 0x1005u);
		EXPECT_EQ(ktest_warning_count() - before, 1u) << "every time, not once";
		EXPECT_TRUE(log.contains("err = " + std::to_string(err))) << log.joined();
	}
	errseq_t e = 0;
	errseq_set(&e, -4095);
	EXPECT_EQ(e, 0xfffu) << "-4095 is the largest error";
}
