// Files and descriptors: reading a whole file, for the tests that look at what a program or a
// corpus left on disk; whether a descriptor is still open, for the tests that check who closed it.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testing_support {

// The bytes of the file at 'path'; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// True while 'fd' names an open descriptor of this process.
inline bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

} // namespace testing_support
