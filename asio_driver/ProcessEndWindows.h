#pragma once
// Whether the host process is ending. Once ExitProcess has begun, Windows has ended every other
// thread of the process, wherever it was (perhaps holding a lock), and detaches the libraries
// one by one. A host library that keeps the driver in a static object releases it from its own
// detach: the driver must then wait for none of its threads and take none of their locks, and
// leaves the object to the ending process.

// The library's entry point: its attach, and its detach with the reserved argument (not null
// when the process is ending, null when the library is unloaded).
void noteLibraryAttach();
void noteLibraryDetach(bool processEnds);
// True once the process's end has begun: this library's detach saw it, or the loader says that
// it is detaching the libraries of an ending process.
bool processEnding();
