// Address text for test output, in the forms the kernel's own messages use.
#include <ulib/errno.h>
#include <ulib/inet.h>
#include <ulib/string.h>

static char *format_ipv4(char *p, const uint8_t *a)
{
	for (int i = 0; i < 4; i++) {
		unsigned int n = a[i];

		if (n >= 100)
			*p++ = (char)('0' + n / 100);
		if (n >= 10)
			*p++ = (char)('0' + n / 10 % 10);
		*p++ = (char)('0' + n % 10);
		if (i < 3)
			*p++ = '.';
	}
	return p;
}

static char *format_ipv6(char *p, const uint8_t *a)
{
	static const char hex[] = "0123456789abcdef";
	unsigned int groups[8];

	for (int i = 0; i < 8; i++)
		groups[i] = (unsigned int)a[2 * i] << 8 | a[2 * i + 1];
	// Mapped (::ffff:0:0/96) and ISATAP (interface id 0[02]00:5efe) addresses
	// end in the IPv4 address.
	bool v4 = (!groups[0] && !groups[1] && !groups[2] && !groups[3] && !groups[4] && groups[5] == 0xffff) ||
		  ((groups[4] == 0x0000 || groups[4] == 0x0200) && groups[5] == 0x5efe);
	// With an IPv4 tail only the first six groups are written in hex; the last 32 bits follow in
	// dotted form.
	int range = v4 ? 6 : 8;
	int run_at = -1, run_len = 1;

	for (int i = 0; i < range; i++) {
		int j = i;

		while (j < range && !groups[j])
			j++;
		// Starting at 1 and comparing strictly, this never shortens a lone zero group and takes
		// the first of equal runs: 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4.
		if (j - i > run_len) {
			run_len = j - i;
			run_at = i;
		}
	}
	bool colon = false;
	for (int i = 0; i < range; i++) {
		if (i == run_at) {
			*p++ = ':';
			*p++ = ':';
			colon = false;
			// The loop's own increment steps past the last group of the run.
			i += run_len - 1;
			continue;
		}
		if (colon)
			*p++ = ':';
		bool started = false;
		for (int shift = 12; shift >= 0; shift -= 4) {
			unsigned int d = groups[i] >> shift & 0xf;

			// Leading zeros are dropped but the last digit is always written: 0x00a0 gives a0, and
			// 0 gives 0.
			if (d || started || !shift) {
				*p++ = hex[d];
				started = true;
			}
		}
		colon = true;
	}
	if (v4) {
		if (colon)
			*p++ = ':';
		p = format_ipv4(p, a + 12);
	}
	return p;
}

int inet_format(int family, const void *addr, char *buf, size_t size)
{
	char text[INET6_ADDRSTRLEN];
	char *end;

	if (family == AF_INET)
		end = format_ipv4(text, addr);
	else if (family == AF_INET6)
		end = format_ipv6(text, addr);
	else
		return -EAFNOSUPPORT;
	size_t len = (size_t)(end - text);
	// The NUL needs a byte too. A buffer that is too small gets an empty string, not a cut
	// address.
	if (len >= size) {
		if (size)
			buf[0] = 0;
		return -ENOSPC;
	}
	memcpy(buf, text, len);
	buf[len] = 0;
	return (int)len;
}
