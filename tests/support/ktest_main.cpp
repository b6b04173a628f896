// The main of every host test program: GoogleTest's, with the check that
// fails a test on a kernel warning it does not expect (kwarn.h).
#include <gtest/gtest.h>

#include "kwarn.h"

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	ktest_install_warning_check();
	return RUN_ALL_TESTS();
}
