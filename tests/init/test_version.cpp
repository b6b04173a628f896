/*
 * Matches the whole kernel banner against a regular expression and checks that its first newline
 * is also its last character.
 */
#include <regex>

#include "ktest.h"
#include <zelvo/utsname.h>

TEST(version, banner_has_release_and_build_details)
{
	std::string banner = zelvo_banner;
	// "Zelvo version 6.6.110 (user@host) (compiler, linker) #n date\n"
	std::regex shape(R"(^Zelvo version 6\.6\.110 \([^@() ]+@[^() ]+\) \(.+\) #[0-9]+ .+\n$)");
	EXPECT_TRUE(std::regex_match(banner, shape)) << banner;
	EXPECT_EQ(banner.find('\n'), banner.size() - 1) << "one line";
}
