// The platform's log: one formatted call with a priority and a tag.
#pragma once

#if defined(FT_ANDROID_PLATFORM)
#include <android/log.h>

constexpr int LOG_PRIO_DEBUG = ANDROID_LOG_DEBUG;
constexpr int LOG_PRIO_INFO = ANDROID_LOG_INFO;
constexpr int LOG_PRIO_ERROR = ANDROID_LOG_ERROR;
#else
constexpr int LOG_PRIO_DEBUG = 3;
constexpr int LOG_PRIO_INFO = 4;
constexpr int LOG_PRIO_ERROR = 6;
#endif

// Writes one record. A record that cannot be written is lost without effect.
void log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

#define LOG_TAG_FACTORY "FACTORY"
#define LOGD(...) log_print(LOG_PRIO_DEBUG, LOG_TAG_FACTORY, __VA_ARGS__)
#define LOGI(...) log_print(LOG_PRIO_INFO, LOG_TAG_FACTORY, __VA_ARGS__)
#define LOGE(...) log_print(LOG_PRIO_ERROR, LOG_TAG_FACTORY, __VA_ARGS__)
