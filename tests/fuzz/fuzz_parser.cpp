// Numbers and tokens from sysfs writes, mount options and the command line:
// the strict integer parsers of every width, booleans, option patterns
// with their argument conversions, wildcards, MAC addresses and UUIDs.
//
// Invariants: the parsers agree with an independent reading of the strict
// grammar (optional sign, base prefix, digits, one optional newline); each
// narrow parser accepts exactly the wide parser's values that fit, and a
// failure leaves the result untouched; a decimal number printed and parsed
// again is itself; a matched pattern's argument slices lie inside the text
// and convert consistently; an accepted MAC address or UUID prints back as
// its text.
#include <string>

#include "fuzz.h"

#include <zelvo/errno.h>
#include <zelvo/kstrtox.h>
#include <zelvo/net_utils.h>
#include <zelvo/parser.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/uuid.h>

namespace {

bool is_hex(int c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

/*
 * The strict grammar, read independently: 0 and the value, -EINVAL or
 * -ERANGE. Base 0 takes "0x" and a hexadecimal digit as hexadecimal and a
 * leading "0" as octal; base 16 skips a "0x" prefix; digits are 0-9 and
 * a-f in either case.
 */
int reference_ull(const std::string &text, unsigned int base, unsigned long long *out)
{
	size_t i = 0;
	if (i < text.size() && text[i] == '+')
		i++;
	auto has_prefix = [&](size_t at) {
		return at + 1 < text.size() && text[at] == '0' && (text[at + 1] | 0x20) == 'x';
	};
	if (base == 0) {
		if (has_prefix(i) && i + 2 < text.size() && is_hex((unsigned char)text[i + 2]))
			base = 16;
		else if (i < text.size() && text[i] == '0')
			base = 8;
		else
			base = 10;
	}
	// Base 16 skips the prefix, whatever follows it.
	if (base == 16 && has_prefix(i))
		i += 2;
	unsigned long long v = 0;
	bool overflow = false;
	size_t digits = 0;
	for (; i < text.size(); i++, digits++) {
		int c = (unsigned char)text[i], d;
		if (c >= '0' && c <= '9')
			d = c - '0';
		else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
			d = (c | 0x20) - 'a' + 10;
		else
			break;
		if (d >= (int)base)
			break;
		if (v > (~0ULL - d) / base)
			overflow = true;
		v = v * base + d;
	}
	if (overflow)
		return -ERANGE;
	if (!digits)
		return -EINVAL;
	if (i < text.size() && text[i] == '\n')
		i++;
	if (i != text.size())
		return -EINVAL;
	*out = v;
	return 0;
}

template <typename T, int (*parse)(const char *, unsigned int, T *)>
void narrow_unsigned(const char *s, unsigned int base, int wide_rc, unsigned long long wide, unsigned long long max)
{
	T v = (T)0x5a;
	int rc = parse(s, base, &v);
	if (wide_rc)
		fuzz_check(rc == wide_rc && v == (T)0x5a, "narrow parse: %d for %d", rc, wide_rc);
	else if (wide > max)
		fuzz_check(rc == -ERANGE && v == (T)0x5a);
	else
		fuzz_check(rc == 0 && (unsigned long long)v == wide);
}

template <typename T, int (*parse)(const char *, unsigned int, T *)>
void narrow_signed(const char *s, unsigned int base, int wide_rc, long long wide, long long min, long long max)
{
	T v = (T)0x5a;
	int rc = parse(s, base, &v);
	if (wide_rc)
		fuzz_check(rc == wide_rc && v == (T)0x5a, "narrow parse: %d for %d", rc, wide_rc);
	else if (wide < min || wide > max)
		fuzz_check(rc == -ERANGE && v == (T)0x5a);
	else
		fuzz_check(rc == 0 && (long long)v == wide);
}

void integers(const std::string &text, unsigned int base)
{
	fuzz::Text t(text);
	const char *s = t.str();
	bool cut = text.find('\0') != std::string::npos;
	std::string seen = cut ? text.substr(0, text.find('\0')) : text;

	unsigned long long u = 0x5a, want;
	int urc = kstrtoull(s, base, &u);
	int wrc = reference_ull(seen, base, &want);
	fuzz_check(urc == wrc && (urc || u == want), "kstrtoull(\"%s\", %u): %d %llu, expected %d %llu", seen.c_str(),
		   base, urc, u, wrc, want);
	if (urc)
		fuzz_check(u == 0x5a, "the result is written only on success");

	long long l = 0x5a;
	int lrc = kstrtoll(s, base, &l);
	if (!seen.empty() && seen[0] == '-') {
		unsigned long long mag;
		int mrc = seen.size() > 1 && seen[1] == '+' ? -EINVAL : reference_ull(seen.substr(1), base, &mag);
		if (mrc)
			fuzz_check(lrc == mrc);
		else if (mag > (1ULL << 63))
			fuzz_check(lrc == -ERANGE);
		else
			fuzz_check(lrc == 0 && 0ULL - (unsigned long long)l == mag);
	} else if (urc) {
		fuzz_check(lrc == urc);
	} else {
		fuzz_check(u > (unsigned long long)INT64_MAX ? lrc == -ERANGE : (lrc == 0 && (unsigned long long)l == u));
	}

	narrow_unsigned<unsigned int, kstrtouint>(s, base, urc, u, UINT32_MAX);
	narrow_unsigned<unsigned long, _kstrtoul>(s, base, urc, u, UINT32_MAX);
	narrow_unsigned<u16, kstrtou16>(s, base, urc, u, UINT16_MAX);
	narrow_unsigned<u8, kstrtou8>(s, base, urc, u, UINT8_MAX);
	narrow_signed<int, kstrtoint>(s, base, lrc, l, INT32_MIN, INT32_MAX);
	narrow_signed<long, _kstrtol>(s, base, lrc, l, INT32_MIN, INT32_MAX);
	narrow_signed<s16, kstrtos16>(s, base, lrc, l, INT16_MIN, INT16_MAX);
	narrow_signed<s8, kstrtos8>(s, base, lrc, l, INT8_MIN, INT8_MAX);

	if (!urc) {
		char buf[32];
		snprintf(buf, sizeof(buf), "%llu", u);
		unsigned long long again;
		fuzz_check(kstrtoull(buf, 10, &again) == 0 && again == u, "%s does not read back", buf);
	}

	bool b = true;
	int brc = kstrtobool(s, &b);
	fuzz_check(brc == 0 || (brc == -EINVAL && b == true));
}

const struct match_table_entry table[] = {
	{1, "size=%u"},   {2, "mode=%o"}, {3, "uid=%d,gid=%d"}, {4, "mask=%x"},     {5, "name=%10s"},
	{6, "%%literal"}, {7, "a%db%uc%x"}, {8, "%d%d%d%d"},    {9, "opt=%s"},        {10, "flag"},
	{0, nullptr},
};

void options(const std::string &text)
{
	fuzz::Text t(text);
	substring_t args[MAX_OPT_ARGS];
	int token = match_token(t.str(), table, args);
	const char *start = t.str(), *end = t.str() + strlen(t.str());
	fuzz_check(token >= 0 && token <= 10);
	fuzz_check(token != 8, "four conversions never match");

	int slots[] = {0, 1, 1, 2, 1, 1, 0, 3, 0, 1, 0};
	for (int i = 0; i < slots[token]; i++) {
		substring_t *a = &args[i];
		fuzz_check(a->from >= start && a->from <= a->to && a->to <= end, "slice %d lies outside the text", i);
		int v;
		unsigned int uv;
		u64 v64;
		match_int(a, &v);
		match_octal(a, &v);
		match_hex(a, &v);
		match_u64(a, &v64);
		if (!match_uint(a, &uv)) {
			std::string digits(a->from, a->to);
			unsigned long long ref;
			fuzz_check(!reference_ull(digits, 10, &ref) && ref == uv, "match_uint of %s", digits.c_str());
		}
		char small[4];
		size_t n = match_strlcpy(small, a, sizeof(small));
		fuzz_check(n == (size_t)(a->to - a->from) && strlen(small) == std::min(n, sizeof(small) - 1));
		char *dup = match_strdup(a);
		fuzz_check(dup && strlen(dup) == n);
		kfree(dup);
	}
	// A "%10s" slice is at most 10 characters.
	if (token == 5)
		fuzz_check(args[0].to - args[0].from <= 10);
}

void words(const std::string &pattern, const std::string &text)
{
	fuzz::Text p(pattern), t(text);
	bool star_only = !pattern.empty() && pattern.find_first_not_of('*') == std::string::npos;
	bool m = match_wildcard(p.str(), t.str());
	if (star_only && pattern.size() == 1)
		fuzz_check(m, "a lone star matches anything");
	if (pattern.find_first_of("*?") == std::string::npos && pattern.find('\0') == std::string::npos &&
	    text.find('\0') == std::string::npos)
		fuzz_check(m == (pattern == text), "a literal pattern matches only itself");
}

std::string lower(std::string s)
{
	for (char &c : s)
		if (c >= 'A' && c <= 'Z')
			c = (char)(c | 0x20);
	return s;
}

void identifiers(const std::string &text)
{
	fuzz::Text t(text);
	u8 mac[6];
	if (mac_pton(t.str(), mac)) {
		char buf[32];
		snprintf(buf, sizeof(buf), "%pM", mac);
		fuzz_check(lower(text.substr(0, 17)) == buf, "%s prints as %s", text.substr(0, 17).c_str(), buf);
	}
	uuid_t u;
	guid_t g;
	bool valid = uuid_is_valid(t.str());
	int urc = uuid_parse(t.str(), &u), grc = guid_parse(t.str(), &g);
	fuzz_check((urc == 0) == valid && (grc == 0) == valid);
	if (valid) {
		char ub[64], gb[64];
		snprintf(ub, sizeof(ub), "%pUb", &u);
		snprintf(gb, sizeof(gb), "%pUl", &g);
		fuzz_check(lower(text.substr(0, 36)) == ub && lower(text.substr(0, 36)) == gb, "%s prints as %s and %s",
			   text.substr(0, 36).c_str(), ub, gb);
	}
}

} // namespace

FUZZ_BOOT_KERNEL()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 4096)
		return 0;
	fuzz::NoLeaks no_leaks;
	static const unsigned int bases[] = {0, 10, 16, 8, 2};
	fuzz::Input in(data, size);
	unsigned int base = bases[in.u8() % ARRAY_SIZE(bases)];
	std::string pattern = in.field('\n', 64);
	std::string text = in.rest();

	integers(text, base);
	options(text);
	words(pattern, text);
	identifiers(text);
	return 0;
}
