// Temporary directories and whole-file helpers for the unit tests.
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace unit {

// Creates and removes a test's private directory, switches the working directory and back, detects
// wine, and reads and writes whole files. Directory names join the running test's name, or "none"
// outside a test, with a random number. Both destructors pass an error_code, so a failed cleanup
// does not throw.
static std::string RunningTestName()
{
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
    for (char& c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // Parameterized tests have a slash in their names, which would otherwise split the path:
        // Texts/ScanTest becomes Texts_ScanTest.
        if (!plain) c = '_';
    }
    return name;
}

TempDir::TempDir()
{
    // ctest runs every test in its own process at the same time as others.
    std::random_device device;
    std::mt19937_64 random(device() ^ (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 100; attempt++) {
        fs::path candidate = fs::temp_directory_path() /
                             ("gorvane-unit-" + RunningTestName() + "-" + std::to_string(random() % 1000000007));
        // Returns false when the directory already exists, so a name taken by another process
        // leads to a new number.
        if (fs::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    ADD_FAILURE() << "no temporary directory could be created";
}

TempDir::~TempDir()
{
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
}

WorkingDirectory::WorkingDirectory(const fs::path& dir) : previous_(fs::current_path())
{
    fs::current_path(dir);
}

// Windows refuses to remove a current directory, so declare this object after the TempDir it
// enters: it is then destroyed first.
WorkingDirectory::~WorkingDirectory()
{
    std::error_code ignored;
    fs::current_path(previous_, ignored);
}

bool UnderWine()
{
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    // Only wine's ntdll exports this function.
    return ntdll != NULL && GetProcAddress(ntdll, "wine_get_version") != NULL;
#else
    return false;
#endif
}

bool UnderValgrind()
{
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
}

void WriteFile(const fs::path& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
    ASSERT_TRUE(out.good()) << "cannot write " << file;
}

std::string ReadFile(const fs::path& file)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace unit
