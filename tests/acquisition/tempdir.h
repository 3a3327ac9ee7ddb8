// A fresh directory under $TMPDIR for one test, removed with what it holds.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// Ties a directory's life to an object's scope, with helpers to read back files and check that
// paths exist; path() is empty if creation failed.
class TempDir {
public:
    TempDir()
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/acquisition-XXXXXX";
        // mkdtemp writes the chosen name over the X's in pattern itself.
        if (mkdtemp(pattern.data()))
            dir = pattern;
    }
    ~TempDir()
    {
        // Takes a failed removal's error, which would otherwise be thrown from the destructor.
        std::error_code ignored;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return dir; }

private:
    std::string dir;
};

// A file that cannot be opened gives an empty string, just as an empty file does.
inline std::string fileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool fileExists(const std::string &path) { return std::filesystem::exists(path); }
