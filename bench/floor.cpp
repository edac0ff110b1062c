// The floor: the least a program can do on the phone to put a frame up and answer a
// key with one. It maps the framebuffer, fills a page and pans to it, then for every
// key press fills one 35-pixel text row of the other page and pans there. phone_bench
// runs it as the phone's program, on the same emulated phone as the factory test, and
// gives the factory test's figures as ratios against it.
//
// Built with FLOOR_DB it is floor-db, the floor that keeps what the factory test must
// keep: a malloc'd back buffer drawn into and copied whole into the hidden page at every
// flip, two flips at start, and between them the result store's sixteen opens of
// /productinfo/engtest.db, each its own connection (the tables' creation, then a read
// of each of fifteen tests), on the same fresh or kept root as the program's.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/input.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#ifdef FLOOR_DB
#include <sqlite3.h>
#include <stdlib.h>
#endif

namespace {

constexpr int kRowHeight = 35;
constexpr int kMaxInputs = 16;

void fill(uint8_t* page, const fb_var_screeninfo& var, int top, int rows, uint32_t colour) {
    const int bytes = var.bits_per_pixel == 16 ? 2 : 4;
    if (top + rows > static_cast<int>(var.yres)) rows = static_cast<int>(var.yres) - top;
    if (rows <= 0) return;
    uint8_t* p = page + static_cast<size_t>(top) * var.xres * bytes;
    const size_t n = static_cast<size_t>(rows) * var.xres;
    if (bytes == 2) {
        uint16_t* q = reinterpret_cast<uint16_t*>(p);
        for (size_t i = 0; i < n; ++i) q[i] = static_cast<uint16_t>(colour);
    } else {
        uint32_t* q = reinterpret_cast<uint32_t*>(p);
        for (size_t i = 0; i < n; ++i) q[i] = colour;
    }
}

#ifdef FLOOR_DB
constexpr int kTests = 15;

// One connection for one statement, as the result store opens the file each time.
void on_own_connection(const char* sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2("/productinfo/engtest.db", &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                        nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        // On a kept root the tables are there and creating them fails, as it does for
        // the program.
        sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
}

void open_result_store() {
    on_own_connection(
        "CREATE TABLE str2int(id INTEGER PRIMARY KEY, groupid INTEGER,name VARCHAR(32),value INTEGER);"
        "CREATE TABLE str2str(id VARCHAR(32) PRIMARY KEY,value VARCHAR(32));"
        "CREATE TABLE factorytest(id INTEGER PRIMARY KEY, groupid INTEGER,name VARCHAR(32),value INTEGER);");
    for (int i = 0; i < kTests; ++i) {
        char sql[80];
        snprintf(sql, sizeof sql, "SELECT * FROM factorytest WHERE name='TEST_%d'", i);
        on_own_connection(sql);
    }
}
#endif

}  // namespace

int main() {
    const int fb = open("/dev/graphics/fb0", O_RDWR);
    fb_var_screeninfo var;
    fb_fix_screeninfo fix;
    if (fb < 0 || ioctl(fb, FBIOGET_FSCREENINFO, &fix) < 0 ||
        ioctl(fb, FBIOGET_VSCREENINFO, &var) < 0) {
        perror("floor: fb0");
        return 1;
    }
    const size_t page_bytes =
        static_cast<size_t>(var.xres) * var.yres * (var.bits_per_pixel == 16 ? 2 : 4);
    if (fix.smem_len < 2 * page_bytes) {
        fprintf(stderr, "floor: fb0 holds less than two pages\n");
        return 1;
    }
    void* map = mmap(nullptr, fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fb, 0);
    if (map == MAP_FAILED) {
        perror("floor: mmap");
        return 1;
    }
    uint8_t* pages[2] = {static_cast<uint8_t*>(map), static_cast<uint8_t*>(map) + page_bytes};
#ifdef FLOOR_DB
    uint8_t* back = static_cast<uint8_t*>(malloc(page_bytes));
    if (!back) {
        fprintf(stderr, "floor-db: no memory for the back buffer\n");
        return 1;
    }
#endif
    int page = 1;
    // Draws into the page to come (the back buffer for floor-db) and shows it.
    auto flip = [&](int top, int rows, uint32_t colour) {
#ifdef FLOOR_DB
        fill(back, var, top, rows, colour);
        memcpy(pages[page], back, page_bytes);
#else
        fill(pages[page], var, top, rows, colour);
#endif
        var.yoffset = static_cast<uint32_t>(page) * var.yres;
        ioctl(fb, FBIOPAN_DISPLAY, &var);
    };
    flip(0, static_cast<int>(var.yres), 0x00402010);
#ifdef FLOOR_DB
    open_result_store();
    page = 0;
    flip(0, kRowHeight, 0x00F0F0F0);
#endif

    pollfd inputs[kMaxInputs];
    int count = 0;
    if (DIR* d = opendir("/dev/input")) {
        while (dirent* e = readdir(d)) {
            if (strncmp(e->d_name, "event", 5) != 0 || count == kMaxInputs) continue;
            char path[300];
            snprintf(path, sizeof path, "/dev/input/%s", e->d_name);
            const int fd = open(path, O_RDONLY);
            if (fd >= 0) inputs[count++] = {fd, POLLIN, 0};
        }
        closedir(d);
    }

    const int rows = static_cast<int>(var.yres) / kRowHeight;
    int row = 0;
    for (;;) {
        if (poll(inputs, static_cast<nfds_t>(count), -1) < 0) continue;
        for (int i = 0; i < count; ++i) {
            if (!(inputs[i].revents & POLLIN)) continue;
            input_event ev[16];
            const ssize_t n = read(inputs[i].fd, ev, sizeof ev);
            if (n <= 0) {
                inputs[i].events = 0;
                continue;
            }
            for (size_t k = 0; k < static_cast<size_t>(n) / sizeof ev[0]; ++k) {
                if (ev[k].type != EV_KEY || ev[k].value != 1) continue;
                page = 1 - page;
                flip(row * kRowHeight, kRowHeight, 0x00F0F0F0 - static_cast<uint32_t>(row));
                row = (row + 1) % (rows > 0 ? rows : 1);
            }
        }
    }
}
