// Network-core settings.
#include <zelvo/init.h>

// Where fallback tunnel devices are created ("fb_tunnels=").
const char *fb_tunnels_text;

static int fb_tunnels_text_setup(char *str)
{
	fb_tunnels_text = str;
	return 1;
}
boot_switch(fb_tunnels, fb_tunnels_text_setup);
