/*
 * Keeps each thread's loop in a thread-local pointer. Mailbox drops tasks by a shared open flag,
 * checked on send and again when the posted task runs.
 */
#include "EventLoop.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tavex {

namespace {

thread_local EventLoop* t_current = nullptr;

}  // namespace

EventLoop* EventLoop::current() {
    return t_current;
}

void EventLoop::setCurrent(EventLoop* loop) {
    t_current = loop;
}

EventLoop& currentLoop() {
    if (t_current) return *t_current;
    std::fputs("tavex: no event loop was named for this thread (EventLoop::setCurrent)\n", stderr);
    std::abort();
}

Mailbox::Mailbox() : Mailbox(EventLoop::current()) {}

Mailbox::Mailbox(EventLoop* loop) : loop_(loop) {}

Mailbox::~Mailbox() {
    close();
}

void Mailbox::send(std::function<void()> task) {
    if (!loop_ || !open_->load()) return;
    // The task holds its own share of the flag, so it can run after the Mailbox is gone, and a
    // close() after posting still drops it.
    loop_->post([open = open_, task = std::move(task)] {
        if (open->load()) task();
    });
}

void Mailbox::close() {
    open_->store(false);
}

}  // namespace tavex
