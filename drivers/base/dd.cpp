// Binding devices to drivers.
#include <zelvo/init.h>
#include <zelvo/kstrtox.h>

// The drivers "driver_async_probe=" names for asynchronous probing.
const char *driver_async_probe_text;

static int driver_async_probe_text_setup(char *str)
{
	driver_async_probe_text = str;
	return 1;
}
boot_switch(driver_async_probe, driver_async_probe_text_setup);

// "deferred_probe_timeout=": seconds before deferred probes give up.
int driver_deferred_probe_timeout;

static int deferred_probe_timeout_setup(char *str)
{
	int timeout;
	if (!kstrtoint(str, 10, &timeout))
		driver_deferred_probe_timeout = timeout;
	return 1;
}
boot_switch(deferred_probe_timeout, deferred_probe_timeout_setup);
