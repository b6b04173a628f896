// The reliability, availability and serviceability core.
#include <zelvo/init.h>

// The "ras" switch: options of the error-reporting core.
const char *ras_text;

static int ras_text_setup(char *str)
{
	ras_text = str;
	return 1;
}
boot_switch(ras, ras_text_setup);
