// Helpers shared by the unit tests: private temporary directories, a working
// directory that is always restored, and whole-file reads and writes.
#pragma once

#include <filesystem>
#include <string>

namespace unit {

// A fresh directory of its own for the running test, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Makes dir the working directory until destroyed, then goes back.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::filesystem::path& dir);
    ~WorkingDirectory();
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::filesystem::path previous_;
};

// Whether this Windows program runs under wine, whose sockets differ from
// Windows' in a few ways that a test can only skip.
bool UnderWine();
// Whether this program runs under valgrind, which keeps a descriptor limit
// of its own that setrlimit does not lower.
bool UnderValgrind();

// Byte-exact, no line-end translation on any platform.
void WriteFile(const std::filesystem::path& file, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& file);

}  // namespace unit
