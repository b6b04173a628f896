// The version banner, fixed when the image is built.
#include <zelvo/utsname.h>
#include <generated/compile.h>

const char zelvo_banner[] = UTS_SYSNAME " version " UTS_RELEASE " (" ZELVO_COMPILE_BY "@" ZELVO_COMPILE_HOST
			    ") (" ZELVO_COMPILER ") #" ZELVO_BUILD_NUMBER " " ZELVO_BUILD_DATE "\n";
