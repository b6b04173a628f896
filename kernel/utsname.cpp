// The boot UTS namespace.
#include <zelvo/utsname.h>
#include <zelvo/user_namespace.h>
#include <generated/compile.h>

struct uts_namespace init_uts_ns = {
	.name = {
		.sysname = UTS_SYSNAME,
		.nodename = "(none)",
		.release = UTS_RELEASE,
		.version = "#" ZELVO_BUILD_NUMBER " " ZELVO_BUILD_DATE,
		.machine = "ppc",
		.domainname = "(none)",
	},
	.user_ns = &init_user_ns,
	.ucounts = nullptr,
	.ns = {.ops = nullptr, .inum = 0xEFFFFFFEu, .count = {2}},
};
