/*
 * Lets threads take turns calling into the host. Each Call counts itself in inside. A turn-taking
 * Call waits until no turn is held, or the top turn is lent to its thread, then pushes its frame
 * on the turns stack. A Lend lends the current thread's turn to another thread, and when it ends
 * it takes the turn back and waits until its own frame is on top again. Aside calls go on a
 * separate stack without waiting. State sits in a shared_ptr so callsInside can outlive the gate.
 */
#include "asio_driver/HostCallGate.h"

namespace {
constexpr auto leaveStep = std::chrono::milliseconds(1);
}

HostCallGate::HostCallGate() : state_(std::make_shared<State>()) {}

HostCallGate::Call::Call(HostCallGate& gate, Kind kind, Limit limit) noexcept : state_(*gate.state_)
{
    State& s = state_;
    ++s.inside;
    // countOnly calls and a zero or negative limit are only counted, never queued.
    if (kind == Kind::countOnly || limit <= Limit::zero()) return;
    const std::thread::id me = std::this_thread::get_id();
    frame_.thread = me;
    try {
        std::unique_lock<std::mutex> lock(s.mutex);
        if (kind == Kind::aside) {
            frame_.below = s.aside;
            s.aside = &frame_;
            list_ = &s.aside;
            return;
        }
        // A call from inside this thread's own call (the host answering a callback) goes in.
        if (turnOf(s, me)) return;
        // Only the top frame is checked: the call goes in when no turn is held or the current
        // holder has lent it to this thread.
        const auto mayGoIn = [&s, me] { return !s.turns || s.turns->lentTo == me; };
        ++s.waiting;
        bool got = true;
        if (limit == forever) {
            s.changed.wait(lock, mayGoIn);
        } else {
            // On timeout, missed_ is set and the call proceeds without a turn and unlisted, so its
            // destructor only decrements inside.
            got = s.changed.wait_for(lock, limit, mayGoIn);
        }
        --s.waiting;
        if (!got) {
            missed_ = true;
            return;
        }
        frame_.below = s.turns;
        s.turns = &frame_;
        list_ = &s.turns;
    } catch (...) {
        // The lock itself failed: the call goes in beside the others.
        missed_ = true;
    }
}

HostCallGate::Call::~Call()
{
    State& s = state_;
    if (list_) {
        std::lock_guard<std::mutex> lock(s.mutex);
        unlink(*list_, &frame_);
        s.changed.notify_all();
    }
    // The last thing this call does with the gate: once the count shows it gone, the driver's
    // end may go on.
    --s.inside;
}

HostCallGate::Lend::Lend(HostCallGate& gate, std::thread::id thread, Limit limit) noexcept
    : state_(*gate.state_), bounded_(limit != forever)
{
    // Nothing is lent for a zero limit, a default thread id, or a current thread holding no turn;
    // frame_ stays null and the destructor does nothing.
    if (limit <= Limit::zero() || thread == std::thread::id()) return;
    if (bounded_) until_ = std::chrono::steady_clock::now() + limit;
    try {
        std::lock_guard<std::mutex> lock(state_.mutex);
        frame_ = turnOf(state_, std::this_thread::get_id());
        if (!frame_) return;
        // before_ keeps an earlier lending so that nested Lends restore it in order.
        before_ = frame_->lentTo;
        frame_->lentTo = thread;
        state_.changed.notify_all();
    } catch (...) {
        frame_ = nullptr;
    }
}

HostCallGate::Lend::~Lend()
{
    if (!frame_) return;
    try {
        std::unique_lock<std::mutex> lock(state_.mutex);
        frame_->lentTo = before_;
        // The calls that went in meanwhile return before this one goes on.
        const auto back = [this] { return state_.turns == frame_; };
        // until_ was fixed at construction, so the bound covers the whole lending, not just this
        // wait.
        if (bounded_) {
            state_.changed.wait_until(lock, until_, back);
        } else {
            state_.changed.wait(lock, back);
        }
    } catch (...) {
    }
}

std::shared_ptr<const std::atomic<int>> HostCallGate::callsInside() const
{
    // Aliasing shared_ptr: it points at inside but keeps the whole State alive.
    return std::shared_ptr<const std::atomic<int>>(state_, &state_->inside);
}

int HostCallGate::callsWaiting() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->waiting;
}

bool HostCallGate::insideOnThisThread() const
{
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (turnOf(*state_, me)) return true;
    // A thread counts as inside when it holds a turn or has an aside frame.
    for (const Frame* f = state_->aside; f; f = f->below)
        if (f->thread == me) return true;
    return false;
}

bool HostCallGate::othersAside() const
{
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (const Frame* f = state_->aside; f; f = f->below)
        if (f->thread != me) return true;
    return false;
}

// Polls every millisecond, with no timeout, until every Call's destructor has run its decrement.
void HostCallGate::awaitNoneInside() const
{
    while (state_->inside.load() != 0) std::this_thread::sleep_for(leaveStep);
}

HostCallGate::Frame* HostCallGate::turnOf(const State& s, std::thread::id thread)
{
    for (Frame* f = s.turns; f; f = f->below)
        if (f->thread == thread) return f;
    return nullptr;
}

void HostCallGate::unlink(Frame*& list, Frame* frame)
{
    // The pointer-to-pointer walk removes the head and inner frames the same way; a frame that is
    // not found leaves the list unchanged.
    for (Frame** p = &list; *p; p = &(*p)->below) {
        if (*p == frame) {
            *p = frame->below;
            return;
        }
    }
}
