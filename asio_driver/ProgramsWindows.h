#pragma once
// The system's threads and processes as the driver meets them: the thread list written to the
// debug log at each start, and the control-panel program started and waited for.
#include <string>

// One severity-7 line "ThreadID = <id>" for every thread of the system; nothing when the system
// gives no snapshot.
void logSystemThreads();

// A started program that can be waited for.
class StartedProgram {
public:
    StartedProgram() = default;
    ~StartedProgram();
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    // Starts the program at path (no verb, no parameters, shown normally); false when the
    // system cannot start it.
    bool start(const std::string& path);
    // Waits without a time limit until the program has ended.
    void wait();

private:
    void* process = nullptr;
};
