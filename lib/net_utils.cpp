/* MAC address text: xx:xx:xx:xx:xx:xx, checked whole before anything is stored. */
#include <zelvo/net_utils.h>
#include <zelvo/ctype.h>
#include <zelvo/string.h>

bool mac_pton(const char *s, u8 *mac)
{
	int i;

	if (strnlen(s, 17) < 17)
		return false;

	for (i = 0; i < 6; i++) {
		if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1]))
			return false;
		if (i != 5 && s[i * 3 + 2] != ':')
			return false;
	}
	for (i = 0; i < 6; i++)
		mac[i] = (u8)((hex_to_bin((unsigned char)s[i * 3]) << 4) |
			      hex_to_bin((unsigned char)s[i * 3 + 1]));
	return true;
}
