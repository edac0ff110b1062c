// The key queue: filled by the input thread and by test workers posting a verdict,
// emptied by the main thread. The queue is touched only under key_lock and nothing here
// takes another lock.
//
// A verdict a worker posts is a key like any other, with one difference: emptying
// the queue leaves it in place. A worker may decide before the prompt has started
// waiting (a test whose hardware is missing fails at once), or just before a finger
// is lifted from the panel; in both cases the queue is emptied after the post, and
// the verdict must still reach the prompt. What a finished test's worker posted and
// no prompt took is dropped with ui_drop_posted_verdicts, so it cannot answer the
// next test.
#include "ui/key_queue.h"

#include <linux/input.h>
#include <string.h>

#include "platform/log.h"

int key_queue[KEY_QUEUE_SIZE];
int key_queue_len = 0;
pthread_mutex_t key_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t key_ready = PTHREAD_COND_INITIALIZER;

namespace {

// Whether key_queue[i] was posted by a worker; moves with the queue.
bool s_key_posted[KEY_QUEUE_SIZE];
KeySource s_last_key_source = KEY_FROM_NONE;

// Appends under key_lock; the caller signals key_ready once it has let the lock go.
int append_locked(int code, bool posted) {
    if (key_queue_len >= KEY_QUEUE_SIZE) return -1;
    s_key_posted[key_queue_len] = posted;
    key_queue[key_queue_len++] = code;
    return 0;
}

// One key appended: signalled after the lock is released, so the main thread it wakes
// takes the lock at once instead of going back to sleep on it until the producer lets
// go (the waiter checks the queue under the lock, so no key can be missed).
int append(int code, bool posted) {
    pthread_mutex_lock(&key_lock);
    int rc = append_locked(code, posted);
    pthread_mutex_unlock(&key_lock);
    if (rc == 0) pthread_cond_signal(&key_ready);
    return rc;
}

// Keeps the entries whose posted flag equals keep_posted, in order.
void filter_locked(bool keep_posted) {
    int n = 0;
    for (int i = 0; i < key_queue_len; ++i) {
        if (s_key_posted[i] != keep_posted) continue;
        key_queue[n] = key_queue[i];
        s_key_posted[n] = s_key_posted[i];
        ++n;
    }
    key_queue_len = n;
}

}  // namespace

int ui_queue_key(int code) {
    if (code < 0 || code >= KEY_CODE_LIMIT) return -1;
    return append(code, false);
}

int ui_wait_key() {
    pthread_mutex_lock(&key_lock);
    while (key_queue_len == 0) pthread_cond_wait(&key_ready, &key_lock);
    int key = key_queue[0];
    s_last_key_source = s_key_posted[0] ? KEY_FROM_WORKER : KEY_FROM_OPERATOR;
    --key_queue_len;
    memmove(key_queue, key_queue + 1, sizeof key_queue[0] * key_queue_len);
    memmove(s_key_posted, s_key_posted + 1, sizeof s_key_posted[0] * key_queue_len);
    pthread_mutex_unlock(&key_lock);
    LOGD("[%s]: key=%d\n\n", "ui_wait_key", key);
    return key;
}

void ui_flush_keys() {
    pthread_mutex_lock(&key_lock);
    filter_locked(true);
    pthread_mutex_unlock(&key_lock);
}

void ui_post_verdict(int verdict) {
    int code = verdict == 1 ? KEY_HOMEPAGE : verdict == 2 ? KEY_MENU : KEY_BACK;
    append(code, true);
}

KeySource ui_last_key_source() {
    pthread_mutex_lock(&key_lock);
    KeySource source = s_last_key_source;
    pthread_mutex_unlock(&key_lock);
    return source;
}

void ui_forget_last_key() {
    pthread_mutex_lock(&key_lock);
    s_last_key_source = KEY_FROM_NONE;
    pthread_mutex_unlock(&key_lock);
}

void ui_drop_posted_verdicts() {
    pthread_mutex_lock(&key_lock);
    filter_locked(false);
    pthread_mutex_unlock(&key_lock);
}
