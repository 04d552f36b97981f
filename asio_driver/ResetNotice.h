#pragma once
// Tells the host, from a thread of its own, that the driver needs a reset: after the stream
// ended by itself, or after a stop that the driver made on its own. Never from inside one of the
// host's calls into the driver (the host could be holding a lock there, or call stop from its
// answer): the notice waits until no such call is running. One notice at a time: a notice posted
// while another waits replaces nothing, and the owner decides when a new one is due.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class ResetNotice {
public:
    // send(cause): tells the host; runs on the notice's thread. hostBusy(): a call of the host
    // into the driver is running.
    ResetNotice(std::function<void(const char*)> send, std::function<bool()> hostBusy);
    // close().
    ~ResetNotice();
    ResetNotice(const ResetNotice&) = delete;
    ResetNotice& operator=(const ResetNotice&) = delete;

    // The notice with its cause (a string literal) is due; the thread starts with the first one.
    void post(const char* cause);
    // A notice that has not been sent yet is not sent any more.
    void cancel();
    // Ends the thread; a notice not yet sent is dropped. From the notice's own thread (the host
    // released the driver from its answer) the thread is left to end by itself.
    void close();

private:
    // Shared with the thread, which may outlive the object when the host closes it from its
    // answer.
    struct State {
        std::function<void(const char*)> send;
        std::function<bool()> hostBusy;
        std::mutex mutex;
        std::condition_variable wake;
        const char* pending = nullptr;
        bool quit = false;
    };
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};
