/*
 * Manipulates UTF-8 paths that use '\' as the separator, where a folder ends with '\'. The cutting
 * helpers change a path only on success, and findUpward combines them with pathExists to climb
 * from a folder toward the root.
 */
#include "tavro/src/Paths.h"

namespace TAVRO {

std::string executablePath()
{
    std::string path;
    executablePath(path);
    return path;
}

bool stripFileName(std::string& path)
{
    if (path.empty() || path.back() == '\\') return false;
    const size_t slash = path.rfind('\\');
    if (slash == std::string::npos) return false;
    path.resize(slash + 1);
    return true;
}

bool stripLastDirectory(std::string& folder)
{
    if (folder.size() < 2 || folder.back() != '\\') return false;
    // The search starts before the trailing '\'. For example, "C:\a\b\" finds the '\' at index 4
    // and becomes "C:\a\".
    const size_t slash = folder.rfind('\\', folder.size() - 2);
    if (slash == std::string::npos) return false;
    folder.resize(slash + 1);
    return true;
}

std::string parentDirectory(const char* first, const char* last)
{
    // Scans backward from last, so the result keeps the final '\'; for example, "a\b\c" gives
    // "a\b\".
    for (const char* p = last; p != first; --p) {
        if (p[-1] == '\\') return std::string(first, p);
    }
    return std::string();
}

bool endsWithBackslash(const std::string& path)
{
    return path.empty() || path.back() == '\\';
}

void withTrailingBackslash(std::string& out, const std::string& in)
{
    if (in.empty()) {
        out = ".\\";
        return;
    }
    if (&out != &in) out = in;
    if (out.back() != '\\') out.push_back('\\');
}

void setDotPath(std::string& path)
{
    path = ".";
}

void copyPath(std::string& out, const std::string& in)
{
    if (&out != &in) out = in;
}

bool pathExistsAsSpelled(const std::string& path)
{
    return !path.empty() && pathExists(path, endsWithBackslash(path));
}

bool findUpward(std::string& folder, const std::string& name)
{
    // A nonempty folder must end with '\'. An empty folder tries the bare name once, then stops,
    // because an empty path cannot be cut.
    if (!folder.empty() && folder.back() != '\\') return false;
    std::string working = folder;
    for (;;) {
        const std::string candidate = working + name;
        if (pathExists(candidate, endsWithBackslash(candidate))) {
            folder = candidate;
            return true;
        }
        // Each failed try moves one folder up, for example from "C:\a\" to "C:\", until no parent
        // is left.
        if (!stripLastDirectory(working)) return false;
    }
}

} // namespace TAVRO
