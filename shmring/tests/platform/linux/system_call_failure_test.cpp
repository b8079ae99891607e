// Create-or-open when one of its system calls fails: the call is refused
// with the reason (the OS error kept in the text), and nothing is left
// behind: no file under the name or a temporary one, no open descriptor,
// no mapping. The calls are made to fail through the backend's table of
// system calls.
#include <dirent.h>
#include <sys/mman.h>

#include <cerrno>
#include <fstream>

#include "platform/linux/system_calls.h"
#include "platform/platform.h"
#include "system_call_failure.h"

namespace pf = shmring::platform;
using system_call_failure::Failure;

namespace {

int fail_ftruncate(int, off_t) {
    errno = ENOSPC;
    return -1;
}
void* fail_mmap(void*, size_t, int, int, int, off_t) {
    errno = ENOMEM;
    return MAP_FAILED;
}
int fail_link(const char*, const char*) {
    errno = EACCES;
    return -1;
}
int fail_flock(int, int) {
    errno = ENOLCK;
    return -1;
}

const Failure kFtruncate{"ftruncate", [](pf::SystemCalls* t) { t->ftruncate = fail_ftruncate; }};
const Failure kMmap{"mmap", [](pf::SystemCalls* t) { t->mmap = fail_mmap; }};
const Failure kLink{"link", [](pf::SystemCalls* t) { t->link = fail_link; }};
const Failure kFlock{"flock", [](pf::SystemCalls* t) { t->flock = fail_flock; }};

int open_descriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d)) ++n;
    if (d) closedir(d);
    return n;
}

// Mappings of files in `dir`, as the kernel lists them.
int mappings_in(const std::string& dir) {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);) n += line.find(dir) != std::string::npos;
    return n;
}

// Left behind on Linux: an open descriptor, or a mapping of a file in the
// test's folder.
class DescriptorsAndMappings {
  public:
    explicit DescriptorsAndMappings(const std::string& dir)
        : dir_(dir), fds_(open_descriptors()), maps_(mappings_in(dir)) {}
    void expect_none(const char* call) const {
        EXPECT_EQ(open_descriptors(), fds_) << call << ": a descriptor is left open";
        EXPECT_EQ(mappings_in(dir_), maps_) << call << ": a mapping is left";
    }

  private:
    std::string dir_;
    int fds_, maps_;
};

}  // namespace

using SystemCallFailureTest = system_call_failure::Fixture<DescriptorsAndMappings>;

TEST_F(SystemCallFailureTest, CreatingAMappedFileFailsWithTheReasonAndLeavesNothing) {
    struct Case {
        const Failure& failure;
        std::string message;
    } cases[] = {
        {kFtruncate, "cannot size or map " + path("f.mmf") + ": No space left on device"},
        {kMmap, "cannot size or map " + path("f.mmf") + ": Cannot allocate memory"},
        {kLink, "cannot create " + path("f.mmf") + ": Permission denied"},
    };
    for (const Case& c : cases) {
        std::string error;
        pf::MappedFile file;
        expect_refused_cleanly(
            c.failure,
            [&] { return pf::map_named_file(path("f.mmf"), 8192, nullptr, nullptr, &file, &error); },
            {});
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(file.view, nullptr);
    }
}

TEST_F(SystemCallFailureTest, CreatingAnEventFailsWithTheReasonAndLeavesNothing) {
    struct Case {
        const Failure& failure;
        std::string message;
    } cases[] = {
        {kMmap, "cannot size or map " + path("ev") + ": Cannot allocate memory"},
        {kLink, "cannot create " + path("ev") + ": Permission denied"},
        // A creator that cannot hold its shared lock would see its event
        // reset by the next opener: refused.
        {kFlock, "cannot lock " + path("ev") + ": No locks available"},
    };
    for (const Case& c : cases) {
        std::string error;
        pf::Handle h = nullptr;
        expect_refused_cleanly(
            c.failure, [&] { return (h = pf::open_event("ev", &error)) != nullptr; }, {});
        EXPECT_EQ(error, c.message);
        pf::close_handle(h);
    }
}

TEST_F(SystemCallFailureTest, AttachingFailsWithTheReasonAndKeepsTheExistingObject) {
    std::string error;
    pf::MappedFile first;
    ASSERT_TRUE(pf::map_named_file(path("f.mmf"), 8192, nullptr, nullptr, &first, &error)) << error;
    pf::MappedFile second;
    expect_refused_cleanly(
        kMmap,
        [&] { return pf::map_named_file(path("f.mmf"), 8192, nullptr, nullptr, &second, &error); },
        {"f.mmf"});
    EXPECT_EQ(error, "cannot map " + path("f.mmf") + ": Cannot allocate memory");
    pf::unmap_file(&first);

    pf::Handle held = pf::open_event("ev", &error);
    ASSERT_NE(held, nullptr) << error;
    ASSERT_TRUE(pf::set_event(held));
    struct Case {
        const Failure& failure;
        std::string message;
    } cases[] = {
        {kMmap, "cannot map " + path("ev") + ": Cannot allocate memory"},
        {kFlock, "cannot lock " + path("ev") + ": No locks available"},
    };
    for (const Case& c : cases) {
        pf::Handle h = nullptr;
        expect_refused_cleanly(
            c.failure, [&] { return (h = pf::open_event("ev", &error)) != nullptr; },
            {"ev", "f.mmf"});
        EXPECT_EQ(error, c.message);
        pf::close_handle(h);
    }
    EXPECT_EQ(pf::wait(held, 0), pf::kWaitObject0) << "the held event keeps its state";
    pf::close_handle(held);
}
