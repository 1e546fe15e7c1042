#include "EventLoop.h"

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

Mailbox::Mailbox() : Mailbox(EventLoop::current()) {}

Mailbox::Mailbox(EventLoop* loop) : loop_(loop) {}

Mailbox::~Mailbox() {
    close();
}

void Mailbox::send(std::function<void()> task) {
    if (!loop_ || !open_->load()) return;
    loop_->post([open = open_, task = std::move(task)] {
        if (open->load()) task();
    });
}

void Mailbox::close() {
    open_->store(false);
}

}  // namespace tavex
