/*
 * Compares results with expected values, printing each mismatch and counting it in check_failed,
 * so a test program runs on after a failure.
 */
#include <ulib/check.h>
#include <ulib/print.h>
#include <ulib/string.h>

#include <ulib/start.h>

int check_failed;

void check(const char *what, long got, long want)
{
	if (got != want) {
		printf("%s: %s gave %ld, not %ld\n", program_name, what, got, want);
		check_failed++;
	}
}

void check_text(const char *what, const char *got, const char *want)
{
	if (strcmp(got, want)) {
		printf("%s: %s gave \"%s\", not \"%s\"\n", program_name, what, got, want);
		check_failed++;
	}
}
