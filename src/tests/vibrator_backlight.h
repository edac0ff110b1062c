// The vibrator and the display and key backlights, through their attribute files.
#pragma once

// Maximum levels: 0 when the file opens but cannot be read, -1 when it cannot be opened.
int max_key_backlight();
int max_lcd_backlight();
// 0 when written, -1 when the file cannot be opened or refuses the value.
int en_lcd_backlight(int level);
int en_key_backlight(int level);
int enable_vibrator(int ms);
