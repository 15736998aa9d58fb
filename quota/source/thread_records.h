// What each serving thread holds open between requests, in records listed
// so that a call that met a full table can close every thread's. A record
// joins the list when its thread first uses it and leaves when the thread
// ends.
#pragma once

#include <mutex>

struct thread_record {
    // Held by its thread while it uses what the record holds.
    std::mutex lock;
    thread_record *prev = nullptr;
    thread_record *next = nullptr;
};

class thread_record_list
{
  public:
    void add(thread_record *r)
    {
        const std::lock_guard<std::mutex> list(lock_);
        r->next = head_;
        if (head_ != nullptr)
            head_->prev = r;
        head_ = r;
    }

    void remove(thread_record *r)
    {
        const std::lock_guard<std::mutex> list(lock_);
        if (r->prev != nullptr)
            r->prev->next = r->next;
        else
            head_ = r->next;
        if (r->next != nullptr)
            r->next->prev = r->prev;
    }

    // drop(record) under its lock for every record but skip that no thread
    // uses now: the locks are taken by trylock, so this waits for none of
    // them. True when any drop returned true.
    template <typename Drop> bool drop_each(const thread_record *skip, Drop drop)
    {
        bool any = false;
        const std::lock_guard<std::mutex> list(lock_);
        for (thread_record *r = head_; r != nullptr; r = r->next) {
            if (r == skip || !r->lock.try_lock())
                continue;
            any = drop(r) || any;
            r->lock.unlock();
        }
        return any;
    }

  private:
    std::mutex lock_;
    thread_record *head_ = nullptr;
};
