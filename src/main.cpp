// The factory test takes no arguments and reads no configuration: it brings the
// phone up and stays in the root menu until power-off.
#include <malloc.h>

#include "app/startup.h"

int main() {
#ifdef M_ARENA_MAX
    // The threads allocate little (a few texts each), yet glibc gives each a heap of
    // its own whose first pages stay resident; one heap serves them all, as the key
    // path takes no allocation that another thread could hold up.
    mallopt(M_ARENA_MAX, 1);
#endif
    test_init();
    show_root_menu();
}
