// Test fixture on Windows: every test gets its own folder for ring files
// (SHMRING_DIR). Mutexes and events are kernel objects with names of their
// own, outside any folder: exists() looks for a file or an object of that
// name. Windows test programs run one at a time (see windows/), so objects
// of parallel tests never meet.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

class RingDir : public ::testing::Test {
  protected:
    void SetUp() override {
        static int serial = 0;
        auto dir = std::filesystem::temp_directory_path() /
                   ("shmring-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                    std::to_string(++serial));
        std::filesystem::remove_all(dir);
        ASSERT_TRUE(std::filesystem::create_directories(dir));
        dir_ = dir.generic_string();  // forward slashes, like "C:/"
        ASSERT_EQ(_putenv_s("SHMRING_DIR", dir_.c_str()), 0);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string path(const std::string& file) const { return dir_ + "/" + file; }
    bool exists(const std::string& name) const {
        if (std::filesystem::exists(path(name))) return true;
        for (HANDLE h : {OpenMutexA(SYNCHRONIZE, FALSE, name.c_str()),
                         OpenEventA(SYNCHRONIZE, FALSE, name.c_str())}) {
            if (h) {
                CloseHandle(h);
                return true;
            }
        }
        return false;
    }

    // The ring file's bytes as they are now.
    std::vector<uint8_t> file_bytes(const std::string& ring) const {
        std::ifstream in(path(ring + ".mmf"), std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
    }

    // A writable mapping of the ring file, to damage it on purpose.
    struct RawView {
        uint8_t* p = nullptr;
        size_t n = 0;
        ~RawView() {
            if (p) UnmapViewOfFile(p);
        }
        uint32_t u32(size_t off) const {
            uint32_t v;
            std::memcpy(&v, p + off, 4);
            return v;
        }
        void set_u32(size_t off, uint32_t v) { std::memcpy(p + off, &v, 4); }
    };
    void map_raw(const std::string& ring, RawView* raw) const {
        HANDLE file = CreateFileA(path(ring + ".mmf").c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        LARGE_INTEGER size{};
        GetFileSizeEx(file, &size);
        HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
        CloseHandle(file);
        ASSERT_NE(mapping, nullptr);
        void* p = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
        CloseHandle(mapping);
        ASSERT_NE(p, nullptr);
        raw->p = static_cast<uint8_t*>(p);
        raw->n = static_cast<size_t>(size.QuadPart);
    }

    std::string dir_;
};

inline uint32_t le32(const std::vector<uint8_t>& b, size_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}
