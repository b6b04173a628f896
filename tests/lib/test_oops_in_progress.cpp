/*
 * Checks that oops_in_progress_adjust() nests: a non-zero argument adds one whatever its size, and
 * zero takes one away.
 */
#include "ktest.h"

#include <zelvo/panic.h>

TEST(oops_in_progress, bracket_nests)
{
	int start = oops_in_progress;
	oops_in_progress_adjust(1);
	oops_in_progress_adjust(7); // any non-zero value enters
	EXPECT_EQ(oops_in_progress, start + 2);
	oops_in_progress_adjust(0);
	EXPECT_EQ(oops_in_progress, start + 1);
	oops_in_progress_adjust(0);
	EXPECT_EQ(oops_in_progress, start);
}
