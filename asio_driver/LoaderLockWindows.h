#pragma once
// Whether the calling thread holds the loader's lock: it runs inside a library's entry point,
// for instance a host library's static destructor while FreeLibrary unloads that library (the
// process goes on, and every thread of the driver lives). No thread can finish ending while the
// lock is held (Windows detaches every library from an ending thread under it), so a wait there
// for a thread's end never returns. A thread may still be started: it runs once the lock is free.
bool loaderLockHeld();
