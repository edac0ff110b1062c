// The key queue: filled by the input thread and by test workers posting a verdict,
// emptied by the main thread. Everything here runs under key_lock and nothing here
// takes another lock.
#include "ui/key_queue.h"

#include <linux/input.h>
#include <string.h>

#include "platform/log.h"

int key_queue[KEY_QUEUE_SIZE];
int key_queue_len = 0;
pthread_mutex_t key_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t key_ready = PTHREAD_COND_INITIALIZER;

int ui_queue_key(int code) {
    if (code < 0 || code >= KEY_CODE_LIMIT) return -1;
    int rc = -1;
    pthread_mutex_lock(&key_lock);
    if (key_queue_len < KEY_QUEUE_SIZE) {
        key_queue[key_queue_len++] = code;
        pthread_cond_signal(&key_ready);
        rc = 0;
    }
    pthread_mutex_unlock(&key_lock);
    return rc;
}

int ui_wait_key() {
    pthread_mutex_lock(&key_lock);
    while (key_queue_len == 0) pthread_cond_wait(&key_ready, &key_lock);
    int key = key_queue[0];
    --key_queue_len;
    memmove(key_queue, key_queue + 1, sizeof key_queue[0] * key_queue_len);
    pthread_mutex_unlock(&key_lock);
    LOGD("[%s]: key=%d\n\n", "ui_wait_key", key);
    return key;
}

void ui_flush_keys() {
    pthread_mutex_lock(&key_lock);
    key_queue_len = 0;
    pthread_mutex_unlock(&key_lock);
}

void ui_post_verdict(int verdict) {
    int code = verdict == 1 ? KEY_HOMEPAGE : verdict == 2 ? KEY_MENU : KEY_BACK;
    ui_queue_key(code);
}
