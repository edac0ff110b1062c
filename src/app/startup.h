// Start-up, the root menu and power-off.
#pragma once

#include "common/types.h"

extern const MenuEntry root_menu_items[6];

void test_init();
[[noreturn]] void show_root_menu();
int phone_power_off();
// The GPS background thread: GPS open, its outcome logged.
void* test_gps_open(void*);
