// Test fixture: every test gets its own directory for ring files and named
// objects (SHMRING_DIR), so tests running in parallel never meet.
// The same fixture over Win32 files and kernel objects is in
// platform/win32/; CMake puts this platform's folder on the include path.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

class RingDir : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/dev/shm/shmring-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("SHMRING_DIR", dir_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& file) const { return dir_ + "/" + file; }
    bool exists(const std::string& file) const { return std::filesystem::exists(path(file)); }

    // The ring file's bytes as they are now.
    std::vector<uint8_t> file_bytes(const std::string& ring) const {
        std::vector<uint8_t> bytes;
        int fd = open(path(ring + ".mmf").c_str(), O_RDONLY);
        if (fd < 0) return bytes;
        struct stat st {};
        fstat(fd, &st);
        bytes.resize(static_cast<size_t>(st.st_size));
        if (pread(fd, bytes.data(), bytes.size(), 0) != st.st_size) bytes.clear();
        close(fd);
        return bytes;
    }

    // A writable mapping of the ring file, to damage it on purpose.
    struct RawView {
        uint8_t* p = nullptr;
        size_t n = 0;
        ~RawView() {
            if (p) munmap(p, n);
        }
        uint32_t u32(size_t off) const {
            uint32_t v;
            std::memcpy(&v, p + off, 4);
            return v;
        }
        void set_u32(size_t off, uint32_t v) { std::memcpy(p + off, &v, 4); }
    };
    void map_raw(const std::string& ring, RawView* raw) const {
        int fd = open(path(ring + ".mmf").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        struct stat st {};
        fstat(fd, &st);
        raw->n = static_cast<size_t>(st.st_size);
        void* p = mmap(nullptr, raw->n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        ASSERT_NE(p, MAP_FAILED);
        raw->p = static_cast<uint8_t*>(p);
    }

    std::string dir_;
};

inline uint32_t le32(const std::vector<uint8_t>& b, size_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

