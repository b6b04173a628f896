// Netpoll option text, as a console user gives it on the command line.
//
// Input: the text (cut at its first NUL). Invariants: the result is 0 or
// -1; the device name stays a terminated string of at most 15 characters;
// on success an IPv4 record leaves the rest of its remote address clear.
#include "fuzz.h"

#include <net/netpoll.h>
#include <zelvo/string.h>

FUZZ_BOOT_KERNEL()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	fuzz::Bytes text(nullptr, size + 1);
	if (size)
		memcpy(text.data(), data, size);
	text.data()[size] = 0;
	struct netpoll np = {};
	np.name = "fuzz";
	int rc = netpoll_parse_options(&np, (char *)text.data());
	fuzz_check(rc == 0 || rc == -1, "%d", rc);
	fuzz_check(strnlen(np.dev_name, sizeof(np.dev_name)) < sizeof(np.dev_name));
	if (rc == 0 && !np.ipv6)
		// An IPv4 record keeps the rest of its address words clear.
		fuzz_check(!memchr_inv(np.remote_ip.all + 4, 0, 12));
	return 0;
}
