// The factory test takes no arguments and reads no configuration: it brings the
// phone up and stays in the root menu until power-off.
#include "app/startup.h"

int main() {
    test_init();
    show_root_menu();
}
