#pragma once
// Paths are UTF-8 strings with '\' as the separator; a folder path ends with '\'. They are
// converted to UTF-16 only at the system calls, through buffers of maxPathUnits units
// (terminator included); a longer path fails the operation. Nothing here logs.
#include <string>

namespace TAVRO {

constexpr unsigned maxPathUnits = 260;

// Full path of the host process's executable (not of the module that calls it); "" when the
// system cannot tell. The path is cut by the system at maxPathUnits units.
std::string executablePath();
void executablePath(std::string& out);

// Cuts the path after its last '\' (which stays). False, path unchanged, when the path is
// empty, already ends with '\', or holds no '\'.
bool stripFileName(std::string& path);
// For a folder path: cuts it to its parent folder. False, path unchanged, when the path is
// empty, does not end with '\', or has no earlier '\'.
bool stripLastDirectory(std::string& folder);
// The prefix of [first, last) up to and including its last '\'; "" when it holds none.
std::string parentDirectory(const char* first, const char* last);
// True for the empty path and for a path whose last character is '\'.
bool endsWithBackslash(const std::string& path);
// out = in with one '\' added unless it already ends with one; an empty in gives ".\".
// out and in may be the same string.
void withTrailingBackslash(std::string& out, const std::string& in);
// The path becomes "." (the current folder).
void setDotPath(std::string& path);
void copyPath(std::string& out, const std::string& in);

// False for an empty path. True when the path names a directory exactly when wantDirectory is
// set (a file when it is not); a folder path may end with '\'.
bool pathExists(const std::string& path, bool wantDirectory);
// A folder path must name a directory, any other path a file.
bool pathExistsAsSpelled(const std::string& path);
// Seeks name from the folder upward to the root (a name ending with '\' as a directory, any
// other as a file). On success the folder becomes the full path of what was found.
bool findUpward(std::string& folder, const std::string& name);

} // namespace TAVRO
