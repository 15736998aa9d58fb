/*
 * Storage for the shared globals, null or zero until assigned elsewhere.
 */
#include "state.h"

const char *source_dir = nullptr;
uint32_t quota_size = 0;
std::atomic<uint32_t> cur_size{0};
