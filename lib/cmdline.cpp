/*
 * Command-line option parsing: integers, integer lists with ranges, sizes
 * with suffixes, param=value tokens and comma-separated option lists.
 */
#include <zelvo/cmdline.h>
#include <zelvo/ctype.h>
#include <zelvo/parse_integer.h>
#include <zelvo/string.h>

int get_option(char **str, int *pint)
{
	char *cur = *str;
	int value;

	if (!cur || !(*cur))
		return 0;
	/* Truncated to int, and negated in unsigned arithmetic so that INT_MIN survives. */
	if (*cur == '-')
		value = (int)(0U - (unsigned int)simple_strtoull(++cur, str, 0));
	else
		value = (int)simple_strtoull(cur, str, 0);
	if (pint)
		*pint = value;
	if (cur == *str)
		return 0;
	if (**str == ',') {
		(*str)++;
		return 2;
	}
	if (**str == '-')
		return 3;

	return 1;
}

/*
 * A range a-b stands for a, a+1, ... b. The numbers it adds are bounded by
 * the slots left in the array, and the count (which outside text controls)
 * saturates instead of wrapping, so a huge range can neither overrun the
 * array nor make the count lie about it.
 */
char *get_options(const char *str, int nints, int *ints)
{
	bool validate = (nints == 0);
	long long i = 1;
	int res;

	while (i < nints || validate) {
		int *pint = validate ? ints : ints + i;

		res = get_option((char **)&str, pint);
		if (res == 0)
			break;
		if (res == 3) {
			long long n = validate ? 0 : nints - i;
			long long lower = *pint, upper, range_nums;

			str++;
			upper = simple_strtol(str, nullptr, 0);
			range_nums = upper - lower;
			if (range_nums < 0)
				break;
			/* The upper bound itself is read by the next get_option. */
			for (long long x = 0; x < range_nums && x < n; x++)
				pint[x] = (int)(lower + x);
			if (!validate && range_nums > n) {
				i += n; /* every slot filled: the list ends here */
				break;
			}
			i += range_nums - 1;
			if (i >= INT_MAX) {
				i = (long long)INT_MAX + 1;
				break;
			}
		}
		i++;
		if (res == 1)
			break;
	}
	ints[0] = (int)(i - 1);
	return (char *)str;
}

unsigned long long memparse(const char *ptr, char **retptr)
{
	char *endptr;
	unsigned long long ret = simple_strtoull(ptr, &endptr, 0);
	unsigned int shift = 0;

	switch (*endptr) {
	case 'E':
	case 'e':
		shift = 60;
		break;
	case 'P':
	case 'p':
		shift = 50;
		break;
	case 'T':
	case 't':
		shift = 40;
		break;
	case 'G':
	case 'g':
		shift = 30;
		break;
	case 'M':
	case 'm':
		shift = 20;
		break;
	case 'K':
	case 'k':
		shift = 10;
		break;
	default:
		break;
	}
	if (shift) {
		ret <<= shift;
		endptr++;
	}
	if (retptr)
		*retptr = endptr;
	return ret;
}

bool option_list_contains(const char *str, const char *option)
{
	size_t len = strlen(option);

	while (*str) {
		if (!strncmp(str, option, len) && (str[len] == '\0' || str[len] == ','))
			return true;
		const char *comma = strchr(str, ',');
		if (!comma)
			break;
		str = comma + 1;
	}
	return false;
}

char *next_arg(char *args, char **param, char **val)
{
	unsigned int i, equals = 0;
	bool in_quote = false, quoted = false;

	if (*args == '"') {
		args++;
		in_quote = true;
		quoted = true;
	}

	for (i = 0; args[i]; i++) {
		if (isspace(args[i]) && !in_quote)
			break;
		if (equals == 0 && args[i] == '=')
			equals = i;
		else if (args[i] == '"')
			in_quote = !in_quote;
	}

	*param = args;
	if (!equals) {
		*val = nullptr;
	} else {
		args[equals] = '\0';
		*val = args + equals + 1;

		/* Don't include quotes in the value. */
		if (**val == '"') {
			(*val)++;
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	if (quoted && i > 0 && args[i - 1] == '"')
		args[i - 1] = '\0';

	if (args[i]) {
		args[i] = '\0';
		args += i + 1;
	} else {
		args += i;
	}

	return skip_spaces(args);
}
