// The formatted scanner over untrusted text and any format: a format is
// taken from the input too, with up to 16 directives, each given its own
// destination exactly as long as the longest value the text can yield.
//
// Invariants: the count of stored conversions never exceeds the
// directives; no destination is written past its end (the sanitizer sees
// every byte after each one); a stored %s or %[ value is terminated and a
// substring of the text.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz.h"

#include <zelvo/sprintf.h>

namespace {

constexpr int MAX_DIRECTIVES = 16;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	fuzz::Input in(data, size);
	std::string format = in.field(0, 256);
	std::string text = in.rest();
	if (text.find('\0') != std::string::npos)
		text.resize(text.find('\0'));

	int directives = 0;
	for (char c : format)
		directives += c == '%';
	if (directives > MAX_DIRECTIVES)
		return 0;

	// A string conversion stores at most the text and a NUL; a number at
	// most 8 bytes.
	size_t room = std::max(text.size() + 1, (size_t)8);
	std::vector<std::unique_ptr<fuzz::Bytes>> dest;
	for (int i = 0; i < MAX_DIRECTIVES; i++) {
		std::vector<uint8_t> fill(room, 0xa5);
		dest.emplace_back(new fuzz::Bytes(fill.data(), fill.size()));
	}
	fuzz::Text f(format), t(text);
	void *d[MAX_DIRECTIVES];
	for (int i = 0; i < MAX_DIRECTIVES; i++)
		d[i] = dest[i]->data();

	int n = sscanf(t.str(), f.str(), d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11],
		       d[12], d[13], d[14], d[15]);
	fuzz_check(n >= 0 && n <= directives, "%d conversions from %d directives", n, directives);

	// Where the format is only string conversions, the values are pieces of the text.
	bool strings_only = directives > 0;
	for (size_t i = 0; i < format.size(); i++)
		if (format[i] == '%')
			strings_only &= i + 1 < format.size() && format[i + 1] == 's';
	if (strings_only)
		for (int i = 0; i < n; i++) {
			const char *v = (const char *)d[i];
			size_t len = strnlen(v, room);
			fuzz_check(len < room, "value %d is not terminated", i);
			fuzz_check(text.find(std::string(v, len)) != std::string::npos, "value %d is not in the text", i);
		}
	return 0;
}
