/*
 * Checks that switching lock debugging off returns 1 only when it was on and not silent, then
 * restores both globals.
 */
#include "ktest.h"

#include <zelvo/debug_locks.h>

TEST(debug_locks, only_the_call_that_turns_it_off_reports)
{
	debug_locks = 1;
	debug_locks_silent = 0;
	EXPECT_EQ(debug_locks_off(), 1);
	EXPECT_EQ(debug_locks, 0);
	EXPECT_EQ(debug_locks_off(), 0);

	debug_locks = 1;
	debug_locks_silent = 1;
	EXPECT_EQ(debug_locks_off(), 0) << "silent: turned off without a report";
	EXPECT_EQ(debug_locks, 0);
	debug_locks_silent = 0;
	debug_locks = 1;
}
