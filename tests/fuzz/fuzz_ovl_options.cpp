// The overlay's option text: a legacy option string cut at unescaped
// commas, and "lowerdir" values cut at unescaped colons.
//
// Invariants: the options are the string's bytes in order with
// exactly the cutting commas taken out, each option lies inside the text,
// and a walk ends; the colon splitter changes only unescaped colons (to
// NULs), and on success its layer count is one more than the number of
// colon runs it cut, which are single colons or pairs.
#include <string>

#include "fuzz.h"

#include "overlay.h"

FUZZ_BOOT_KERNEL()

namespace {

void commas(const std::string &s)
{
	fuzz::Text t(s);
	char *rest = t.str();
	std::string joined;
	size_t options = 0;

	while (char *option = ovl_split_at_comma(&rest)) {
		fuzz_check(option >= t.str() && option <= t.str() + t.len);
		if (options++)
			joined += ',';
		joined += option;
		fuzz_check(options <= t.len + 1, "the walk must end");
	}
	// A trailing lone backslash ends the scan; everything before it came back.
	fuzz_check(joined == s.substr(0, joined.size()), "options must be the text in order");
	fuzz_check(s.size() - joined.size() <= 1 || options == 0);
}

void colons(const std::string &s)
{
	fuzz::Text t(s);
	int n = ovl_split_lowerdirs(t.str());
	size_t runs = 0;
	bool escaped = false;

	for (size_t i = 0; i < s.size(); i++) {
		char was = s[i], now = t.str()[i];
		if (escaped) {
			fuzz_check(now == was, "an escaped byte stays");
			escaped = false;
			continue;
		}
		if (was == '\\') {
			fuzz_check(now == was);
			escaped = true;
			continue;
		}
		if (was == ':') {
			fuzz_check(now == '\0' || n < 0, "an unescaped colon is cut");
			if (now == '\0' && (i + 1 >= s.size() || s[i + 1] != ':'))
				runs++;
			continue;
		}
		fuzz_check(now == was, "only colons change");
	}
	if (n >= 0) {
		fuzz_check((size_t)n == runs + 1, "%d layers for %zu colon runs", n, runs);
		fuzz_check(s.find(":::") == std::string::npos || s.find('\\') != std::string::npos);
	} else {
		fuzz_check(n == -EINVAL);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 8192)
		return 0;
	std::string s((const char *)data, size);
	s = s.substr(0, s.find('\0'));
	commas(s);
	colons(s);
	return 0;
}
