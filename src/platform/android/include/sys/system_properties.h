/* Our own stand-in for the platform C library's <sys/system_properties.h>, which
 * <cutils/properties.h> includes for its two size limits. Off the phone no C library
 * carries it (Debian ships libcutils' header without it), so this one gives just those
 * limits, with the values of the phone's C library; nothing else of the real header is
 * declared here. The phone's build uses its own C library's header instead. */
#ifndef FT_SYS_SYSTEM_PROPERTIES_H
#define FT_SYS_SYSTEM_PROPERTIES_H

/* Longest property name, with its NUL. */
#define PROP_NAME_MAX 32
/* Longest value, with its NUL: 91 characters. */
#define PROP_VALUE_MAX 92

#endif
