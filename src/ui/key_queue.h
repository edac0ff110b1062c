// The key queue between the input thread (and test workers) and the main thread.
#pragma once

#include <pthread.h>

constexpr int KEY_QUEUE_SIZE = 256;
// Codes from here up are no keys the menus or the prompt could mean.
constexpr int KEY_CODE_LIMIT = 768;

extern int key_queue[KEY_QUEUE_SIZE];
extern int key_queue_len;
extern pthread_mutex_t key_lock;
extern pthread_cond_t key_ready;

// Appends a key when there is room; a full queue drops it. Returns 0 when queued.
int ui_queue_key(int code);
int ui_wait_key();
// Drops every key waiting but the verdicts that workers posted.
void ui_flush_keys();
// 1 queues KEY_HOMEPAGE (fail), 2 KEY_MENU (pass), anything else KEY_BACK. The key
// stays queued through ui_flush_keys until it is taken or dropped.
void ui_post_verdict(int verdict);
// Drops the verdicts still waiting: called once a test has returned and its workers
// have ended, so that nothing they posted answers another test.
void ui_drop_posted_verdicts();
// Who gave the key ui_wait_key last returned since ui_forget_last_key: none taken yet,
// the operator (a key of the phone), or a test's worker (a posted verdict). The main
// thread's alone, as the keys it takes.
enum KeySource { KEY_FROM_NONE, KEY_FROM_OPERATOR, KEY_FROM_WORKER };
KeySource ui_last_key_source();
void ui_forget_last_key();
